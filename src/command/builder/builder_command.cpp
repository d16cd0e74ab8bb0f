/*
 * Runs one build in a virtual machine, from the JSON description to the exit status. The
 * description is read and parsed, its system name is sent to the daemon, and the daemon answers
 * with the kernel and initrd paths. Both paths are checked before the machine is started with them
 * and the original JSON text. A disabled configuration or an unusable system field prints a
 * message and returns 1; other failures on the way are thrown.
 */
#include "command/builder/builder_command.hpp"

#include "builder_guest/builder_packages.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "logging/target.hpp"
#include "util/regular_file.hpp"
#include "util/standard_output.hpp"
#include "vnixd_client/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace vz::command::builder {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kLog{"veltrane_zivi::command::builder::macos"};
constexpr auto kSetupTimeout = std::chrono::seconds(300);

// The build's description Nix hands over.
constexpr std::size_t kBuilderJsonLimit = 64 * 1024 * 1024;

std::string read_builder_json(const fs::path& path) {
    return with_context(fmt::format("failed to read builder json from {}", path.string()),
                        [&] { return read_regular_file(path, kBuilderJsonLimit, Links::follow); });
}

// The error_code overload reports a failed lookup as false instead of throwing, so a missing file,
// a directory and an unreadable path all end in the same message.
void check_file(const fs::path& path, std::string_view what) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) throw Error(fmt::format("{} path should have existed and been a file", what));
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine's frame and stay valid
// across each co_await.
boost::asio::awaitable<ExitStatus> run(config::BuilderConfig config, Builder args, BuilderCommandPlaces places) {
    auto span = kLog.info_span("run");
    auto entered = span.enter();
    write_standard_output("\n");
    if (config.state == config::BuilderConfigState::Disabled) {
        fmt::print(stderr, "The Duziri Dudaz Evorava is disabled via the Veltrane configuration.\n");
        co_return ExitStatus{1};
    }

    const std::string text = read_builder_json(args.builder_json);
    nlohmann::json document;
    try {
        document = json::parse(text);
    } catch (const json::JsonError& e) {
        throw e.context("received invalid JSON from Nix");
    }
    // The pointer refers into document, which must therefore stay alive and unchanged until the
    // request is built. Testing is_object first keeps a top-level array or number from being
    // indexed by name.
    const nlohmann::json* system = document.is_object() && document.contains("system") ? &document["system"] : nullptr;
    if (system == nullptr || !system->is_string()) {
        // A missing field prints as None, while a field of the wrong type shows its JSON, so a
        // system of 5 prints as Some(5).
        fmt::print(stderr, "JSON document from Nix didn't have a valid 'system' field (got: {})\n",
                   system == nullptr ? std::string("None") : fmt::format("Some({})", system->dump()));
        co_return ExitStatus{1};
    }

    const vnixd_client::VnixdClient client(co_await boost::asio::this_coro::executor, places.daemon_socket);
    BuilderPackages packages;
    try {
        packages = co_await client.post_with_timeout<BuilderPackages>(
            std::string(kSetupRoute), SetupNLBRequest{system->get<std::string>()}.to_json_text(), kSetupTimeout);
    } catch (...) {
        throw current_error().context("failed to set up Duziri Dudaz Evorava");
    }
    // The overrides count only as a pair: with just one of them given, both of the daemon's paths
    // are kept. The daemon is asked in either case.
    if (args.kernel && args.initrd) {
        packages.kernel = args.kernel->string();
        packages.initrd = args.initrd->string();
    }
    check_file(packages.kernel, "kernel");
    check_file(packages.initrd, "initrd");

    fmt::print(stderr, "Builder json received from Nix:\n{}\n", document.dump(2));
    // The machine gets the text exactly as read, not a new dump of the parsed document.
    platform::builder_vm::VmRequest request{static_cast<std::uint64_t>(args.memory_size), args.cpu_count, text,
                                            std::move(packages.kernel), std::move(packages.initrd),
                                            args.kernel_loglevel};
    const int status = co_await platform::builder_vm::run_builder_vm(std::move(request), std::move(places.vm));
    co_return ExitStatus{status};
}

boost::asio::awaitable<ExitStatus> run(config::BuilderConfig config, Builder args) {
    co_return co_await run(std::move(config), std::move(args),
                           BuilderCommandPlaces{fs::path(vnixd_client::kDaemonSocket), {}});
}

}  // namespace vz::command::builder
