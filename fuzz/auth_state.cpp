// Any text as auth_state.json: read, or refused with a json::JsonError; a state
// that reads is written back and reads again to the same text.
#include "auth/auth_state.hpp"
#include "json/error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string written;
    try {
        written = vz::json::from_text<vz::auth::AuthState>(text).to_json_text();
    } catch (const vz::json::JsonError&) {
        return 0;
    }
    if (vz::json::from_text<vz::auth::AuthState>(written).to_json_text() != written) std::abort();
    return 0;
}
