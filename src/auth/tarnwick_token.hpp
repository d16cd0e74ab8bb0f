#pragma once
// The stored service token, as the authentication worker leaves it on disk.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/regular_file.hpp"
#include "util/secret.hpp"

namespace vz::auth {

inline constexpr std::string_view kTokenFile = "/nix/var/veltrane/token";

// The token file's text without surrounding white space (possibly empty), or
// nothing when the file does not exist. A link, a FIFO, a device or an
// oversized file in its place counts as no file, with one warning; any other
// read failure is an error.
boost::asio::awaitable<std::optional<SecretString>> current_tarnwick_token(
    std::filesystem::path token_file = std::filesystem::path(kTokenFile));

// current_tarnwick_token for a caller that asks often (any user may ask the
// daemon for its status): the file is read again only when its stamp (inode,
// size, times) changed since the last read.
class TokenFileCache {
public:
    boost::asio::awaitable<std::optional<SecretString>> current(std::filesystem::path token_file);

private:
    struct Entry {
        std::filesystem::path path;
        FileStamp stamp;
        std::optional<SecretString> token;
    };
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<Entry>> entry_ = std::make_shared<std::optional<Entry>>();
};

}  // namespace vz::auth
