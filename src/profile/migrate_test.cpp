#include "profile/migrate.hpp"

#include "error/error.hpp"
#include "platform/os/file_times.hpp"
#include "runtime/test_support.hpp"
#include "util/scratch_dir.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace vz::profile {
namespace {

namespace fs = std::filesystem;

class MigrateTest : public ::testing::Test {
protected:
    test::ScratchDir scratch{"vz-migrate"};
    fs::path root = scratch.path() / "profiles";
    fs::path home = scratch.path() / "home";
    fs::path per_user = root / "per-user/root";

    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(home);
    }

    static void link(const fs::path& at, const std::string& text) { fs::create_symlink(text, at); }
    static std::string text_of(const fs::path& at) { return fs::read_symlink(at).native(); }

    // Name → link text of every link in `dir`.
    static std::map<std::string, std::string> links_in(const fs::path& dir) {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.is_symlink()) out[entry.path().filename()] = text_of(entry.path());
        return out;
    }

    static std::set<std::string> names_in(const fs::path& dir) {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
        return out;
    }

    // Where a chain of links ends (the end itself need not exist).
    static fs::path resolve(fs::path at) {
        while (fs::is_symlink(at)) {
            const fs::path text = fs::read_symlink(at);
            at = text.is_absolute() ? text : at.parent_path() / text;
        }
        return at.lexically_normal();
    }

    void run_migration() { rt::test::run(migrate(root, home, {})); }
    std::string per_user_profile() const { return (per_user / "profile").native(); }

    // What a Nix command that adds a generation without the profile's lock
    // does: it lists the generations, then writes its own at the number after
    // the largest, over whatever is there by then.
    fs::path where_nix_would_write() const {
        std::uint64_t largest = 0;
        for (const auto& [number, path] : rt::test::run(profile_paths(per_user, "profile")))
            largest = std::max(largest, number);
        return per_user / fmt::format("profile-{}-link", largest + 1);
    }
    void nix_writes(const fs::path& at, const std::string& environment) const {
        const fs::path temporary = per_user / fmt::format("{}.tmp", at.filename().native());
        link(temporary, environment);
        fs::rename(temporary, at);
    }

    // Link text → how many per-user generations hold it.
    std::multiset<std::string> per_user_environments() const {
        std::multiset<std::string> environments;
        for (const auto& [number, path] : rt::test::run(profile_paths(per_user, "profile")))
            environments.insert(text_of(path));
        return environments;
    }

    // Afresh: `default` with the generations env-d1 … env-dN, naming the
    // last, and a per-user profile with one generation, env-p1.
    void make_fresh_profiles(int defaults) {
        fs::remove_all(root);
        fs::remove_all(home);
        SetUp();
        for (int n = 1; n <= defaults; ++n)
            link(root / fmt::format("default-{}-link", n), fmt::format("/nix/store/env-d{}", n));
        link(root / "default", fmt::format("default-{}-link", defaults));
        fs::create_directories(per_user);
        link(per_user / "profile-1-link", "/nix/store/env-p1");
        link(per_user / "profile", "profile-1-link");
    }
};

TEST_F(MigrateTest, AppendsDefaultGenerationsAndPointsBothLinksAtThePerUserProfile) {
    for (int n = 1; n <= 3; ++n) link(root / fmt::format("default-{}-link", n), fmt::format("/nix/store/env-d{}", n));
    link(root / "default", "default-3-link");
    fs::create_directories(per_user);
    link(per_user / "profile-1-link", "/nix/store/env-p1");
    link(per_user / "profile-2-link", "/nix/store/env-p2");
    link(per_user / "profile", "profile-2-link");

    run_migration();

    EXPECT_EQ(links_in(per_user), (std::map<std::string, std::string>{
                                      {"profile-1-link", "/nix/store/env-p1"},
                                      {"profile-2-link", "/nix/store/env-p2"},
                                      {"profile-4-link", "/nix/store/env-d1"},
                                      {"profile-5-link", "/nix/store/env-d2"},
                                      {"profile-6-link", "/nix/store/env-d3"},
                                      {"profile", "profile-6-link"},
                                  }));
    EXPECT_EQ(links_in(root), (std::map<std::string, std::string>{{"default", per_user_profile()}}));
    EXPECT_EQ(text_of(home / ".nix-profile"), per_user_profile());
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".nix-profile-next")));
}

// What `default` was in use is the newest per-user generation afterwards, so
// that rolling back from the next one returns to it; generations with the
// same user environment as a per-user one are added all the same.
TEST_F(MigrateTest, TheGenerationDefaultNamesBecomesTheNewestOne) {
    struct Case {
        std::vector<std::string> defaults;  // default-1-link, default-2-link, … point at these
        std::string current;                // what `default` points at
        std::map<std::string, std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"/nix/store/env-x", "/nix/store/env-e"}, "default-2-link",
         {{"profile-1-link", "/nix/store/env-e"}, {"profile-2-link", "/nix/store/env-b"},
          {"profile-4-link", "/nix/store/env-x"}, {"profile-5-link", "/nix/store/env-e"}, {"profile", "profile-5-link"}}},
        // After a rollback of `default`: a newer generation than the one in use.
        {{"/nix/store/env-x", "/nix/store/env-e", "/nix/store/env-y"}, "/PROFILES/default-2-link",
         {{"profile-1-link", "/nix/store/env-e"}, {"profile-2-link", "/nix/store/env-b"},
          {"profile-4-link", "/nix/store/env-x"}, {"profile-5-link", "/nix/store/env-y"},
          {"profile-6-link", "/nix/store/env-e"}, {"profile", "profile-6-link"}}},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        SetUp();
        for (std::size_t n = 0; n < c.defaults.size(); ++n)
            link(root / fmt::format("default-{}-link", n + 1), c.defaults[n]);
        std::string current = c.current;
        if (current.starts_with("/PROFILES/")) current = (root / current.substr(10)).native();
        link(root / "default", current);
        fs::create_directories(per_user);
        link(per_user / "profile-1-link", "/nix/store/env-e");
        link(per_user / "profile-2-link", "/nix/store/env-b");
        link(per_user / "profile", "profile-2-link");

        run_migration();

        EXPECT_EQ(links_in(per_user), c.expected) << c.current;
        EXPECT_EQ(resolve(root / "default"), fs::path("/nix/store/env-e")) << c.current;
        EXPECT_EQ(names_in(root), (std::set<std::string>{"default", "per-user"})) << c.current;
    }
}

struct Numbering {
    std::vector<std::string> per_user;   // existing generation names
    std::vector<std::string> defaults;   // default generation names, in creation order
    std::map<std::string, std::string> expected;  // relocated name → original default name
};

class MigrateNumberingTest : public MigrateTest, public ::testing::WithParamInterface<Numbering> {};

TEST_P(MigrateNumberingTest, RelocatesInNumericOrderAfterTheLastPerUserGeneration) {
    const auto& param = GetParam();
    if (!param.per_user.empty()) fs::create_directories(per_user);
    for (const auto& name : param.per_user) link(per_user / name, "/nix/store/" + name);
    for (const auto& name : param.defaults) link(root / name, "/nix/store/" + name);
    link(root / "default", param.defaults.front());

    run_migration();

    auto found = links_in(per_user);
    found.erase("profile");
    for (const auto& name : param.per_user) found.erase(name);
    std::map<std::string, std::string> expected;
    for (const auto& [relocated, original] : param.expected) expected[relocated] = "/nix/store/" + original;
    EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MigrateNumberingTest,
    ::testing::Values(
        Numbering{{}, {"default-1-link"}, {{"profile-2-link", "default-1-link"}}},
        Numbering{{"profile-1-link", "profile-2-link", "profile-7-link"},
                  {"default-1-link"},
                  {{"profile-9-link", "default-1-link"}}},
        Numbering{{},
                  {"default-10-link", "default-2-link", "default-1-link"},
                  {{"profile-2-link", "default-1-link"},
                   {"profile-3-link", "default-2-link"},
                   {"profile-4-link", "default-10-link"}}}));

TEST_F(MigrateTest, ListsOnlyGenerationLinks) {
    for (const char* name : {"default", "defaults-1-link", "default-link", "default-1-link.old", "default--link",
                             "default-x-link", "default-18446744073709551616-link", "default-+5-link",
                             "default-05-link", "default-7-link"})
        link(root / name, "/nix/store/x");
    fs::create_directories(root / "per-user");
    std::ofstream(root / "default-4-link") << "not a link";

    const auto generations = rt::test::run(profile_paths(root, "default"));

    std::multiset<std::pair<std::uint64_t, std::string>> found;
    for (const auto& [number, path] : generations) found.emplace(number, path.filename().native());
    EXPECT_EQ(found, (std::multiset<std::pair<std::uint64_t, std::string>>{
                         {5, "default-+5-link"}, {5, "default-05-link"}, {7, "default-7-link"}}));
    for (std::size_t i = 1; i < generations.size(); ++i) EXPECT_LE(generations[i - 1].first, generations[i].first);
}

// `default` must never end up pointing at nothing: whatever it named before
// is still reachable through the per-user profile afterwards.
TEST_F(MigrateTest, DefaultNamingNoGenerationStaysUsable) {
    for (const std::string target : {"/nix/store/direct-env", "./default-3-link"}) {
        fs::remove_all(root);
        fs::remove_all(home);
        SetUp();
        link(root / "default-3-link", "/nix/store/env-d3");
        link(root / "default", target);

        run_migration();

        EXPECT_EQ(text_of(root / "default"), per_user_profile()) << target;
        EXPECT_EQ(resolve(root / "default"),
                  target.starts_with("/") ? fs::path(target) : fs::path("/nix/store/env-d3"))
            << target;
    }
}

TEST_F(MigrateTest, ATextWithADirectoryPartNamesNoGeneration) {
    link(root / "default-1-link", "/nix/store/env-d1");
    link(root / "default-2-link", "/nix/store/env-d2");
    link(root / "default", "./default-2-link");
    fs::create_directories(per_user);
    link(per_user / "profile-1-link", "/nix/store/env-e");
    link(per_user / "profile", "profile-1-link");

    run_migration();

    // The per-user profile stays as it was; `default` now follows it.
    EXPECT_EQ(text_of(per_user / "profile"), "profile-1-link");
    EXPECT_EQ(text_of(root / "default"), per_user_profile());
    EXPECT_EQ(names_in(root), (std::set<std::string>{"default", "per-user"}));
}

TEST_F(MigrateTest, ReplacesLeftOverTemporaryLinksAndARegularHomeProfile) {
    link(root / "default-1-link", "/nix/store/env-d1");
    link(root / "default", "default-1-link");
    fs::create_directories(per_user);
    link(per_user / "profile.next", "stale");
    link(home / ".nix-profile-next", "stale");
    std::ofstream(home / ".nix-profile") << "a file";

    run_migration();

    EXPECT_EQ(text_of(per_user / "profile"), "profile-2-link");
    EXPECT_EQ(text_of(home / ".nix-profile"), per_user_profile());
    EXPECT_FALSE(fs::exists(fs::symlink_status(per_user / "profile.next")));
}

TEST_F(MigrateTest, WithoutGenerationsOnlyThePointersChange) {
    fs::create_directories(per_user);
    link(per_user / "profile-1-link", "/nix/store/env-p1");
    link(per_user / "profile", "profile-1-link");
    link(root / "default", "/nix/var/nix/profiles/per-user/root/profile");

    run_migration();

    EXPECT_EQ(links_in(per_user), (std::map<std::string, std::string>{{"profile-1-link", "/nix/store/env-p1"},
                                                                      {"profile", "profile-1-link"}}));
    EXPECT_EQ(text_of(root / "default"), per_user_profile());
}

TEST_F(MigrateTest, AHomeProfileDirectoryStopsTheMigrationWithDefaultIntact) {
    link(root / "default-1-link", "/nix/store/env-d1");
    link(root / "default", "default-1-link");
    fs::create_directories(home / ".nix-profile/inner");

    EXPECT_THROW(run_migration(), Error);

    // Nothing was removed yet: `default` still reaches its generation.
    EXPECT_EQ(text_of(root / "default"), "default-1-link");
    EXPECT_EQ(text_of(root / "default-1-link"), "/nix/store/env-d1");
    EXPECT_EQ(text_of(per_user / "profile-2-link"), "/nix/store/env-d1");
}

TEST_F(MigrateTest, ARunAfterAnInterruptedOneDoesNotDuplicateGenerations) {
    struct Case {
        std::string name;
        fs::path blocked;  // a directory here stops the first run
    };
    const std::vector<Case> cases = {
        {"before the first generation", per_user / "default-generation.next/inner"},
        {"after every generation", home / ".nix-profile/inner"},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        fs::remove_all(home);
        SetUp();
        link(root / "default-1-link", "/nix/store/env-d1");
        link(root / "default-2-link", "/nix/store/env-d2");
        link(root / "default", "default-2-link");
        fs::create_directories(c.blocked);
        EXPECT_THROW(run_migration(), Error) << c.name;
        fs::remove_all(c.blocked.parent_path());

        run_migration();

        EXPECT_EQ(links_in(per_user), (std::map<std::string, std::string>{{"profile-2-link", "/nix/store/env-d1"},
                                                                          {"profile-3-link", "/nix/store/env-d2"},
                                                                          {"profile", "profile-3-link"}}))
            << c.name;
        EXPECT_EQ(links_in(root), (std::map<std::string, std::string>{{"default", per_user_profile()}})) << c.name;
        EXPECT_EQ(names_in(root), (std::set<std::string>{"default", "per-user"})) << c.name;
    }
}

// Three dated `default` generations and one per-user generation; what an
// uninterrupted migration makes of them is checked by `expect_migrated`.
class MigrateDatedTest : public MigrateTest {
protected:
    // 2020-01-01, 2020-02-01 and 2020-03-01, midnight UTC.
    static constexpr std::array<time_t, 3> kDates{1577836800, 1580515200, 1583020800};

    void make_profiles() {
        for (std::size_t n = 0; n < kDates.size(); ++n) {
            const fs::path at = root / fmt::format("default-{}-link", n + 1);
            link(at, fmt::format("/nix/store/env-d{}", n + 1));
            const std::array<timespec, 2> times{timespec{kDates[n], 0}, timespec{kDates[n], 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times.data(), AT_SYMLINK_NOFOLLOW), 0);
        }
        link(root / "default", "default-3-link");
        fs::create_directories(per_user);
        link(per_user / "profile-1-link", "/nix/store/env-p1");
        link(per_user / "profile", "profile-1-link");
    }

    std::string migrate_killed_before(std::size_t kill_at);

    static time_t modified(const fs::path& at) {
        struct stat status {};
        EXPECT_EQ(::lstat(at.c_str(), &status), 0) << at;
        return platform::modified_time(status).tv_sec;
    }

    void expect_migrated(const std::string& context) {
        EXPECT_EQ(links_in(per_user), (std::map<std::string, std::string>{
                                          {"profile-1-link", "/nix/store/env-p1"},
                                          {"profile-3-link", "/nix/store/env-d1"},
                                          {"profile-4-link", "/nix/store/env-d2"},
                                          {"profile-5-link", "/nix/store/env-d3"},
                                          {"profile", "profile-5-link"},
                                      }))
            << context;
        EXPECT_EQ(names_in(per_user), (std::set<std::string>{"profile-1-link", "profile-3-link", "profile-4-link",
                                                             "profile-5-link", "profile"}))
            << context;
        EXPECT_EQ(names_in(root), (std::set<std::string>{"default", "per-user"})) << context;
        EXPECT_EQ(text_of(root / "default"), per_user_profile()) << context;
        EXPECT_EQ(names_in(home), (std::set<std::string>{".nix-profile"})) << context;
        EXPECT_EQ(text_of(home / ".nix-profile"), per_user_profile()) << context;
        for (std::size_t n = 0; n < kDates.size(); ++n)
            EXPECT_EQ(modified(per_user / fmt::format("profile-{}-link", n + 3)), kDates[n]) << context << " " << n;
        EXPECT_FALSE(migration_pending(root)) << context;
    }
};

TEST_F(MigrateDatedTest, RelocatedGenerationsKeepTheirDates) {
    make_profiles();
    EXPECT_TRUE(migration_pending(root));

    run_migration();

    expect_migrated("uninterrupted");
}

struct Killed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The profiles made afresh and a migration of them killed before change
// `kill_at`; the change it was killed before, or nothing when it ended first.
std::string MigrateDatedTest::migrate_killed_before(std::size_t kill_at) {
    fs::remove_all(root);
    fs::remove_all(home);
    SetUp();
    make_profiles();
    std::size_t seen = 0;
    std::string stopped_before;
    auto kill = [&](std::string_view change) {
        if (seen++ == kill_at) {
            stopped_before = change;
            throw Killed(std::string(change));
        }
    };
    try {
        rt::test::run(migrate(root, home, kill));
    } catch (const Killed&) {
    }
    return stopped_before;
}

// A kill before any one change: the changes before it are made, nothing is
// undone, and a later run (the next upgrade asks `migration_pending`) must
// end where an uninterrupted run ends.
TEST_F(MigrateDatedTest, ARerunAfterAKillAtAnyStepEndsAsAnUninterruptedRun) {
    std::size_t steps = 0;
    for (std::size_t kill_at = 0;; ++kill_at) {
        const std::string stopped_before = migrate_killed_before(kill_at);
        if (stopped_before.empty()) {
            steps = kill_at;
            expect_migrated("never stopped");
            break;
        }
        const std::string context = fmt::format("killed before change {} ({})", kill_at, stopped_before);
        ASSERT_TRUE(migration_pending(root)) << context;
        run_migration();
        expect_migrated(context);
    }
    // Each relocation, the pointers and the removals were each interrupted.
    EXPECT_GT(steps, 20U);
}

// Between a kill and the next run, a Nix command may add a per-user
// generation under the next free number, which an interrupted relocation may
// have recorded for itself, and put it in use. The rerun keeps that
// generation and relocates each `default` generation once, the one `default`
// names last, and leaves what Nix made in use.
TEST_F(MigrateDatedTest, ARerunKeepsAGenerationNixAddedAfterAKill) {
    for (std::size_t kill_at = 0;; ++kill_at) {
        const std::string stopped_before = migrate_killed_before(kill_at);
        if (stopped_before.empty()) break;
        const std::string context = fmt::format("killed before change {} ({})", kill_at, stopped_before);
        const bool default_moved = text_of(root / "default") == per_user_profile();
        // Killed before it wrote anything down, the run left nothing a rerun
        // can tell from a first run.
        const bool recorded = fs::exists(fs::symlink_status(root / "default.migration"));
        const std::string added = where_nix_would_write().filename();
        nix_writes(per_user / added, "/nix/store/env-new");
        fs::remove(per_user / "profile");
        link(per_user / "profile", added);

        run_migration();

        EXPECT_EQ(text_of(per_user / added), "/nix/store/env-new") << context;
        // Each environment once, in the order of the generations they came from.
        std::map<std::uint64_t, std::string> by_number;
        std::multiset<std::string> environments;
        for (const auto& [number, path] : rt::test::run(profile_paths(per_user, "profile"))) {
            by_number[number] = text_of(path);
            environments.insert(text_of(path));
        }
        EXPECT_EQ(environments, (std::multiset<std::string>{"/nix/store/env-p1", "/nix/store/env-d1",
                                                            "/nix/store/env-d2", "/nix/store/env-d3",
                                                            "/nix/store/env-new"}))
            << context;
        std::vector<std::string> defaults_in_order;
        for (const auto& [number, text] : by_number)
            if (text.starts_with("/nix/store/env-d")) defaults_in_order.push_back(text);
        EXPECT_EQ(defaults_in_order,
                  (std::vector<std::string>{"/nix/store/env-d1", "/nix/store/env-d2", "/nix/store/env-d3"}))
            << context;
        // What Nix made is in use; when the run killed had done nothing yet,
        // the rerun ends with what `default` was, as a first run does.
        EXPECT_EQ(resolve(root / "default"),
                  fs::path(default_moved || recorded ? "/nix/store/env-new" : "/nix/store/env-d3"))
            << context;
        EXPECT_EQ(names_in(root), (std::set<std::string>{"default", "per-user"})) << context;
        for (const auto& name : names_in(per_user))
            EXPECT_TRUE(name == "profile" || name.ends_with("-link")) << context << ": " << name;
        EXPECT_FALSE(migration_pending(root)) << context;
    }
}

// Between a kill and the next run, root rolls the per-user profile back from
// the copy the run switched it to (`nix-env --rollback` through
// .nix-profile). The rerun completes the migration and leaves root's choice
// in use.
TEST_F(MigrateDatedTest, ARerunKeepsARollbackMadeAfterAKill) {
    std::size_t rolled_back = 0;
    for (std::size_t kill_at = 0;; ++kill_at) {
        const std::string stopped_before = migrate_killed_before(kill_at);
        if (stopped_before.empty()) break;
        const auto in_use = fs::symlink_status(per_user / "profile");
        if (!fs::is_symlink(in_use) || text_of(per_user / "profile") == "profile-1-link") continue;
        const std::string context = fmt::format("killed before change {} ({})", kill_at, stopped_before);
        // What --rollback does: the generation before the one in use.
        std::uint64_t current = 0;
        std::uint64_t previous = 0;
        for (const auto& [number, path] : rt::test::run(profile_paths(per_user, "profile")))
            if (text_of(per_user / "profile") == path.filename().native()) current = number;
        for (const auto& [number, path] : rt::test::run(profile_paths(per_user, "profile")))
            if (number < current) previous = number;
        ASSERT_NE(previous, 0U) << context;
        const std::string chosen = fmt::format("profile-{}-link", previous);
        nix_writes(per_user / "profile", chosen);
        const fs::path environment = resolve(per_user / "profile");
        ++rolled_back;

        run_migration();

        EXPECT_EQ(text_of(per_user / "profile"), chosen) << context;
        EXPECT_EQ(resolve(root / "default"), environment) << context;
        EXPECT_EQ(per_user_environments(), (std::multiset<std::string>{"/nix/store/env-p1", "/nix/store/env-d1",
                                                                       "/nix/store/env-d2", "/nix/store/env-d3"}))
            << context;
        EXPECT_EQ(text_of(root / "default"), per_user_profile()) << context;
        EXPECT_EQ(names_in(root), (std::set<std::string>{"default", "per-user"})) << context;
        EXPECT_FALSE(migration_pending(root)) << context;
    }
    EXPECT_GT(rolled_back, 3U);
}

// Nix commands such as `nix-env --set` add per-user generations during the
// migration without its lock. Whether one writes before a copy moves to the
// number it chose or just after, no generation of either profile is lost,
// and the old links go.
TEST_F(MigrateTest, GenerationsNixAddsMeanwhileAndTheCopiesAllStay) {
    enum class Nix { WritesFirst, WritesOverTheCopy };
    for (const Nix nix : {Nix::WritesFirst, Nix::WritesOverTheCopy}) {
        constexpr int kDefaults = 6;
        make_fresh_profiles(kDefaults);

        std::multiset<std::string> expected{"/nix/store/env-p1"};
        std::optional<fs::path> listed;  // the number Nix chose, not yet written
        auto write = [&](const fs::path& at) {
            const std::string environment = fmt::format("/nix/store/env-nix{}", expected.size());
            nix_writes(at, environment);
            expected.insert(environment);
        };
        int runs = 0;
        auto meanwhile = [&](std::string_view change) {
            if (listed) {
                write(*listed);
                listed.reset();
            }
            // A few Nix runs overlap the first copies.
            if (change != "move temporary link into place" || runs++ >= 3) return;
            if (nix == Nix::WritesFirst) write(where_nix_would_write());
            else listed = where_nix_would_write();
        };

        rt::test::run(migrate(root, home, meanwhile));

        EXPECT_GT(expected.size(), 1U) << "Nix made no generation";
        for (int n = 1; n <= kDefaults; ++n) expected.insert(fmt::format("/nix/store/env-d{}", n));
        EXPECT_EQ(per_user_environments(), expected) << static_cast<int>(nix);
        EXPECT_EQ(resolve(root / "default"), fs::path(fmt::format("/nix/store/env-d{}", kDefaults)))
            << static_cast<int>(nix);
        EXPECT_EQ(names_in(root), (std::set<std::string>{"default", "per-user"})) << static_cast<int>(nix);
        EXPECT_FALSE(migration_pending(root)) << static_cast<int>(nix);
    }
}

// A Nix command that takes no lock (`nix-env --set`) adds a per-user
// generation and puts it in use while the copies are under way: the
// migration keeps every generation and leaves what Nix put in use.
TEST_F(MigrateTest, APerUserGenerationNixPutsInUseDuringTheMigrationStaysInUse) {
    for (std::size_t at = 0;; ++at) {
        make_fresh_profiles(3);
        std::size_t seen = 0;
        bool wrote = false;
        auto meanwhile = [&](std::string_view) {
            if (seen++ != at) return;
            const fs::path added = where_nix_would_write();
            nix_writes(added, "/nix/store/env-nix");
            nix_writes(per_user / "profile", added.filename().native());
            wrote = true;
        };
        rt::test::run(migrate(root, home, meanwhile));
        if (!wrote) break;
        const std::string context = fmt::format("Nix wrote before change {}", at);

        EXPECT_EQ(per_user_environments(), (std::multiset<std::string>{"/nix/store/env-p1", "/nix/store/env-d1",
                                                                       "/nix/store/env-d2", "/nix/store/env-d3",
                                                                       "/nix/store/env-nix"}))
            << context;
        // Before the migration listed the per-user generations, Nix's was
        // there when it began, and the per-user history ends with `default`'s.
        const bool before_the_migration = at < 1;
        EXPECT_EQ(resolve(root / "default"),
                  fs::path(before_the_migration ? "/nix/store/env-d3" : "/nix/store/env-nix"))
            << context;
        EXPECT_EQ(text_of(root / "default"), per_user_profile()) << context;
        EXPECT_EQ(names_in(root), (std::set<std::string>{"default", "per-user"})) << context;
        EXPECT_FALSE(migration_pending(root)) << context;
    }
}

// However late a Nix command that listed the generations writes, it never
// writes over a copy, whether it listed them once the first copy was in
// place or before, also when a Nix command had taken a number a copy was
// meant for.
TEST_F(MigrateTest, NoCopyIsWhereANixCommandListingMeanwhileWouldWrite) {
    for (const bool nix_took_a_number : {false, true}) {
        const std::string context = nix_took_a_number ? "a number taken" : "no number taken";
        constexpr int kDefaults = 4;
        make_fresh_profiles(kDefaults);

        bool first_copy_announced = false;
        std::set<fs::path> would_write;
        auto meanwhile = [&](std::string_view change) {
            if (first_copy_announced) would_write.insert(where_nix_would_write());
            if (change != "move temporary link into place" || first_copy_announced) return;
            first_copy_announced = true;
            if (!nix_took_a_number) return;
            nix_writes(where_nix_would_write(), "/nix/store/env-nix");
            // and a second Nix command lists before the first copy is in place
            would_write.insert(where_nix_would_write());
        };

        rt::test::run(migrate(root, home, meanwhile));

        for (const fs::path& at : would_write) {
            std::error_code error;
            const fs::path text = fs::read_symlink(at, error);
            EXPECT_FALSE(text.native().starts_with("/nix/store/env-d")) << context << ": " << at << " holds " << text;
        }
        std::multiset<std::string> expected{"/nix/store/env-p1"};
        if (nix_took_a_number) expected.insert("/nix/store/env-nix");
        for (int n = 1; n <= kDefaults; ++n) expected.insert(fmt::format("/nix/store/env-d{}", n));
        EXPECT_EQ(per_user_environments(), expected) << context;
    }
}

// A Nix command that listed the generations before the first copy was in
// place writes at the number after the largest it listed. That number is
// left free, so however late it writes (here: after the migration has ended)
// it writes over no copy.
TEST_F(MigrateTest, ANixCommandThatListedBeforeTheFirstCopyWritesOverNoneHoweverLate) {
    make_fresh_profiles(3);

    std::optional<fs::path> listed;
    auto meanwhile = [&](std::string_view change) {
        if (change == "move temporary link into place" && !listed) listed = where_nix_would_write();
    };
    rt::test::run(migrate(root, home, meanwhile));
    ASSERT_TRUE(listed);
    nix_writes(*listed, "/nix/store/env-nix");

    EXPECT_EQ(per_user_environments(), (std::multiset<std::string>{"/nix/store/env-p1", "/nix/store/env-nix",
                                                                   "/nix/store/env-d1", "/nix/store/env-d2",
                                                                   "/nix/store/env-d3"}));
    EXPECT_EQ(resolve(root / "default"), fs::path("/nix/store/env-d3"));
    EXPECT_EQ(names_in(root), (std::set<std::string>{"default", "per-user"}));
}

// What `nix-env --set` or `nix profile install` on `default` does, taking no
// lock: a generation link after the largest of `default`'s, then `default`
// re-pointed at it.
class NixOnDefault {
public:
    NixOnDefault(fs::path root, std::string environment) : root_(std::move(root)), environment_(std::move(environment)) {}

    void write_generation() {
        std::uint64_t largest = 0;
        for (const auto& [number, path] : rt::test::run(profile_paths(root_, "default")))
            largest = std::max(largest, number);
        name_ = fmt::format("default-{}-link", largest + 1);
        replace(root_ / *name_, environment_);
    }
    void point_default() { replace(root_ / "default", *name_); }
    bool wrote() const { return name_.has_value(); }

private:
    static void replace(const fs::path& at, const std::string& text) {
        const fs::path temporary = at.native() + ".tmp-nix";
        fs::create_symlink(text, temporary);
        fs::rename(temporary, at);
    }
    fs::path root_;
    std::string environment_;
    std::optional<std::string> name_;
};

// A Nix command that takes no lock writes to `default` before any one change
// of the migration, re-pointing `default` at once or only before the change
// after it. Its generation ends in the one per-user history, in use, and
// `default` is left naming the per-user profile.
TEST_F(MigrateTest, WhatNixWritesToDefaultMeanwhileEndsInTheOneHistory) {
    for (const bool points_later : {false, true}) {
        for (std::size_t at = 0;; ++at) {
            make_fresh_profiles(3);
            NixOnDefault nix(root, "/nix/store/env-nix");
            std::size_t seen = 0;
            bool pointed = false;
            auto meanwhile = [&](std::string_view) {
                if (nix.wrote() && !pointed) {
                    nix.point_default();
                    pointed = true;
                }
                if (seen++ != at) return;
                nix.write_generation();
                if (!points_later) {
                    nix.point_default();
                    pointed = true;
                }
            };
            rt::test::run(migrate(root, home, meanwhile));
            if (!nix.wrote()) break;
            if (!pointed) nix.point_default();  // after the migration: no longer its business
            const std::string context = fmt::format("Nix wrote before change {}{}", at,
                                                    points_later ? ", pointed `default` later" : "");
            if (!pointed) continue;

            EXPECT_EQ(per_user_environments(),
                      (std::multiset<std::string>{"/nix/store/env-p1", "/nix/store/env-d1", "/nix/store/env-d2",
                                                  "/nix/store/env-d3", "/nix/store/env-nix"}))
                << context;
            EXPECT_EQ(text_of(root / "default"), per_user_profile()) << context;
            EXPECT_EQ(resolve(root / "default"), fs::path("/nix/store/env-nix")) << context;
            EXPECT_EQ(text_of(home / ".nix-profile"), per_user_profile()) << context;
            EXPECT_EQ(names_in(root), (std::set<std::string>{"default", "per-user"})) << context;
            EXPECT_FALSE(migration_pending(root)) << context;
        }
    }
}

// A Nix command that writes to `default` without end is given up on: the
// migration fails and says so, every generation is kept, and a run once it
// has ended completes the one history with its last generation in use.
TEST_F(MigrateTest, NixWritingToDefaultWithoutEndFailsTheMigrationAndTheNextRunCompletesIt) {
    make_fresh_profiles(2);
    int written = 0;
    auto meanwhile = [&](std::string_view change) {
        if (change != "remove migration record") return;
        NixOnDefault nix(root, fmt::format("/nix/store/env-nix{}", ++written));
        nix.write_generation();
        nix.point_default();
    };
    try {
        rt::test::run(migrate(root, home, meanwhile));
        ADD_FAILURE() << "the migration did not fail";
    } catch (const Error& e) {
        EXPECT_NE(e.display().find("kept writing to " + (root / "default").native()), std::string::npos)
            << e.display();
    }
    EXPECT_TRUE(migration_pending(root));

    run_migration();

    std::multiset<std::string> expected{"/nix/store/env-p1", "/nix/store/env-d1", "/nix/store/env-d2"};
    for (int n = 1; n <= written; ++n) expected.insert(fmt::format("/nix/store/env-nix{}", n));
    EXPECT_EQ(per_user_environments(), expected);
    EXPECT_EQ(resolve(root / "default"), fs::path(fmt::format("/nix/store/env-nix{}", written)));
    EXPECT_EQ(names_in(root), (std::set<std::string>{"default", "per-user"}));
    EXPECT_FALSE(migration_pending(root));
}

// After the migration a Nix command given `default` by name (a locked
// `nix-env -i` that waited for the migration, then restarted) writes a new
// history beside it. Before a change to the one history it is folded back,
// and the locks are held until the change is made.
TEST_F(MigrateTest, ASplitAfterTheMigrationIsFoldedBackBeforeTheNextChange) {
    make_fresh_profiles(2);
    rt::test::run(migrate(root, home));
    NixOnDefault nix(root, "/nix/store/env-nix");
    nix.write_generation();
    nix.point_default();
    ASSERT_EQ(text_of(root / "default"), "default-1-link");
    EXPECT_TRUE(migration_pending(root));

    rt::test::run([](fs::path root, fs::path home) -> boost::asio::awaitable<void> {
        const HeldProfiles held = co_await keep_one_history(root, home);
        for (const fs::path& lock : {root / "default.lock", root / "per-user/root/profile.lock"}) {
            const UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
            EXPECT_TRUE(fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) << lock;
        }
    }(root, home));

    EXPECT_EQ(per_user_environments(), (std::multiset<std::string>{"/nix/store/env-p1", "/nix/store/env-d1",
                                                                   "/nix/store/env-d2", "/nix/store/env-nix"}));
    EXPECT_EQ(text_of(root / "default"), per_user_profile());
    EXPECT_EQ(resolve(root / "default"), fs::path("/nix/store/env-nix"));
    EXPECT_EQ(names_in(root), (std::set<std::string>{"default", "per-user"}));
    EXPECT_FALSE(migration_pending(root));
}

// The migration holds Nix's lock on both profiles, as Nix takes it, and
// leaves no lock file behind.
TEST_F(MigrateTest, HoldsNixsProfileLocksAndLeavesNoLockFile) {
    link(root / "default-1-link", "/nix/store/env-d1");
    link(root / "default", "default-1-link");
    std::vector<std::string> locked;
    auto look = [&](std::string_view change) {
        if (change != "move temporary link into place") return;
        for (const fs::path& lock : {root / "default.lock", per_user / "profile.lock"}) {
            const UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
            if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
                locked.push_back(lock.filename().native());
        }
    };
    rt::test::run(migrate(root, home, look));
    EXPECT_EQ(locked, (std::vector<std::string>{"default.lock", "profile.lock"}));
    EXPECT_EQ(names_in(root), (std::set<std::string>{"default", "per-user"}));
    EXPECT_EQ(names_in(per_user), (std::set<std::string>{"profile-2-link", "profile"}));
}

TEST_F(MigrateTest, AMissingDefaultChangesNothing) {
    EXPECT_THROW(run_migration(), Error);
    EXPECT_FALSE(fs::exists(per_user));
}

}  // namespace
}  // namespace vz::profile
