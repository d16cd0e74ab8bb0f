#pragma once
// The one fact read from `diskutil info -plist`: the volume's device node.

#include <string>
#include <string_view>

namespace vz::unlock {

// The top-level dictionary's string "DeviceNode". Throws UnlockError (PlistParse)
// for a malformed document, another top level, or a missing or non-text key.
std::string parse_device_node(std::string_view plist);

}  // namespace vz::unlock
