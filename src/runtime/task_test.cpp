/*
 * Exercises tasks, blocking jobs, logging contexts, shutdown and signals on real threads and
 * timers. A test usually hands one coroutine to test::run, which serves as the main body, and
 * spawns from there; tests that measure or provoke the runtime's end build a Runtime in an inner
 * block and look at the result after it closes. Proof that a frame was destroyed comes from a
 * weak_ptr kept outside it. The coroutine lambdas capture nothing and take what they use as
 * parameters, because parameters live in the coroutine's frame while captures would die with the
 * temporary lambda.
 */
#include "error/error_enum.hpp"
#include "logging/current_span.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <future>
#include <csignal>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vz::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(Runtime, BodyRunsOnTheCallingThreadAndTasksOnWorkers) {
    const auto main_thread = std::this_thread::get_id();
    test::run([](std::thread::id main_thread) -> awaitable<void> {
        EXPECT_EQ(std::this_thread::get_id(), main_thread);
        co_await sleep(5ms);
        // Checked again after a suspension: the timer must resume the body on the thread that
        // called run, not on a worker.
        EXPECT_EQ(std::this_thread::get_id(), main_thread);
        auto task = spawn("where", []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
        EXPECT_NE((co_await task.join()).value(), main_thread);
        EXPECT_EQ(std::this_thread::get_id(), main_thread);
    }(main_thread));
}

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
    EXPECT_EQ(test::run([]() -> awaitable<int> { co_return 42; }()), 42);
    EXPECT_THROW(test::run([]() -> awaitable<void> {
                     throw Error("body failed");
                     // Never reached, but its presence makes the lambda a coroutine, so the
                     // exception comes out of awaiting it and not out of the call that builds the
                     // argument. The throwing tasks further down use the same device.
                     co_return;
                 }()),
                 Error);
}

TEST(Runtime, HandleOutsideARuntimeIsAnError) { EXPECT_THROW(Handle::current(), Error); }

TEST(Runtime, ShutdownDestroysUnfinishedTasks) {
    // Moved from hand to hand until the task's frame holds the only reference, so an expired watch
    // shows that the frame was destroyed and not just left asleep.
    auto live = std::make_shared<int>(0);
    std::weak_ptr<int> watch = live;
    test::run([](std::shared_ptr<int> live) -> awaitable<void> {
        // The parameter has no name but still lives in the coroutine's frame until that frame is
        // destroyed.
        spawn("forever", [](std::shared_ptr<int>) -> awaitable<void> { co_await sleep(std::chrono::hours(1)); }(
                             std::move(live)));
        co_return;
    }(std::move(live)));
    EXPECT_TRUE(watch.expired());
}

TEST(Runtime, TasksOnThePeersThreadNeverHoldTheWorkers) {
    // A single worker: if the busy task ran there, it would hold the only thread and the task
    // "own" could not run at all.
    Runtime runtime(1);
    runtime.block_on([]() -> awaitable<void> {
        auto blocking = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::atomic<bool>>(false);
        // Keeps the peers' thread busy without a wait, as a peer's heavy
        // request does, until released.
        auto busy = spawn(
            "busy peer",
            [](std::shared_ptr<std::atomic<bool>> blocking,
               std::shared_ptr<std::atomic<bool>> release) -> awaitable<std::thread::id> {
                *blocking = true;
                while (!*release) std::this_thread::sleep_for(1ms);
                co_return std::this_thread::get_id();
            }(blocking, release),
            OnShutdown::drop, Pool::peers);
        // Without this wait "own" might finish before the peers' thread is busy, and the test
        // would show nothing.
        co_await test::wait_until([&blocking] { return blocking->load(); }, "the peer's task to block its thread");
        const auto started = std::chrono::steady_clock::now();
        auto own = spawn("own", []() -> awaitable<std::thread::id> {
            co_await sleep(1ms);
            co_return std::this_thread::get_id();
        }());
        const auto own_thread = (co_await own.join()).value();
        // release is set only after this join, so with a shared thread the join would not return.
        // The bound also catches a mere delay, as the task itself sleeps for just 1ms.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        *release = true;
        EXPECT_NE((co_await busy.join()).value(), own_thread);

        // A task there belongs to the runtime like any other: it spawns,
        // sleeps and is joined from the workers.
        auto nested = spawn(
            "peer",
            []() -> awaitable<int> {
                co_await sleep(1ms);
                // Pool::workers is spawn's default, so the peers' thread here waits for a task on
                // the other pool.
                co_return (co_await spawn("its own", []() -> awaitable<int> { co_return 7; }()).join()).value();
            }(),
            OnShutdown::drop, Pool::peers);
        EXPECT_EQ((co_await nested.join()).value(), 7);
    }());
}

TEST(Runtime, ShutdownDestroysUnfinishedTasksOfBothPools) {
    auto live = std::make_shared<int>(0);
    std::weak_ptr<int> watch = live;
    test::run([](std::shared_ptr<int> live) -> awaitable<void> {
        auto forever = [](std::shared_ptr<int>) -> awaitable<void> { co_await sleep(std::chrono::hours(1)); };
        spawn("peer", forever(live), OnShutdown::drop, Pool::peers);
        spawn("own", forever(live));
        // A task on the peers' thread waits for one on the workers, so the end has to destroy a
        // waiter and the task it waits for in different pools, whichever goes first.
        spawn("peer waiting for its own", [](std::shared_ptr<int>, JoinHandle<void> own) -> awaitable<void> {
            co_await own.join();
        }(live, spawn("own waited for", forever(live))), OnShutdown::drop, Pool::peers);
        co_return;
    }(std::move(live)));
    EXPECT_TRUE(watch.expired());
}

// A worker that makes the first spawn on the peers' thread while the runtime
// ends (in the daemon: the first connection of a user other than root,
// accepted as it stops) must not leave that thread running for the end to
// wait on.
TEST(Runtime, ThePeersThreadStartedWhileTheRuntimeEndsHoldsUpNothing) {
    // Several rounds, because whether the spawn falls within the runtime's end depends on timing.
    for (int round = 0; round < 5; ++round) {
        std::promise<void> ended;
        auto ending = ended.get_future();
        // The runtime lives on a thread of its own, so that if its end hangs, this thread can
        // still time out and say so.
        std::thread([&ended] {
            {
                Runtime runtime(1);
                runtime.block_on([]() -> awaitable<void> {
                    auto started = std::make_shared<std::atomic<bool>>(false);
                    spawn("late", [](std::shared_ptr<std::atomic<bool>> started) -> awaitable<void> {
                        *started = true;
                        // The runtime begins to end meanwhile.
                        std::this_thread::sleep_for(100ms);
                        // The sleep before this blocks the thread and is no suspension point, so
                        // the task cannot be dropped there and reaches this spawn although the
                        // runtime is already ending.
                        spawn("first peer", []() -> awaitable<void> { co_return; }(), OnShutdown::drop, Pool::peers);
                        co_return;
                    }(started));
                    co_await test::wait_until([&started] { return started->load(); }, "the task to start");
                }());
            }
            // Reached only after the inner block has closed, that is, once the runtime's
            // destructor has returned.
            ended.set_value();
        }).detach();
        if (ending.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the runtime's end waits for the peers' thread for good";
            // Going on would destroy this round's promise while the stuck thread still refers to
            // it.
            std::abort();
        }
    }
}

TEST(JoinHandle, TellsValueErrorPanicAndCancellationApart) {
    test::run([]() -> awaitable<void> {
        auto ok = spawn("ok", []() -> awaitable<int> { co_return 7; }());
        auto failed = spawn("failed", []() -> awaitable<int> {
            // The context is put in front of the cause, which gives "outer: inner" below.
            throw Error("inner").context("outer");
            co_return 0;
        }());
        auto panicked = spawn("panicked", []() -> awaitable<void> {
            // Not an Error, so JoinState::finish files it under JoinError as a panic, with the
            // message taken from what().
            throw std::logic_error("boom");
            co_return;
        }());
        auto aborted = spawn("aborted", []() -> awaitable<void> { co_await sleep(std::chrono::hours(1)); }());

        auto r_ok = co_await ok.join();
        EXPECT_TRUE(r_ok.ok());
        EXPECT_EQ(r_ok.value(), 7);

        auto r_failed = co_await failed.join();
        EXPECT_TRUE(r_failed.is_error());
        if (r_failed.is_error()) {
            EXPECT_EQ(r_failed.error().alternate(), "outer: inner");
        }

        auto r_panicked = co_await panicked.join();
        EXPECT_TRUE(r_panicked.is_panic());
        if (r_panicked.is_panic()) {
            EXPECT_STREQ(r_panicked.join_error().what(), "task panicked panicked with message \"boom\"");
        }

        // abort sets abort_requested before it posts the cancellation, so finish reports the
        // exception that ends the sleep as cancelled, whatever its type.
        aborted.abort();
        auto r_aborted = co_await aborted.join();
        EXPECT_TRUE(r_aborted.is_cancelled());
        if (r_aborted.is_cancelled()) {
            EXPECT_STREQ(r_aborted.join_error().what(), "task aborted was cancelled");
        }
        try {
            // get turns the JoinError into the cause of an Error, where find can still reach it.
            // It is called on an rvalue because it moves the outcome out.
            std::move(r_aborted).get();
            ADD_FAILURE() << "no exception";
        } catch (const Error& e) {
            EXPECT_NE(e.find<JoinError>(), nullptr);
        }
    }());
}

enum class StepFailure { Refused };
std::string_view display(StepFailure) { return "the step was refused"; }
using StepError = EnumError<StepFailure>;

// finish sorts by catching const Error&, so a typed failure counts as an error only while it can
// be caught as one. The outcome stores it as a plain Error, and find must still reach the typed
// failure through that copy.
TEST(JoinHandle, ATypedFailureIsTheTasksErrorNotAPanic) {
    test::run([]() -> awaitable<void> {
        auto refused = spawn("refused", []() -> awaitable<void> {
            throw StepError{StepFailure::Refused};
            co_return;
        }());
        auto result = co_await refused.join();
        EXPECT_TRUE(result.is_error());
        if (result.is_error()) {
            EXPECT_EQ(result.error().alternate(), "the step was refused");
            EXPECT_NE(result.error().find<StepError>(), nullptr);
        }
    }());
}

TEST(JoinHandle, DroppedHandleDetachesTheTask) {
    test::run([]() -> awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        auto [gate, gate_rx] = channel<int>(1);
        {
            // Held at the gate until its handle is gone.
            auto dropped = spawn("detached", [](Receiver<int> gate_rx, Sender<int> tx) -> awaitable<void> {
                co_await gate_rx.recv();
                co_await tx.send(1);
            }(std::move(gate_rx), std::move(tx)));
        }
        // Sent after the block above has destroyed the handle, so the 1 received next can only
        // come from a task that outlived its handle.
        co_await gate.send(0);
        EXPECT_EQ(co_await rx.recv(), 1);
    }());
}

TEST(BlockingPool, ManyJobsBlockedAtOnceDoNotStarve) {
    // The barrier opens only with 64 jobs inside it at once. A pool that ran at most 63 would
    // leave them blocked for good, and the test would hang.
    static constexpr int jobs = 64;
    test::run([]() -> awaitable<void> {
        // Every job waits until all of them are running at the same time.
        auto all_running = std::make_shared<std::barrier<>>(jobs);
        auto [tx, rx] = channel<int>(jobs);
        for (int i = 0; i < jobs; ++i) {
            spawn("waiter", [](std::shared_ptr<std::barrier<>> barrier, Sender<int> tx, int i) -> awaitable<void> {
                int v = co_await spawn_blocking("rendezvous", [barrier, i] {
                    barrier->arrive_and_wait();
                    return i;
                });
                co_await tx.send(v);
            }(all_running, tx, i));
        }
        { auto drop = std::move(tx); }
        // The body's own sender was destroyed just above. Were it still alive, the channel would
        // stay open after the last waiter's copy is gone, and the loop would not end.
        int received = 0;
        while (co_await rx.recv()) ++received;
        EXPECT_EQ(received, jobs);
    }());
}

TEST(BlockingPool, ExceptionsPropagateToTheAwaiter) {
    test::run([]() -> awaitable<void> {
        try {
            co_await spawn_blocking("fails", []() -> int { throw Error("blocking job failed"); });
            ADD_FAILURE() << "no exception";
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), "blocking job failed");
        }
        // A job without a result takes the same path and must complete too.
        co_await spawn_blocking("void", [] {});
    }());
}

// A job blocked for good (here a read from a pipe nobody writes) neither
// keeps the runtime from ending nor is touched after it: the end waits a
// bounded grace and gives the job up, both when its waiter went away and
// when the waiting task was simply dropped.
// Jobs that have begun their blocking read; outlives the jobs, which end after the test.
std::atomic<int> jobs_reading{0};

TEST(BlockingPool, TheEndOfTheRuntimeDoesNotWaitForAJobBlockedForGood) {
    // The counter outlives the test, so a repeated run in the same process would otherwise start
    // from 2 and not wait for its jobs.
    jobs_reading = 0;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const auto started = std::chrono::steady_clock::now();
    {
        // Destroyed at the end of this block, so the time checked below includes the runtime's
        // end.
        Runtime runtime;
        runtime.block_on([](int fd) -> awaitable<void> {
            // Captures the descriptor by value, since the job goes on after the body's frame is
            // gone. The read returns only when the pipe's write end is closed, at the end of the
            // test.
            auto read_forever = [fd] {
                ++jobs_reading;
                char byte;
                return ::read(fd, &byte, 1);
            };
            // Abandoned by its waiter through a time-out.
            co_await select_biased(spawn_blocking("blocked", read_forever), sleep(10ms));
            // Still awaited by a task that is dropped with the runtime.
            spawn("waiter", [](std::function<ssize_t()> job) -> awaitable<void> {
                co_await spawn_blocking("blocked", std::move(job));
            }(read_forever));
            // Counts the abandoned job and the awaited one. Ending sooner could leave a job that
            // had not begun to read, and the case would go untested.
            co_await test::wait_until([] { return jobs_reading == 2; }, "both jobs to block");
        }(ends[0]));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // The jobs end now, with nobody to hand their results to.
    ::close(ends[1]);
}

// The new span's parent is whichever span is current at the call, so make_span has to come before
// enter_span for the same span.
std::shared_ptr<const log::SpanRecord> make_span(std::string name) {
    return std::make_shared<const log::SpanRecord>(
        log::SpanRecord{"veltrane_zivi", std::move(name), log::Level::info, {}, log::current_span()});
}

TEST(TaskContext, FollowsEachTaskAcrossThreads) {
    test::run([]() -> awaitable<void> {
        auto outer = make_span("outer");
        auto ctx = log::enter_span(outer);
        auto task = [](std::string name) -> awaitable<std::set<std::thread::id>> {
            // Runs inside the spawned task, because calling the coroutine only creates it. What it
            // reads is the context forked at spawn, with "outer" as the current span.
            auto inherited = log::current_span();
            auto own = make_span(name);
            auto ctx = log::enter_span(own);
            std::set<std::thread::id> threads;
            // Fifty short sleeps give the strand many chances to resume on another worker; the
            // span must be the same after each of them.
            for (int i = 0; i < 50; ++i) {
                co_await sleep(std::chrono::microseconds(200));
                threads.insert(std::this_thread::get_id());
                EXPECT_EQ(log::current_span(), own);
            }
            EXPECT_EQ(own->parent, inherited);
            log::exit_span(*ctx, own.get());
            EXPECT_EQ(log::current_span(), inherited);
            co_return threads;
        };
        std::vector<JoinHandle<std::set<std::thread::id>>> tasks;
        for (int i = 0; i < 8; ++i) tasks.push_back(spawn("ctx", task("task" + std::to_string(i))));
        std::set<std::thread::id> threads;
        for (auto& t : tasks) {
            auto seen = (co_await t.join()).value();
            threads.insert(seen.begin(), seen.end());
        }
        EXPECT_GT(threads.size(), 1u);  // the tasks really moved between workers
        // The tasks entered and left spans in contexts of their own, so the body's current span
        // has not moved.
        EXPECT_EQ(log::current_span(), outer);

        // A blocking job gets a fork of its caller's context as well, although it runs outside any
        // task.
        auto in_job = co_await spawn_blocking("span", [] { return log::current_span(); });
        EXPECT_EQ(in_job, outer);
        log::exit_span(*ctx, outer.get());
    }());
}

TEST(TaskContext, TaskNameIsKnownWhileTheTaskRuns) {
    test::run([]() -> awaitable<void> {
        // The main body is not a spawned task, so t_running_task is null here.
        EXPECT_EQ(current_task_name(), "");
        auto task = spawn("auth-worker", []() -> awaitable<std::string> {
            co_await sleep(1ms);
            // Copied into a string, because the view points into the name held by the task's
            // TaskLocal.
            co_return std::string(current_task_name());
        }());
        EXPECT_EQ((co_await task.join()).value(), "auth-worker");
    }());
}

TEST(TaskContext, ForkedTaskInheritsTheSpawnersSpan) {
    test::run([]() -> awaitable<void> {
        auto outer = make_span("outer");
        auto ctx = log::enter_span(outer);
        auto task = spawn("child", []() -> awaitable<std::shared_ptr<const log::SpanRecord>> {
            co_await sleep(1ms);
            co_return log::current_span();
        }());
        // Compares pointers: the child sees the very record its spawner entered, not a copy.
        EXPECT_EQ((co_await task.join()).value(), outer);
        log::exit_span(*ctx, outer.get());
    }());
}

// A branch that enters its own span and checks, across many resumptions,
// that only its own span (over the caller's) is current.
awaitable<void> branch_with_own_span(std::string name, std::shared_ptr<const log::SpanRecord> caller) {
    auto own = make_span(std::move(name));
    auto ctx = log::enter_span(own);
    for (int i = 0; i < 50; ++i) {
        // The waits cycle through 100, 137 and 174 microseconds, which spreads the points where
        // one branch resumes between two steps of the other.
        co_await sleep(std::chrono::microseconds(100 + 37 * (i % 3)));
        // If the branches shared one context, the span entered last would show up in both, and
        // this would fail in the other branch.
        EXPECT_EQ(log::current_span(), own);
    }
    EXPECT_EQ(own->parent, caller);
    log::exit_span(*ctx, own.get());
    EXPECT_EQ(log::current_span(), caller);
}

awaitable<void> interleave_branches() {
    auto outer = make_span("caller");
    auto ctx = log::enter_span(outer);
    co_await join(branch_with_own_span("first", outer), branch_with_own_span("second", outer));
    // The hour-long sleep cannot win, so index 0 is expected whatever order the branches start in.
    auto selected = co_await select_fair(branch_with_own_span("third", outer), sleep(std::chrono::hours(1)));
    EXPECT_EQ(selected.index(), 0u);
    EXPECT_EQ(log::current_span(), outer);
    log::exit_span(*ctx, outer.get());
}

TEST(TaskContext, BranchesOfOneTaskKeepTheirSpansApart) {
    test::run([]() -> awaitable<void> {
        co_await interleave_branches();  // on the main body
        // In a spawned task part_executor_with takes its other path: the branches run directly on
        // the task's strand and are dropped with it, while on the main body they wrap the caller's
        // executor.
        auto task = spawn("branches", interleave_branches());
        EXPECT_TRUE((co_await task.join()).ok());
    }());
}

// Retry loops that have reached their first sleep.
std::atomic<int> loops_sleeping{0};

// Sleeps in a retry loop that swallows every failure, cancellation included.
awaitable<void> retry_forever(std::shared_ptr<int> resource) {
    ++loops_sleeping;
    // Cancellation alone cannot end this loop, as the exception is swallowed and the next sleep
    // begins. It ends when the task is marked dropped: the handler that would resume the sleep is
    // then destroyed instead of run, and the frame goes with it, releasing the resource.
    for (;;) {
        try {
            co_await sleep(std::chrono::hours(1));
        } catch (...) {
        }
    }
}

TEST(Shutdown, DroppedTasksEndAtTheirNextWaitAndFinishingTasksRunOn) {
    loops_sleeping = 0;
    test::run([]() -> awaitable<void> {
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watch = held;
        auto retrying = spawn("retrying", retry_forever(held));
        auto selecting = spawn("selecting", [](std::shared_ptr<int> a, std::shared_ptr<int> b) -> awaitable<void> {
            // The branches have a TaskLocal of their own, whose dropped() also asks the whole
            // task's, so dropping "selecting" reaches both loops.
            co_await select_biased(retry_forever(std::move(a)), retry_forever(std::move(b)));
        }(held, held));
        // From here on only the three loops own the int, so watch expires when the last of their
        // frames is destroyed.
        held.reset();
        auto [gate, gate_rx] = channel<int>(1);
        auto finishing = spawn(
            "finishing",
            [](Receiver<int> rx) -> awaitable<int> { co_return (co_await rx.recv()).value_or(-1); }(std::move(gate_rx)),
            OnShutdown::finish);
        // One loop in "retrying" and two in "selecting". Dropping before they sleep would not test
        // the swallowed cancellation.
        co_await test::wait_until([] { return loops_sleeping == 3; }, "the retry loops to sleep");

        Handle::current().drop_spawned_tasks();
        bool started = false;
        // Spawned after the drop, so it must never start. The flag is taken by reference, and the
        // body stays alive to join the task before reading it.
        auto late = spawn("late", [](bool& started) -> awaitable<void> {
            started = true;
            co_return;
        }(started));

        // These tasks never complete. Their completion handlers are destroyed without being
        // called, and Finisher's destructor then reports the cancellation to whoever joins.
        EXPECT_TRUE((co_await retrying.join()).is_cancelled());
        EXPECT_TRUE((co_await selecting.join()).is_cancelled());
        EXPECT_TRUE((co_await late.join()).is_cancelled());
        EXPECT_FALSE(started);
        // Waited for rather than checked at once, because the join may return before the branches'
        // frames are gone.
        co_await test::wait_until([&watch] { return watch.expired(); }, "the select's branches to go too");

        // "finishing" was not registered as droppable, so it is still waiting and gets the 5; the
        // -1 would mean that its channel had closed first.
        co_await gate.send(5);
        auto finished = co_await finishing.join();
        EXPECT_TRUE(finished.ok());
        if (finished.ok()) EXPECT_EQ(finished.value(), 5);
    }());
}

// A task destroyed with the runtime wakes the waiters of what it held; the
// waiters, destroyed in turn, touch that same channel again.
TEST(Shutdown, WaitersDestroyedWithTheRuntimeMayTouchWhatWokeThem) {
    // There is no expectation at the end of a round: it passes by ending without a crash or a
    // hang. Repeating it varies the order in which the receivers and the holders of the senders
    // are destroyed.
    for (int round = 0; round < 20; ++round) {
        auto parked = std::make_shared<std::atomic<int>>(0);
        test::run([](std::shared_ptr<std::atomic<int>> parked) -> awaitable<void> {
            for (int i = 0; i < 4; ++i) {
                auto [tx, rx] = channel<int>(1);
                spawn("receiving", [](Receiver<int> rx, std::shared_ptr<std::atomic<int>> parked) -> awaitable<void> {
                    ++*parked;
                    co_await rx.recv();
                }(std::move(rx), parked));
                spawn("holding the sender", [](Sender<int>) -> awaitable<void> {
                    co_await sleep(std::chrono::hours(1));
                }(std::move(tx)));
            }
            co_await test::wait_until([&parked] { return *parked == 4; }, "the receivers to wait");
            // A receiver counts itself just before it calls recv, so the count can reach 4
            // slightly before the last one is suspended.
            co_await sleep(5ms);
        }(parked));
    }
}

TEST(Signals, EveryListenerSeesTheSignal) {
    test::run([]() -> awaitable<void> {
        // Both listeners exist before the raise, since the default action of SIGTERM would end the
        // process. They overlap in that signal only, and one reading it must not take it from the
        // other.
        SignalListener first({SIGTERM});
        SignalListener second({SIGINT, SIGTERM});
        ::raise(SIGTERM);
        EXPECT_EQ(co_await first.recv(), SIGTERM);
        EXPECT_EQ(co_await second.recv(), SIGTERM);
    }());
}

// The signal reaches the waiting recv, but another branch of the select has
// already won: the signal is kept for the next recv instead of being lost.
TEST(Signals, ASignalCaughtByALosingBranchIsKept) {
    test::run([]() -> awaitable<void> {
        SignalListener terminate({SIGTERM});
        auto raise_then_win = []() -> awaitable<void> {
            co_await sleep(20ms);  // the recv branch is waiting by now
            ::raise(SIGTERM);
            // Holding this thread lets a worker hand the signal to the
            // waiting recv before this branch wins.
            std::this_thread::sleep_for(100ms);
        };
        auto first = co_await select_biased(raise_then_win(), terminate.recv());
        EXPECT_EQ(first.index(), 0u);
        // The time-out turns a lost signal into index 1 and a failed check, where a bare recv
        // would wait for good. Index 0 is now the recv branch; in the first select it was the
        // branch that raised.
        auto next = co_await select_biased(terminate.recv(), sleep(2s));
        EXPECT_EQ(next.index(), 0u);
    }());
}

// A caught signal is known as soon as its handler has run, before the
// runtime passes it on to a recv, and it is handed out once.
TEST(Signals, ACaughtSignalIsFoundWithoutWaitingAndHandedOutOnce) {
    test::run([]() -> awaitable<void> {
        SignalListener listener({SIGUSR1});
        EXPECT_EQ(listener.try_recv(), std::nullopt);
        ::raise(SIGUSR1);  // handled on this thread before raise returns
        EXPECT_EQ(listener.try_recv(), std::optional<int>(SIGUSR1));
        EXPECT_EQ(listener.try_recv(), std::nullopt);
        // The runtime may still pass on the signal that try_recv has already handed out; recv must
        // not return it a second time, so the sleep is expected to win.
        auto again = co_await select_biased(listener.recv(), sleep(300ms));
        EXPECT_EQ(again.index(), 1u);
        ::raise(SIGUSR1);
        EXPECT_EQ(co_await listener.recv(), SIGUSR1);
        // The other way round: a signal taken through recv must not be found again by try_recv.
        EXPECT_EQ(listener.try_recv(), std::nullopt);
    }());
}

}  // namespace
}  // namespace vz::rt
