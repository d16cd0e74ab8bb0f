/*
 * Checks that the secret holder hides, moves, clones and wipes its content. Wiping is observed in
 * two ways: an allocator inspects each buffer at the moment of its release, and pointers kept from
 * before a wipe look at memory that is still allocated. The second way also covers short texts,
 * which do not go through an allocator.
 */
#include "util/secret.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>

#include "util/debug.hpp"

namespace vz {
namespace {

// Copying has to go through clone(), so a second buffer with the secret cannot appear by accident.
static_assert(!std::is_copy_constructible_v<SecretString>);
static_assert(!std::is_copy_assignable_v<SecretString>);
static_assert(std::is_nothrow_move_constructible_v<SecretString>);

TEST(Secret, DebugFormNeverShowsTheContent) {
    const SecretString token(std::string("tw_very_secret_token"));
    EXPECT_EQ(debug(token), "[REDACTED]");
    EXPECT_EQ(DebugStruct("StaticToken").field("token", token).finish(),
              "StaticToken { token: [REDACTED] }");
    EXPECT_EQ(token.expose(), "tw_very_secret_token");
}

TEST(Secret, MovesAndClonesKeepTheContent) {
    SecretString original(std::string(100, 'k'));
    SecretString moved(std::move(original));
    EXPECT_EQ(moved.expose(), std::string(100, 'k'));
    EXPECT_TRUE(original.expose().empty());  // NOLINT(bugprone-use-after-move)

    const SecretString copy = moved.clone();
    // The clone must not share storage with its source, or this replacement would change `copy` as
    // well.
    moved = SecretString(std::string("short"));
    EXPECT_EQ(moved.expose(), "short");
    EXPECT_EQ(copy.expose(), std::string(100, 'k'));
}

// An allocator that records whether every buffer was all zeros when released.
struct ReleaseLog {
    // The counters are static because containers copy and rebind their allocators; a test has to
    // reset them before it counts.
    static inline int released = 0;
    static inline int released_dirty = 0;
};

template <class T>
struct CheckingAllocator {
    using value_type = T;
    CheckingAllocator() = default;
    // Allocators must be convertible between element types, as containers may rebind them.
    template <class U>
    CheckingAllocator(const CheckingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        ++ReleaseLog::released;
        // `n` is the whole allocation, not the text's length, so leftovers past the end count too.
        // The break counts a dirty buffer once, however many bytes remain.
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] != T{}) {
                ++ReleaseLog::released_dirty;
                break;
            }
        std::allocator<T>().deallocate(p, n);
    }
    // There is no state, so memory from one instance may be released by another and a move can
    // hand over the buffer.
    friend bool operator==(const CheckingAllocator&, const CheckingAllocator&) { return true; }
};

using CheckedString = std::basic_string<char, std::char_traits<char>, CheckingAllocator<char>>;

TEST(Secret, ReleasesOnlyZeroedMemory) {
    ReleaseLog::released = ReleaseLog::released_dirty = 0;
    {
        // Texts this long do not fit inside the string object, so they reach the allocator.
        Secret<CheckedString> first(CheckedString(200, 'a'));
        Secret<CheckedString> second(CheckedString(300, 'b'));
        first = std::move(second);  // the old content of `first` is wiped
        second = first.clone();
        first = Secret<CheckedString>(CheckedString(500, 'c'));
        EXPECT_EQ(std::string_view(second.expose()), std::string(300, 'b'));
    }
    // Counted after the scope, so the destructors' releases are included. How many buffers a move
    // releases is up to the library, hence a lower bound.
    EXPECT_GE(ReleaseLog::released, 3);
    EXPECT_EQ(ReleaseLog::released_dirty, 0);
}

TEST(Secret, TakingOverAShortTextWipesWhatTheMoveLeftBehind) {
    // Short texts live inside the string object and are copied by a move; the
    // holder clears the source's buffer as well.
    std::string source = "pw123";
    // Stays valid after the move, because the short text sits inside `source`, which is still
    // alive.
    const char* left_behind = source.data();
    const SecretString secret(std::move(source));
    EXPECT_EQ(std::string(left_behind, 5), std::string(5, '\0'));
    EXPECT_EQ(secret.expose(), "pw123");
}

TEST(Secret, WipeBufferZeroesTheWholeAllocation) {
    std::string buffer(64, 'x');
    // Shrinking keeps the allocation, so old characters remain beyond the new end for the wipe to
    // reach.
    buffer.resize(10);
    const char* data = buffer.data();
    const std::size_t capacity = buffer.capacity();
    wipe_buffer(buffer);
    EXPECT_TRUE(buffer.empty());
    // The same address shows the buffer was wiped in place, not swapped for a new one.
    EXPECT_EQ(buffer.data(), data);
    EXPECT_EQ(std::string(data, capacity), std::string(capacity, '\0'));
}

}  // namespace
}  // namespace vz
