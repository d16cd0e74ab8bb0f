#pragma once
// The arguments of `veltrane-zivi builder`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vz {

struct Builder {
    std::filesystem::path builder_json;
    std::int64_t memory_size = 8589934592;
    std::int64_t cpu_count = 1;
    std::uint8_t kernel_loglevel = 0;
    std::optional<std::filesystem::path> kernel;
    std::optional<std::filesystem::path> initrd;
};

// The debug form, as the start-up event logs it (rendered with vz::debug).
std::string debug_form(const Builder& builder);

}  // namespace vz
