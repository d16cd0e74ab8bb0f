/*
 * Runs a test body against a real authentication worker that talks to a fake service, with
 * telemetry going to a file transport under the given directory. run builds the service, the
 * telemetry client and the shared state first, since the worker needs all of them, then starts the
 * worker and awaits the body. Shutdown follows a fixed order: cancel, join the worker, join the
 * status reader if there is one, and last wait for the telemetry worker.
 */
#include "auth/testing/worker_rig.hpp"

#include <utility>

#include "orlimar_ivs/builder.hpp"
#include "orlimar_ivs/testing/file_client.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"

namespace vz::auth::testing {
namespace {

// Every argument of a call in a co_await expression is a named local: GCC 12
// destroys temporaries there twice.
boost::asio::awaitable<orlimar_ivs::Client> start_telemetry(std::filesystem::path dir) {
    auto transport = orlimar_ivs::Transports(orlimar_ivs::FileTransport::open((dir / "events").string(), {}));
    std::unique_ptr<orlimar_ivs::SystemSnapshotter> snapshotter = std::make_unique<orlimar_ivs::PortableSnapshotter>();
    // Only the events use the directory; the client's own storage stays in memory.
    std::unique_ptr<orlimar_ivs::Storage> storage = std::make_unique<orlimar_ivs::testing::MemoryStorage>();
    orlimar_ivs::Builder builder;
    co_return co_await std::move(builder).build_with(std::move(transport), std::move(snapshotter),
                                                     std::move(storage));
}

boost::asio::awaitable<void> run(std::filesystem::path dir, AcceptTokens accept_tokens,
                                 StatusUpdates updates, WorkerBody body) {
    FakeService service(rt::Handle::current().executor());
    // Called before the worker is created, so the service is prepared before the worker can send
    // it a request.
    accept_tokens(service);
    auto client = co_await start_telemetry(dir);
    ServiceEndpoints endpoints = ServiceEndpoints::defaults();
    // Only this address is redirected to the fake service; the other endpoints keep their
    // defaults. It must be set before endpoints is copied into the state and the worker's
    // arguments.
    endpoints.tarnwick_api_addr = service.base();
    auto state = std::make_shared<const state::VnixdStateInner>(
        config::DaemonConfig(config::DaemonInnerConfig{}, endpoints, std::nullopt), endpoints, nullptr, dir);
    auto [status_tx, status_rx] = rt::channel<AuthStatus>(1);
    rt::CancellationToken cancel;
    {
        // The enclosing block destroys running and the recorders held here before the telemetry
        // worker is awaited after it. Anything new that holds a recorder belongs inside the block
        // as well.
        orlimar_ivs::Recorder recorder = std::move(client.recorder);
        // The worker gets copies because endpoints, recorder, state and cancel are used again for
        // running below.
        ServiceEndpoints worker_endpoints = endpoints;
        orlimar_ivs::Recorder worker_recorder = recorder;
        auto worker_state = state;
        rt::CancellationToken worker_cancel = cancel;
        auto [context, handle] = co_await create_auth_context(std::move(worker_endpoints), std::move(worker_recorder),
                                                              std::move(worker_state), std::move(status_tx),
                                                              std::move(worker_cancel));
        // One of these two is filled: Drained moves the receiver into the broker task, any other
        // value hands it to the body through running and leaves broker empty.
        std::optional<rt::Receiver<AuthStatus>> status;
        std::optional<rt::JoinHandle<void>> broker;
        // The loop stays a lambda written in place: under UBSan, GCC 12
        // stopped a free-function form of it on its first resume (an
        // invalid-value check on the coroutine frame, SIGILL, no message).
        if (updates == StatusUpdates::Drained)
            broker.emplace(rt::spawn("broker", [](rt::Receiver<AuthStatus> rx) -> boost::asio::awaitable<void> {
                // Discards statuses until recv yields nothing. The receiver is a parameter, not a
                // capture, because the closure is a temporary while a parameter lives in the
                // coroutine's frame.
                while (co_await rx.recv()) {
                }
            }(std::move(status_rx))));
        else
            status.emplace(std::move(status_rx));
        RunningWorker running{service, endpoints, std::move(recorder), state, cancel, context, std::move(status)};
        co_await body(running);
        // The worker holds a copy of this token, so cancelling must precede the join. The broker
        // is joined after the worker because it reads what the worker sends.
        cancel.cancel();
        co_await handle.join();
        if (broker) co_await broker->join();
    }
    co_await std::move(client.worker).wait();
}

}  // namespace

void run_with_auth_worker(const std::filesystem::path& dir, const AcceptTokens& accept_tokens,
                          StatusUpdates updates, const WorkerBody& body) {
    // run takes its parameters by value, so the coroutine's frame owns copies and does not depend
    // on these references.
    rt::test::run(run(dir, accept_tokens, updates, body));
}

}  // namespace vz::auth::testing
