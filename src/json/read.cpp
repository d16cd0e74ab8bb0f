/*
 * Writes a value of either nlohmann type as one-line JSON text, replacing invalid UTF-8 instead of
 * throwing.
 */
#include "json/read.hpp"

namespace vz::json {

std::string content_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string content_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vz::json
