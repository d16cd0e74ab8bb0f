#pragma once
// Test support: the process's logging installed at "debug" into memory, for
// as long as the object lives.

#include "logging/capture_sink.hpp"
#include "logging/install.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace vz::api::testing {

struct LogCapture {
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    log::Installation installation{log::Filter::parse("debug"), sink, false};

    // How many records contain `text`.
    std::size_t count(std::string_view text) const;
};

}  // namespace vz::api::testing
