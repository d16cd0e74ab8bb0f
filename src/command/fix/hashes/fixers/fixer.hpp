#pragma once
// The fixer: what `fix hashes` asks about each match of a wrong hash, and how
// it tells the user what was changed. `Automatic` applies unambiguous matches
// on its own; `Manual` asks on the terminal.

#include "command/fix/hashes/types.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::command::fix_hashes {

// One match, as the fixer sees it; valid for one call.
struct MatchContext {
    const std::filesystem::path& display;
    // The line (without its line break) and the match's byte offsets in it.
    std::string_view line;
    std::size_t start;
    std::size_t end;
    // Up to the requested number of lines directly before and after the line.
    std::vector<std::string_view> before;
    std::vector<std::string_view> after;
    // Counted from 1.
    std::size_t line_number;

    std::string_view matched() const { return line.substr(start, end - start); }
};

class Fixer {
public:
    virtual ~Fixer() = default;

    // Once before the first file. Throws vz::Error.
    virtual void init() {}
    // Once after the last file, through TermGuard. Throws vz::Error.
    virtual void cleanup() {}
    // Whether to put the one known replacement in place of the match.
    virtual bool should_fix_single(const MatchContext& context, const Replacement& replacement) = 0;
    // The text to put in place of the match (one candidate's `expected`), or none.
    virtual std::optional<std::string> fix_multiple(const MatchContext& context,
                                                     const std::vector<const Replacement*>& candidates) = 0;
    // After a file was written, with one message per change.
    virtual void report_changes(const std::filesystem::path& display, std::vector<std::string> messages) {
        (void)display;
        (void)messages;
    }
};

// Calls the fixer's cleanup when it goes; a failure there is only logged.
class TermGuard {
public:
    explicit TermGuard(Fixer& fixer) : fixer_(fixer) {}
    ~TermGuard();
    TermGuard(const TermGuard&) = delete;
    TermGuard& operator=(const TermGuard&) = delete;

private:
    Fixer& fixer_;
};

// `text` safe to print on a terminal: control characters other than tab are
// shown as escapes (\x1b, \u{9b}), so a file cannot drive the terminal.
std::string visible(std::string_view text);

}  // namespace vz::command::fix_hashes
