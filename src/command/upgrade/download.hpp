#pragma once
// The downloads of an upgrade: one GET whose answer counts only with status
// 200. Redirects are followed over https only (plain http only between
// loopback addresses, and only when the download began over plain http), so a
// download that began over TLS stays on it. Bodies are bounded.

#include "util/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace vz::command::upgrade {

// Larger than any daemon executable or fallback-paths document we publish.
inline constexpr std::uint64_t kMaxDownloadSize = std::uint64_t{256} * 1024 * 1024;

// A download that brings less than a byte a second for this long, waiting
// for the answer included, has stalled and fails; there is no limit on the
// whole download, which may be long on a slow line.
inline constexpr std::chrono::seconds kStallLimit{60};

// Whether a download that began at `first` may fetch from `url`: https, or
// http to a loopback host when `first` was plain http too.
bool is_allowed_source(const Url& first, const Url& url);

// The body of the 200 answer, at most `max_size` bytes (a longer one, or one
// announced as longer, is refused). Throws a vz::Error report (the HTTP
// client's error, a refused address, the status with the address, or a
// stall naming the address).
boost::asio::awaitable<std::string> download(Url url, std::uint64_t max_size);

}  // namespace vz::command::upgrade
