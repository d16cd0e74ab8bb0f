/*
 * Converts the request that adds a netrc token between JSON, its variant of mechanisms and a debug
 * form with the secrets redacted. Writing and debugging visit the variant and pick an overload by
 * mechanism. Reading captures the whole value, replaces a numeric mechanism with its name, and
 * lets the tag choose the function that reads the parameters. A compatibility wrapper also accepts
 * a bare token object, and forwards() turns either form into the current request.
 */
#include "shared/netrc_token_add_request.hpp"

#include "error/error.hpp"
#include "json/record.hpp"
#include "json/unions.hpp"
#include "logging/target.hpp"
#include "util/debug.hpp"
#include "util/secret.hpp"

#include <nlohmann/json.hpp>

namespace vz::shared {
namespace {

constexpr log::Target kLog{"veltrane_zivi::shared"};

}  // namespace

// The forms of each mechanism, found from its type.
namespace netrc_token_add {
namespace {

// Mechanism name and parameters as they go on the wire. Parameters start as an empty object, so a
// mechanism without any still writes {} and not null.
struct Tagged {
    std::string_view tag;
    nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
};

Tagged tagged(const Aws&) { return {"aws"}; }
// nlohmann::json turns a braced list into an object when its elements are all pairs starting with
// a string; here that gives {"trn": ...}.
Tagged tagged(const Gcp& v) { return {"gcp", {{"trn", v.trn}}}; }
Tagged tagged(const GithubAction& v) {
    return {"github-action", {{"id_token_url", v.id_token_url.as_str()}, {"id_token_token", v.id_token_token}}};
}
Tagged tagged(const GitlabPipeline& v) { return {"gitlab-pipeline", {{"jwt", v.jwt}}}; }
Tagged tagged(const TarnwickToken& v) { return {"tarnwick-token", {{"token", v.token}}}; }

std::string debug_of(const Aws&) { return "Aws"; }
std::string debug_of(const Gcp& v) { return DebugStruct("Gcp").field("trn", v.trn).finish(); }
std::string debug_of(const GithubAction& v) {
    return DebugStruct("GithubAction")
        .field_raw("id_token_url", v.id_token_url.debug())
        .field_raw("id_token_token", redacted_marker)
        .finish();
}
// Tokens and JWTs never reach a debug form or a log field.
std::string debug_of(const GitlabPipeline&) {
    return DebugStruct("GitlabPipeline").field_raw("jwt", redacted_marker).finish();
}
std::string debug_of(const TarnwickToken&) {
    return DebugStruct("TarnwickToken").field_raw("token", redacted_marker).finish();
}

}  // namespace
}  // namespace netrc_token_add

std::string NetrcTokenAddRequest::to_json_text() const {
    // The overload is chosen at compile time for every alternative, so a new mechanism doesn't
    // build until it has its own tagged(); debug() asks the same of debug_of().
    const netrc_token_add::Tagged t = std::visit([](const auto& v) { return netrc_token_add::tagged(v); }, value);
    nlohmann::ordered_json out;
    out["mechanism"] = t.tag;
    out["parameters"] = t.parameters;
    return out.dump();
}

std::string NetrcTokenAddRequest::debug() const {
    return std::visit([](const auto& v) { return netrc_token_add::debug_of(v); }, value);
}

// Consumes the wrapper, as the && demands: the token or the request is moved out of `value`. The
// span records debug() before that move, while the value is still whole.
NetrcTokenAddRequest NetrcTokenAddRequestWithBackwardsCompat::forwards() && {
    auto span = kLog.info_span("forwards", {log::field("self", debug())});
    auto entered = span.enter();
    if (auto* legacy = std::get_if<LegacyTarnwickToken>(&value))
        return NetrcTokenAddRequest{netrc_token_add::TarnwickToken{std::move(legacy->token)}};
    // Anything but the legacy form has to be a current request; std::get throws bad_variant_access
    // otherwise.
    return std::get<NetrcTokenAddRequest>(std::move(value));
}

std::string NetrcTokenAddRequestWithBackwardsCompat::debug() const {
    if (std::holds_alternative<LegacyTarnwickToken>(value))
        return DebugStruct("LegacyTarnwickToken").field_raw("token", redacted_marker).finish();
    return DebugTuple("CurrentStable").field_raw(std::get<NetrcTokenAddRequest>(value).debug()).finish();
}

}  // namespace vz::shared

namespace vz::json {
namespace {

namespace token_add = vz::shared::netrc_token_add;
using Request = vz::shared::NetrcTokenAddRequest;
using Compat = vz::shared::NetrcTokenAddRequestWithBackwardsCompat;

// Reads the variant's parameters, which must be an object (never the array form).
template <class T, class Shape>
T read_object_record(Reader& in, std::string_view expected, const Shape& shape) {
    // Captured as text so that its first character can be checked before the record shape, which
    // would also take an array, gets to read it.
    const std::string_view captured = in.capture_value();
    const auto start = captured.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || captured[start] != '{') {
        Reader probe = in.content(captured);
        // Called for its type error, which names `expected`: the value is not an object, so the
        // callback exists only to give the call its return type.
        return probe.read_object(expected, [](Reader::Object&) -> T { throw JsonError::custom("unreachable"); });
    }
    Reader content = in.content(captured);
    return shape.read(content);
}

Request read_aws(Reader& in) {
    // The keys are read and dropped, so unknown parameters are tolerated, but the parameters must
    // still be an object.
    return in.read_object("struct variant NetrcTokenAddRequest::Aws", [](Reader::Object& object) {
        while (object.next_key()) object.skip_value();
        return Request{token_add::Aws{}};
    });
}

Request read_gcp(Reader& in) {
    static constexpr auto shape =
        record<token_add::Gcp>("variant NetrcTokenAddRequest::Gcp", field("trn", &token_add::Gcp::trn));
    return Request{read_object_record<token_add::Gcp>(in, "struct variant NetrcTokenAddRequest::Gcp", shape)};
}

// The URL is held as plain text here, because the record reads strings and Url::parse runs
// afterwards.
struct GithubActionFields {
    std::string id_token_url;
    std::string id_token_token;
};

Request read_github_action(Reader& in) {
    static constexpr auto shape = record<GithubActionFields>(
        "variant NetrcTokenAddRequest::GithubAction", field("id_token_url", &GithubActionFields::id_token_url),
        field("id_token_token", &GithubActionFields::id_token_token));
    auto fields = read_object_record<GithubActionFields>(in, "struct variant NetrcTokenAddRequest::GithubAction",
                                                         shape);
    try {
        return Request{token_add::GithubAction{Url::parse(fields.id_token_url), std::move(fields.id_token_token)}};
    } catch (const vz::Error& e) {
        // A URL that doesn't parse is reported as a JSON error, like a wrong field.
        throw JsonError::custom(e.display());
    }
}

Request read_gitlab_pipeline(Reader& in) {
    static constexpr auto shape =
        record<token_add::GitlabPipeline>("variant NetrcTokenAddRequest::GitlabPipeline",
                                          field("jwt", &token_add::GitlabPipeline::jwt));
    return Request{
        read_object_record<token_add::GitlabPipeline>(in, "struct variant NetrcTokenAddRequest::GitlabPipeline", shape)};
}

Request read_tarnwick_token(Reader& in) {
    static constexpr auto shape =
        record<token_add::TarnwickToken>("variant NetrcTokenAddRequest::TarnwickToken",
                                         field("token", &token_add::TarnwickToken::token));
    return Request{
        read_object_record<token_add::TarnwickToken>(in, "struct variant NetrcTokenAddRequest::TarnwickToken", shape)};
}

Compat read_legacy(Reader& in) {
    static constexpr auto shape = record<Compat::LegacyTarnwickToken>(
        "variant NetrcTokenAddRequestWithBackwardsCompat::LegacyTarnwickToken",
        field("token", &Compat::LegacyTarnwickToken::token));
    return Compat{read_object_record<Compat::LegacyTarnwickToken>(
        in, "struct variant NetrcTokenAddRequestWithBackwardsCompat::LegacyTarnwickToken", shape)};
}

// Goes through Read<Request>::read, so a numbered mechanism works inside the wrapper too.
Compat read_current(Reader& in) { return Compat{json::read<Request>(in)}; }

}  // namespace

namespace {

// The order is part of the accepted input: a position here is the number a client may send, and
// the alternatives in Read<Request>::read are matched by the same index. Add new names at the end.
constexpr std::string_view kMechanisms[] = {"aws", "gcp", "github-action", "gitlab-pipeline", "tarnwick-token"};

// Both forms, the object {"mechanism": tag, "parameters": …} and the array
// [tag, parameters], may name the mechanism by its number (0 for "aws" up to
// 4 for "tarnwick-token"); the number is turned into its name, anything else
// is left for the union to judge.
std::optional<std::string> with_named_tag(std::string_view captured) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(captured);
    } catch (const std::exception&) {
        // Text this parser rejects is passed on unchanged, so the error comes from the union's own
        // reader.
        return std::nullopt;
    }
    nlohmann::json* tag = nullptr;
    if (value.is_array() && value.size() == 2) tag = &value[0];
    if (value.is_object() && value.contains("mechanism")) tag = &value["mechanism"];
    // Only non-negative integers count as unsigned here: 2 qualifies, while -1, 2.0 and "2" are
    // left alone.
    if (tag == nullptr || !tag->is_number_unsigned()) return std::nullopt;
    const auto index = tag->get<std::uint64_t>();
    if (index >= std::size(kMechanisms)) return std::nullopt;
    *tag = std::string(kMechanisms[index]);
    // For example, {"mechanism":2,"parameters":{}} comes back as
    // {"mechanism":"github-action","parameters":{}}. Keys are written in sorted order, because
    // nlohmann::json keeps its objects in a sorted map.
    return value.dump();
}

}  // namespace

Request Read<Request>::read(Reader& in) {
    static constexpr auto shape = adjacently_tagged<Request>(
        "NetrcTokenAddRequest", "mechanism", "parameters", alternative<Request>(kMechanisms[0], &read_aws),
        alternative<Request>(kMechanisms[1], &read_gcp), alternative<Request>(kMechanisms[2], &read_github_action),
        alternative<Request>(kMechanisms[3], &read_gitlab_pipeline),
        alternative<Request>(kMechanisms[4], &read_tarnwick_token));
    const auto captured = in.capture_value();
    if (const auto named = with_named_tag(captured)) {
        // Read inside this block, while `named` still holds the rewritten text.
        auto content = in.content(*named);
        return shape.read(content);
    }
    auto content = in.content(captured);
    return shape.read(content);
}

Compat Read<Compat>::read(Reader& in) {
    // The two forms differ at the top level: the legacy object has `token` itself, while the
    // current one keeps it under `parameters`.
    static constexpr auto shape = untagged<Compat>("NetrcTokenAddRequestWithBackwardsCompat",
                                                   alternative<Compat>(&read_legacy),
                                                   alternative<Compat>(&read_current));
    return shape.read(in);
}

}  // namespace vz::json
