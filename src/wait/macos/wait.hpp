#pragma once
// Blocking until a path exists. The kernel wakes the wait on every change of
// the mount table; the path is also re-checked every few seconds, so a path
// created without a mount event is still found.

#include "error/error_enum.hpp"
#include "util/unique_fd.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace vz::wait::macos {

enum class WaitFailure { Open, Registration, Wait };
std::string_view display(WaitFailure failure);
using WaitError = EnumError<WaitFailure>;

inline constexpr std::chrono::milliseconds kRecheckPeriod{2000};

// Ends a wait from another thread.
class Stop {
public:
    // Throws WaitError(Open) when no event descriptor can be made.
    Stop();
    void request() const noexcept;
    int fd() const noexcept { return event_.get(); }

private:
    UniqueFd event_;
};

// Returns true once `binary` exists (following symbolic links), false when
// `stop` was requested first. A signal delivered to the waiting thread does
// not end the wait. Throws WaitError.
bool wait(const std::filesystem::path& binary, std::chrono::milliseconds recheck = kRecheckPeriod,
          const Stop* stop = nullptr);

}  // namespace vz::wait::macos
