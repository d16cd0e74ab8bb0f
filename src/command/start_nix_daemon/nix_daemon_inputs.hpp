#pragma once
// What nix-daemon reads as it starts, so that a restart that would give it
// nothing new is left out.

#include "util/digest.hpp"

#include <filesystem>

namespace vz::command {

// The files nix-daemon reads its settings and credentials from: `nix_conf`,
// the files it includes (`include` and `!include`, relative to its
// directory, themselves followed), and the netrc its last `netrc-file` names
// (Nix's default beside nix.conf when none does).
struct NixDaemonInputs {
    std::filesystem::path nix_conf;

    // One digest of them all, path by path: a file that is missing or cannot
    // be read counts as such, so two equal digests say a nix-daemon started
    // now reads what one started then did. The files' bytes (the netrc holds
    // a token) are wiped once digested. Blocking: run it off the executor.
    Digest digest() const;
};

}  // namespace vz::command
