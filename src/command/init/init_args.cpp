/*
 * Maps init phases and arguments to text in two styles: to_string() gives lower-case, hyphenated
 * names, debug_form() the enumerator names.
 */
#include "command/init/init_args.hpp"

#include "util/debug.hpp"

namespace vz {

std::string_view to_string(InitPhase phase) {
    switch (phase) {
        case InitPhase::Init: return "init";
        case InitPhase::NixConfiguration: return "nix-configuration";
        case InitPhase::Certificates: return "certificates";
        case InitPhase::Mount: return "mount";
    }
    // Reached only by a value outside the four enumerators, such as one made by a cast.
    return "";
}

std::string debug_form(InitPhase phase) {
    switch (phase) {
        case InitPhase::Init: return "Init";
        case InitPhase::NixConfiguration: return "NixConfiguration";
        case InitPhase::Certificates: return "Certificates";
        case InitPhase::Mount: return "Mount";
    }
    return "";
}

// Passes both fields to DebugStruct uncut, so an unset stop_after still appears in the log.
std::string debug_form(const InitArgs& args) {
    return DebugStruct("InitArgs").field("stop_after", args.stop_after).field("keep_mounted", args.keep_mounted).finish();
}

}  // namespace vz
