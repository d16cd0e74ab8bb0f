/*
 * Drives whole clients from Builder to their worker's end and checks what they leave in the event
 * log, the store and the answers to the caller. The fixture's run_client writes an optional
 * check-in file, builds a client, lends its recorder to a test body, drops the recorder and waits
 * for the worker; events() is meant to be read after that. The store behind kept_ and the
 * directory last for one test, so several clients run in turn can share them. The environment
 * tests need no client and work on process-wide variables, which they clear when done.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "error/error.hpp"
#include "json/read.hpp"
#include "orlimar_ivs/builder.hpp"
#include "runtime/test_support.hpp"

namespace orlimar_ivs {
namespace {

// The caller's own type for a flag's payload, used to show that get_feature_payload decodes into
// types the client does not know.
struct Provenance {
    bool enabled = false;
};

}  // namespace
}  // namespace orlimar_ivs

// A specialization has to be declared in a namespace enclosing the template and before its first
// use, which is why orlimar_ivs is closed above and opened again below.
template <>
struct vz::json::Read<orlimar_ivs::Provenance> {
    static orlimar_ivs::Provenance read(Reader& in) {
        auto value = vz::json::read<nlohmann::json>(in);
        // For a value that is no object, find gives end(), so a payload such as [1] is reported as
        // a missing field too, as is {"enabled":1} with its wrong type.
        auto enabled = value.find("enabled");
        if (enabled == value.end() || !enabled->is_boolean()) throw vz::Error("missing field `enabled`");
        return orlimar_ivs::Provenance{enabled->get<bool>()};
    }
};

namespace orlimar_ivs {
namespace {

using Ordered = nlohmann::ordered_json;

// Keeps the stored properties outside the storage object. A client owns its storage, so the shared
// pointer is what lets the next client load what this one stored and lets the test look at it
// afterwards.
class MemoryStorage final : public Storage {
public:
    explicit MemoryStorage(std::shared_ptr<std::optional<StoredProperties>> kept) : kept_(std::move(kept)) {}
    // Gives a copy, and an empty optional until something has been stored, which is how a first
    // start looks to the client.
    boost::asio::awaitable<std::optional<StoredProperties>> load() override { co_return *kept_; }
    boost::asio::awaitable<void> store(StoredProperties properties) override {
        *kept_ = std::move(properties);
        // Nothing is awaited here, so this co_return is what makes the function a coroutine with
        // an awaitable to return.
        co_return;
    }

private:
    std::shared_ptr<std::optional<StoredProperties>> kept_;
};

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test processes running side by side out of each
        // other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("oivs-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        ::unsetenv("ORLIMAR_CORRELATION");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path log() const { return dir_ / "events.jsonl"; }
    std::filesystem::path checkin_file() const { return dir_ / "checkin.json"; }

    // Runs `body` against a client writing to the file transport, then drops
    // the recorder and waits for the worker.
    template <class Body>
    void run_client(Body body, std::optional<std::string> checkin = std::nullopt) {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the transport can read it.
        if (checkin) std::ofstream(checkin_file()) << *checkin;
        vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
            auto transport = Transports(FileTransport::open(
                log().string(), checkin ? std::optional(checkin_file().string()) : std::nullopt));
            // The version is set before the name on purpose of order: the log is expected to show
            // the facts sorted, with $app_version last.
            auto client = co_await Builder{}
                              .fact("$app_version", "3.20.0")
                              .fact("$app_name", "veltrane_zivi")
                              .build_with(std::move(transport), snapshotter_(),
                                          std::make_unique<MemoryStorage>(kept_));
            {
                // The recorder moves into this inner scope to be destroyed before the wait below.
                // The worker runs as long as a recorder can still send to it, so one kept alive
                // here would leave the wait hanging.
                Recorder recorder = std::move(client.recorder);
                co_await body(recorder);
            }
            co_await std::move(client.worker).wait();
        }());
    }

    // Flattens the log: a line is one batch, so lines with two events and one event give three, in
    // the order written. A log that does not exist gives an empty list.
    std::vector<Ordered> events() const {
        std::vector<Ordered> out;
        std::ifstream in(log());
        std::string line;
        while (std::getline(in, line)) {
            // The ordered type keeps the keys as they stand in the file, which the checks of key
            // order depend on.
            auto batch = Ordered::parse(line);
            for (auto& event : batch["batch"]) out.push_back(event);
        }
        return out;
    }

    std::filesystem::path dir_;
    // A factory and not an object, because a client takes ownership of its snapshotter and a test
    // may run several. Tests replace it to choose what the machine looks like.
    std::function<std::unique_ptr<SystemSnapshotter>()> snapshotter_ = [] {
        return std::make_unique<PortableSnapshotter>();
    };
    // The pointer is set from the start; it is the optional behind it that stays empty until a
    // client stores. Hence tests check *kept_ and not kept_.
    std::shared_ptr<std::optional<StoredProperties>> kept_ = std::make_shared<std::optional<StoredProperties>>();
};

std::vector<std::string> keys(const Ordered& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

TEST_F(ClientTest, EventsGoToTheFileAsJsonLines) {
    // Given as b then a, while the last key in the log is expected to be b: the caller's
    // properties are written sorted.
    Json properties{{"b", 2}, {"a", 1}};
    run_client([&](const Recorder& r) -> boost::asio::awaitable<void> {
        co_await r.record("begin");
        co_await r.record("with", properties);
    });
    std::ifstream in(log());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_TRUE(line.starts_with(R"({"sent_at":")"));
    auto all = events();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(keys(all[0]), (std::vector<std::string>{"name", "distinct_id", "uuid", "timestamp", "properties"}));
    auto props = keys(all[0]["properties"]);
    // Only the first seven keys have their place fixed here; the rest of the snapshot may vary
    // with the machine.
    EXPECT_EQ(std::vector<std::string>(props.begin(), props.begin() + 7),
              (std::vector<std::string>{"$anon_distinct_id", "$device_id", "$lib", "$lib_version", "$session_id",
                                        "$groups", "host_name"}));
    EXPECT_EQ(props.back(), "$app_version");
    EXPECT_EQ(keys(all[1]["properties"]).back(), "b");
    // Accepts no fraction or one of 3, 6 or 9 digits, and the offset as +00:00. So
    // 10:00:00.123+00:00 passes, while 10:00:00.12+00:00 and a trailing Z do not.
    std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    EXPECT_TRUE(std::regex_match(all[0]["timestamp"].get<std::string>(), stamp));
    EXPECT_TRUE(std::regex_match(Ordered::parse(line)["sent_at"].get<std::string>(), stamp));
    // Nobody has identified yet, so the event goes under the anonymous id.
    EXPECT_EQ(all[0]["distinct_id"], all[0]["properties"]["$anon_distinct_id"]);
    EXPECT_EQ(all[0]["properties"]["$session_id"], all[1]["properties"]["$session_id"]);
    EXPECT_TRUE(all[0]["properties"]["$device_id"].get<std::string>().starts_with("OIVS-DEV-"));
    // Nine characters of prefix and 36 more, the length of a hyphenated UUID.
    EXPECT_EQ(all[0]["properties"]["$device_id"].get<std::string>().size(), 45u);
}

// Relies on a new client starting the log afresh: at(0) after the second run has to be that run's
// event, or the session ids could not differ.
TEST_F(ClientTest, IdentityIsStableAcrossClientsOverOneStore) {
    auto record = [](const Recorder& r) -> boost::asio::awaitable<void> { co_await r.record("begin"); };
    run_client(record);
    auto first = events().at(0);
    run_client(record);
    auto second = events().at(0);
    EXPECT_EQ(first["properties"]["$device_id"], second["properties"]["$device_id"]);
    EXPECT_EQ(first["properties"]["$anon_distinct_id"], second["properties"]["$anon_distinct_id"]);
    EXPECT_NE(first["properties"]["$session_id"], second["properties"]["$session_id"]);
}

// The flag's payload is JSON inside a JSON string, so it is parsed a second time on its way into
// Provenance. Reading the known flag records a $feature_flag_called event and reading the absent
// one records none, which makes three events with the alias and begin.
TEST_F(ClientTest, AliasRefreshesBeforeTheNextEventAndFlagsAreRead) {
    std::optional<Provenance> provenance;
    std::optional<Provenance> missing;
    run_client(
        [&](const Recorder& r) -> boost::asio::awaitable<void> {
            co_await r.alias("attribution");
            co_await r.record("begin");
            provenance = co_await r.get_feature_payload<Provenance>("provenance");
            missing = co_await r.get_feature_payload<Provenance>("absent");
        },
        R"({"options":{"provenance":{"variant":true,"payload":"{\"enabled\":true}"}}})");
    ASSERT_TRUE(provenance);
    EXPECT_TRUE(provenance->enabled);
    EXPECT_FALSE(missing);
    auto all = events();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["name"], "$create_alias");
    EXPECT_EQ(all[0]["properties"]["alias"], "attribution");
    EXPECT_EQ(all[1]["name"], "begin");
    // The flag is already on the event that follows the alias, so the check-in had been read
    // before that event was put together.
    EXPECT_EQ(all[1]["properties"]["$feature/provenance"], true);
    EXPECT_EQ(all[2]["name"], "$feature_flag_called");
    EXPECT_EQ(all[2]["properties"]["$feature_flag"], "provenance");
    EXPECT_EQ(all[2]["properties"]["$feature_flag_response"], true);
    // An ASSERT because the next line looks inside the optional.
    ASSERT_TRUE(*kept_);
    EXPECT_EQ((*kept_)->checkin.options.count("provenance"), 1u);
}

TEST_F(ClientTest, SubscribersHearOfChangedFlags) {
    std::optional<FeatureNotice> notice;
    run_client(
        [&](const Recorder& r) -> boost::asio::awaitable<void> {
            // Subscribing comes before the file changes, so the notice cannot go out while nobody
            // listens.
            auto changes = co_await r.subscribe_to_feature_changes();
            std::ofstream(checkin_file()) << R"({"options":{"b":{"variant":false}}})";
            co_await r.trigger_configuration_refresh();
            notice = co_await changes->recv();
        },
        R"({"options":{}})");
    // Lagged also tells a subscriber that something changed, so either will do. An empty notice
    // equals neither and fails.
    EXPECT_TRUE(notice == FeatureNotice::Changed || notice == FeatureNotice::Lagged);
}

// Yields the same snapshot every time.
class FixedSnapshotter final : public SystemSnapshotter {
public:
    explicit FixedSnapshotter(SystemSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
    boost::asio::awaitable<SystemSnapshot> snapshot() override { co_return snapshot_; }

private:
    SystemSnapshot snapshot_;
};

// U+FFFD in UTF-8, the character put where bytes could not be decoded. The byte 0xff used below
// occurs in no valid UTF-8 text.
const std::string replacement = "\xEF\xBF\xBD";

// Spoils one text of the snapshot at a time and follows it to both places it goes: the recorded
// events and the person properties used for a check-in. An unreplaced byte would make the JSON
// writer throw, since nlohmann rejects invalid UTF-8 by default.
TEST_F(ClientTest, MachineTextsThatAreNotUtf8ReachEveryRecordReplaced) {
    struct Source {
        std::string name;
        std::function<void(SystemSnapshot&)> spoil;
        std::string key;  // where the text shows in a record
    };
    const std::vector<Source> sources = {
        {"host name", [](SystemSnapshot& s) { s.host_name = "host\xff"; }, "host_name"},
        {"os-release name", [](SystemSnapshot& s) { s.operating_system = "Debian\xff"; }, "$os"},
        {"os-release version", [](SystemSnapshot& s) { s.operating_system_version = "12\xff"; }, "$os_version"},
        {"LANG, LC_ALL, LC_MESSAGES", [](SystemSnapshot& s) { s.locale = "de_\xff"; }, "$locale"},
        {"TZ, /etc/timezone", [](SystemSnapshot& s) { s.timezone = "Europe/\xff"; }, "$timezone"},
        {"argv[0], /proc/self/comm", [](SystemSnapshot& s) { s.process_name = "vz\xff"; }, "process_name"},
        {"DMI product name",
         [](SystemSnapshot& s) { s.extra_fields = Json{{"$device_model", "Mac\xff"}, {"k\xff", 1}}; },
         "$device_model"},
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        // Starting from a fresh snapshot leaves just one spoilt source per round.
        SystemSnapshot snapshot = SystemSnapshot::portable();
        source.spoil(snapshot);
        // Captured by copy, since the factory stays in the fixture after this round's snapshot is
        // gone.
        snapshotter_ = [snapshot] { return std::make_unique<FixedSnapshotter>(snapshot); };
        std::optional<Json> session;
        run_client([&](Recorder r) -> boost::asio::awaitable<void> {
            co_await r.record("begin");
            session = (co_await r.get_session_properties()).first;
            co_await r.record("end");
        });
        auto all = events();
        ASSERT_EQ(all.size(), 2u);
        for (const auto& event : all) EXPECT_TRUE(event["properties"].at(source.key).get<std::string>().ends_with(replacement));
        ASSERT_TRUE(session);
        EXPECT_TRUE(session->at("person_properties").at(source.key).get<std::string>().ends_with(replacement));
    }
}

TEST_F(ClientTest, LocaleAndTimeZoneVariablesThatAreNotUtf8ArriveReplaced) {
    struct Source {
        const char* variable;
        const char* value;
        const char* key;
        std::string shown;
    };
    // The shown value also reflects the usual trimming: LANG loses its codeset from the dot on, so
    // de_\xff.UTF-8 shows as de_ and the replacement, and TZ loses its leading colon.
    const Source sources[] = {
        {"LANG", "de_\xff.UTF-8", "$locale", "de_" + replacement},
        {"LC_MESSAGES", "fr_\xff", "$locale", "fr_" + replacement},
        {"LC_ALL", "it_\xff", "$locale", "it_" + replacement},
        {"TZ", ":Europe/\xff", "$timezone", "Europe/" + replacement},
    };
    // Values are copied into strings because a pointer from getenv may not outlive a later setenv.
    // An empty optional tells an unset variable from one set to nothing.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    for (const char* name : {"LANG", "LC_MESSAGES", "LC_ALL", "TZ"}) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // A round clears the four variables before setting its own, as LC_ALL and LC_MESSAGES would
    // otherwise take precedence over LANG.
    for (const auto& source : sources) {
        SCOPED_TRACE(source.variable);
        for (const auto& [name, value] : saved) ::unsetenv(name);
        ::setenv(source.variable, source.value, 1);
        run_client([](Recorder r) -> boost::asio::awaitable<void> { co_await r.record("begin"); });
        auto all = events();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0]["properties"].at(source.key), source.shown);
    }
    for (const auto& [name, value] : saved) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
}

// Passes one bad text through the calls that take text: as event name, property key, array
// element, alias, identity, person property, and group type and key.
TEST_F(ClientTest, CallerTextsThatAreNotUtf8ArriveReplaced) {
    const std::string bad = "x\xff";
    const std::string shown = "x" + replacement;
    run_client([&](Recorder r) -> boost::asio::awaitable<void> {
        Json properties = Json::object();
        properties[bad] = Json::array({bad});
        co_await r.record(bad, properties);
        co_await r.alias(bad);
        IdentifyProperties person;
        person.set[bad] = bad;
        co_await r.identify_with_properties(bad, person);
        co_await r.add_group(bad, bad);
        co_await r.record("after");
    });
    auto all = events();
    // Record, alias, identify and the last record make four. Adding the group makes no event of
    // its own; it shows in $groups of the last one, which also carries the new identity.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["name"], shown);
    EXPECT_EQ(all[0]["properties"].at(shown), Ordered::array({shown}));
    EXPECT_EQ(all[1]["properties"].at("alias"), shown);
    EXPECT_EQ(all[2]["distinct_id"], shown);
    EXPECT_EQ(all[2]["properties"].at("$set").at(shown), shown);
    EXPECT_EQ(all[3]["distinct_id"], shown);
    EXPECT_EQ(all[3]["properties"].at("$groups").at(shown), shown);
}

TEST(EnvironmentTest, DisabledTelemetryNote) {
    // Just the exact word turns telemetry off; another case, a trailing space or an empty value
    // leaves it on and prints nothing.
    struct Case {
        const char* value;
        bool enabled;
    } cases[] = {{"disabled", false}, {"Disabled", true}, {"disabled ", true}, {"", true}};
    for (const auto& c : cases) {
        ::setenv("ORLIMAR_IVS_TELEMETRY", c.value, 1);
        // The capture has to start before the call and be collected after it, once per round, as
        // gtest allows a single stderr capture at a time.
        testing::internal::CaptureStderr();
        EXPECT_EQ(is_telemetry_enabled(), c.enabled) << c.value;
        auto note = testing::internal::GetCapturedStderr();
        if (c.enabled) {
            EXPECT_EQ(note, "") << c.value;
        } else {
            EXPECT_TRUE(note.starts_with("[NOTE] Telemetry is disabled, which makes it harder to build great "
                                         "software. We don't collect much, so please turn it back on: https://"));
            EXPECT_TRUE(note.ends_with("/telemetry\n"));
        }
    }
    ::unsetenv("ORLIMAR_IVS_TELEMETRY");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(is_telemetry_enabled());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EnvironmentTest, AmbientEndpoint) {
    ::setenv("ORLIMAR_IVS_TRANSPORT", "/tmp/x.jsonl", 1);
    EXPECT_EQ(get_ambient_transport_endpoint(), "/tmp/x.jsonl");
    ::setenv("ORLIMAR_IVS_TRANSPORT", "\xff", 1);
    // A value that is not UTF-8 counts as no endpoint, the same as an unset variable.
    EXPECT_EQ(get_ambient_transport_endpoint(), std::nullopt);
    ::unsetenv("ORLIMAR_IVS_TRANSPORT");
    EXPECT_EQ(get_ambient_transport_endpoint(), std::nullopt);
}

// Switching telemetry off outweighs the configured endpoint: the log is not even created.
// Recording is still accepted, the worker still ends, and the properties still reach the store.
TEST_F(ClientTest, DisabledTelemetryStillRunsWithoutTransport) {
    vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto client = co_await Builder{}.telemetry_enabled(false).endpoint(log().string())
                          .build_or_default_with(std::make_unique<PortableSnapshotter>(),
                                                 std::make_unique<MemoryStorage>(kept_));
        {
            Recorder recorder = std::move(client.recorder);
            co_await recorder.record("begin");
        }
        co_await std::move(client.worker).wait();
    }());
    EXPECT_FALSE(std::filesystem::exists(log()));
    EXPECT_TRUE(*kept_);
}

TEST_F(ClientTest, DeliverNowReportsWhetherTheEventsLeft) {
    struct Case {
        std::string name;
        std::optional<std::string> log;  // none: no transport
        Delivery::Outcome outcome;
        std::string failure_start;
    };
    // On Linux /dev/full can be opened but refuses writes with a full-disk error, so the failure
    // comes up at delivery and not when the transport is opened.
    const std::vector<Case> cases = {
        {"file", log().string(), Delivery::Outcome::Sent, ""},
        {"none", std::nullopt, Delivery::Outcome::NoTransport, ""},
        {"full disk", "/dev/full", Delivery::Outcome::Failed, "Failure flushing the IVS diagnostics log at '/dev/full'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
            auto transport = c.log ? Transports(FileTransport::open(*c.log, std::nullopt)) : Transports();
            auto client = co_await Builder{}.build_with(std::move(transport), std::make_unique<PortableSnapshotter>(),
                                                        std::make_unique<MemoryStorage>(kept_));
            {
                Recorder recorder = std::move(client.recorder);
                co_await recorder.record("bug");
                auto delivery = co_await recorder.deliver_now();
                EXPECT_EQ(delivery.outcome, c.outcome);
                // The cases that expect no failure have an empty start, which matches whatever
                // text is there; the check bites for the full disk.
                EXPECT_TRUE(delivery.failure.starts_with(c.failure_start)) << delivery.failure;
                if (c.outcome == Delivery::Outcome::Sent) {
                    // Written before the client ends, not by its last flush.
                    const auto written = events();
                    // EXPECT and not ASSERT, since ASSERT expands to a plain return, which a
                    // coroutine may not contain. The next line therefore guards its own access.
                    EXPECT_EQ(written.size(), 1u);
                    if (!written.empty()) EXPECT_EQ(written[0]["name"], "bug");
                }
            }
            co_await std::move(client.worker).wait();
        }());
    }
}

}  // namespace
}  // namespace orlimar_ivs
