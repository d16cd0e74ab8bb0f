/*
 * Prepares the storage for each read by moving the unread bytes to the front and shrinking or
 * growing around them, which invalidates views taken from unread() earlier.
 */
#include "api/logger/read_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace vz::api::logger {

boost::asio::mutable_buffer ReadBuffer::space() {
    const std::size_t unread = end_ - begin_;
    if (storage_.size() > kKeptStorage && unread + kReadChunk <= kKeptStorage) {
        // The long line that grew the storage is gone.
        std::vector<char> kept(kKeptStorage);
        std::memcpy(kept.data(), storage_.data() + begin_, unread);
        const std::size_t given_up = storage_.size();
        storage_ = std::move(kept);
        if (memory_) memory_->returned(given_up);
    } else if (begin_ > 0) {
        std::memmove(storage_.data(), storage_.data() + begin_, unread);
    }
    begin_ = 0;
    end_ = unread;
    // Empty storage first becomes 65536 bytes; with one byte left unread, the next call doubles it
    // to 131072.
    if (storage_.size() < end_ + kReadChunk) storage_.resize(std::max(2 * storage_.size(), end_ + kReadChunk));
    return boost::asio::buffer(storage_.data() + end_, kReadChunk);
}

}  // namespace vz::api::logger
