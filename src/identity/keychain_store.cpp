/*
 * Keeps the telemetry identity as one text item in the system keychain and turns that text back
 * into StoredProperties. The signature status given at construction picks the account name, and
 * loading and storing both derive it the same way, so they meet on the same item. Loading passes
 * the text through up to three readers, where a private exception means "try the next one" and the
 * last reader's error is the one reported. Keychain and parsing failures are rethrown as Error
 * with a prefix that tells the two apart.
 */
#include "identity/keychain_store.hpp"

#include <fmt/format.h>

#include "error/error.hpp"
#include "keychain/keychain.hpp"
#include "logging/target.hpp"

namespace vz::identity {

namespace {

const log::Target kLog{"veltrane_zivi::identity::macos"};

using orlimar_ivs::Json;
using orlimar_ivs::StoredProperties;

// Signals that a value has another layout. parse_to_properties catches it after each reader, so
// callers do not see it.
struct NoMatch {};

std::string required_text(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw NoMatch{};
    return it->get<std::string>();
}

// {"actor_id": {"Anonymous"|"Tarnwick": text}, "$device_id": text}
StoredProperties read_identity(const Json& value) {
    if (!value.is_object()) throw NoMatch{};
    auto actor = value.find("actor_id");
    // The size check comes before begin() is read: an empty object has no first entry, and two
    // entries would leave the kind ambiguous.
    if (actor == value.end() || !actor->is_object() || actor->size() != 1 || !actor->begin()->is_string()) {
        throw NoMatch{};
    }
    auto device = orlimar_ivs::DeviceId(required_text(value, "$device_id"));
    std::string kind = actor->begin().key();
    std::string id = actor->begin()->get<std::string>();
    if (kind == "Anonymous") {
        return StoredProperties{orlimar_ivs::AnonymousDistinctId(id), std::nullopt, device, {}, {}};
    }
    if (kind == "Tarnwick") {
        // This layout carries no anonymous id, so one is made on each parse; the known id becomes
        // distinct_id.
        return StoredProperties{orlimar_ivs::AnonymousDistinctId::make(), id, device, {}, {}};
    }
    throw NoMatch{};
}

// {"$anon_distinct_id": text, "$device_id": text, "customer_id": text}
StoredProperties read_legacy(const Json& value) {
    if (!value.is_object()) throw NoMatch{};
    auto anonymous = required_text(value, "$anon_distinct_id");
    auto device = required_text(value, "$device_id");
    // Called only for its check, the value is dropped. Without it, a text holding just the first
    // two keys would pass as legacy.
    required_text(value, "customer_id");
    return StoredProperties{orlimar_ivs::AnonymousDistinctId(anonymous), std::nullopt,
                            orlimar_ivs::DeviceId(device), {}, {}};
}

}  // namespace

std::string_view identity_account(macos::SignatureStatus status) {
    return status == macos::SignatureStatus::Valid ? "Metadata" : "Metadata (unsigned)";
}

StoredProperties parse_to_properties(std::string_view text) {
    Json value;
    try {
        value = Json::parse(text);
        try {
            return read_identity(value);
        } catch (const NoMatch&) {
        }
        try {
            return read_legacy(value);
        } catch (const NoMatch&) {
        }
    } catch (const Json::exception&) {
        // Not JSON at all: the record's own reader reports it.
    }
    // Gets the original text, not the parsed value, so the positions in its errors refer to the
    // stored text.
    return orlimar_ivs::parse_stored_properties(text);
}

KeychainStore::KeychainStore(macos::SignatureStatus status) : status_(status) {
    auto span = kLog.info_span("new", {log::field("signature_status", debug_name(status))}).enter();
}

// An absent item surfaces as an error ("Keychain error: Not found"), not as nullopt.
boost::asio::awaitable<std::optional<StoredProperties>> KeychainStore::load() {
    auto span = kLog.info_span("load").enter();
    // Optional so it can be filled inside the try and used after it; the handler always throws, so
    // it holds a value from there on.
    std::optional<SecretString> text;
    try {
        text.emplace(keychain::get_password(identity_reason, identity_service, identity_account(status_)));
    } catch (const Error& e) {
        auto shown = fmt::format("Keychain error: {}", e.display());
        kLog.trace({log::field("error", shown)}, "");
        throw Error(shown).without_location();
    }
    // The identity text is secret: only its length is logged.
    kLog.trace({log::field("length", text->expose().size())}, "Keychain contains an identity text");
    try {
        co_return parse_to_properties(text->expose());
    } catch (const Error& e) {
        auto shown = fmt::format("JSON error: {}", e.display());
        kLog.trace({log::field("error", shown)}, "");
        throw Error(shown).without_location();
    }
}

boost::asio::awaitable<void> KeychainStore::store(StoredProperties properties) {
    auto span = kLog.info_span("store").enter();
    kLog.trace("Storing identity");
    // Stored under the account that loading reads, so the identity survives restarts.
    auto account = identity_account(status_);
    try {
        keychain::store_password(identity_service, account,
                                 SecretString(orlimar_ivs::stored_properties_text(properties)));
    } catch (const Error& e) {
        auto shown = fmt::format("Keychain error: {}", e.display());
        kLog.trace({log::field("return", fmt::format("Err(Keychain({:?}))", e.display()))}, "");
        throw Error(shown).without_location();
    }
    kLog.trace("Identity saved in the keychain.");
    kLog.trace({log::field("return", std::string_view("Ok(())"))}, "");
    co_return;
}

std::unique_ptr<KeychainStore> default_store(macos::SignatureStatus status) {
    auto span = kLog.info_span("default_store", {log::field("signature_status", debug_name(status))}).enter();
    return std::make_unique<KeychainStore>(status);
}

}  // namespace vz::identity
