#pragma once
// The body of POST /auth/bind.

#include "json/read.hpp"

#include <string>

namespace vz::shared {

struct BindRequest {
    std::string customer_name;

    std::string to_json_text() const;
    std::string debug() const;
};

}  // namespace vz::shared

namespace vz::json {
template <>
struct Read<shared::BindRequest> {
    static shared::BindRequest read(Reader& in);
};
}  // namespace vz::json
