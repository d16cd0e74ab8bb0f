/*
 * Keeps one keychain directory for the whole process behind a mutex and builds a store from it on
 * each request, so a new path takes effect from the next call.
 */
#include "platform/bridge/system_keychain.hpp"

#include <mutex>

namespace vz::platform::bridge {

namespace {

std::mutex directory_mutex;
std::filesystem::path directory{default_keychain_directory};

}  // namespace

void use_system_keychain(std::filesystem::path path) {
    const std::scoped_lock lock(directory_mutex);
    directory = std::move(path);
}

KeychainStore system_keychain() {
    const std::scoped_lock lock(directory_mutex);
    return KeychainStore(directory);
}

}  // namespace vz::platform::bridge
