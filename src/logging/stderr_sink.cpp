/*
 * Writes records to the standard error descriptor under the sink's mutex, retrying when a signal
 * interrupts the call.
 */
#include "logging/sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vz::log {
namespace {

class StderrSink final : public Sink {
public:
    void write(std::string_view record) override {
        std::lock_guard lock(mutex_);
        // A call may take only part of the record: after 60 of 100 bytes, the other 40 go out
        // next, still under the lock.
        while (!record.empty()) {
            ssize_t written = ::write(STDERR_FILENO, record.data(), record.size());
            if (written < 0 && errno == EINTR) continue;
            // Nowhere left to report a failing standard error; the record is dropped.
            if (written <= 0) return;
            record.remove_prefix(static_cast<std::size_t>(written));
        }
    }

private:
    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Sink> stderr_sink() { return std::make_shared<StderrSink>(); }

bool stderr_is_terminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace vz::log
