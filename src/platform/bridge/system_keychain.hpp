#pragma once
// The keychain the password functions open on every call: the program's store
// unless a process points it elsewhere (tests do, before they call them).

#include <filesystem>

#include "platform/keychain_store.hpp"

namespace vz::platform::bridge {

void use_system_keychain(std::filesystem::path directory);
KeychainStore system_keychain();

}  // namespace vz::platform::bridge
