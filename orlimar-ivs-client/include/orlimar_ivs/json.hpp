#pragma once
// JSON values of the telemetry client. Objects keep their keys in ascending
// byte order, which is the order every generic map of the client is written in.

#include <nlohmann/json.hpp>

namespace orlimar_ivs {

using Json = nlohmann::json;

// Structural equality in which an integer never equals a floating-point number
// and objects compare key by key whatever their order.
bool json_equal(const Json& a, const Json& b);

}  // namespace orlimar_ivs
