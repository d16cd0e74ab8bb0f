// The writer end to end: write_once on a temporary directory, the login-state
// and feature-flag lookups (through a real telemetry client), and Nix 2.8
// itself reading the file it writes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "config/test_fixture.hpp"
#include "nix_conf/config_writer.hpp"
#include "nix_conf/configuration_query.hpp"
#include "nix_conf/user_overridable_settings.hpp"
#include "orlimar_ivs/testing/file_client.hpp"
#include "runtime/test_support.hpp"
#include "util/directories.hpp"

namespace vz::nix_conf {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test builds its writers on directories below the fixture's dir_ and reads log records back
// through sink_.
class WriterTest : public config::test::LoggedScratchTest {
protected:
    WriterTest() : LoggedScratchTest("vz-writer-") {}

    config::DaemonConfig daemon_config(config::BuilderConfigState builder = config::BuilderConfigState::Enabled) {
        config::DaemonInnerConfig inner;
        inner.builder.state = builder;
        return config::DaemonConfig(inner, ServiceEndpoints::defaults(), std::nullopt);
    }
    // Without a mechanism the writer gets no authentication handle, so its login state comes from
    // the "token" file in dir_. Without a recorder the flag lookups give their built-in answers.
    ConfigWriter writer(std::optional<auth::AuthMechanism> mechanism,
                        std::optional<orlimar_ivs::Recorder> recorder = std::nullopt,
                        config::BuilderConfigState builder = config::BuilderConfigState::Enabled) {
        std::optional<auth::AuthContext> context;
        if (mechanism) context.emplace(std::make_shared<auth::MechanismCell>(*mechanism));
        return ConfigWriter(daemon_config(builder), dir_ / "etc", dir_ / "locks", std::move(recorder), std::move(context),
                            dir_ / "token");
    }
    // Keeps only the records about writing the file or making room for it, so that other log
    // output does not disturb the counts and indexes used below.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : sink_->records())
            if (r.find("Writing the") != std::string::npos || r.find("so veltrane-zivi can manage") != std::string::npos)
                out.push_back(r);
        return out;
    }
    // The value of `name` in a rendered text.
    static std::string setting(const std::string& text, const std::string& name) {
        // The leading newline anchors the match to the start of a line, so "substituters" is not
        // found inside "extra-substituters". A setting on the very first line would not be found.
        std::size_t at = text.find("\n" + name + " = ");
        if (at == std::string::npos) return "<absent>";
        // Skips the newline, the name and " = ": one character and three more, hence 4 on top of
        // the name's length.
        at += name.size() + 4;
        return text.substr(at, text.find('\n', at) - at);
    }
};

// The first call writes and returns true. The second finds its own text in place, returns false
// and logs nothing more.
TEST_F(WriterTest, WritesOnceThenRecognisesTheSameText) {
    auto w = writer(auth::AuthMechanism{auth::LoggedOut{}});
    EXPECT_TRUE(rt::test::run(w.write_once()));
    ASSERT_EQ(messages().size(), 1U);
    EXPECT_NE(messages()[0].find("Writing the Veltrane managed Nix configuration to \"" +
                                 (dir_ / "etc/nix.conf").native() + "\""),
              std::string::npos);
    EXPECT_FALSE(rt::test::run(w.write_once()));
    EXPECT_EQ(messages().size(), 1U);
    // The file must hold exactly the text that as_string renders, with nothing added by the
    // writing step.
    EXPECT_EQ(read(dir_ / "etc/nix.conf"), rt::test::run(w.as_string()));
}

// A regular file with foreign content is kept as a backup, whereas a symlink is deleted; both
// cases end with a managed file in place.
TEST_F(WriterTest, TakesOverForeignFilesWithATimeStampedBackup) {
    fs::create_directories(dir_ / "etc");
    std::ofstream(dir_ / "etc/nix.conf") << "substituters = x\n";
    auto w = writer(auth::AuthMechanism{auth::LoggedOut{}});
    EXPECT_TRUE(rt::test::run(w.write_once()));
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(dir_ / "etc"))
        if (entry.path().filename() != "nix.conf")
            backups.push_back(entry.path());
    // Exactly one other entry may remain in the directory, so a leftover temporary file would fail
    // here too.
    ASSERT_EQ(backups.size(), 1U);
    // The fraction of a second may be missing or have 3, 6 or 9 digits, and the zone is a numeric
    // offset such as +02:00.
    const std::regex stamp(R"(nix\.conf\.\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(backups[0].filename().native(), stamp)) << backups[0];
    // The backup must keep the old content byte for byte.
    EXPECT_EQ(read(backups[0]), "substituters = x\n");
    // The backup notice comes first and the writing notice second.
    ASSERT_EQ(messages().size(), 2U);
    EXPECT_NE(messages()[0].find("was not created by veltrane-zivi. Backing up"), std::string::npos);

    fs::remove(dir_ / "etc/nix.conf");
    // The target has a doubled and a trailing slash on purpose: the message checked below shows
    // the path without them.
    fs::create_symlink("/etc//static/nix/nix.conf/", dir_ / "etc/nix.conf");
    EXPECT_TRUE(rt::test::run(w.write_once()));
    // Index 2 because the log still holds the two records from the first write.
    EXPECT_NE(messages()[2].find("already exists as a symlink to /etc/static/nix/nix.conf. Deleting"),
              std::string::npos);
    // The link itself must have been replaced by a regular file, not written through to its
    // target.
    EXPECT_FALSE(fs::is_symlink(dir_ / "etc/nix.conf"));
}

// Covers both sources of the login state: the mechanism behind a handle, and the token file when
// there is no handle.
TEST_F(WriterTest, LoginStateChoosesTheSubstituter) {
    const std::string install = "https://install.veltrane.systems";
    const std::string cache = "https://cache.tarnwick.dev";
    struct Case {
        const char* what;
        std::optional<auth::AuthMechanism> mechanism;
        std::optional<std::string> token_file;  // without a handle; none: no file
        std::string substituter;
    };
    const auto api = Url::parse("https://api.tarnwick.dev");
    std::ofstream(dir_ / "stored-token") << "stored";
    // Built from a stored token file of its own, separate from the "token" path that the writer
    // looks at.
    auto unknown = std::get<auth::Unknown>(rt::test::run(auth::Unknown::try_new(api, dir_ / "stored-token")));
    // The first case has a token file but a logged-out handle, and the handle wins. In the last
    // case the file holds only white space, yet it counts as a token and selects the cache.
    const Case cases[] = {
        {"logged out", auth::AuthMechanism{auth::LoggedOut{}}, "tok", install},
        {"static token", auth::AuthMechanism{auth::StaticToken::create(api, "tok")}, std::nullopt, cache},
        {"unknown", auth::AuthMechanism{unknown}, std::nullopt, cache},
        {"no handle, no token file", std::nullopt, std::nullopt, install},
        {"no handle, white space token", std::nullopt, " \n", cache},
    };
    for (const auto& c : cases) {
        // Removes the file left by the previous case, so that a case without a token file really
        // has none.
        fs::remove_all(dir_ / "token");
        if (c.token_file) std::ofstream(dir_ / "token") << *c.token_file;
        // The temporary writer lives until the end of the full expression, so it outlasts the
        // coroutine that run drives to completion.
        const std::string text = rt::test::run(writer(c.mechanism).as_string());
        EXPECT_EQ(setting(text, "extra-substituters"), c.substituter) << c.what;
        // The trusted list stays the same in every case, whatever the login state.
        EXPECT_EQ(setting(text, "extra-trusted-substituters"), cache + " " + install) << c.what;
    }
    // An unreadable token file counts as logged out, silently.
    fs::remove_all(dir_ / "token");
    // A directory in place of the file makes reading it fail, without depending on permissions.
    fs::create_directories(dir_ / "token");
    const std::size_t before = sink_->records().size();
    EXPECT_EQ(setting(rt::test::run(writer(std::nullopt).as_string()), "extra-substituters"), install);
    // Looks only at the records added by the last rendering; a warning is allowed when a handle
    // fails, but not for the token file.
    for (std::size_t i = before; i < sink_->records().size(); ++i)
        EXPECT_EQ(sink_->records()[i].find("WARN"), std::string::npos) << sink_->records()[i];
}

TEST_F(WriterTest, FeatureFlagsThroughTheTelemetryClient) {
    struct Case {
        const char* what;
        json flags;
        config::BuilderConfigState builder;
        std::string features;
        bool external_builders;
        std::string eval_cores;
    };
    // Mirrors the rule under test for a cap of 255: a machine with 8 processors gives "8", and one
    // with 300 gives "255".
    const std::string all_cores = std::to_string(std::min(255U, configured_processor_count()));
    // Bad payloads must act like missing ones: the string "true" is not a boolean, an empty object
    // has no state, and 256 does not fit the 8-bit cap. The disabled file section shows that an
    // enabled flag alone is not enough.
    const Case cases[] = {
        {"no flags", json::object(), config::BuilderConfigState::Enabled, "nix-command flakes", false, "0"},
        {"builder allowed, provenance on, cap 255",
         {{"native-linux-builder", {{"state", "allowed"}}},
          {"provenance", {{"enabled", true}, {"other", 1}}},
          {"parallel-eval-max-cores", {{"max_cores", 255}}}},
         config::BuilderConfigState::Enabled, "nix-command flakes external-builders provenance", true, all_cores},
        {"builder enabled by flag but disabled in the file",
         {{"native-linux-builder", {{"state", "enabled"}}}, {"provenance", {{"enabled", "true"}}}},
         config::BuilderConfigState::Disabled, "nix-command flakes", false, "0"},
        {"unreadable payloads",
         {{"native-linux-builder", json::object()}, {"parallel-eval-max-cores", {{"max_cores", 256}}}},
         config::BuilderConfigState::Enabled, "nix-command flakes", false, "0"},
        {"cap zero", {{"parallel-eval-max-cores", {{"max_cores", 0}}}}, config::BuilderConfigState::Enabled,
         "nix-command flakes", false, "0"},
    };
    for (const auto& c : cases) {
        orlimar_ivs::testing::FileClient telemetry(dir_ / "telemetry");
        std::string text;
        // The recorder is handed out inside run, so the writer is built and used there; text lives
        // outside and carries the result to the checks.
        rt::test::run(telemetry.run(c.flags, [&](orlimar_ivs::Recorder recorder) -> boost::asio::awaitable<void> {
            auto w = writer(auth::AuthMechanism{auth::LoggedOut{}}, std::move(recorder), c.builder);
            text = co_await w.as_string();
        }));
        EXPECT_EQ(setting(text, "extra-experimental-features"), c.features) << c.what;
        EXPECT_EQ(setting(text, "eval-cores"), c.eval_cores) << c.what;
        // The newline in front keeps this from matching the same word in the experimental features
        // line.
        const std::size_t builders = text.find("\nexternal-builders = ");
        EXPECT_EQ(builders != std::string::npos, c.external_builders) << c.what;
        if (c.external_builders) {
            // First in the required block, right after the include line.
            EXPECT_NE(text.find("!include nix.custom.conf\n\nexternal-builders = "), std::string::npos) << c.what;
        }
        // Rendering asks for three flags each time, but an event is expected only for each flag
        // the case supplies, so the first case expects none.
        EXPECT_EQ(telemetry.events("$feature_flag_called").size(), c.flags.size()) << c.what;
    }
}

// A nix that runs Nix 2.8's show-config with the given configuration directory.
fs::path nix_shim(const fs::path& dir, const fs::path& conf_dir, const std::string& body = "") {
    // Accepts an existing directory, so a later call with the same one simply replaces the script.
    fs::create_directories(dir);
    // An empty body selects the real nix, with its configuration variables pointed at conf_dir so
    // that the user's own files stay out. The stream is a temporary and closes at the end of the
    // statement, so the script is complete before it is run.
    std::ofstream(dir / "nix") << "#!/bin/sh\n"
                               << (body.empty() ? "export NIX_CONF_DIR='" + conf_dir.native() +
                                                      "' XDG_CONFIG_HOME='" + conf_dir.native() +
                                                      "' NIX_USER_CONF_FILES=\nexec /usr/bin/nix --extra-experimental-features nix-command show-config --json\n"
                                                : body);
    ::chmod((dir / "nix").c_str(), 0755);
    return dir;
}

// Tests the same fixed path that the shim executes, not whatever is on PATH.
bool have_nix() { return ::access("/usr/bin/nix", X_OK) == 0; }

// Lets a real nix parse the rendered file, which shows that the order of the blocks around the
// include has the intended effect.
TEST_F(WriterTest, Nix28ReadsTheManagedFileAndHonoursTheInclude) {
    if (!have_nix()) GTEST_SKIP() << "nix is not installed";
    auto w = writer(auth::AuthMechanism{auth::LoggedOut{}});
    ASSERT_TRUE(rt::test::run(w.write_once()));
    // The user's file may override the first block but not the second.
    std::ofstream(dir_ / "etc/nix.custom.conf") << "max-jobs = 7\nnetrc-file = /elsewhere\n";
    const fs::path bin = nix_shim(dir_ / "bin", dir_ / "etc");
    using Strings = std::vector<std::string>;
    // The user's netrc-file loses because the required block comes after the include and the last
    // assignment counts.
    EXPECT_EQ(rt::test::run(get_configuration_key<fs::path>(bin, "netrc-file")), fs::path("/nix/var/veltrane/netrc"));
    // The user's value wins here, since the default "auto" stands before the include.
    EXPECT_EQ(rt::test::run(get_configuration_key<std::uint64_t>(bin, "max-jobs")), 7U);
    // The extra- setting is merged into the plain one, so the host is searched for among whatever
    // defaults nix adds.
    const Strings substituters = rt::test::run(get_configuration_key<Strings>(bin, "substituters"));
    EXPECT_NE(std::find(substituters.begin(), substituters.end(), "https://install.veltrane.systems"),
              substituters.end());
    const Strings keys = rt::test::run(get_configuration_key<Strings>(bin, "trusted-public-keys"));
    // Counts by prefix because nix may list default keys of its own beside the eight.
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                            [](const std::string& k) { return k.starts_with("cache.tarnwick.dev-"); }),
              8);
    // Settings newer than Nix 2.8 (eval-cores, lazy-trees, ssl-cert-file, ...) are only warned about
    // by it; they stay in the file as text.
    EXPECT_NE(read(dir_ / "etc/nix.conf").find("\nssl-cert-file = /etc/nix/macos-keychain.crt\n"), std::string::npos);
}

// Turns a failed query into its message so that it can be compared directly. The output parameters
// are optional and are left alone unless a ConfigError is caught; other exceptions pass through.
std::string query_error(const fs::path& bin, const std::string& key, ConfigError::Kind* kind = nullptr,
                        const vz::json::JsonError** reader_error = nullptr) {
    try {
        rt::test::run(get_configuration_key<std::uint64_t>(bin, key));
    } catch (const ConfigError& e) {
        if (kind) *kind = e.kind();
        if (reader_error) *reader_error = e.find<vz::json::JsonError>();
        return e.display();
    }
    // Reached only when the query succeeds, and then fails the caller's comparison with a readable
    // text.
    return "no error";
}

TEST_F(WriterTest, ConfigurationQueryFailures) {
    ConfigError::Kind kind{};
    // The directory does not exist, so no program can be started and the kind is Spawn rather than
    // Failed.
    EXPECT_EQ(query_error(dir_ / "nowhere", "eval-cores", &kind),
              "nix config show --json failed to spawn: No such file or directory");
    EXPECT_EQ(kind, ConfigError::Kind::Spawn);
    if (have_nix()) {
        // Nix 2.8 has no `nix config show`.
        const std::string failed = query_error("/usr/bin", "eval-cores", &kind);
        EXPECT_EQ(kind, ConfigError::Kind::Failed);
        // 256 is the raw wait status for exit code 1, which is kept in the second byte: 1 * 256.
        EXPECT_TRUE(failed.starts_with("nix config show --json failed: Output { status: "
                                       "ExitStatus(unix_wait_status(256)), stdout: <0 bytes>, stderr: \""))
            << failed;
        EXPECT_NE(failed.find("'config' is not a recognised command"), std::string::npos) << failed;
        // Nix 2.8 does not know eval-cores.
        const fs::path bin = nix_shim(dir_ / "bin", dir_ / "etc");
        // The shim ignores its arguments and runs show-config whatever is asked, so the query gets
        // as far as looking up the name and fails there.
        EXPECT_EQ(query_error(bin, "eval-cores", &kind), "No configuration setting named `eval-cores` exists");
        EXPECT_EQ(kind, ConfigError::Kind::NoSuchSetting);
    }
    // What a failing program printed on standard output is never shown.
    const fs::path secret = nix_shim(dir_ / "secret", dir_, "echo '{\"access-tokens\":{\"value\":\"s3cr3t\"}}'\n"
                                                            "echo oops >&2\nexit 3\n");
    const std::string failed = query_error(secret, "access-tokens", &kind);
    // Exit code 3 gives a raw status of 3 * 256 = 768. Standard output appears only as a size: 36
    // characters of JSON plus the newline from echo make 37, while standard error is quoted in
    // full.
    EXPECT_EQ(failed, "nix config show --json failed: Output { status: ExitStatus(unix_wait_status(768)), "
                      "stdout: <37 bytes>, stderr: \"oops\\n\" }");
    struct Case {
        const char* reply;
        const char* error;
    };
    // "not json" fails at column 2 because its n is read as the start of a literal. In the last
    // case eval-cores itself is fine, but the whole reply is decoded, so a broken entry elsewhere
    // still fails the query.
    const Case cases[] = {
        {"not json", "expected ident at line 1 column 2"},
        {R"({"eval-cores":{"value":-1}})", "invalid value: integer `-1`, expected u64"},
        {R"({"eval-cores":{"value":1.5}})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"eval-cores":{"value":2},"other":{"description":"x"}})", "missing field `value`"},
    };
    for (const auto& c : cases) {
        // The quoted EOF stops the shell from expanding anything in the reply.
        const fs::path bin = nix_shim(dir_ / "reply", dir_, std::string("cat <<'EOF'\n") + c.reply + "\nEOF\n");
        const vz::json::JsonError* reader_error = nullptr;
        // Compares only the start of the message, leaving room for a position after it.
        EXPECT_TRUE(query_error(bin, "eval-cores", &kind, &reader_error).starts_with(c.error)) << c.reply;
        EXPECT_EQ(kind, ConfigError::Kind::Json) << c.reply;
        EXPECT_NE(reader_error, nullptr) << c.reply;
    }
    const fs::path zero = nix_shim(dir_ / "zero", dir_, "echo '{\"eval-cores\":{\"value\":0}}'\n");
    // Zero is a valid answer and must not be mistaken for a missing value.
    EXPECT_EQ(rt::test::run(get_configuration_key<std::uint64_t>(zero, "eval-cores")), 0U);
    const fs::path null_netrc = nix_shim(dir_ / "null", dir_, "echo '{\"netrc-file\":{\"value\":null}}'\n");
    try {
        rt::test::run(get_configuration_key<fs::path>(null_netrc, "netrc-file"));
        // Reached only if the null was accepted as a path, which must count as a failure.
        ADD_FAILURE();
    } catch (const ConfigError& e) {
        EXPECT_EQ(e.display(), "invalid type: null, expected path string");
    }
}

}  // namespace
}  // namespace vz::nix_conf
