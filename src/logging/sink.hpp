#pragma once
// Where finished log records go. write() receives one whole record at a time
// and may be called from any thread.

#include <memory>
#include <string_view>

namespace vz::log {

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(std::string_view record) = 0;
};

// Standard error; records from different threads never interleave.
std::shared_ptr<Sink> stderr_sink();

// Whether standard error is a terminal (decides colour).
bool stderr_is_terminal() noexcept;

}  // namespace vz::log
