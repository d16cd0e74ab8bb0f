/*
 * Renders the parsed options as one debug string, a field for each member in struct order, so a
 * new member needs its own line.
 */
#include "command/fix/hashes/hashes_args.hpp"

#include "util/debug.hpp"

namespace vz {

std::string debug_form(const FixHashes& hashes) {
    return DebugStruct("FixHashes")
        .field("auto_apply", hashes.auto_apply)
        .field("since", hashes.since)
        .field("before_context", hashes.before_context)
        .field("after_context", hashes.after_context)
        .field("json", hashes.json)
        .field("directory", hashes.directory)
        .finish();
}

}  // namespace vz
