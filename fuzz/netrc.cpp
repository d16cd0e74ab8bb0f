// Any text as a netrc file: parsed, or refused with a NetrcParseError; every
// machine it reads renders to a line that parses back to the same machine.
#include "config/netrc_document.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vz::config::NetrcDocument document;
    try {
        document = vz::config::parse_netrc_strict(text);
    } catch (const vz::config::NetrcParseError&) {
        return 0;
    }
    for (const auto& machine : document.machines) {
        if (!machine.name) continue;  // the default entry has no machine line
        auto again = vz::config::parse_netrc_strict(vz::config::render_machine_line(machine));
        if (again.machines.size() != 1 || again.machines.front() != machine) std::abort();
        vz::config::wipe(again);
    }
    vz::config::wipe(document);
    return 0;
}
