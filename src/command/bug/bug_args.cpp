/*
 * Renders the four arguments of a bug report as debug text, in declaration order, for logging.
 */
#include "command/bug/bug_args.hpp"

#include "util/debug.hpp"

namespace vz {

std::string debug_form(const Bug& bug) {
    return DebugStruct("Bug")
        .field("advisory", bug.advisory)
        .field("title", bug.title)
        .field("body", bug.body)
        .field("attachments", bug.attachments)
        .finish();
}

}  // namespace vz
