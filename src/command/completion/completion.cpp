#include "command/completion/completion.hpp"

#include "command/completion/model.hpp"
#include "command/completion/scripts.hpp"
#include "logging/target.hpp"
#include "main/command_line.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace vz::command::completion {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::completion"};

}  // namespace

std::string script(Shell shell) {
    const CommandLine definition;
    const auto& app = definition.app();
    const auto root = describe(app, app.get_name());
    switch (shell) {
        case Shell::Bash: return bash_script(root);
        case Shell::Elvish: return elvish_script(root);
        case Shell::Fish: return fish_script(root);
        case Shell::PowerShell: return powershell_script(root);
        case Shell::Zsh: return zsh_script(root);
    }
    return {};
}

boost::asio::awaitable<ExitStatus> run(Shell shell) {
    auto span = kLog.info_span("run").enter();
    const auto text = script(shell);
    // A closed or failing standard output is the shell's business: the script
    // is written once, and what could not be written is lost.
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
    co_return ExitStatus::success();
}

}  // namespace vz::command::completion
