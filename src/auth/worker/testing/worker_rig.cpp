/*
 * Runs a test body against a live authentication worker whose service is a loopback fake. run()
 * builds the fake, telemetry, state and worker, hands them to the body as one RunningWorker, then
 * stops the worker, the status drain and telemetry in that order. run_with_auth_worker() drives
 * that coroutine on a test runtime.
 */
#include "auth/worker/testing/worker_rig.hpp"

#include <utility>

#include "orlimar_ivs/builder.hpp"
#include "orlimar_ivs/testing/file_client.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"

namespace vz::auth::testing {
namespace {

boost::asio::awaitable<orlimar_ivs::Client> start_telemetry(std::filesystem::path dir) {
    co_return co_await orlimar_ivs::Builder().build_with(
        orlimar_ivs::Transports(orlimar_ivs::FileTransport::open((dir / "events").string(), {})),
        std::make_unique<orlimar_ivs::PortableSnapshotter>(), std::make_unique<orlimar_ivs::testing::MemoryStorage>());
}

// Reads the status updates as they come, so that the worker never waits to
// send one.
boost::asio::awaitable<void> drain(rt::Receiver<AuthStatus> rx) {
    // An empty result ends the loop; it comes once the worker's sender is gone.
    while (co_await rx.recv()) {
    }
}

boost::asio::awaitable<void> run(std::filesystem::path dir, AcceptTokens accept_tokens,
                                 StatusUpdates updates, WorkerBody body) {
    FakeService service(rt::Handle::current().executor());
    // Must precede the worker, whose start-up may already refresh a stored login against the fake.
    accept_tokens(service);
    auto client = co_await start_telemetry(dir);
    ServiceEndpoints endpoints = ServiceEndpoints::defaults();
    endpoints.tarnwick_api_addr = service.base();
    auto state = std::make_shared<const state::VnixdStateInner>(
        config::DaemonConfig(config::DaemonInnerConfig{}, endpoints, std::nullopt), endpoints, nullptr, dir);
    // With a capacity of 1, a ToBody test has to receive updates, or the worker waits in send().
    auto [status_tx, status_rx] = rt::channel<AuthStatus>(1, rt::Order::root_first);
    rt::CancellationToken cancel;
    {
        // This block ends the local recorder and context before telemetry is waited for.
        orlimar_ivs::Recorder recorder = std::move(client.recorder);
        // Pauses between attempts return at once: the back-off's arithmetic
        // is tested on its own, and no test waits for it.
        AuthWorkerOptions options;
        options.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
        auto [context, handle] =
            co_await create_auth_context(endpoints, recorder, state, std::move(status_tx), cancel, std::move(options));
        std::optional<rt::Receiver<AuthStatus>> status;
        std::optional<rt::JoinHandle<void>> broker;
        if (updates == StatusUpdates::Drained)
            broker.emplace(rt::spawn("broker", drain(std::move(status_rx))));
        else
            status.emplace(std::move(status_rx));
        RunningWorker running{service, endpoints, std::move(recorder), state, cancel, context, std::move(status)};
        co_await body(running);
        // `context` can still send requests, so the token, not a closed channel, ends the worker's
        // loop.
        cancel.cancel();
        co_await handle.join();
        // Joined after the worker, which owned the status sender that keeps drain() running.
        if (broker) co_await broker->join();
    }
    co_await std::move(client.worker).wait();
}

}  // namespace

void run_with_auth_worker(const std::filesystem::path& dir, const AcceptTokens& accept_tokens,
                          StatusUpdates updates, const WorkerBody& body) {
    rt::test::run(run(dir, accept_tokens, updates, body));
}

}  // namespace vz::auth::testing
