#pragma once
// Settings shared by every request of one outbound HTTP client.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vz::http {

struct ClientOptions {
    // Sent as "User-Agent" by requests that do not set one; empty: no such header.
    std::string user_agent;
    // Whole-exchange limit of requests that set none; none: no limit.
    std::optional<std::chrono::milliseconds> timeout;
    // Limit on opening the connection (TCP and TLS); none: libcurl's default.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // PEM certificates trusted in addition to the system's roots (libcurl keeps
    // its certificate directory when a file is given).
    std::optional<std::filesystem::path> extra_ca_file;
    // Every request, whatever its scheme, goes through this proxy URL; none:
    // libcurl's default (the proxy environment variables).
    std::optional<std::string> proxy;
};

}  // namespace vz::http
