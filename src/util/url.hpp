#pragma once
// Absolute URLs, normalised the way the WHATWG URL standard does for http,
// https and file: scheme and host in lower case, the default port dropped, an
// empty path written "/", dot segments removed, characters that may not stand
// in a URL percent-encoded. Other schemes are kept as written apart from the
// scheme's case (their host is opaque; "unix:/tmp/x" has no host at all).
// Parsing rests on Boost.URL.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vz {

class Url {
public:
    enum class HostKind { Domain, Ipv4, Ipv6 };

    // Throws vz::Error: "relative URL without a base", "empty host",
    // "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
    // "invalid domain character", "invalid international domain name".
    static Url parse(std::string_view text);

    // The normalised text.
    const std::string& as_str() const noexcept { return text_; }
    std::string_view scheme() const noexcept { return scheme_; }
    std::string_view username() const noexcept { return username_; }
    std::optional<std::string_view> password() const;
    // Absent when the URL has no host or an empty one ("file:///x").
    std::optional<std::string_view> host_str() const;
    HostKind host_kind() const noexcept { return host_kind_; }
    // An explicit port; absent when none was given or it is the scheme's default.
    std::optional<std::uint16_t> port() const noexcept { return port_; }
    // The port, or the scheme's default port when it has one.
    std::optional<std::uint16_t> port_or_known_default() const noexcept;
    std::string_view path() const noexcept { return path_; }
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;
    // True for URLs like "mailto:a@b" whose path is opaque (no segments).
    bool cannot_be_a_base() const noexcept;

    // Resolves `reference` against this URL as a browser resolves a link.
    // Throws vz::Error like parse().
    Url join(std::string_view reference) const;

    // Appends one path segment, percent-encoding it ("/" becomes %2F, every
    // "%" %25, so an escape in it is kept as text, never decoded); "." and
    // ".." are ignored. After a path of just "/" no extra slash is added.
    // Throws vz::Error for a URL that cannot be a base.
    void push_path_segment(std::string_view segment);

    // `Url { scheme: "https", cannot_be_a_base: false, username: "",
    // password: None, host: Some(Domain("example.com")), port: None, path: "/",
    // query: None, fragment: None }`.
    std::string debug() const;

    friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }
    friend std::strong_ordering operator<=>(const Url& a, const Url& b) {
        return a.text_ <=> b.text_;
    }

private:
    Url() = default;
    void serialise();

    std::string text_;
    std::string scheme_;
    std::string username_;
    std::string password_;
    bool has_authority_ = false;
    std::string host_;
    HostKind host_kind_ = HostKind::Domain;
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace vz
