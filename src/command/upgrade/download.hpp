#pragma once
// The downloads of an upgrade: one GET whose answer counts only with status
// 200. Redirects are followed over https only (plain http only between
// loopback addresses), so a download that began over TLS stays on it.

#include "util/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vz::command::upgrade {

// Whether an upgrade may fetch from `url`: https, or http to a loopback host.
bool is_allowed_source(const Url& url);

// The body of the 200 answer. Throws a vz::Error report (the HTTP client's
// error, a refused address, or the status with the address).
boost::asio::awaitable<std::string> download(Url url);

}  // namespace vz::command::upgrade
