/*
 * Decodes the build description by tying each JSON member name to a field of BuilderInfo; the
 * decoder is generic and driven by this table.
 */
#include "platform/builder_vm/builder_info.hpp"

#include "json/record.hpp"

namespace vz::json {
// Must stand before the from_text<BuilderInfo> call below, since a template has to be specialised
// before its first use.
template <>
struct Read<platform::builder_vm::BuilderInfo> {
    using Info = platform::builder_vm::BuilderInfo;
    // The quoted names belong to the document's format and must match it exactly; the struct's
    // fields can be renamed freely.
    static constexpr auto shape = record<Info>(
        "BuilderInfo", field("args", &Info::args), field("builder", &Info::builder), field("env", &Info::env),
        field("realStoreDir", &Info::real_store_dir), field("storeDir", &Info::store_dir),
        field("system", &Info::system), field("tmpDir", &Info::tmp_dir),
        field("tmpDirInSandbox", &Info::tmp_dir_in_sandbox), field("topTmpDir", &Info::top_tmp_dir));
};
}  // namespace vz::json

namespace vz::platform::builder_vm {

BuilderInfo decode_builder_info(std::string_view json_text) { return json::from_text<BuilderInfo>(json_text); }

}  // namespace vz::platform::builder_vm
