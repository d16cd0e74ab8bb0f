#pragma once
// The error of every API handler: an error report, answered 500.

#include "api/http/message.hpp"
#include "error/error.hpp"

namespace vz::api::http {

class UdsServerError {
public:
    explicit UdsServerError(Error report) : report_(std::move(report)) {}

    // Status 500, "Something went wrong: " and the report's messages joined by ": ".
    ApiResponse into_response() &&;

private:
    Error report_;
};

}  // namespace vz::api::http
