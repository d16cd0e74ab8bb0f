#include "api/uds/connection_limits.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vz::api {
namespace {

TEST(ConnectionCounter, BoundsEachUserAndAllUsersButNeverRoot) {
    const auto counter = std::make_shared<ConnectionCounter>(ConnectionLimits{.per_user = 2, .total = 3});
    const PeerCred ann{501, 20, 1};
    const PeerCred bob{502, 20, 2};
    const PeerCred root{0, 0, 3};
    const PeerCred root_group{503, 0, 4};
    std::vector<ConnectionSlot> held;
    const auto admit = [&](const std::optional<PeerCred>& peer) -> std::optional<Refusal> {
        auto admission = counter->admit(peer);
        if (!admission.slot) return admission.refusal;
        held.push_back(std::move(*admission.slot));
        return std::nullopt;
    };

    EXPECT_EQ(admit(ann), std::nullopt);
    EXPECT_EQ(admit(ann), std::nullopt);
    EXPECT_EQ(admit(ann), Refusal::user_limit);
    EXPECT_EQ(admit(std::nullopt), std::nullopt);
    EXPECT_EQ(admit(bob), Refusal::total_limit);
    EXPECT_EQ(admit(root_group), Refusal::total_limit);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(admit(root), std::nullopt);

    // A connection that ends gives its place back.
    held.erase(held.begin());
    EXPECT_EQ(admit(bob), std::nullopt);
    EXPECT_EQ(admit(std::nullopt), Refusal::total_limit);
    held.clear();
    EXPECT_EQ(admit(std::nullopt), std::nullopt);
    EXPECT_EQ(admit(std::nullopt), std::nullopt);
    EXPECT_EQ(admit(std::nullopt), Refusal::user_limit);
}

}  // namespace
}  // namespace vz::api
