#pragma once
// A logger connection's unread bytes: complete lines are handled in place,
// and the partial line left over moves to the front before the next read.
// The storage grows (by doubling) for a line longer than it holds, so a read
// writes into memory that is already there instead of zero-filling a fresh
// chunk; once such a line is gone, the storage shrinks back and its memory is
// given back.

#include "platform/os/memory.hpp"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace vz::api::logger {

class ReadBuffer {
public:
    // Bytes one read asks for.
    static constexpr std::size_t kReadChunk = 64 * 1024;
    // The storage kept between lines of a usual length.
    static constexpr std::size_t kKeptStorage = 4 * kReadChunk;

    // `memory` (may be null) hears of the storage given up.
    explicit ReadBuffer(std::shared_ptr<platform::MemoryReturn> memory) : memory_(std::move(memory)) {}

    std::string_view unread() const noexcept { return {storage_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t n) noexcept { begin_ += n; }
    // Room for kReadChunk more bytes after the unread ones.
    boost::asio::mutable_buffer space();
    void commit(std::size_t n) noexcept { end_ += n; }

    // The bytes the storage holds, read or not.
    std::size_t capacity() const noexcept { return storage_.size(); }

private:
    std::shared_ptr<platform::MemoryReturn> memory_;
    std::vector<char> storage_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace vz::api::logger
