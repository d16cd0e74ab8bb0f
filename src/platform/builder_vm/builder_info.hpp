#pragma once
// The build description Nix hands an external builder, as the virtual
// machine needs it. All nine members are required; others are ignored.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vz::platform::builder_vm {

struct BuilderInfo {
    std::vector<std::string> args;
    std::string builder;
    std::map<std::string, std::string> env;
    std::string real_store_dir;
    std::string store_dir;
    std::string system;
    std::string tmp_dir;
    std::string tmp_dir_in_sandbox;
    std::string top_tmp_dir;
};

// Throws json::JsonError when the text is not such a document.
BuilderInfo decode_builder_info(std::string_view json_text);

}  // namespace vz::platform::builder_vm
