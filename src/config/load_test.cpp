// DaemonConfig::load against a real telemetry client: the crash-report
// endpoint file, the combined netrc and the events they record.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "config/combined_netrc.hpp"
#include "config/daemon_config.hpp"
#include "config/test_fixture.hpp"
#include "error/error.hpp"
#include "orlimar_ivs/testing/file_client.hpp"
#include "runtime/test_support.hpp"

namespace vz::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs each load inside a real telemetry client and then looks at what is left behind: files in
// the scratch directory, log records in the sink and events in the client.
class LoadTest : public test::LoggedScratchTest {
protected:
    LoadTest() : LoggedScratchTest("vz-config-") {}

    // The first path is never created by these tests, so a load without a named file finds no
    // configuration there.
    LoadLocations locations() const { return {dir_ / "absent-default.json", dir_ / "sentry-endpoint"}; }
    fs::path file(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name) << text;
        return dir_ / name;
    }
    // Counts the records that contain `text`, not its occurrences: a record holding it twice adds
    // one.
    std::size_t logged(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& r : sink_->records()) n += r.find(text) != std::string::npos;
        return n;
    }

    // Loads `config_file` with `flags`; the error text when it fails.
    std::optional<DaemonConfig> load(std::optional<fs::path> config_file, json flags = json::object(),
                                     std::string* error = nullptr) {
        // The coroutines return nothing, so the result and the error text leave through captured
        // references, which are read after the run has ended.
        std::optional<DaemonConfig> loaded;
        rt::test::run([&]() -> boost::asio::awaitable<void> {
            co_await telemetry_.run(flags, [&](orlimar_ivs::Recorder recorder) -> boost::asio::awaitable<void> {
                try {
                    loaded.emplace(co_await DaemonConfig::load(config_file, ServiceEndpoints::defaults(),
                                                               std::move(recorder), locations()));
                } catch (const Error& e) {
                    // Both renderings are kept, joined by " | ". A test that compares the short
                    // one exactly has to cut the text at that separator.
                    if (error) *error = e.display() + " | " + e.alternate();
                }
            });
        }());
        return loaded;
    }

    // The process id in the name keeps test processes running at the same time out of each other's
    // event files.
    orlimar_ivs::testing::FileClient telemetry_{fs::temp_directory_path() /
                                                ("vz-config-telemetry-" + std::to_string(::getpid()))};
};

TEST_F(LoadTest, WithoutAFileNothingIsTouched) {
    // An endpoint file from earlier shows the difference between no configuration and an empty
    // one: a file holding {} would replace "kept" with the fallback endpoint.
    file("sentry-endpoint", "kept");
    auto config = load(std::nullopt);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->inner, DaemonInnerConfig{});
    // No netrc at all, in contrast to the present but empty one that a file without sources gives.
    EXPECT_FALSE(config->netrc.has_value());
    EXPECT_EQ(read(dir_ / "sentry-endpoint"), "kept");
    EXPECT_EQ(logged("using effective config"), 0U);
    EXPECT_TRUE(telemetry_.events("sentry_report_endpoint_config").empty());
    EXPECT_TRUE(telemetry_.events("additional_netrc_source_aggregation").empty());
}

TEST_F(LoadTest, CrashReportEndpointByPrecedence) {
    struct Case {
        const char* what;
        std::string config;
        json flags;
        std::optional<std::string> file;  // none: removed
        const char* source;
    };
    const std::string fallback(kDefaultSentryEndpoint);
    const Case cases[] = {
        {"explicit text", R"({"telemetry":{"sentry":{"endpoint":"https://k@h/1"}}})",
         {{"sentry_report_endpoint", {{"endpoint", "https://flag"}}}}, "https://k@h/1", "explicitly_set"},
        {"explicit empty text", R"({"telemetry":{"sentry":{"endpoint":""}}})", json::object(), "",
         "explicitly_set"},
        {"explicit null", R"({"telemetry":{"sentry":{"endpoint":null}}})", json::object(), std::nullopt,
         "explicitly_unset"},
        {"no flag", "{}", json::object(), fallback, "posthog"},
        {"flag text with extra keys", R"({"telemetry":{"sentry":{}}})",
         {{"sentry_report_endpoint", {{"endpoint", "https://flag"}, {"x", 1}}}}, "https://flag", "posthog"},
        {"flag null", "{}", {{"sentry_report_endpoint", {{"endpoint", nullptr}}}}, fallback, "posthog"},
        {"flag without endpoint", "{}", {{"sentry_report_endpoint", json::object()}}, fallback, "posthog"},
        {"flag number", "{}", {{"sentry_report_endpoint", {{"endpoint", 3}}}}, fallback, "posthog"},
    };
    for (const auto& c : cases) {
        fs::remove(dir_ / "sentry-endpoint");
        // Starting from "old" exposes a load that neither writes nor removes the file.
        file("sentry-endpoint", "old");
        ASSERT_TRUE(load(file("config.json", c.config), c.flags)) << c.what;
        if (c.file) {
            EXPECT_EQ(read(dir_ / "sentry-endpoint"), *c.file) << c.what;
        } else {
            EXPECT_FALSE(fs::exists(dir_ / "sentry-endpoint")) << c.what;
        }
        auto events = telemetry_.events("sentry_report_endpoint_config");
        // The same client has served the earlier cases, so exactly one event here means that
        // `events` gives those of the latest run alone.
        ASSERT_EQ(events.size(), 1U) << c.what;
        EXPECT_EQ(events[0]["properties"]["source"], c.source) << c.what;
    }
}

TEST_F(LoadTest, RemovingAnAbsentEndpointFileOnlyWarns) {
    // No endpoint file was created in this test, so the removal asked for by null finds nothing.
    // The load must still succeed and go on to log the effective configuration.
    ASSERT_TRUE(load(file("config.json", R"({"telemetry":{"sentry":{"endpoint":null}}})")));
    EXPECT_EQ(logged("Failed to remove sentry endpoint config file"), 1U);
    EXPECT_EQ(logged("using effective config"), 1U);
}

TEST_F(LoadTest, FileErrors) {
    std::string error;
    // A file named by the caller has to exist. The default location may be absent, as the first
    // test shows.
    EXPECT_FALSE(load(dir_ / "missing.json", json::object(), &error));
    EXPECT_EQ(error.substr(0, error.find(" | ")),
              "the specified config file does not exist: " + (dir_ / "missing.json").native());
    // The directory exists, so this is not the missing-file error but a failure of the reading
    // step.
    EXPECT_FALSE(load(dir_, json::object(), &error));
    EXPECT_TRUE(error.starts_with("failed to read config file: " + dir_.native())) << error;
    EXPECT_FALSE(load(file("empty.json", ""), json::object(), &error));
    EXPECT_TRUE(error.starts_with("failed to parse config file as DaemonConfig: ")) << error;
    EXPECT_NE(error.find("line 1 column 0"), std::string::npos) << error;
    // The byte 0xE9 followed by a quote is not valid UTF-8. This is refused while reading, before
    // the JSON parser reports anything, hence "read" and not "parse" in the message.
    EXPECT_FALSE(load(file("latin1.json", "{\"x\":\"\xe9\"}"), json::object(), &error));
    EXPECT_TRUE(error.starts_with("failed to read config file: ")) << error;
    // Neither blocks nor grows without end.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
    // The FIFO has no writer, so a plain blocking open for reading would hang the test here.
    EXPECT_FALSE(load(dir_ / "fifo.json", json::object(), &error));
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
    // Reading /dev/zero never reaches an end, so the kind of file has to be found out before its
    // content is collected.
    fs::create_symlink("/dev/zero", dir_ / "zero.json");
    EXPECT_FALSE(load(dir_ / "zero.json", json::object(), &error));
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
    // These 2 MiB are a regular file, so the size limit alone can refuse them. Being blank, they
    // would otherwise give a parse error.
    file("huge.json", std::string(2 * 1024 * 1024, ' '));
    EXPECT_FALSE(load(dir_ / "huge.json", json::object(), &error));
    EXPECT_NE(error.find("the file is larger than"), std::string::npos) << error;
}

// Nix reads the endpoint file as any user: 0644 whatever the file-creation
// mask, also over an older file of another mode.
TEST_F(LoadTest, TheEndpointFileModeIgnoresTheUmask) {
    // The two masks catch different mistakes: under 077 a file created as 0644 comes out as 0600,
    // and under 0 a file created as 0666 stays 0666.
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        for (const bool existing : {false, true}) {
            fs::remove(dir_ / "sentry-endpoint");
            if (existing) {
                file("sentry-endpoint", "old");
                // Opening an existing file for writing leaves its mode alone, so this 0600 would
                // survive unless the mode is set explicitly.
                fs::permissions(dir_ / "sentry-endpoint", fs::perms::owner_read | fs::perms::owner_write);
            }
            // The mask belongs to the whole process. It is put back before the first ASSERT,
            // because a failing ASSERT returns from the test at once and would leave the mask to
            // later tests.
            const mode_t before = ::umask(mask);
            const bool loaded = load(file("config.json", "{}")).has_value();
            ::umask(before);
            ASSERT_TRUE(loaded);
            struct stat status {};
            ASSERT_EQ(::stat((dir_ / "sentry-endpoint").c_str(), &status), 0);
            // Masking with 07777 compares the set-id and sticky bits too.
            EXPECT_EQ(status.st_mode & 07777, 0644u) << mask << " " << existing;
        }
    }
}

TEST_F(LoadTest, CombinedNetrcMergeRules) {
    // Of these entries `one`, `CACHE.tarnwick.dev` and `two` are accepted. The default entry and
    // the service's own cache host are refused, the latter by a comparison that respects case. The
    // empty line ends the macro, so `machine two` is read as an entry and not as macro text.
    file("a.netrc",
         "machine one login a password pa\n"
         "default login d password pd\n"
         "machine cache.tarnwick.dev login x password y\n"
         "machine CACHE.tarnwick.dev login x password y\n"
         "macdef init\ncd /\n\n"
         "machine two login b password pb account acc\n");
    file("b.netrc", "machine one login later password pl\nmachine three password p3\n");
    file("bad.netrc", "machine four login l\nbogus word\n");
    const json sources = {"/nix/store/aaa-x", (dir_ / "a.netrc").native(), (dir_ / "missing.netrc").native(),
                          "/nix/store/bbb-y",  (dir_ / "bad.netrc").native(), (dir_ / "b.netrc").native()};
    auto config = load(file("config.json", json{{"authentication", {{"additionalNetrcSources", sources}}}}.dump()));
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->netrc);
    std::vector<std::string> names;
    for (const auto& m : config->netrc->expose().machines) names.push_back(*m.name);
    // Entries keep the order of the sources and of the lines within them; the second `one`, from
    // b.netrc, adds nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"one", "CACHE.tarnwick.dev", "two", "three"}));
    // The macro is dropped without counting as an error.
    EXPECT_TRUE(config->netrc->expose().macros.empty());
    // errors: store paths (once), default entry, tarnwick host, missing file, bad file, duplicate "one"
    auto events = telemetry_.events("additional_netrc_source_aggregation");
    ASSERT_EQ(events.size(), 1U);
    // All six listed sources count here, including the store paths and the files that could not be
    // used.
    EXPECT_EQ(events[0]["properties"]["additional_netrc_sources_length"], 6);
    EXPECT_EQ(events[0]["properties"]["additional_netrc_sources_total_entries"], 4);
    EXPECT_EQ(events[0]["properties"]["additional_netrc_num_errors"], 6);
    // The two store paths share one record, which is why they add one error and not two.
    EXPECT_EQ(logged("invalid_paths: /nix/store/aaa-x, /nix/store/bbb-y"), 1U);
    EXPECT_EQ(logged("machine_name: one"), 1U);
    EXPECT_EQ(logged("aggregated additional_netrc_sources"), 1U);
    // The parse error names the line, not the word that did not fit.
    EXPECT_EQ(logged("line 2: expected `machine`"), 1U);
    // A record that quoted a line of a source would contain one of these words.
    for (const auto& r : sink_->records()) {
        EXPECT_EQ(r.find("password"), std::string::npos) << r;
        EXPECT_EQ(r.find("bogus"), std::string::npos) << r;
    }
}

TEST_F(LoadTest, EmptySourcesStillCheckTheServiceHosts) {
    auto config = load(file("config.json", "{}"));
    // A configuration file without sources gives a netrc that is present and empty, and the event
    // is still recorded, with zero errors.
    ASSERT_TRUE(config && config->netrc);
    EXPECT_TRUE(config->netrc->expose().machines.empty());
    auto events = telemetry_.events("additional_netrc_source_aggregation");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["properties"]["additional_netrc_num_errors"], 0);

    std::string error;
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        co_await telemetry_.run(json::object(), [&](orlimar_ivs::Recorder recorder) -> boost::asio::awaitable<void> {
            ServiceEndpoints endpoints = ServiceEndpoints::defaults();
            // A unix: address has no host to compare entries with. The source list is empty, so
            // the failure shows that the service hosts are worked out even when there is nothing
            // to merge. `load` always uses the default endpoints, hence the direct call below.
            endpoints.tarnwick_frontend_addr = Url::parse("unix:/tmp/x");
            try {
                co_await load_combined_netrc(endpoints, {}, std::move(recorder));
            } catch (const Error& e) {
                error = e.display();
            }
        });
    }());
    EXPECT_EQ(error, "tarnwick frontend address lacks a host");
}

class NetrcFileTest : public LoadTest {
protected:
    // Writes the netrc for `config` and returns the file's content. Without a token an empty
    // optional is passed on, which is different from passing an empty secret.
    std::string realize(const DaemonConfig& config, std::optional<std::string> token) {
        rt::test::run([&]() -> boost::asio::awaitable<void> {
            std::optional<SecretString> secret;
            if (token) secret.emplace(std::string(*token));
            co_await config.realize_new_netrc(dir_ / "netrc", std::move(secret));
        }());
        return read(dir_ / "netrc");
    }
};

TEST_F(NetrcFileTest, RenderedEntriesInOrder) {
    DaemonConfig none(DaemonInnerConfig{}, ServiceEndpoints::defaults(), std::nullopt);
    // With neither a token nor administrator entries the file is still written, holding a single
    // newline.
    EXPECT_EQ(realize(none, std::nullopt), "\n");
    EXPECT_EQ(realize(none, "tok"),
              "machine tarnwick.dev login tarnwick password tok\n"
              "machine api.tarnwick.dev login tarnwick password tok\n"
              "machine cache.tarnwick.dev login tarnwick password tok\n");
    NetrcDocument admin;
    // The members are name, login, password and account in that order; the missing login must
    // leave no trace in the rendered line.
    admin.machines.push_back({"h", std::nullopt, "p", "a"});
    DaemonConfig with(DaemonInnerConfig{}, ServiceEndpoints::defaults(), InnerNetrc(std::move(admin)));
    EXPECT_EQ(realize(with, std::nullopt), "machine h password p account a\n");
    // Two of the three calls came without a token, one for each configuration.
    EXPECT_EQ(logged("auth: no tarnwick token to augment user provided netrc sources"), 2U);
}

TEST_F(NetrcFileTest, PrivateAndNeverThroughALink) {
    DaemonConfig none(DaemonInnerConfig{}, ServiceEndpoints::defaults(), std::nullopt);
    // A leftover temporary file with the wide mode 0644: if it were reused, that mode could carry
    // over to the finished netrc.
    file("netrc.tmp", "old");
    ::chmod((dir_ / "netrc.tmp").c_str(), 0644);
    realize(none, "tok");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "netrc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_FALSE(fs::exists(dir_ / "netrc.tmp"));

    // A link left where the temporary file goes is removed, never followed.
    file("victim", "keep");
    // Writing through this link would replace the content of `victim`. The new token tok2 makes
    // sure that the text read back comes from this call and not from the one before.
    fs::create_symlink(dir_ / "victim", dir_ / "netrc.tmp");
    EXPECT_EQ(realize(none, "tok2"), "machine tarnwick.dev login tarnwick password tok2\n"
                                      "machine api.tarnwick.dev login tarnwick password tok2\n"
                                      "machine cache.tarnwick.dev login tarnwick password tok2\n");
    EXPECT_EQ(read(dir_ / "victim"), "keep");
    // `is_symlink` looks at the link itself, while `exists` would follow it and report on
    // `victim`.
    EXPECT_FALSE(fs::is_symlink(dir_ / "netrc.tmp"));
}

}  // namespace
}  // namespace vz::config
