/*
 * Builds the text of the managed nix.conf from its two settings blocks, one "name = value" line
 * per entry in stored order.
 */
#include "nix_conf/contents.hpp"

namespace vz::nix_conf {
namespace {

void append_entries(std::string& out, const NixConfig& config) {
    for (const auto& [name, value] : config.entries()) {
        out += name;
        out += " = ";
        // Values go out as stored, without quoting or escaping.
        out += value;
        out += '\n';
    }
}

}  // namespace

std::string render(const NixConfContents& contents) {
    std::string out;
    out += kMarker;
    out += "\n# do not modify! this file will be replaced!\n";
    out += "# user modification can go in nix.custom.conf\n";
    out += '\n';
    append_entries(out, contents.user_overridable);
    out += "\n!include nix.custom.conf\n\n";
    append_entries(out, contents.required);
    out += '\n';
    return out;
}

}  // namespace vz::nix_conf
