#pragma once
// The fixer of `--auto-apply`: every match with exactly one known replacement
// is applied, ambiguous ones are skipped with a warning, and each written
// file is reported on standard output.

#include "command/fix/hashes/fixers/fixer.hpp"
#include "util/standard_output.hpp"

#include <functional>
#include <string_view>
#include <utility>

namespace vz::command::fix_hashes {

class Automatic final : public Fixer {
public:
    // `print` writes what the fixer reports: standard output's one writer,
    // or a test's own.
    using Print = std::function<void(std::string_view)>;
    explicit Automatic(Print print = write_standard_output) : print_(std::move(print)) {}

    bool should_fix_single(const MatchContext& context, const Replacement& replacement) override;
    std::optional<std::string> fix_multiple(const MatchContext& context,
                                            const std::vector<const Replacement*>& candidates) override;
    void report_changes(const std::filesystem::path& display, std::vector<std::string> messages) override;

private:
    Print print_;
};

}  // namespace vz::command::fix_hashes
