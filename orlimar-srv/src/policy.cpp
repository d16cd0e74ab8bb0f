/*
 * Orders the candidates so that the one that last succeeded is tried first and the others follow
 * in their given order.
 */
#include "orlimar_srv/policy.hpp"

namespace orlimar_srv {

std::vector<std::size_t> Affinity::order(const std::vector<vz::Url>& candidates) const {
    // Stays 0 without a remembered URL, or when that URL is no longer among the candidates.
    std::size_t start = 0;
    if (auto last = last_success_.load()) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (candidates[i].as_str() == last->as_str()) {
                start = i;
                break;
            }
        }
    }
    std::vector<std::size_t> indices;
    if (candidates.empty()) return indices;
    indices.reserve(candidates.size());
    indices.push_back(start);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i != start) indices.push_back(i);
    }
    return indices;
}

void Affinity::note_success(const vz::Url& url) { last_success_.store(std::make_shared<const vz::Url>(url)); }

}  // namespace orlimar_srv
