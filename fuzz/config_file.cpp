// Any text as the daemon's configuration file: read, or refused with a
// json::JsonError; what is read has a debug form.
#include "config/daemon_config.hpp"
#include "config/daemon_inner_config_json.hpp"
#include "json/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto config = vz::json::from_text<vz::config::DaemonInnerConfig>(text);
        (void)vz::config::debug_form(config);
    } catch (const vz::json::JsonError&) {
    }
    return 0;
}
