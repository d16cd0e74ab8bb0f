/*
 * Turns the service's answer about a token into the forms the program needs: JSON, terminal text,
 * debug text and telemetry properties, and reads the same types back from JSON. The owner is the
 * common part: both status types wrap an OwnerStatus, and their conversions call the owner's.
 * Reading is driven by the constant tables at the end, whose key names must stay in step with
 * those written by to_json.
 */
#include "tarnwick_client/tarnwick_client.hpp"

#include <fmt/format.h>

#include "json/record.hpp"
#include "json/unions.hpp"
#include "logging/target.hpp"
#include "util/control_characters.hpp"
#include "util/debug.hpp"

namespace vz::tarnwick_client {
namespace {

constexpr log::Target kLog{"veltrane_zivi::tarnwick_client"};

// Separates entries with a comma and a space; an empty list gives "[]".
std::string debug_strings(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += debug_quoted(texts[i]);
    }
    return out + "]";
}

}  // namespace

// Anything but User is named "Organization", so a new enumerator needs its own case here and an
// entry in kEntityType.
std::string_view entity_type_name(EntityType type) noexcept {
    return type == EntityType::User ? "User" : "Organization";
}

nlohmann::ordered_json to_json(const OwnerStatus& owner) {
    // Starts as an array so that an owner without groups is written as [] and not null. Each
    // group's pairs of key and value become one object.
    nlohmann::ordered_json groups = nlohmann::ordered_json::array();
    for (const auto& group : owner.access_groups)
        groups.push_back({{"granting_organization", group.granting_organization}, {"slug", group.slug}});
    // ordered_json keeps insertion order, so the order of these assignments is the order in the
    // output.
    nlohmann::ordered_json out;
    out["actor_id"] = owner.actor_id;
    out["name"] = owner.name;
    out["type"] = entity_type_name(owner.customer_type);
    out["organizations"] = owner.organizations;
    out["access_groups"] = std::move(groups);
    return out;
}

nlohmann::ordered_json to_json(const TokenStatus& status) {
    nlohmann::ordered_json out;
    out["owner"] = to_json(status.owner);
    // A default-constructed JSON value is null, so the key is present even without a name.
    out["auth_mechanism_name"] =
        status.auth_mechanism_name ? nlohmann::ordered_json(*status.auth_mechanism_name) : nlohmann::ordered_json();
    return out;
}

std::string display(const TokenStatus& status) {
    auto span = kLog.info_span("fmt").enter();
    std::string out = "Logged in: true\n";
    // The names come from the service (through the daemon) and reach a
    // terminal: nothing in them may drive it.
    if (status.auth_mechanism_name)
        out += fmt::format("Auth mechanism: {}\n", escape_controls(*status.auth_mechanism_name));
    // This line is printed even when there is no mechanism, so the output has two or three lines.
    out += fmt::format("Tarnwick user name: {}\n", escape_controls(status.owner.name));
    return out;
}

// The bare name without quotes, unlike the string fields around it.
std::string debug_form(EntityType type) { return std::string(entity_type_name(type)); }

// Doubled braces in a fmt format string print as single ones.
std::string debug_form(const AccessGroup& group) {
    return fmt::format("AccessGroup {{ granting_organization: {}, slug: {} }}", debug_quoted(group.granting_organization),
                       debug_quoted(group.slug));
}

// Shows the member name customer_type, whereas the JSON forms call the same value "type".
std::string debug_form(const OwnerStatus& owner) {
    std::string groups = "[";
    for (std::size_t i = 0; i < owner.access_groups.size(); ++i) {
        if (i) groups += ", ";
        groups += debug_form(owner.access_groups[i]);
    }
    groups += "]";
    return fmt::format(
        "OwnerStatus {{ actor_id: {}, name: {}, customer_type: {}, organizations: {}, access_groups: {} }}",
        debug_quoted(owner.actor_id), debug_quoted(owner.name), debug_form(owner.customer_type),
        debug_strings(owner.organizations), groups);
}

std::string debug_form(const TarnwickTokenStatus& status) {
    return fmt::format("TarnwickTokenStatus {{ owner: {} }}", debug_form(status.owner));
}

// Flattens each access group to one string: organization "acme" with slug "dev" becomes
// "@acme/dev". The owner's name and type go out under customer_name and customer_type, not under
// the JSON keys used by to_json.
orlimar_ivs::IdentifyProperties identify_properties(const OwnerStatus& owner) {
    orlimar_ivs::IdentifyProperties properties;
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& group : owner.access_groups)
        groups.push_back(fmt::format("@{}/{}", group.granting_organization, group.slug));
    properties.set["actor_id"] = owner.actor_id;
    properties.set["customer_name"] = owner.name;
    properties.set["customer_type"] = entity_type_name(owner.customer_type);
    properties.set["organizations"] = owner.organizations;
    properties.set["access_groups"] = std::move(groups);
    return properties;
}

}  // namespace vz::tarnwick_client

namespace vz::json {

namespace tc = tarnwick_client;

namespace {
// The spellings must match entity_type_name, which writes this value.
constexpr auto kEntityType = unit_enum<tc::EntityType>({{"User", tc::EntityType::User},
                                                         {"Organization", tc::EntityType::Organization}});
constexpr auto kAccessGroup = record<tc::AccessGroup>(
    "AccessGroup", field("granting_organization", &tc::AccessGroup::granting_organization),
    field("slug", &tc::AccessGroup::slug));
// Only access_groups is marked as defaulted, so a reply may leave it out and the owner then keeps
// an empty list. The key "type" fills customer_type.
constexpr auto kOwnerStatus = record<tc::OwnerStatus>(
    "OwnerStatus", field("actor_id", &tc::OwnerStatus::actor_id), field("name", &tc::OwnerStatus::name),
    field("type", &tc::OwnerStatus::customer_type), field("organizations", &tc::OwnerStatus::organizations),
    field("access_groups", &tc::OwnerStatus::access_groups, defaulted));
constexpr auto kTarnwickTokenStatus =
    record<tc::TarnwickTokenStatus>("TarnwickTokenStatus", field("owner", &tc::TarnwickTokenStatus::owner));
// Adds the mechanism name to the owner; kTarnwickTokenStatus, for the service's own reply, has the
// owner alone.
constexpr auto kTokenStatus =
    record<tc::TokenStatus>("TokenStatus", field("owner", &tc::TokenStatus::owner),
                            field("auth_mechanism_name", &tc::TokenStatus::auth_mechanism_name));
}  // namespace

// These definitions are the way into the tables, which are private to this file; other code reads
// the types through Read.
tc::EntityType Read<tc::EntityType>::read(Reader& in) { return kEntityType.read(in); }
tc::AccessGroup Read<tc::AccessGroup>::read(Reader& in) { return kAccessGroup.read(in); }
tc::OwnerStatus Read<tc::OwnerStatus>::read(Reader& in) { return kOwnerStatus.read(in); }
tc::TarnwickTokenStatus Read<tc::TarnwickTokenStatus>::read(Reader& in) { return kTarnwickTokenStatus.read(in); }
tc::TokenStatus Read<tc::TokenStatus>::read(Reader& in) { return kTokenStatus.read(in); }

}  // namespace vz::json
