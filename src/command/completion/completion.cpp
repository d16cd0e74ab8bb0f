/*
 * Turns the command-line definition into a completion script and prints it. The definition is
 * first converted to a shell-neutral Command tree, and the chosen shell's generator then renders
 * that tree.
 */
#include "command/completion/completion.hpp"

#include "command/completion/model.hpp"
#include "command/completion/scripts.hpp"
#include "logging/target.hpp"
#include "util/standard_output.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace vz::command::completion {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::completion"};

}  // namespace

std::string script(Shell shell, const CLI::App& app) {
    const auto root = describe(app, app.get_name());
    switch (shell) {
        case Shell::Bash: return bash_script(root);
        case Shell::Elvish: return elvish_script(root);
        case Shell::Fish: return fish_script(root);
        case Shell::PowerShell: return powershell_script(root);
        case Shell::Zsh: return zsh_script(root);
    }
    // Reached only if shell holds a value outside the enumeration; the script is then empty. A new
    // shell needs its own case above.
    return {};
}

boost::asio::awaitable<ExitStatus> run(Shell shell, const CLI::App& app) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller's definition, awaited at once
    auto span = kLog.info_span("run").enter();
    const auto text = script(shell, app);
    write_standard_output(text);
    co_return ExitStatus::success();
}

}  // namespace vz::command::completion
