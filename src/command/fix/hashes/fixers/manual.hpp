#pragma once
// The default fixer: shows each match in its surrounding lines on standard
// output and asks on the terminal whether, or with what, to replace it.

#include "command/fix/hashes/fixers/fixer.hpp"
#include "terminal/prompt.hpp"

#include <cstdio>
#include <optional>

namespace vz::command::fix_hashes {

class Manual final : public Fixer {
public:
    // Refuses to run unless standard input and standard output are terminals.
    void init() override;
    // Takes the terminal out of raw mode.
    void cleanup() override;
    bool should_fix_single(const MatchContext& context, const Replacement& replacement) override;
    std::optional<std::string> fix_multiple(const MatchContext& context,
                                            const std::vector<const Replacement*>& candidates) override;

    // The match with its lines before and after, the match underlined.
    static std::string format_context(const MatchContext& context);

private:
    terminal::Terminal& terminal();

    std::optional<terminal::Terminal> terminal_;
};

}  // namespace vz::command::fix_hashes
