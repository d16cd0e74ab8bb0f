/*
 * Checks how work caused by local users is kept from crowding out the daemon's own, at the stages
 * an event or check-in passes: admission by rate, the recorder's channel, the submitter's buffer
 * and the configuration proxy's queue. Work belongs to a user when it runs under work_for or
 * spawn_for with a uid; without one it counts as the daemon's. Most tests build a single stage and
 * hold the other ends of its channels, so they can leave a queue full on purpose. One test runs a
 * complete file client to see the stages together.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "logging/capture_sink.hpp"
#include "logging/filter.hpp"
#include "logging/install.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "orlimar_ivs/testing/file_client.hpp"
#include "configuration_proxy.hpp"
#include "peer_admission.hpp"
#include "logging/cut_text.hpp"
#include "runtime/work_for.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"
#include "doubles.hpp"
#include "runtime/time.hpp"
#include "signals.hpp"
#include "submitter.hpp"

namespace orlimar_ivs {
namespace {

using test::FailingTransport;

using namespace std::chrono_literals;
using Clock = PeerAdmission::Clock;

// The rate is 2 a second with a burst of 3. Three pass at the start and the fourth is refused;
// half a second earns 0.5 * 2 = 1 more, so one passes and the next is refused. Those two refusals
// are the over_rate of 2.
TEST(PeerAdmissionTest, EachUserHasABurstThenASteadyRate) {
    PeerAdmission peers(PeerRate{2.0, 3.0});
    // The time is handed in, so the test sets the clock itself and a slow machine cannot add to
    // the share.
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(peers.admit(1000, start)) << i;
    EXPECT_FALSE(peers.admit(1000, start));
    EXPECT_TRUE(peers.admit(1001, start));  // another user has a share of their own
    EXPECT_TRUE(peers.admit(1000, start + 500ms));
    EXPECT_FALSE(peers.admit(1000, start + 500ms));
    EXPECT_TRUE(peers.admit(1000, start + 1h));
    peers.count_channel_full();
    const auto dropped = peers.take_dropped();
    EXPECT_EQ(dropped.over_rate, 2u);
    EXPECT_EQ(dropped.channel_full, 1u);
    // Taking the counts also resets them, so a loss is reported once.
    EXPECT_EQ(peers.take_dropped().over_rate, 0u);
}

// The far ends of a recorder's channels. Holding the receivers keeps the channels open, so that a
// full one is told from a closed one.
struct Links {
    std::shared_ptr<PeerAdmission> peers;
    vz::rt::Receiver<RawSignal> collator;
    vz::rt::Receiver<ConfigurationProxySignal> proxy;
    // The receiving half of the pair; the sending half lives in the links that copies of the
    // recorder share.
    vz::rt::OneshotReceiver<std::monostate> in_use;
    Recorder recorder;
};

// A recorder whose collator channel holds `capacity` messages, nobody reading them.
Links links(std::size_t capacity, PeerRate rate) {
    // The sender goes to the recorder and the receiver to the test, so messages pile up until the
    // test takes them.
    auto [raw_sender, raw_receiver] = vz::rt::channel<RawSignal>(capacity);
    auto [proxy_sender, proxy_receiver] = vz::rt::channel<ConfigurationProxySignal>(capacity);
    auto [in_use, gone] = vz::rt::oneshot<std::monostate>();
    auto peers = std::make_shared<PeerAdmission>(rate);
    Recorder recorder(std::make_shared<const detail::RecorderLinks>(
        detail::RecorderLinks{raw_sender, proxy_sender, peers, std::move(in_use)}));
    return Links{peers, std::move(raw_receiver), std::move(proxy_receiver), std::move(gone), std::move(recorder)};
}

// Sixteen times the limit, so a cut text, expected to stay under twice the limit, cannot be
// mistaken for a whole one.
constexpr std::size_t kLong = 16 * vz::log::kTextLimit;

// Records `count` events with long texts as a task working for the local user `uid`.
boost::asio::awaitable<void> record_as(uid_t uid, Recorder recorder, int count) {
    // The uid is set around a single record call at a time, and the calls run one after the other.
    for (int i = 0; i < count; ++i)
        co_await vz::rt::work_for(uid, recorder.record(std::string(kLong, 'n'), Json{{"system", std::string(kLong, 'x')}}));
}

TEST(RecorderTest, APeersEventsAreCutLimitedAndNeverWaitedFor) {
    vz::rt::test::run([]() -> boost::asio::awaitable<void> {
        // At 0.001 a second a new place takes 1000 seconds to earn, so in effect the burst of 10
        // is the whole share and the counts below are exact.
        auto l = links(4, PeerRate{0.001, 10.0});
        // Ten admitted by the rate, four taken by the channel, nobody reading:
        // the task still ends at once.
        co_await vz::rt::spawn("conn", record_as(1000, l.recorder, 12)).join();
        const auto dropped = l.peers->take_dropped();
        // Of 12 events, 12 - 10 = 2 fail the rate; of the 10 admitted, 10 - 4 = 6 find the channel
        // full. An event over the rate does not reach the channel, so it is counted once.
        EXPECT_EQ(dropped.over_rate, 2u);
        EXPECT_EQ(dropped.channel_full, 6u);
        for (int i = 0; i < 4; ++i) {
            // This form of receiving also gives the uid the message was sent for, which later
            // stages need to charge its cost to the right user.
            auto signal = co_await l.collator.recv_with_peer();
            // A gtest ASSERT cannot be used inside a coroutine because of its plain return, so the
            // failure is added by hand before leaving.
            if (!signal) {
                ADD_FAILURE() << "no event " << i;
                co_return;
            }
            EXPECT_EQ(signal->peer, std::optional<uid_t>(1000));
            const auto& event = std::get<raw::Event>(signal->value);
            EXPECT_LT(event.name.size(), 2 * vz::log::kTextLimit);
            // The cut text ends in a note of its full size, so a reader can see that something is
            // missing.
            EXPECT_TRUE(event.name.ends_with("bytes in all)")) << event.name.substr(vz::log::kTextLimit);
            const auto system = (*event.properties)["system"].get<std::string>();
            EXPECT_LT(system.size(), 2 * vz::log::kTextLimit);
            EXPECT_TRUE(system.ends_with("bytes in all)"));
        }
        EXPECT_FALSE(l.collator.try_recv());

        // The daemon's own (and root's) are neither limited nor cut.
        auto d = links(4, PeerRate{0.001, 1.0});
        co_await d.recorder.record("begin", Json{{"system", std::string(kLong, 'x')}});
        auto own = d.collator.try_recv();
        if (!own) {
            ADD_FAILURE() << "no event of the daemon's own";
            co_return;
        }
        EXPECT_EQ((*std::get<raw::Event>(*own).properties)["system"].get<std::string>().size(), kLong);
    }());
}

// Identifies as `prefix`0 … `prefix`<count - 1>, one after the other.
boost::asio::awaitable<void> identify_as(Recorder recorder, std::string prefix, int count) {
    // Awaiting in turn keeps the numbers in order, so the last identity is the one with the
    // highest number.
    for (int i = 0; i < count; ++i) co_await recorder.identify_with_properties(prefix + std::to_string(i), {});
}

// The prefix in distinct_id is what tells the user's changes from the daemon's.
std::size_t identified_as(const std::vector<Json>& events, std::string_view prefix) {
    return std::count_if(events.begin(), events.end(), [&](const Json& event) {
        return event["distinct_id"].get<std::string>().starts_with(prefix);
    });
}

// A user's identity changes take effect like anyone's (the machine's login
// changed), but the events they make are the user's: within the user's rate,
// and the first a full buffer drops. The daemon's own are never limited.
TEST(CollatorTest, TheEventsOfAUsersIdentityChangesAreTheUsersWithinTheirRate) {
    orlimar_ivs::testing::FileClient client(std::filesystem::temp_directory_path() /
                                            ("orlimar-peer-identify-" + std::to_string(::getpid())));
    // Measured around the whole run, because more of the user's events may be admitted the longer
    // it takes.
    const auto start = Clock::now();
    vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
        co_await client.run(Json::object(), [](Recorder recorder) -> boost::asio::awaitable<void> {
            // Joined before the daemon records, so the 80 changes come first and the later event
            // shows the identity they left.
            co_await vz::rt::spawn_for(1000, "conn", identify_as(recorder, "user-", 80)).join();
            co_await recorder.record("after-the-user", std::nullopt);
            co_await identify_as(recorder, "own-", 40);
        });
    }());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    const auto identified = client.events("$identify");
    EXPECT_GE(identified_as(identified, "user-"), 1u);
    // Allows a burst of 30 and one more for each whole second passed: a run of 2.9 seconds counts
    // as 2 and permits 32 of the 80.
    EXPECT_LE(identified_as(identified, "user-"), 30u + static_cast<std::size_t>(seconds)) << seconds << " s";
    // Forty is above the user's burst of 30, so these would not all be here if the daemon shared
    // that limit.
    EXPECT_EQ(identified_as(identified, "own-"), 40u);
    const auto after = client.events("after-the-user");
    ASSERT_EQ(after.size(), 1u);
    // The last of the 80 identities is in force even if its own $identify event was dropped.
    EXPECT_EQ(after[0]["distinct_id"], "user-79");
}

// With a padding of zero the properties stay unset, which gives a small event; larger values set
// the event's size to within a few bytes of overhead.
std::unique_ptr<Event> event(std::string name, bool caused_by_peer, std::size_t padding = 0) {
    auto e = std::make_unique<Event>();
    e->name = std::move(name);
    e->caused_by_peer = caused_by_peer;
    if (padding) e->properties.properties = Json{{"padding", std::string(padding, 'p')}};
    return e;
}

// The buffer holds written JSON and not Event objects, so the names are parsed back out of the
// text, oldest first.
std::vector<std::string> names(const Submitter& submitter) {
    std::vector<std::string> out;
    for (const auto& e : submitter.events()) out.push_back(Json::parse(e.text)["name"]);
    return out;
}

// Fills a buffer of 4 events and 64 KiB step by step. The order of the steps matters, as each
// check starts from what the one before left.
TEST(SubmitterTest, WhenTheBufferIsFullPeersEventsGoFirstAndTheBytesHeldAreBounded) {
    auto sink = std::make_shared<vz::log::CaptureSink>();
    vz::log::Installation logging(vz::log::Filter::parse("orlimar_ivs_client=debug"), sink, false);
    vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto [sender, receiver] = vz::rt::channel<CollatedSignal>(1);
        auto peers = std::make_shared<PeerAdmission>();
        // A loss from before the submitter existed; it has to appear in the same line as the
        // buffer's own drops.
        peers->count_channel_full();
        Submitter submitter(std::make_shared<FailingTransport>(), std::move(receiver), peers,
                            BufferLimits{4, 64 * 1024});
        submitter.buffer(event("begin", false));
        // After peer2 the buffer is full, so peer3 pushes out peer0 and so on, up to begin,
        // peer97, peer98, peer99. The daemon's own event then pushes out peer97, the oldest of the
        // user's, and not begin, which is older still.
        for (int i = 0; i < 100; ++i) submitter.buffer(event("peer" + std::to_string(i), true));
        submitter.buffer(event("own", false));
        EXPECT_EQ(names(submitter), (std::vector<std::string>{"begin", "peer98", "peer99", "own"}));
        // Large events: the byte bound holds whatever the count.
        for (int i = 0; i < 20; ++i) submitter.buffer(event("large" + std::to_string(i), true, 20 * 1024));
        // With four places, two of them held by begin and own, the last two large events remain,
        // about 40 KiB of padding.
        EXPECT_LE(submitter.buffered_bytes(), 64u * 1024);
        EXPECT_EQ(names(submitter).front(), "begin");
        EXPECT_EQ(names(submitter).at(1), "own");
        // Only the daemon's own left: the oldest of them goes.
        for (int i = 0; i < 3; ++i) submitter.buffer(event("later" + std::to_string(i), false));
        // later0 and later1 push out the two large events of the user. When later2 comes, none of
        // those is left, so begin goes.
        EXPECT_EQ(names(submitter), (std::vector<std::string>{"own", "later0", "later1", "later2"}));
        // One bigger than the whole bound is dropped alone.
        submitter.buffer(event("huge", false, 100 * 1024));
        // The event of 100 KiB could not fit even in an empty buffer, so making room for it would
        // have cost the others for nothing.
        EXPECT_EQ(names(submitter).back(), "later2");
        // The first flush reports the losses and the second has none to add, though both fail to
        // deliver. That is why a single line is expected below.
        co_await submitter.try_flush();
        co_await submitter.try_flush();
    }());
    const auto records = sink->records();
    std::vector<std::string> drops;
    // The stem matches the line written at a flush and the one written at a stop, so neither can
    // slip past the count.
    std::copy_if(records.begin(), records.end(), std::back_inserter(drops),
                 [](const std::string& r) { return r.find("Dropp") != std::string::npos; });
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_NE(drops[0].find("peer_channel_full: 1"), std::string::npos) << drops[0];
    EXPECT_NE(drops[0].find("Dropped telemetry events since the last flush"), std::string::npos) << drops[0];
}


// Events lost while the daemon runs are a loss as those lost at the stop
// are: told at WARN, in one line per flush that follows a loss, and none
// after a flush that lost nothing.
TEST(SubmitterTest, EventsDroppedWhileRunningAreToldAtWarnOncePerFlush) {
    auto sink = std::make_shared<vz::log::CaptureSink>();
    vz::log::Installation logging(vz::log::Filter::parse("orlimar_ivs_client=warn"), sink, false);
    const auto told = [&sink] { return sink->count("Dropped telemetry events since the last flush"); };
    vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto [sender, receiver] = vz::rt::channel<CollatedSignal>(1);
        Submitter submitter(std::make_shared<FailingTransport>(), std::move(receiver), nullptr,
                            BufferLimits{2, 64 * 1024});
        // Five events for two places drop three, reported as buffer_full: 3.
        for (int i = 0; i < 5; ++i) submitter.buffer(event("own" + std::to_string(i), false));
        co_await submitter.try_flush();
        EXPECT_EQ(told(), 1u);
        co_await submitter.try_flush();
        EXPECT_EQ(told(), 1u);
        // The buffer still holds two, so this one costs the oldest and gives the second line its
        // buffer_full: 1.
        submitter.buffer(event("more", false));
        co_await submitter.try_flush();
        EXPECT_EQ(told(), 2u);
    }());
    const auto records = sink->records();
    // The records are counted without a filter on their text, so the failed deliveries themselves
    // must not log at WARN.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].find(" WARN "), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("buffer_full: 3"), std::string::npos) << records[0];
    EXPECT_NE(records[1].find("buffer_full: 1"), std::string::npos) << records[1];
}

// A collector that takes check-ins and never answers.
class SilentTransport final : public Transport {
public:
    boost::asio::awaitable<Checkin> checkin(Json) override {
        // Far longer than the test's timeouts, so a lookup that waited for the check-in would
        // fail. The throw after it gives the coroutine an end without a Checkin to return.
        co_await vz::rt::sleep(1h);
        throw vz::Error("no answer");
    }
    boost::asio::awaitable<void> submit(const Batch&) override { co_return; }
};

TEST(ConfigurationProxyTest, FlagLookupsAreAnsweredWhileCheckInsQueueBehindASilentCollector) {
    vz::rt::test::run([]() -> boost::asio::awaitable<void> {
        // Room for 1000 messages lets the 150 sends finish without waiting, whatever the proxy is
        // doing.
        auto [proxy_sender, proxy_receiver] = vz::rt::channel<ConfigurationProxySignal>(1000);
        auto [raw_sender, raw_receiver] = vz::rt::channel<RawSignal>(10);
        ConfigurationProxy proxy(std::make_shared<SilentTransport>(), std::move(proxy_receiver), raw_sender);
        auto task = vz::rt::spawn("proxy", ConfigurationProxy::execute(std::move(proxy)));
        // More check-ins than the proxy queues: those beyond are answered at
        // once from the stored check-in (none here).
        std::vector<vz::rt::OneshotReceiver<CheckinReply>> queued;
        for (int i = 0; i < 150; ++i) {
            auto [reply, answer] = vz::rt::oneshot<CheckinReply>();
            co_await proxy_sender.send(proxy::CheckInNow{Json::object(), std::move(reply)});
            // The receivers are kept because a request whose requester has gone is skipped, and
            // then the queue would not fill up.
            queued.push_back(std::move(answer));
        }
        auto [reply, answer] = vz::rt::oneshot<std::shared_ptr<const JsonFeature>>();
        co_await proxy_sender.send(proxy::GetFeature{"some-flag", std::move(reply)});
        auto feature = co_await vz::rt::timeout(5s, answer.recv());
        // An answer holding a null pointer means the flag is unknown. That differs from no answer
        // within the five seconds, which fails.
        EXPECT_TRUE(feature && *feature == nullptr);
        auto late = co_await vz::rt::timeout(5s, queued.back().recv());
        // The last of the 150 is beyond the queue, so it gets a reply without a check-in and not
        // an endless wait.
        EXPECT_TRUE(late && !late->checkin);
        // Assigning a new sender destroys the old one, which closes the proxy's channel and lets
        // execute end even with a check-in still unanswered.
        proxy_sender = vz::rt::channel<ConfigurationProxySignal>(1).first;  // the last client goes
        co_await task.join();
    }());
}

// A collector that takes 100 ms for each check-in and notes whose it was
// (the session properties' "who"; "periodic" for the proxy's own).
class NotingTransport final : public Transport {
public:
    boost::asio::awaitable<Checkin> checkin(Json properties) override {
        {
            // The lock is released before the sleep. Held across a co_await it would block made(),
            // and the coroutine might resume on another thread than the one that locked.
            std::lock_guard lock(mutex_);
            // Noted at the start of the check-in, so the list shows the order in which they began,
            // including one not yet finished.
            made_.push_back(properties.value("who", std::string("periodic")));
        }
        co_await vz::rt::sleep(100ms);
        co_return Checkin{};
    }
    boost::asio::awaitable<void> submit(const Batch&) override { co_return; }
    std::vector<std::string> made() {
        // The copy is made under the lock, so the test can search it while further check-ins are
        // added.
        std::lock_guard lock(mutex_);
        return made_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> made_;
};

// Answers the proxy's requests for session properties with an empty object.
boost::asio::awaitable<void> answer_session_properties(vz::rt::Receiver<RawSignal> raw) {
    // Ends when the last raw sender is gone. Other signals are taken and dropped, so the channel
    // does not fill.
    while (auto signal = co_await raw.recv()) {
        if (auto* ask = std::get_if<raw::GetSessionProperties>(&*signal)) std::move(ask->reply).send(Json::object());
    }
}

// Holds what a running proxy needs from outside: the sender that keeps it alive, and the two tasks
// that have to be joined before the test ends.
struct ProxyUnderTest {
    std::shared_ptr<NotingTransport> transport;
    vz::rt::Sender<ConfigurationProxySignal> sender;
    vz::rt::JoinHandle<void> task;
    vz::rt::JoinHandle<void> collator;

    // Asks for a check-in as `who`, in the running task's name.
    boost::asio::awaitable<vz::rt::OneshotReceiver<CheckinReply>> check_in(std::string who) const {
        auto [reply, answer] = vz::rt::oneshot<CheckinReply>();
        co_await sender.send(proxy::CheckInNow{Json{{"who", who}}, std::move(reply)});
        // Returns the answer's receiver without waiting on it, so a caller can queue several
        // requests, or drop the receiver to play a requester who has gone.
        co_return std::move(answer);
    }
    // The last client goes; the proxy ends.
    boost::asio::awaitable<void> end() {
        sender = vz::rt::channel<ConfigurationProxySignal>(1).first;
        // The proxy goes first: it holds the only raw sender, and the collator's loop ends when
        // that sender is destroyed. Joining the collator first would not finish.
        co_await task.join();
        co_await collator.join();
    }
};

ProxyUnderTest start_proxy() {
    auto [proxy_sender, proxy_receiver] = vz::rt::channel<ConfigurationProxySignal>(1000);
    auto [raw_sender, raw_receiver] = vz::rt::channel<RawSignal>(10);
    auto transport = std::make_shared<NotingTransport>();
    // The raw sender is moved and not copied, so no second one stays behind to keep the collator's
    // loop waiting.
    ConfigurationProxy proxy(transport, std::move(proxy_receiver), std::move(raw_sender));
    auto task = vz::rt::spawn("proxy", ConfigurationProxy::execute(std::move(proxy)));
    auto collator = vz::rt::spawn("collator", answer_session_properties(std::move(raw_receiver)));
    return ProxyUnderTest{transport, std::move(proxy_sender), std::move(task), std::move(collator)};
}

TEST(ConfigurationProxyTest, RootsCheckInGoesBeforeTheUsersWaitingOnes) {
    vz::rt::test::run([]() -> boost::asio::awaitable<void> {
        auto proxy = start_proxy();
        std::vector<vz::rt::OneshotReceiver<CheckinReply>> users;
        // The five requests are in the proxy's channel before root asks. Served strictly in turn,
        // root would come sixth.
        for (int i = 0; i < 5; ++i) users.push_back(co_await vz::rt::work_for(1000, proxy.check_in("user")));
        // Outside work_for, so the request counts as the daemon's own and not as a user's.
        auto root = co_await proxy.check_in("root");
        EXPECT_TRUE(co_await vz::rt::timeout(5s, root.recv()));
        // Before root's: the proxy's own at start and one user's at most,
        // under way when root asked.
        const auto made = proxy.transport->made();
        const auto roots = std::find(made.begin(), made.end(), "root");
        // If root were missing, the range below would cover the whole list and the count would
        // prove nothing.
        EXPECT_NE(roots, made.end());
        EXPECT_LE(std::count(made.begin(), roots, "user"), 1) << made.size();
        // Going later does not mean being dropped: at 100 ms a check-in, the five fit well within
        // the timeout.
        for (auto& user : users) EXPECT_TRUE(co_await vz::rt::timeout(5s, user.recv())) << "each user is answered";
        co_await proxy.end();
    }());
}

TEST(ConfigurationProxyTest, ACheckInWhoseRequesterHasGoneIsNotMade) {
    vz::rt::test::run([]() -> boost::asio::awaitable<void> {
        auto proxy = start_proxy();
        for (int i = 0; i < 5; ++i) {
            // The receiver is destroyed at the end of each turn, so by the time the proxy reaches
            // the request there may be nobody to answer.
            auto gone = co_await vz::rt::work_for(1000, proxy.check_in("user"));
        }
        auto root = co_await proxy.check_in("root");
        EXPECT_TRUE(co_await vz::rt::timeout(5s, root.recv()));
        // A second round gives the proxy another pass over its queue, so that a user's check-in
        // wrongly kept there has a chance to show.
        auto last = co_await proxy.check_in("root");
        EXPECT_TRUE(co_await vz::rt::timeout(5s, last.recv()));
        const auto made = proxy.transport->made();
        EXPECT_LE(std::count(made.begin(), made.end(), "user"), 1) << "only one under way when its requester left";
        co_await proxy.end();
    }());
}

}  // namespace
}  // namespace orlimar_ivs
