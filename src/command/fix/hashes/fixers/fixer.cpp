/*
 * Holds what the fixers share: cleanup at the end of a scope, and the escaping of text before it
 * is shown.
 */
#include "command/fix/hashes/fixers/fixer.hpp"

#include "error/error.hpp"
#include "logging/target.hpp"

#include <fmt/format.h>

namespace vz::command::fix_hashes {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::fix::hashes::fixers"};

}  // namespace

// An exception leaving a destructor would end the process, so whatever cleanup throws stops here.
TermGuard::~TermGuard() {
    try {
        fixer_.cleanup();
    } catch (...) {
        const Error error = current_error();
        kLog.warn({log::field("error", error.display())}, "Encountered an issue cleaning up");
    }
}

std::string visible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be taken
        // for controls.
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F, the C1 controls.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace vz::command::fix_hashes
