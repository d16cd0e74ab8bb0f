// The API's real routes and logger on sockets in a scratch directory, for the
// whole-process benchmarks in api_bench.py.
//
//   api_bench_server <dir> <remembered events> <events to count>
//
// Serves <dir>/api.socket and reads <dir>/logger.socket. The memory starts
// with <remembered events> built-path events. With <events to count> above 0
// it prints "counted" on standard output once that many events were
// broadcast (received or lost to lagging), and exits.

#include "api/http/routes/test_state.hpp"
#include "api/http/routes/uds_worker.hpp"
#include "api/logger/logger.hpp"
#include "api/testing/unix_socket.hpp"
#include "orlimar_ivs/testing/file_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

namespace vz {
namespace {

namespace asio = boost::asio;

shared::ResponseEvents remembered(std::size_t i) {
    return shared::ResponseEvents{shared::BuiltPathResponseEventV1{
        "/nix/store/7dnllvzjlvq8rqka328kq3j03lfriqx5-hello-" + std::to_string(i) + ".drv",
        {"/nix/store/7dnllvzjlvq8rqka328kq3j03lfriqx5-hello-" + std::to_string(i)},
        std::nullopt,
        std::nullopt}};
}

asio::awaitable<void> count_events(rt::BroadcastReceiver<shared::ResponseEvents> receiver, std::uint64_t wanted) {
    std::uint64_t seen = 0;
    while (seen < wanted) {
        auto next = co_await receiver.recv();
        if (next)
            ++seen;
        else if (next.error().is_lagged())
            seen += next.error().missed();
        else
            break;
    }
    std::cout << "counted " << seen << std::endl;
}

int serve(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: api_bench_server <dir> <remembered events> <events to count>\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::size_t remembered_count = std::stoul(argv[2]);
    const std::uint64_t to_count = std::stoull(argv[3]);

    log::Installation logging{log::Filter::parse("warn"), log::stderr_sink(), false};
    rt::Runtime runtime;  // as the daemon's
    orlimar_ivs::testing::FileClient telemetry(dir / "telemetry");
    runtime.block_on(telemetry.run(nlohmann::json::object(), [&](orlimar_ivs::Recorder recorder) -> asio::awaitable<void> {
        auto state = api::http::testing::make_state(std::move(recorder), logging.reload_handle(),
                                                    Url::parse("http://127.0.0.1:9/"));
        for (std::size_t i = 0; i < remembered_count; ++i) state.log_memory->push(remembered(i));
        auto counter = state.event_sender.subscribe();
        auto logger = rt::spawn("uds-log-worker",
                                api::logger::start_uds_log_worker(api::testing::listen_at(dir / "logger.socket"),
                                                                  state.cancel_token,
                                                                  {state.event_sender, state.log_memory}));
        // Served as the daemon serves it: each reply owed counted for its stop.
        auto api = api::http::start_uds_worker(api::testing::listen_at(dir / "api.socket"), state,
                                               std::make_shared<api::http::RepliesOwed>());
        std::cout << "ready" << std::endl;
        // Counted by a task on the workers, as a live /events subscriber is.
        if (to_count > 0)
            co_await rt::spawn("counter", count_events(std::move(counter), to_count)).join();
        else
            co_await state.cancel_token.cancelled();
        state.cancel_token.cancel();
    }));
    return 0;
}

}  // namespace
}  // namespace vz

int main(int argc, char** argv) { return vz::serve(argc, argv); }
