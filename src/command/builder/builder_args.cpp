/*
 * Renders the parsed builder arguments as one debug string; the fields are listed by hand, so a
 * new one appears only once added here.
 */
#include "command/builder/builder_args.hpp"

#include "util/debug.hpp"

namespace vz {

std::string debug_form(const Builder& builder) {
    return DebugStruct("Builder")
        .field("builder_json", builder.builder_json)
        .field("memory_size", builder.memory_size)
        .field("cpu_count", builder.cpu_count)
        .field("kernel_loglevel", builder.kernel_loglevel)
        .field("kernel", builder.kernel)
        .field("initrd", builder.initrd)
        .finish();
}

}  // namespace vz
