/*
 * Checks the refusal rule as a plain function over a table of paths, then through a session, where
 * the answer is made on the queue's thread and comes back by a future.
 */
#include "macos/disk_arbitration/session.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

namespace vz::macos::disk_arbitration {
namespace {

// Blocks until the answer is there, so the expectations run strictly one after another.
std::optional<Dissent> ask(Session& session, std::optional<std::string> volume_path) {
    return session.request_unmount(DiskDescription{std::move(volume_path)}).get();
}

TEST(DontUnmountNixStore, RefusesOnlyTheNixVolume) {
    struct Case {
        std::optional<std::string> path;
        bool refused;
    };
    // Covers the trailing slash, the parent, a path below, letter case and a missing volume.
    for (const auto& c : {Case{"/nix", true}, Case{"/nix/", true}, Case{"/", false}, Case{"/nix/store", false},
                          Case{"/Nix", false}, Case{std::nullopt, false}}) {
        auto answer = dont_unmount_nix_store(DiskDescription{c.path});
        EXPECT_EQ(answer.has_value(), c.refused) << c.path.value_or("(no volume)");
        if (answer) {
            EXPECT_EQ(answer->status, kDAReturnBusy);
            EXPECT_EQ(answer->message, "In use by Veltrane Nix. Stop veltrane-zivi first.");
        }
    }
}

TEST(Session, AnswersOnTheNamedQueueOnceRegistered) {
    auto queue = std::make_shared<DispatchQueue>("veltrane-zivi");
    Session session(queue);
    // Has to precede registration, since only destroying the session clears the callback again.
    EXPECT_FALSE(ask(session, "/nix")) << "nothing refuses before registration";
    session.register_unmount_dissenter();
    EXPECT_TRUE(ask(session, "/nix"));
    EXPECT_FALSE(ask(session, "/Volumes/Other"));

    std::promise<std::string> name;
    // The job reads the name of the thread it runs on, which shows that jobs run on the labelled
    // worker. The label's 13 bytes fit within the 15 that are kept, so it comes back whole.
    queue->submit([&] {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name.set_value(buffer);
    });
    EXPECT_EQ(name.get_future().get(), "veltrane-zivi");
}

}  // namespace
}  // namespace vz::macos::disk_arbitration
