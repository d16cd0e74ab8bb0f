/*
 * Reads and writes keychain passwords by two routes. The direct one hands texts to the platform
 * bridge and inspects the returned result, where a failure text takes precedence over a password.
 * The other runs a helper program as a coroutine, takes its standard output as the password,
 * checks it as UTF-8 and trims it. Both routes turn failures into Error, and passwords travel
 * inside SecretString until they reach the caller or the bridge.
 */
#include "keychain/keychain.hpp"

#include <fmt/format.h>

#include "error/error.hpp"
#include "logging/target.hpp"
#include "platform/bridge/handle.hpp"
#include "process/command.hpp"
#include "util/utf8.hpp"

namespace vz::keychain {

namespace {

const log::Target kLog{"veltrane_zivi::keychain"};

// The length of the longest valid UTF-8 prefix, and the length of the invalid
// sequence after it (none when the bytes end inside a sequence).
struct Utf8Check {
    std::size_t valid_up_to;
    std::optional<std::size_t> error_len;
};

// Walks the bytes one sequence at a time: the lead byte gives the length, then each following byte
// is checked against its range. Returns nothing for valid input, the empty string included. For
// "ab" followed by E2 82, the lead at index 2 needs three bytes and the input ends at the third,
// so the result is index 2 with no length.
std::optional<Utf8Check> check_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        // Zero marks a byte that cannot start a sequence: a stray continuation byte (80 to BF), C0
        // and C1, which could only begin overlong forms, and F5 upwards, which would pass
        // U+10FFFF.
        std::size_t need = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        if (need == 0) return Utf8Check{i, 1};
        std::size_t k = 1;
        for (; k < need; ++k) {
            if (i + k >= bytes.size()) return Utf8Check{i, std::nullopt};
            auto next = static_cast<unsigned char>(bytes[i + k]);
            unsigned char low = 0x80, high = 0xBF;
            // The second byte has a narrower range after four leads: E0 and F0 would otherwise
            // admit overlong forms, ED the surrogates, and F4 values above U+10FFFF.
            if (k == 1 && lead == 0xE0) low = 0xA0;
            if (k == 1 && lead == 0xED) high = 0x9F;
            if (k == 1 && lead == 0xF0) low = 0x90;
            if (k == 1 && lead == 0xF4) high = 0x8F;
            // The length counts the bytes accepted so far, not the offending one, which might
            // start a sequence itself: E2 28 gives 1, E2 82 28 gives 2.
            if (next < low || next > high) return Utf8Check{i, k};
        }
        i += need;
    }
    return std::nullopt;
}

// A set `errorMsg` is a failure, whatever `error` says.
void throw_failure(const CredentialResult& result) {
    if (!result.errorMsg) return;
    const auto failure = platform::bridge::read_text(result.errorMsg);
    kLog.trace({log::field("error", failure)}, "Keychain error");
    throw Error(failure).without_location();
}

// Independent of the locale. Taking an unsigned char keeps bytes of multi-byte characters above
// the range, so trimming cannot cut into one.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// The text gives only a position and a length, never the bytes, so it can go into an error about a
// password.
std::optional<std::string> utf8_failure(std::string_view bytes) {
    auto bad = check_utf8(bytes);
    if (!bad) return std::nullopt;
    std::string detail =
        bad->error_len ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", *bad->error_len,
                                     bad->valid_up_to)
                       : fmt::format("incomplete utf-8 byte sequence from index {}", bad->valid_up_to);
    return fmt::format("Received password is not utf-8 clean: {}", detail);
}

SecretString get_password(std::string_view reason, std::string_view service, std::string_view account) {
    auto guard = kLog.info_span("get_password", {log::debug_field("reason", reason),
                                                 log::debug_field("service", service),
                                                 log::debug_field("account", account)})
                     .enter();
    kLog.debug("Extracting the password from Keychain");
    auto result = platform::bridge::call_with_texts(&query_password, reason, service, account);
    // This has to come before the password test: a failure that carries no password would
    // otherwise be reported as merely unavailable.
    throw_failure(*result.get());
    if (result->password) {
        kLog.trace("Extracted password.");
        return SecretString(platform::bridge::read_text(result->password));
    }
    kLog.trace("Password unavailable in a non-error context");
    throw Error(std::string(unavailable_text)).without_location();
}

void store_password(std::string_view service, std::string_view account, SecretString password) {
    auto guard = kLog.info_span("store_password", {log::debug_field("service", service),
                                                   log::debug_field("account", account)})
                     .enter();
    kLog.debug("Storing the password in Keychain");
    auto result = platform::bridge::call_with_texts(&add_password, service, account, password.expose());
    throw_failure(*result.get());
}

SecurityTool default_security_tool() { return SecurityTool{VZ_SECURITY_HELPER, {}}; }

// The parameters are taken by value so that the coroutine frame owns them; the awaitable may be
// run after the caller's arguments are gone.
boost::asio::awaitable<SecretString> get_password_transitory(std::string service, std::string account,
                                                             SecurityTool tool) {
    auto guard = kLog.info_span("get_password_transitory", {log::debug_field("service", service),
                                                            log::debug_field("account", account)})
                     .enter();
    process::Command command(tool.program);
    command.args({"find-generic-password", "-w", "-a", account, "-s", service})
        .args(tool.extra_arguments)
        .set_stdin(process::Stdio::null);
    std::optional<process::Output> output;
    // Whatever the command throws is rethrown as an Error carrying its display text, so callers
    // have one type to catch.
    try {
        output.emplace(co_await command.output());
    } catch (...) {
        throw Error(current_error().display()).without_location();
    }
    // The output moves into a SecretString before the exit status is looked at, so a failing run's
    // output is held the same way. Only standard error goes into the failure text.
    SecretString received(std::move(output->standard_output));
    if (!output->status.success()) {
        throw Error(fmt::format("security error output: {}", lossy_utf8(output->standard_error))).without_location();
    }
    // Checked before trimming, so the index in the failure text counts from the start of the raw
    // output.
    if (auto failure = utf8_failure(received.expose())) throw Error(*failure).without_location();
    // A view into `received`, narrowed from both ends without copying. The password's own outer
    // white space goes along with the helper's line feed, and output of nothing but white space
    // yields an empty password, not a failure. The copy made on return is needed because
    // `received` dies with the coroutine.
    std::string_view text = received.expose();
    while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    co_return SecretString(std::string(text));
}

}  // namespace vz::keychain
