#pragma once
// The trial order of the candidates: the one that worked last comes first.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "util/url.hpp"

namespace orlimar_srv {

class Affinity {
public:
    // The start index (the remembered URL's, else 0) first, then every other
    // index in ascending order.
    std::vector<std::size_t> order(const std::vector<vz::Url>& candidates) const;
    void note_success(const vz::Url& url);

private:
    std::atomic<std::shared_ptr<const vz::Url>> last_success_;
};

}  // namespace orlimar_srv
