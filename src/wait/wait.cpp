#include "wait/wait.hpp"

#include "logging/target.hpp"

namespace vz::wait {
namespace {
constexpr log::Target kLog{"veltrane_zivi::wait"};
}

void wait(const std::filesystem::path& path) {
    auto span = kLog.info_span("wait", {log::field("path", path.string())});
    auto entered = span.enter();
    macos::wait(path);
}

}  // namespace vz::wait
