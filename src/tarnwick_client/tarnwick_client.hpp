#pragma once
// The service's answer on a token: who owns it, and the status the local API
// hands on (owner and the login mechanism in use).

#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "orlimar_ivs/event.hpp"

namespace vz::tarnwick_client {

enum class EntityType { User, Organization };

struct AccessGroup {
    std::string granting_organization;
    std::string slug;
    friend bool operator==(const AccessGroup&, const AccessGroup&) = default;
};

struct OwnerStatus {
    std::string actor_id;
    std::string name;
    EntityType customer_type = EntityType::User;
    std::vector<std::string> organizations;
    std::vector<AccessGroup> access_groups;
    friend bool operator==(const OwnerStatus&, const OwnerStatus&) = default;
};

// The reply of GET /token/status.
struct TarnwickTokenStatus {
    OwnerStatus owner;
    friend bool operator==(const TarnwickTokenStatus&, const TarnwickTokenStatus&) = default;
};

struct TokenStatus {
    OwnerStatus owner;
    std::optional<std::string> auth_mechanism_name;
    friend bool operator==(const TokenStatus&, const TokenStatus&) = default;
};

std::string_view entity_type_name(EntityType type) noexcept;

// Compact JSON in field order; an absent mechanism name is written as null.
nlohmann::ordered_json to_json(const OwnerStatus& owner);
nlohmann::ordered_json to_json(const TokenStatus& status);

// "Logged in: true", the mechanism line when there is a name, the user-name
// line; each ends in a line feed.
std::string display(const TokenStatus& status);

std::string debug_form(EntityType type);
std::string debug_form(const AccessGroup& group);
std::string debug_form(const OwnerStatus& owner);
std::string debug_form(const TarnwickTokenStatus& status);

// The telemetry person properties of an owner: five "$set" entries.
orlimar_ivs::IdentifyProperties identify_properties(const OwnerStatus& owner);

}  // namespace vz::tarnwick_client

namespace vz::json {
template <>
struct Read<tarnwick_client::EntityType> {
    static tarnwick_client::EntityType read(Reader& in);
};
template <>
struct Read<tarnwick_client::AccessGroup> {
    static tarnwick_client::AccessGroup read(Reader& in);
};
template <>
struct Read<tarnwick_client::OwnerStatus> {
    static tarnwick_client::OwnerStatus read(Reader& in);
};
template <>
struct Read<tarnwick_client::TarnwickTokenStatus> {
    static tarnwick_client::TarnwickTokenStatus read(Reader& in);
};
template <>
struct Read<tarnwick_client::TokenStatus> {
    static tarnwick_client::TokenStatus read(Reader& in);
};
}  // namespace vz::json
