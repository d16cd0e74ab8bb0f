#pragma once
// A fresh private directory under the system's temporary directory, removed
// with everything in it when the owner goes (errors while removing are
// ignored).

#include <filesystem>
#include <string_view>

namespace vz {

class TempDir {
public:
    // "<tmp>/<prefix>-XXXXXX", mode 0700. A failure throws a report caused by
    // its errno (a std::system_error).
    explicit TempDir(std::string_view prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vz
