/*
 * Puts each match to the user: the surrounding lines go to standard output first, then a prompt on
 * the controlling terminal takes the answer. init must succeed before questions are asked, and
 * cleanup ends the session. The terminal is opened by the first question and shared by later ones,
 * and text from files is escaped before it is styled or shown.
 */
#include "command/fix/hashes/fixers/manual.hpp"

#include "error/error.hpp"
#include "terminal/style.hpp"
#include "util/standard_output.hpp"

#include <fmt/format.h>

namespace vz::command::fix_hashes {
namespace {

// Escaping comes first, since doing it last would also escape the sequences that make the text
// bold.
std::string bold(std::string_view text) { return terminal::bold(visible(text)); }

// A line as shown: its "\r" before the line break left out, controls escaped.
std::string shown(std::string_view line) {
    // Otherwise visible would show the "\r" of a CRLF line as \x0d.
    if (line.ends_with('\r')) line.remove_suffix(1);
    return visible(line);
}

// Runs a prompt; its failures become error reports.
template <class F>
auto prompting(F&& ask) {
    try {
        return ask();
    } catch (...) {
        // Rethrows whatever was caught in the form current_error gives it, so callers see one kind
        // of error.
        throw current_error();
    }
}

}  // namespace

void Manual::init() {
    if (!terminal::stdin_is_terminal() || !terminal::stdout_is_terminal())
        throw Error("Cannot suggest hash fixes when not connected to a terminal");
    terminal::use_ascii_symbols();
}

void Manual::cleanup() {
    prompting([] { terminal::leave_raw_mode(); });
}

terminal::Terminal& Manual::terminal() {
    // If opening fails, terminal_ stays empty and the next question tries again.
    if (!terminal_) terminal_.emplace(prompting([] { return terminal::Terminal::controlling(); }));
    return *terminal_;
}

std::string Manual::format_context(const MatchContext& context) {
    std::string out = fmt::format("\nIn {} on line {}:\n", bold(context.display.string()), context.line_number);
    for (const auto& line : context.before) out += shown(line) + "\n";
    out += shown(context.line) + "\n";
    // The carets stand under the match as it is shown.
    out += std::string(visible(context.line.substr(0, context.start)).size(), ' ');
    // Measured on the escaped text, because an escape is longer than the byte it stands for.
    out += std::string(visible(context.matched()).size(), '^');
    out += "\n";
    for (const auto& line : context.after) out += shown(line) + "\n";
    return out;
}

bool Manual::should_fix_single(const MatchContext& context, const Replacement& replacement) {
    write_standard_output(format_context(context));
    terminal::Confirmation question{fmt::format("Change this to {} (for the derivation {})?",
                                                bold(replacement.expected), bold(replacement.derivation_name())),
                                    true};
    return prompting([&] { return terminal::ask(terminal(), question); });
}

std::optional<std::string> Manual::fix_multiple(const MatchContext& context,
                                                const std::vector<const Replacement*>& candidates) {
    write_standard_output(format_context(context));
    // "Ignore" takes index 0, so each candidate's choice is one above its index in `candidates`.
    terminal::Selection question{"Select a replacement for this expression", {"Ignore"}};
    for (const auto* candidate : candidates)
        question.choices.push_back(fmt::format("Change to {} (for the derivation {})", bold(candidate->expected),
                                               bold(candidate->derivation_name())));
    const std::size_t chosen = prompting([&] { return terminal::ask(terminal(), question); });
    // Choice 2 gives candidates[1]; the range check keeps an index past the list from being used.
    if (chosen == 0 || chosen > candidates.size()) return std::nullopt;
    return candidates[chosen - 1]->expected;
}

}  // namespace vz::command::fix_hashes
