#pragma once
// The fixer of `--auto-apply`: every match with exactly one known replacement
// is applied, ambiguous ones are skipped with a warning, and each written
// file is reported on standard output.

#include "command/fix/hashes/fixers/fixer.hpp"

#include <cstdio>

namespace vz::command::fix_hashes {

class Automatic final : public Fixer {
public:
    explicit Automatic(std::FILE* out = stdout) : out_(out) {}

    bool should_fix_single(const MatchContext& context, const Replacement& replacement) override;
    std::optional<std::string> fix_multiple(const MatchContext& context,
                                            const std::vector<const Replacement*>& candidates) override;
    void report_changes(const std::filesystem::path& display, std::vector<std::string> messages) override;

private:
    std::FILE* out_;
};

}  // namespace vz::command::fix_hashes
