#pragma once
// The downloads of an upgrade: one GET whose answer counts only with status
// 200. Redirects are followed over https only (plain http only between
// loopback addresses, and only when the download began over plain http), so a
// download that began over TLS stays on it. Bodies are bounded.

#include "util/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace vz::command::upgrade {

// Larger than any daemon executable or fallback-paths document we publish.
inline constexpr std::uint64_t kMaxDownloadSize = std::uint64_t{256} * 1024 * 1024;

// Whether a download that began at `first` may fetch from `url`: https, or
// http to a loopback host when `first` was plain http too.
bool is_allowed_source(const Url& first, const Url& url);

// The body of the 200 answer, at most `max_size` bytes (a longer one, or one
// announced as longer, is refused). Throws a vz::Error report (the HTTP
// client's error, a refused address, or the status with the address).
boost::asio::awaitable<std::string> download(Url url, std::uint64_t max_size);

}  // namespace vz::command::upgrade
