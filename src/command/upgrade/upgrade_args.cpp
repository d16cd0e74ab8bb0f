#include "command/upgrade/upgrade_args.hpp"

#include "util/debug.hpp"

namespace vz {

std::string debug_form(const Upgrade& upgrade) {
    return DebugStruct("Upgrade")
        .field("profile", upgrade.profile)
        .field("tools_version", upgrade.tools_version)
        .field("daemon_version", upgrade.daemon_version)
        .field("version", upgrade.version)
        .field("finalize", upgrade.finalize)
        .field("tool_url", upgrade.tool_url)
        .finish();
}

}  // namespace vz
