/*
 * Decides on matches without asking anyone: a lone replacement is accepted as it is, while several
 * are logged and declined, which leaves the match unchanged. Reports are built as one text with
 * paths and messages escaped, then handed to the printer in a single call.
 */
#include "command/fix/hashes/fixers/automatic.hpp"

#include "logging/target.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vz::command::fix_hashes {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::fix::hashes::fixers::automatic"};

}  // namespace

bool Automatic::should_fix_single(const MatchContext&, const Replacement&) { return true; }

std::optional<std::string> Automatic::fix_multiple(const MatchContext& context,
                                                   const std::vector<const Replacement*>& candidates) {
    std::vector<std::string_view> replacements;
    // These views point into the candidates' own strings, so the candidates must stay alive until
    // the warning is logged.
    for (const auto* candidate : candidates) replacements.push_back(candidate->expected);
    const std::string_view matched = context.matched();
    kLog.warn({log::field("regex_match", matched), log::debug_field("replacements", replacements)},
              "Skipping automatic fix due to ambiguous replacements");
    return std::nullopt;
}

void Automatic::report_changes(const std::filesystem::path& display, std::vector<std::string> messages) {
    const std::string path = visible(display.string());
    std::string text;
    if (messages.size() == 1) {
        text = fmt::format("In {} {}\n", path, visible(messages.front()));
    } else {
        text = fmt::format("In {}:\n", path);
        for (const auto& message : messages) text += fmt::format("* {}\n", visible(message));
    }
    print_(text);
}

}  // namespace vz::command::fix_hashes
