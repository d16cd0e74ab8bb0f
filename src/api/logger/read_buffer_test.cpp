#include "api/logger/read_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vz::api::logger {
namespace {

// Reads `text` into the buffer as reads of a chunk at most would.
void receive(ReadBuffer& buffer, std::string_view text) {
    while (!text.empty()) {
        auto space = buffer.space();
        const std::size_t n = std::min(space.size(), text.size());
        std::memcpy(space.data(), text.data(), n);
        buffer.commit(n);
        text.remove_prefix(n);
    }
}

TEST(ReadBuffer, TheStorageALongLineGrewIsGivenBackOnceTheLineIsGone) {
    int given_back = 0;
    ReadBuffer buffer(std::make_shared<platform::MemoryReturn>(4 * 1024 * 1024, [&] { ++given_back; }));
    receive(buffer, "short\n");
    buffer.consume(6);
    EXPECT_LE(buffer.capacity(), ReadBuffer::kKeptStorage);

    const std::string long_line(5 * 1024 * 1024, 'x');
    receive(buffer, long_line + "\npart");
    EXPECT_GT(buffer.capacity(), long_line.size());
    buffer.consume(long_line.size() + 1);
    EXPECT_EQ(buffer.unread(), "part");

    // The next read finds the storage back at its usual size, the partial
    // line kept, and the memory it held given back.
    receive(buffer, " of a line\n");
    EXPECT_EQ(buffer.capacity(), ReadBuffer::kKeptStorage);
    EXPECT_EQ(buffer.unread(), "part of a line\n");
    EXPECT_EQ(given_back, 1);
}

TEST(ReadBuffer, StorageAPartialLineStillNeedsIsKept) {
    ReadBuffer buffer(nullptr);
    const std::string long_line(ReadBuffer::kKeptStorage * 2, 'y');
    receive(buffer, long_line);
    buffer.consume(10);
    receive(buffer, "z");
    EXPECT_GE(buffer.capacity(), long_line.size());
    EXPECT_EQ(buffer.unread(), long_line.substr(10) + "z");
}

}  // namespace
}  // namespace vz::api::logger
