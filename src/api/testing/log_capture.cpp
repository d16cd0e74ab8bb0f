/*
 * Searches the captured records by plain substring; a record with several occurrences counts once.
 */
#include "api/testing/log_capture.hpp"

namespace vz::api::testing {

std::size_t LogCapture::count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& record : sink->records())
        if (record.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace vz::api::testing
