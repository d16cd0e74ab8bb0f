#pragma once
// The extended attributes of an open file, its access control list
// (system.posix_acl_access) among them, read from one file and given to
// another.

#include <string>
#include <utility>
#include <vector>

namespace vz::command::fix_hashes {

// Name and value of each attribute, as the system lists them to this process.
using Attributes = std::vector<std::pair<std::string, std::string>>;

// The attributes of the file open as `fd`; none on a file system without
// them. Throws vz::Error when they cannot be read.
Attributes attributes_of(int fd);

enum class Copied {
    done,
    // The system refused to give the file one of the attributes, or to take
    // one away: the file would not be what the original was.
    refused,
};

// Makes the attributes of the file open as `fd` exactly `attributes`: sets
// each one and removes those it has besides (such as an access list
// inherited from its directory). Throws vz::Error for other failures.
Copied give_attributes(int fd, const Attributes& attributes);

}  // namespace vz::command::fix_hashes
