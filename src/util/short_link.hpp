#pragma once
// The maker's documentation short links.

#include <string>
#include <string_view>

namespace vz {

// "https://veltrane.link" followed by `path` ("/update", "/features", …).
inline std::string short_link(std::string_view path) { return "https://veltrane.link" + std::string(path); }

}  // namespace vz
