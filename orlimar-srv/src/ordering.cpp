/*
 * Sorts SRV records by ascending priority, and within one priority by weight times a random 16-bit
 * draw, largest first; equal products keep the order of the answer.
 */
#include <algorithm>
#include <cstddef>
#include <random>
#include <tuple>

#include "orlimar_srv/resolver.hpp"

namespace orlimar_srv {

std::uint16_t thread_random_u16() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 65535)(generator));
}

void order_srv_records(std::vector<SrvRecord>& records, const Draw& draw) {
    if (records.size() < 2) return;
    struct Keyed {
        std::uint16_t priority;
        std::uint32_t product;
        std::size_t position;
    };
    std::vector<Keyed> keys;
    keys.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Both factors are widened first: 65535 * 65535 is 4294836225, which still fits 32 bits
        // unsigned.
        keys.push_back({records[i].priority, std::uint32_t{records[i].weight} * std::uint32_t{draw()}, i});
    }
    std::sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
        // The products are swapped between the two sides, which makes that key descending.
        return std::tuple(a.priority, b.product, a.position) < std::tuple(b.priority, a.product, b.position);
    });
    std::vector<SrvRecord> sorted;
    sorted.reserve(records.size());
    for (const auto& key : keys) sorted.push_back(std::move(records[key.position]));
    records = std::move(sorted);
}

}  // namespace orlimar_srv
