/*
 * Builds a usable filter from text that may be partly or wholly wrong. Where Filter::parse gives
 * up at the first bad piece, filter_from_env catches each ParseError, reports it and goes on.
 * Whether the default is added depends on any piece having parsed, not on which targets were
 * named.
 */
#include "logging/env_filter.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cstdlib>
#include <iostream>
#include <ranges>

namespace vz::log {
namespace {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values beyond U+10FFFF).
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // Length 0 marks bytes that cannot start a sequence: continuation bytes, 0xC0 and 0xC1
        // (overlong only), and 0xF5 upwards (beyond U+10FFFF).
        std::size_t length = byte < 0x80 ? 1 : byte >= 0xC2 && byte <= 0xDF ? 2
                           : byte >= 0xE0 && byte <= 0xEF                 ? 3
                           : byte >= 0xF0 && byte <= 0xF4                 ? 4
                                                                          : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        if (length > 1) {
            auto second = static_cast<unsigned char>(text[i + 1]);
            // These lead bytes allow a narrower second byte: 0xE0 0x80 would be overlong, 0xED
            // 0xA0 would start the surrogate U+D800, and 0xF4 0x90 would be U+110000.
            if ((byte == 0xE0 && second < 0xA0) || (byte == 0xED && second > 0x9F) ||
                (byte == 0xF0 && second < 0x90) || (byte == 0xF4 && second > 0x8F))
                return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

Directive default_directive() { return Directive::parse(fmt::format("{}=info", kProgramTarget)); }

Filter filter_from_env(std::optional<std::string_view> value, std::ostream& warnings) {
    Filter filter;
    bool any_valid = false;
    // A value that is not UTF-8 is passed over whole and without a warning, even if some pieces
    // would parse.
    if (value && is_utf8(*value)) {
        for (auto piece : std::views::split(*value, ',')) {
            std::string_view text(piece.begin(), piece.end());
            if (text.empty()) continue;
            try {
                filter.add(Directive::parse(text));
                any_valid = true;
            } catch (const ParseError& e) {
                fmt::print(warnings, "ignoring `{}`: {}\n", text, e.what());
            }
        }
    }
    if (!any_valid) filter.add(default_directive());
    return filter;
}

Filter filter_from_process_env() {
    const char* value = std::getenv(kLogEnvVar);
    return filter_from_env(value ? std::optional<std::string_view>(value) : std::nullopt, std::cerr);
}

}  // namespace vz::log
