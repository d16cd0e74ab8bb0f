// Any text through the strict JSON reader: it either reads a value or refuses
// the text with a json::JsonError, and a value it reads is written back and read
// again to the same value.
#include "json/error.hpp"
#include "json/read.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::json value;
    try {
        value = vz::json::parse(text);
    } catch (const vz::json::JsonError&) {
        return 0;
    }
    if (vz::json::parse(value.dump()) != value) std::abort();
    return 0;
}
