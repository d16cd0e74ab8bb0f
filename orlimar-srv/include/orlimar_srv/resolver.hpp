#pragma once
// What the SRV client needs of a resolver, and the RFC 2782 ordering of an
// answer by priority and randomised weight.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orlimar_srv/record.hpp"

namespace orlimar_srv {

using Clock = std::chrono::steady_clock;

// The records of one answer, and the instant until which the answer holds.
struct SrvAnswer {
    std::vector<SrvRecord> records;
    Clock::time_point valid_until;
};

// A resolver performs SRV lookups: `get_srv_records_unordered(name)` yields
// the answer's records in answer order or throws vz::Error.
template <class R>
concept SrvResolver = requires(const R& resolver, std::string name) {
    { resolver.get_srv_records_unordered(name) } -> std::same_as<boost::asio::awaitable<SrvAnswer>>;
};

// A source of uniformly distributed 16-bit numbers.
using Draw = std::function<std::uint16_t()>;
// Draws from a per-thread generator seeded from the operating system.
std::uint16_t thread_random_u16();

// Sorts by priority ascending, weight × random draw descending, answer position
// ascending; each record's key is computed once. Zero or one record: unchanged,
// nothing drawn.
void order_srv_records(std::vector<SrvRecord>& records, const Draw& draw = thread_random_u16);

// The resolver's answer, ordered.
template <SrvResolver R>
boost::asio::awaitable<SrvAnswer> get_srv_records(const R& resolver, std::string name) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the client's own resolver, awaited at once by its member coroutine
    SrvAnswer answer = co_await resolver.get_srv_records_unordered(std::move(name));
    order_srv_records(answer.records);
    co_return answer;
}

}  // namespace orlimar_srv
