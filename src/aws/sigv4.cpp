/*
 * Signs a request with AWS Signature Version 4. sign_v4 adds the date and token headers, brings
 * the headers into canonical form, hashes the canonical request, builds the string to sign from
 * that hash and the scope, and signs it with the key from signing_key. One instant supplies both
 * the timestamp and the scope date. The same canonical headers go into the hash and into the
 * result, so the caller has to send them as returned. The key seed, the canonical request and the
 * final key are wiped after use.
 */
#include "aws/sigv4.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "error/error.hpp"
#include "util/debug.hpp"

namespace vz::aws {
namespace {

constexpr std::string_view date_header = "x-amz-date";
constexpr std::string_view token_header = "x-amz-security-token";

// Changes just the ASCII letters A to Z and does not depend on the locale; bytes of 0x80 and up
// pass unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return out;
}

// Leading and trailing spaces removed, inner runs of spaces reduced to one.
std::string trimmed_value(std::string_view value) {
    std::string out;
    bool pending_space = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            // A run of blanks is just noted here and written as one space before the next
            // character, so leading and trailing blanks vanish: " a   b " becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    return out;
}

// Lower-case names, values joined per name, sorted by name.
Fields canonical_headers(const Fields& headers) {
    Fields out;
    for (const auto& [name, value] : headers) {
        std::string key = lower(name);
        // Values are appended as they arrive, so repeated fields keep the order given: value2,
        // then value1, joins to "value2,value1". Sorting follows the joining and so sees each name
        // once.
        auto found = std::ranges::find(out, key, &Fields::value_type::first);
        if (found == out.end())
            out.emplace_back(std::move(key), trimmed_value(value));
        else
            found->second += "," + trimmed_value(value);
    }
    std::ranges::sort(out, {}, &Fields::value_type::first);
    return out;
}

std::string canonical_uri(std::string_view path) {
    return path.empty() ? std::string("/") : uri_encode(path, true);
}

std::string canonical_query(const Fields& query) {
    Fields encoded;
    for (const auto& [name, value] : query)
        encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
    // Sorted after encoding, because the order has to be that of the encoded bytes; equal names
    // are ordered by value.
    std::ranges::sort(encoded);
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out += '&';
        out += name + "=" + value;
    }
    return out;
}

std::string joined_names(const Fields& headers) {
    std::string out;
    for (const auto& field : headers) {
        if (!out.empty()) out += ';';
        out += field.first;
    }
    return out;
}

}  // namespace

std::string amz_timestamp(TimePoint instant) {
    // Fractions are dropped, not rounded: 12:36:00.999 still gives "T123600Z".
    const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss time(seconds - day);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

// Cut from the full timestamp, so the two cannot disagree for one instant.
std::string amz_date(TimePoint instant) { return amz_timestamp(instant).substr(0, 8); }

std::string uri_encode(std::string_view text, bool keep_slash) {
    std::string out;
    // Unsigned, so that a byte such as 0xE1 is formatted as "%E1" and not as a negative number.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                                c == '~';
        if (unreserved || (keep_slash && c == '/'))
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

Digest signing_key(std::string_view secret_access_key, std::string_view date,
                   std::string_view region, std::string_view service) {
    std::string seed = "AWS4";
    seed += secret_access_key;
    // Each HMAC result is the key of the next one. Date, region and service have to match the
    // credential scope in sign_v4, or the signature will not verify.
    Digest key = hmac_sha256(as_bytes(seed), as_bytes(date));
    wipe_buffer(seed);
    key = hmac_sha256(key, as_bytes(region));
    key = hmac_sha256(key, as_bytes(service));
    return hmac_sha256(key, as_bytes("aws4_request"));
}

std::string canonical_request(const SigningRequest& request, const Fields& headers) {
    std::string header_lines;
    // Each header ends with its own line feed, and the format below adds another, which gives the
    // required blank line before the list of names.
    for (const auto& [name, value] : headers) header_lines += name + ":" + value + "\n";
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, canonical_uri(request.path),
                       canonical_query(request.query), header_lines, joined_names(headers),
                       sha256_hex(request.body));
}

SignedRequest sign_v4(const SigningRequest& request, const Credentials& credentials,
                      const SigningScope& scope, TimePoint instant) {
    SignedRequest signed_request;
    signed_request.timestamp = amz_timestamp(instant);
    const std::string date = amz_date(instant);

    Fields headers = request.headers;
    // Compared in lower case, so "X-Amz-Date" is caught too. If let through, the caller's value
    // would be joined to the added one by a comma in canonical_headers.
    for (const auto& [name, value] : headers) {
        const std::string key = lower(name);
        if (key == date_header || key == token_header)
            throw Error(fmt::format("the request to sign sets {} itself", key));
    }
    headers.emplace_back(date_header, signed_request.timestamp);
    if (credentials.session_token)
        headers.emplace_back(token_header, credentials.session_token->expose());
    signed_request.headers = canonical_headers(headers);
    signed_request.signed_headers = joined_names(signed_request.headers);

    signed_request.credential_scope =
        fmt::format("{}/{}/{}/aws4_request", date, scope.region, scope.service);
    std::string canonical = canonical_request(request, signed_request.headers);
    signed_request.canonical_request_hash = sha256_hex(canonical);
    wipe_buffer(canonical);  // it holds the session token
    signed_request.string_to_sign =
        fmt::format("{}\n{}\n{}\n{}", signing_algorithm, signed_request.timestamp,
                    signed_request.credential_scope, signed_request.canonical_request_hash);

    Digest key = signing_key(credentials.secret_access_key.expose(), date, scope.region,
                             scope.service);
    signed_request.signature =
        hex_encode(hmac_sha256(key, as_bytes(signed_request.string_to_sign)));
    secure_wipe(key.data(), key.size());
    signed_request.authorization = fmt::format(
        "{} Credential={}/{}, SignedHeaders={}, Signature={}", signing_algorithm,
        credentials.access_key_id, signed_request.credential_scope, signed_request.signed_headers,
        signed_request.signature);
    return signed_request;
}

std::string SignedRequest::debug() const {
    DebugMap rendered_headers;
    for (const auto& [name, value] : headers) {
        // Header names are already in lower case after canonical_headers, so a plain comparison
        // finds the token.
        if (name == token_header)
            rendered_headers.entry_raw(vz::debug(name), redacted_marker);
        else
            rendered_headers.entry(name, value);
    }
    return DebugStruct("SignedRequest")
        .field_raw("headers", rendered_headers.finish())
        .field("timestamp", timestamp)
        .field("credential_scope", credential_scope)
        .field("signed_headers", signed_headers)
        .field("signature", signature)
        .field("authorization", authorization)
        .finish();
}

}  // namespace vz::aws
