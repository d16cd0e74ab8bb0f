/*
 * Converts the bind request to JSON text and debug text, and reads it back from JSON; both
 * directions must agree on the `customer_name` key.
 */
#include "shared/bind_request.hpp"

#include "json/record.hpp"
#include "util/debug.hpp"

#include <nlohmann/json.hpp>

namespace vz::shared {

std::string BindRequest::to_json_text() const {
    nlohmann::ordered_json out;
    out["customer_name"] = customer_name;
    return out.dump();
}

std::string BindRequest::debug() const {
    return DebugStruct("BindRequest").field("customer_name", customer_name).finish();
}

}  // namespace vz::shared

namespace vz::json {

shared::BindRequest Read<shared::BindRequest>::read(Reader& in) {
    // Built at compile time and shared by later calls; it holds only names and member pointers.
    static constexpr auto shape =
        record<shared::BindRequest>("BindRequest", field("customer_name", &shared::BindRequest::customer_name));
    return shape.read(in);
}

}  // namespace vz::json
