/*
 * Parses URLs largely by the WHATWG rules and keeps them as encoded parts plus one canonical text.
 * Url::parse cuts the stripped input into scheme, authority, fragment, query and path, encodes or
 * normalises them, and ends in serialise, which rebuilds text_ and has Boost.URL check it.
 * Url::join leaves the resolving of relative paths to Boost.URL and sends the result through parse
 * again. A method that changes a part must call serialise afterwards, or text_ goes stale. Bad
 * input throws vz::Error.
 */
#include "util/url.hpp"

#include <array>
#include <vector>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "error/error.hpp"
#include "util/ascii.hpp"
#include "util/debug.hpp"

namespace vz {
namespace {

constexpr std::string_view empty_host = "empty host";
constexpr std::string_view invalid_port = "invalid port number";
constexpr std::string_view invalid_ipv4 = "invalid IPv4 address";
constexpr std::string_view invalid_ipv6 = "invalid IPv6 address";
constexpr std::string_view invalid_domain_character = "invalid domain character";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = lower(c);
    return out;
}

// One table with three uses: a scheme listed here counts as special, has its default port dropped
// by parse_port, and reports that port through port_or_known_default. Adding a scheme changes all
// three.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// "file" is special without having a default port. Special schemes get backslash conversion, a
// path that starts with "/" and stricter host rules.
bool is_special(std::string_view scheme) {
    return default_port(scheme).has_value() || scheme == "file";
}

// Leading and trailing C0 controls and blanks are dropped, tabs and line breaks
// anywhere are removed.
std::string strip(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

// Length of the scheme at the start of `text` (followed by ":"), or 0.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !is_alpha(text[0])) return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        // The first colon decides: "localhost:80" has the scheme "localhost", while "a/b:c" stops
        // at the slash and has none.
        if (c == ':') return i;
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

// Backslashes count as slashes before the query in special URLs.
void slashes_for_backslashes(std::string& text) {
    // Without "?" or "#" the search gives npos, and min then takes the whole text.
    const auto end = std::min(text.find_first_of("?#"), text.size());
    for (std::size_t i = 0; i < end; ++i)
        if (text[i] == '\\') text[i] = '/';
}

enum class Part { Userinfo, Path, Segment, Query, Fragment };

// Tells whether a byte has to be written as %XX in `part`. "%" itself is left to encode, because
// it depends on the characters that follow.
bool must_encode(unsigned char c, Part part, bool special) {
    // Controls, blanks, DEL and all non-ASCII bytes, so UTF-8 text is encoded byte by byte.
    if (c <= 0x20 || c >= 0x7F) return true;
    // Characters that RFC 3986 allows in none of these parts.
    if (std::string_view("\"<>`{}|^[]\\").find(static_cast<char>(c)) != std::string_view::npos)
        return true;
    switch (part) {
    // Left bare, these could end the user info or split name from password.
    case Part::Userinfo: return std::string_view("/:;=@?#").find(static_cast<char>(c)) != std::string_view::npos;
    case Part::Path: return c == '?' || c == '#';
    case Part::Segment: return c == '?' || c == '#' || c == '/';
    case Part::Query: return c == '#' || (c == '\'' && special);
    case Part::Fragment: return c == '#';
    }
    return false;
}

// Percent-encodes what may not stand in `part`; an existing %XX stays, a "%"
// without two hexadecimal digits after it is encoded. A segment is a value,
// not URL text: every "%" in it is encoded, so that "%41" stays three
// characters and "%2e%2e" never reads as "..".
std::string encode(std::string_view text, Part part, bool special) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The index test asks for two characters after the "%": in "%41" i is 0 and 2 < 3 holds;
        // in "%4" it fails, which gives "%254".
        const bool escape_intact = part != Part::Segment && c == '%' && i + 2 < text.size() &&
                                   is_hex(text[i + 1]) && is_hex(text[i + 2]);
        if ((c == '%' && !escape_intact) || must_encode(c, part, special))
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Decodes in one pass and leaves malformed escapes as they are. The output is not decoded again:
// "%2541" gives "%41", not "A".
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            const auto nibble = [](char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; };
            out += static_cast<char>(nibble(text[i + 1]) << 4 | nibble(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The encoded spelling counts as well, since encode leaves an existing "%2e" in a path alone.
bool is_single_dot(std::string_view segment) {
    return segment == "." || to_lower(segment) == "%2e";
}

bool is_double_dot(std::string_view segment) {
    const auto s = to_lower(segment);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Removes "." and ".." segments from a path that starts with "/".
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> input;
    // Starts after the leading slash, which the caller guarantees. Empty segments are kept, so
    // "/a//b" stays as it is.
    std::size_t start = 1;
    for (;;) {
        const auto slash = path.find('/', start);
        input.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::vector<std::string_view> output;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const bool last = i + 1 == input.size();
        if (is_double_dot(input[i])) {
            // At the root there is nothing to remove: "/../a" gives "/a".
            if (!output.empty()) output.pop_back();
            // A final dot segment leaves an empty one behind for the trailing slash: "/a/b/.."
            // gives "/a/".
            if (last) output.emplace_back();
        } else if (is_single_dot(input[i])) {
            if (last) output.emplace_back();
        } else {
            output.push_back(input[i]);
        }
    }
    // The segments are views into `path`, so the result is built in a new string.
    std::string out;
    for (const auto segment : output) {
        out += '/';
        out += segment;
    }
    return out;
}

// --- hosts ---

bool ends_in_number(std::string_view host) {
    // One trailing dot is allowed. After that the last label alone decides, so "a.b.5" goes to the
    // IPv4 parser and is refused there.
    if (host.ends_with('.') && host.size() > 1) host.remove_suffix(1);
    const auto last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
    if (last.empty()) return false;
    bool all_digits = true;
    for (const char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
    if (last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x') {
        for (const char c : last.substr(2))
            if (!is_hex(c)) return false;
        return true;
    }
    return false;
}

// Reads one part: "0x7f" is 127, "017" is 15, "08" fails because 8 is no octal digit, and "0x"
// alone is 0.
std::uint64_t parse_ipv4_number(std::string_view part) {
    if (part.empty()) throw Error(std::string(invalid_ipv4));
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        const unsigned digit = is_digit(c) ? static_cast<unsigned>(c - '0')
                                           : (is_hex(c) ? static_cast<unsigned>(lower(c) - 'a' + 10) : 99);
        if (digit >= radix) throw Error(std::string(invalid_ipv4));
        value = value * radix + digit;
        // Checked after each digit, so `value` cannot overflow however long the part is.
        if (value > 0xFFFFFFFFull) throw Error(std::string(invalid_ipv4));
    }
    return value;
}

// The WHATWG IPv4 parser: one to four parts, decimal, octal (leading 0) or
// hexadecimal (0x); the last part fills the remaining bytes.
std::string parse_ipv4(std::string_view host) {
    if (host.ends_with('.') && host.size() > 1) host.remove_suffix(1);
    std::vector<std::uint64_t> numbers;
    std::size_t start = 0;
    for (;;) {
        const auto dot = host.find('.', start);
        numbers.push_back(parse_ipv4_number(host.substr(start, dot == std::string_view::npos ? dot : dot - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Has to come before the subtraction from 5 and the shifts below, which rely on at most four
    // numbers.
    if (numbers.size() > 4) throw Error(std::string(invalid_ipv4));
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) throw Error(std::string(invalid_ipv4));
    // "127.1" has two numbers, so the last may fill 3 bytes and must be below 2^24. The address is
    // then 1 + (127 << 24), printed as 127.0.0.1.
    const std::size_t rest_bytes = 5 - numbers.size();
    if (numbers.back() >= (std::uint64_t{1} << (8 * rest_bytes))) throw Error(std::string(invalid_ipv4));
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

// Lower-case hexadecimal pieces, the first longest run of two or more zero
// pieces written "::".
std::string serialise_ipv6(const std::array<unsigned char, 16>& bytes) {
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
    // Start 8 means that no run was found. Length 1 with the strict ">" below keeps a lone zero
    // piece from being shortened and lets the first of equal runs win.
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_length) best_start = i, best_length = j - i;
        // Steps over the run just measured, or over one piece if there was none, so the loop
        // advances.
        i = j == i ? i + 1 : j;
    }
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // The piece before has already written one colon, so one more completes "::". For
            // 2001:db8::1 the run starts at 2 with length 5; i moves to 6 and the loop goes on
            // with piece 7.
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i + 1 < 8) out += ':';
    }
    return out;
}

// `text` is ready to be put in the URL; an IPv6 address keeps its brackets.
struct Host {
    std::string text;
    Url::HostKind kind = Url::HostKind::Domain;
};

// Takes the host without user info and port. Brackets mean IPv6 for any scheme. Other hosts of
// non-special schemes are checked and encoded but keep their case; those of special schemes are
// decoded, lower-cased and may turn out to be IPv4 addresses.
Host parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) throw Error(std::string(invalid_ipv6));
        const auto address = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
        if (!address) throw Error(std::string(invalid_ipv6));
        return {"[" + serialise_ipv6(address->to_bytes()) + "]", Url::HostKind::Ipv6};
    }
    constexpr std::string_view forbidden = "#/:<>?@[\\]^|";
    if (!special) {
        for (const char c : input)
            if (c == ' ' || forbidden.find(c) != std::string_view::npos)
                throw Error(std::string(invalid_domain_character));
        return {encode(input, Part::Path, false), Url::HostKind::Domain};
    }
    // Decoding comes before the checks, so an encoded delimiter such as "%2F" is caught as the "/"
    // it stands for.
    const std::string domain = to_lower(percent_decode(input));
    if (domain.empty()) throw Error(std::string(empty_host));
    for (const char c : domain) {
        const auto byte = static_cast<unsigned char>(c);
        // International names are not converted here: a host with non-ASCII bytes is refused.
        if (byte >= 0x80) throw Error("invalid international domain name");
        if (byte <= 0x20 || byte == 0x7F || c == '%' || forbidden.find(c) != std::string_view::npos)
            throw Error(std::string(invalid_domain_character));
    }
    if (ends_in_number(domain)) return {parse_ipv4(domain), Url::HostKind::Ipv4};
    return {domain, Url::HostKind::Domain};
}

// An empty result means that there is no port to write: nothing followed the colon, or the number
// is the scheme's default. With "http", ":80" and no port therefore give the same text.
std::optional<std::uint16_t> parse_port(std::string_view text, std::string_view scheme) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) throw Error(std::string(invalid_port));
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked at each digit, so long input cannot overflow; leading zeros are accepted.
        if (value > 65535) throw Error(std::string(invalid_port));
    }
    const auto port = static_cast<std::uint16_t>(value);
    if (default_port(scheme) == port) return std::nullopt;
    return port;
}

}  // namespace

Url Url::parse(std::string_view input) {
    std::string text = strip(input);
    const auto scheme_end = scheme_length(text);
    if (scheme_end == 0) throw Error("relative URL without a base");

    Url url;
    url.scheme_ = to_lower(std::string_view(text).substr(0, scheme_end));
    const bool special = is_special(url.scheme_);
    const bool file = url.scheme_ == "file";
    std::string rest = text.substr(scheme_end + 1);
    if (special) slashes_for_backslashes(rest);

    std::string_view remaining = rest;
    std::string_view authority;
    if (special && !file) {
        while (remaining.starts_with('/')) remaining.remove_prefix(1);
        url.has_authority_ = true;
    } else if (remaining.starts_with("//")) {
        remaining.remove_prefix(2);
        url.has_authority_ = true;
    } else if (file) {
        url.has_authority_ = true;  // an empty host
    }
    if (url.has_authority_) {
        const auto end = std::min(remaining.find_first_of("/?#"), remaining.size());
        authority = remaining.substr(0, end);
        remaining.remove_prefix(end);
    }

    // Fragment, query and path of what follows the authority.
    if (const auto hash = remaining.find('#'); hash != std::string_view::npos) {
        url.fragment_ = encode(remaining.substr(hash + 1), Part::Fragment, special);
        remaining = remaining.substr(0, hash);
    }
    // Only after the fragment is gone: a "?" behind the "#" belongs to the fragment.
    if (const auto question = remaining.find('?'); question != std::string_view::npos) {
        url.query_ = encode(remaining.substr(question + 1), Part::Query, special);
        remaining = remaining.substr(0, question);
    }
    url.path_ = encode(remaining, Part::Path, special);

    if (url.has_authority_) {
        // The last "@" ends the user info, so in "a@b@h" the user is "a@b", stored as "a%40b".
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const auto userinfo = authority.substr(0, at);
            const auto colon = userinfo.find(':');
            url.username_ = encode(userinfo.substr(0, colon), Part::Userinfo, special);
            if (colon != std::string_view::npos)
                url.password_ = encode(userinfo.substr(colon + 1), Part::Userinfo, special);
            authority.remove_prefix(at + 1);
        }
        // An IPv6 address has colons of its own, so in "[::1]:80" the search for the port's colon
        // starts at the bracket.
        const auto bracket = authority.rfind(']');
        if (authority.starts_with('[') && bracket == std::string_view::npos)
            throw Error(std::string(invalid_ipv6));
        const auto colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
        const auto host_text = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            url.port_ = parse_port(authority.substr(colon + 1), url.scheme_);
        // For file URLs "localhost" means the same as no host and is dropped.
        if (file && (host_text.empty() || to_lower(host_text) == "localhost")) {
            url.host_.clear();
        } else if (host_text.empty() && special) {
            throw Error(std::string(empty_host));
        } else {
            auto host = parse_host(host_text, special);
            url.host_ = std::move(host.text);
            url.host_kind_ = host.kind;
        }
    }

    // An empty path becomes "/". This comes before the dot segments are removed, which needs the
    // leading slash; a path without one, as in "mailto:x", is left alone.
    if (special && !url.path_.starts_with('/')) url.path_.insert(0, "/");
    if (url.path_.starts_with('/')) url.path_ = remove_dot_segments(url.path_);
    url.serialise();
    return url;
}

// Rebuilds text_ from scratch. The parts must already be encoded, since nothing is escaped here.
void Url::serialise() {
    text_ = scheme_ + ":";
    if (has_authority_) {
        text_ += "//";
        if (!username_.empty() || !password_.empty()) {
            text_ += username_;
            // An empty password leaves no colon: "u:@h" is written "u@h".
            if (!password_.empty()) text_ += ":" + password_;
            text_ += "@";
        }
        text_ += host_;
        if (port_) text_ += fmt::format(":{}", *port_);
    }
    text_ += path_;
    // An empty query is not an absent one: a lone "?" at the end is kept.
    if (query_) text_ += "?" + *query_;
    if (fragment_) text_ += "#" + *fragment_;
    // join builds a Boost.URL view of text_ and relies on this check.
    if (!boost::urls::parse_uri(text_)) throw Error(fmt::format("invalid URL {}", debug_quoted(text_)));
}

// The view points into this object, as do those of the other text accessors, and lasts until the
// object changes or goes.
std::optional<std::string_view> Url::password() const {
    if (password_.empty()) return std::nullopt;
    return password_;
}

std::optional<std::string_view> Url::host_str() const {
    if (!has_authority_ || host_.empty()) return std::nullopt;
    return host_;
}

// Empty when the URL names no port and its scheme, such as "file", is not in the default_port
// table.
std::optional<std::uint16_t> Url::port_or_known_default() const noexcept {
    return port_ ? port_ : default_port(scheme_);
}

std::optional<std::string_view> Url::query() const {
    if (!query_) return std::nullopt;
    return *query_;
}

std::optional<std::string_view> Url::fragment() const {
    if (!fragment_) return std::nullopt;
    return *fragment_;
}

// True for paths such as that of "mailto:x", which have no segments to resolve against or extend.
bool Url::cannot_be_a_base() const noexcept { return !has_authority_ && !path_.starts_with('/'); }

Url Url::join(std::string_view input) const {
    std::string reference = strip(input);
    // A reference with its own scheme replaces this URL entirely.
    if (scheme_length(reference) != 0) return parse(reference);
    const bool special = is_special(scheme_);
    if (cannot_be_a_base()) {
        if (!reference.starts_with('#'))
            throw Error("relative URL with a cannot-be-a-base base");
        // The old fragment gives way to the new one; if there was none, npos keeps the whole text.
        const auto hash = text_.find('#');
        return parse(text_.substr(0, hash) + reference);
    }
    // Has to precede the "//" test, so that two leading backslashes also announce a host.
    if (special) slashes_for_backslashes(reference);
    if (reference.starts_with("//")) return parse(scheme_ + ":" + reference);

    // Encode the reference's parts so that Boost.URL accepts it, then resolve
    // it by RFC 3986 and normalise the result like any parsed URL.
    std::string_view remaining = reference;
    // Built from the back: the fragment goes in first and the query is put in front of it.
    std::string encoded_tail;
    if (const auto hash = remaining.find('#'); hash != std::string_view::npos) {
        encoded_tail = "#" + encode(remaining.substr(hash + 1), Part::Fragment, special);
        remaining = remaining.substr(0, hash);
    }
    if (const auto question = remaining.find('?'); question != std::string_view::npos) {
        encoded_tail = "?" + encode(remaining.substr(question + 1), Part::Query, special) + encoded_tail;
        remaining = remaining.substr(0, question);
    }
    const std::string encoded = encode(remaining, Part::Path, special) + encoded_tail;
    const auto relative = boost::urls::parse_relative_ref(encoded);
    if (!relative) throw Error(fmt::format("invalid relative URL {}", debug_quoted(input)));
    boost::urls::url resolved;
    if (boost::urls::resolve(boost::urls::url_view(text_), *relative, resolved).has_error())
        throw Error(fmt::format("cannot resolve {} against {}", debug_quoted(input), debug_quoted(text_)));
    return parse(std::string_view(resolved.buffer().data(), resolved.buffer().size()));
}

void Url::push_path_segment(std::string_view input) {
    if (cannot_be_a_base()) throw Error("a cannot-be-a-base URL has no path segments");
    const std::string segment = strip(input);
    // Dot segments would be resolved away when the text is parsed again, so they add nothing here.
    if (segment == "." || segment == "..") return;
    // A path of just "/" already has its separator: "/" and "a" give "/a", "/a" and "b" give
    // "/a/b", while "/a/" and "b" give "/a//b".
    if (path_.size() > 1 || path_.empty()) path_ += '/';
    path_ += encode(segment, Part::Segment, is_special(scheme_));
    serialise();
}

std::string Url::debug() const {
    std::optional<DebugRaw> host;
    if (const auto name = host_str()) {
        switch (host_kind_) {
        case HostKind::Domain: host = DebugRaw{DebugTuple("Domain").field(*name).finish()}; break;
        case HostKind::Ipv4: host = DebugRaw{fmt::format("Ipv4({})", *name)}; break;
        case HostKind::Ipv6:
            // host_ holds the brackets, which this form leaves out.
            host = DebugRaw{fmt::format("Ipv6({})", name->substr(1, name->size() - 2))};
            break;
        }
    }
    return DebugStruct("Url")
        .field("scheme", scheme_)
        .field("cannot_be_a_base", cannot_be_a_base())
        .field("username", username_)
        .field("password", password())
        .field("host", host)
        .field("port", port_)
        .field("path", path_)
        .field("query", query())
        .field("fragment", fragment())
        .finish();
}

}  // namespace vz
