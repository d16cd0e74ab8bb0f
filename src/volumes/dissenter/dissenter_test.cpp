/*
 * Asks a dissenter's session for unmounts before and after it is engaged, and checks which type
 * the default factory returns.
 */
#include "volumes/dissenter/dissenter.hpp"

#include <gtest/gtest.h>

namespace vz::volumes::dissenter {
namespace {

TEST(DiskArbitrationDissenter, RefusesNixUnmountsOnlyOnceEngaged) {
    DiskArbitrationDissenter dissenter;
    EXPECT_EQ(dissenter.debug(), "DiskArbitrationDissenter");
    auto ask = [&](std::string path) { return dissenter.session().request_unmount({std::move(path)}).get(); };
    // An empty answer means no refusal: construction alone does not block the unmount.
    EXPECT_FALSE(ask("/nix"));
    dissenter.engage();
    auto refusal = ask("/nix");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, macos::disk_arbitration::kDAReturnBusy);
    // Still allowed after engaging, because the refusal does not extend to other paths.
    EXPECT_FALSE(ask("/boot"));
}

TEST(DefaultDissenter, IsTheDiskArbitrationOne) {
    auto dissenter = default_dissenter();
    ASSERT_TRUE(dissenter);
    EXPECT_EQ(dissenter->debug(), "DiskArbitrationDissenter");
}

}  // namespace
}  // namespace vz::volumes::dissenter
