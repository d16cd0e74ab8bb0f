#pragma once
// How a child process ended: a normal exit with a code, or a signal. Keeps the
// raw wait status so nothing is lost.

#include <fmt/format.h>

#include <optional>
#include <string>

namespace vz::process {

class ExitStatus {
public:
    // A normal exit with code 0 (raw status 0).
    constexpr ExitStatus() noexcept = default;
    // From a status as waitpid() reports it.
    static constexpr ExitStatus from_raw(int wait_status) noexcept { return ExitStatus(wait_status); }
    constexpr int raw() const noexcept { return raw_; }

    // A normal exit with code 0.
    bool success() const noexcept { return code() == 0; }
    // The exit code, when the process exited normally.
    std::optional<int> code() const noexcept;
    // The number of the signal that ended the process.
    std::optional<int> signal() const noexcept;
    // Whether a core file was written when a signal ended the process.
    bool core_dumped() const noexcept;

    // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    std::string display() const;
    // "ExitStatus(unix_wait_status(256))".
    std::string debug() const;

    friend constexpr bool operator==(ExitStatus, ExitStatus) = default;

private:
    explicit constexpr ExitStatus(int raw) noexcept : raw_(raw) {}
    int raw_ = 0;
};

}  // namespace vz::process

template <>
struct fmt::formatter<vz::process::ExitStatus> : fmt::formatter<std::string> {
    template <class Context>
    auto format(const vz::process::ExitStatus& status, Context& ctx) const {
        return fmt::formatter<std::string>::format(status.display(), ctx);
    }
};
