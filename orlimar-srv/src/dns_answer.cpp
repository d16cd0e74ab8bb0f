/*
 * Reads a raw DNS message front to back, collecting Internet-class SRV records and their smallest
 * TTL. Walker holds the read position and checks bounds before each read; anything that does not
 * fit throws.
 */
#include <arpa/nameser.h>
#include <ares.h>
#include <fmt/format.h>

#include <algorithm>

#include "error/error.hpp"
#include "orlimar_srv/dns_resolver.hpp"

namespace orlimar_srv {

namespace {

constexpr int header_size = 12;

[[noreturn]] void malformed() { throw vz::Error("malformed DNS answer").without_location(); }

class Walker {
public:
    Walker(const unsigned char* message, int length) : message_(message), length_(length) {}

    unsigned u16() {
        need(2);
        unsigned value = (unsigned{message_[at_]} << 8) | message_[at_ + 1];
        at_ += 2;
        return value;
    }
    std::uint32_t u32() {
        // A separate statement, because the operands of | have no fixed evaluation order and the
        // high half must be read first.
        std::uint32_t high = u16();
        return (high << 16) | u16();
    }
    // A possibly compressed name, written with its final dot.
    std::string name() {
        char* expanded = nullptr;
        long consumed = 0;
        if (at_ >= length_ ||
            ares_expand_name(message_ + at_, message_, length_, &expanded, &consumed) != ARES_SUCCESS) {
            malformed();
        }
        std::string text(expanded);
        ares_free_string(expanded);
        // Counts only the bytes in place: a compression pointer takes two, however long the name
        // it leads to.
        at_ += static_cast<int>(consumed);
        return text + ".";
    }
    void skip(int count) {
        need(count);
        at_ += count;
    }
    int at() const { return at_; }

private:
    void need(int count) const {
        // Subtracting from the length avoids the overflow that at_ + count could cause.
        if (count < 0 || length_ - at_ < count) malformed();
    }
    const unsigned char* message_;
    int length_;
    int at_ = 0;
};

}  // namespace

ParsedAnswer parse_srv_answer(const unsigned char* message, int length) {
    if (length < header_size) malformed();
    Walker walker(message, length);
    // Skips ID and flags; with the two counts and the four bytes skipped after them, this makes up
    // the 12-byte header.
    walker.skip(4);
    const unsigned questions = walker.u16();
    const unsigned answers = walker.u16();
    walker.skip(4);
    for (unsigned i = 0; i < questions; ++i) {
        walker.name();
        walker.skip(4);
    }
    ParsedAnswer parsed;
    for (unsigned i = 0; i < answers; ++i) {
        walker.name();
        const unsigned type = walker.u16();
        const unsigned klass = walker.u16();
        const std::uint32_t ttl = walker.u32();
        const int data_length = static_cast<int>(walker.u16());
        const int data_end = walker.at() + data_length;
        if (type == ns_t_srv && klass == ns_c_in) {
            SrvRecord record;
            record.priority = static_cast<std::uint16_t>(walker.u16());
            record.weight = static_cast<std::uint16_t>(walker.u16());
            record.port = static_cast<std::uint16_t>(walker.u16());
            record.target = walker.name();
            // The target must end exactly where the record's data does, or later records would be
            // read from the wrong offset.
            if (walker.at() != data_end) malformed();
            parsed.records.push_back(std::move(record));
            // TTLs of 300 and then 60 give 60; other record types do not count.
            parsed.min_ttl = std::min(parsed.min_ttl.value_or(ttl), ttl);
        } else {
            walker.skip(data_length);
        }
    }
    return parsed;
}

}  // namespace orlimar_srv
