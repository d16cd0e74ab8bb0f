#pragma once
// Blocking until a path exists. The kernel wakes the wait on every change of
// the mount table; the path is also re-checked every few seconds, so a path
// created without a mount event is still found.

#include "error/error_enum.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace vz::wait::macos {

enum class WaitFailure { Open, Registration, Wait };
std::string_view display(WaitFailure failure);
using Error = EnumError<WaitFailure>;

inline constexpr std::chrono::milliseconds kRecheckPeriod{2000};

// Returns once `binary` exists (following symbolic links). Throws Error.
void wait(const std::filesystem::path& binary, std::chrono::milliseconds recheck = kRecheckPeriod);

}  // namespace vz::wait::macos
