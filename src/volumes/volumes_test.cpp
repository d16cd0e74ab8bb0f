/*
 * Checks the questions asked of a mount listing and the arithmetic behind a capacity. The volume
 * cases feed a fixed list through a scripted source, so the outcome depends on the order and
 * spelling of the entries given. The last case asks the running system instead, and so needs a
 * real root mount.
 */
#include "volumes/test_source.hpp"
#include "volumes/volumes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vz::volumes {
namespace {

Volumes over(std::vector<Volume> volumes) { return Volumes(test::ScriptedSource::fixed(std::move(volumes))); }

TEST(Volumes, MountPointsCompareByteForByte) {
    // "/nix/" differs from "/nix" by its trailing slash and "/NIX" by case, so neither may answer
    // for it.
    auto volumes = over({{"/", 100, 50}, {"/nix/", 10, 5}, {"/NIX", 10, 5}});
    EXPECT_TRUE(volumes.is_mounted("/"));
    EXPECT_FALSE(volumes.is_mounted("/nix"));
    EXPECT_FALSE(volumes.get_capacity("/nix").has_value());
    EXPECT_FALSE(volumes.get_capacity("/usr").has_value());  // inside "/", not a mount point
}

TEST(Volumes, CapacityComesFromTheFirstMatchingMount) {
    auto volumes = over({{"/nix", 1000, 10}, {"/nix", 2000, 20}});
    auto capacity = volumes.get_capacity("/nix");
    ASSERT_TRUE(capacity);
    EXPECT_EQ(capacity->available_bytes(), 10u);
    EXPECT_EQ(capacity->total_bytes(), 1000u);
}

TEST(Volumes, InconsistentListingIsACapacityError) {
    // Available exceeds total by one byte, the smallest inconsistency there is.
    auto volumes = over({{"/nix", 1000, 1001}});
    try {
        volumes.get_capacity("/nix");
        FAIL() << "expected a CapacityError";
    } catch (const CapacityError& e) {
        EXPECT_STREQ(e.what(), "Available bytes cannot be larger than the total bytes");
    }
}

TEST(Capacity, PercentFreeTruncates) {
    struct Case {
        std::uint64_t available, total;
        int percent;
    };
    // 999 of 1000 is 99.9 percent and must give 99, not 100; 0 of 0 must give 0 although there is
    // no total to divide by.
    for (auto c : {Case{999, 1000, 99}, Case{0, 0, 0}, Case{1000, 1000, 100}, Case{150, 1000, 15}, Case{0, 5, 0}})
        EXPECT_EQ(Capacity::try_from(c.available, c.total).percent_free(), c.percent) << c.available << "/" << c.total;
}

TEST(Capacity, DebugFormsNameEveryField) {
    EXPECT_EQ(Capacity::try_from(1, 2).debug(), "Capacity { available_bytes: 1, total_bytes: 2 }");
    EXPECT_EQ((Volume{"/nix", 3, 2}.debug()), "Volume { path: \"/nix\", total_capacity: 3, available_capacity: 2 }");
}

TEST(PlatformVolumeSource, ListsTheRootMount) {
    auto volumes = default_source();
    EXPECT_TRUE(volumes.is_mounted("/"));
    EXPECT_TRUE(volumes.get_capacity("/").has_value());
}

}  // namespace
}  // namespace vz::volumes
