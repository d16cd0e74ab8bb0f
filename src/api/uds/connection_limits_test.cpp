/*
 * Checks how connections are shared among users, from the caps derived from the descriptor limit
 * to the slots that hold places. The expected numbers follow one rule: a take passes if the user
 * stays within per_user and then holds no more than is left free of the total. The order of the
 * calls matters, as each result depends on what is already held.
 */
#include "api/uds/connection_limits.hpp"
#include "api/uds/user_shares.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vz::api {
namespace {

TEST(ConnectionCounter, BoundsEachUserAndAllUsersButNeverRoot) {
    const auto counter = std::make_shared<ConnectionCounter>(ConnectionLimits{.per_user = 2, .total = 6});
    const PeerCred ann{501, 20, 1};
    const PeerCred bob{502, 20, 2};
    const PeerCred root{0, 0, 3};
    const PeerCred root_group{503, 0, 4};
    const PeerCred carl{504, 20, 5};
    // Keeps the admitted slots alive; a dropped slot would free its place at once.
    std::vector<ConnectionSlot> held;
    const auto admit = [&](const std::optional<PeerCred>& peer) -> std::optional<Refusal> {
        auto admission = counter->admit(peer);
        if (!admission.slot) return admission.refusal;
        held.push_back(std::move(*admission.slot));
        return std::nullopt;
    };

    EXPECT_EQ(admit(ann), std::nullopt);
    EXPECT_EQ(admit(ann), std::nullopt);
    // A third would exceed ann's own cap of 2, which is tested before the total.
    EXPECT_EQ(admit(ann), Refusal::user_limit);
    EXPECT_EQ(admit(std::nullopt), std::nullopt);
    EXPECT_EQ(admit(bob), std::nullopt);
    // Two places are left: a user holding one may not take the last.
    EXPECT_EQ(admit(bob), Refusal::total_limit);
    // This makes 5 of 6 held: the user has one and one is left, so it passes. The next would hold
    // two with none left.
    EXPECT_EQ(admit(root_group), std::nullopt);
    EXPECT_EQ(admit(root_group), Refusal::total_limit);
    // Root's slots carry no user, so the total stays at 5 however many there are.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(admit(root), std::nullopt);

    // A connection that ends gives its place back.
    EXPECT_EQ(admit(carl), Refusal::total_limit);
    // The first slot is ann's. Erasing it move-assigns the later ones down, and her place must go
    // back just once: the total falls to 4, so carl can hold one with one left.
    held.erase(held.begin());
    EXPECT_EQ(admit(carl), std::nullopt);
}

TEST(ShareUser, RootHasNoShareAndPeersWithUnknownCredentialsShareOne) {
    struct Case {
        std::optional<PeerCred> peer;
        std::optional<uid_t> user;
    };
    const Case cases[] = {
        {PeerCred{0, 0, 1}, std::nullopt},
        {PeerCred{0, 20, 1}, std::nullopt},
        {PeerCred{501, 20, 1}, 501},
        {PeerCred{503, 0, 1}, 503},
        {std::nullopt, static_cast<uid_t>(-1)},
    };
    for (const auto& c : cases) EXPECT_EQ(share_user(c.peer), c.user) << (c.peer ? debug_form(*c.peer) : "None");
}

TEST(ConnectionLimits, FollowTheOpenFilesLeftForPeers) {
    const ConnectionLimits most{.per_user = 128, .total = 512};
    struct Case {
        std::size_t open_files, own_work, per_user, total;
    };
    for (const auto& c : {Case{1 << 20, 1 << 18, 128, 512}, Case{1024, 256, 128, 512}, Case{256, 128, 128, 128},
                          Case{160, 128, 32, 32}, Case{100, 128, 0, 0}}) {
        const auto limits = connection_limits_for(c.open_files, c.own_work, most);
        EXPECT_EQ(limits.per_user, c.per_user) << c.open_files;
        EXPECT_EQ(limits.total, c.total) << c.open_files;
    }
}

// Each user may take more only while afterwards they hold no more than is
// left for the others: however greedy the first users, a newcomer finds room.
TEST(UserShares, AUserWhoHoldsLittleFindsRoomWhileTheGreedyFillTheirShares) {
    UserShares shares({.per_user = 128, .total = 512});
    const auto fill = [&](uid_t user) {
        std::size_t taken = 0;
        while (!shares.take(user, 1)) ++taken;
        return taken;
    };
    EXPECT_EQ(fill(1000), 128u);
    EXPECT_EQ(fill(1001), 128u);
    EXPECT_EQ(fill(1002), 128u);
    // 384 are held, so 128 are free, and this user can take half of them. The next finds 64 free
    // and gets 32.
    EXPECT_EQ(fill(1003), 64u);
    EXPECT_EQ(fill(1004), 32u);
    EXPECT_EQ(shares.take(1000, 1), Refusal::user_limit);
    EXPECT_EQ(shares.take(1003, 1), Refusal::total_limit);
    // 480 are held; 16 more leave exactly 16 free. 17 would leave only 15.
    EXPECT_EQ(shares.take(1005, 16), std::nullopt);
    EXPECT_EQ(shares.give_back(1005, 16), 480u);
    EXPECT_EQ(shares.take(1005, 17), Refusal::total_limit);
}

}  // namespace
}  // namespace vz::api
