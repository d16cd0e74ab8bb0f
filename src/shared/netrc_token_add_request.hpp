#pragma once
// The login request (POST /login and its aliases): one login mechanism with
// its parameters, and the older body that carried only a service token.

#include "json/read.hpp"
#include "util/url.hpp"

#include <string>
#include <variant>

namespace vz::shared {

namespace netrc_token_add {
struct Aws {
    friend bool operator==(const Aws&, const Aws&) = default;
};
struct Gcp {
    std::string trn;
    friend bool operator==(const Gcp&, const Gcp&) = default;
};
struct GithubAction {
    Url id_token_url;
    std::string id_token_token;
    friend bool operator==(const GithubAction&, const GithubAction&) = default;
};
struct GitlabPipeline {
    std::string jwt;
    friend bool operator==(const GitlabPipeline&, const GitlabPipeline&) = default;
};
struct TarnwickToken {
    std::string token;
    friend bool operator==(const TarnwickToken&, const TarnwickToken&) = default;
};
}  // namespace netrc_token_add

struct NetrcTokenAddRequest {
    std::variant<netrc_token_add::Aws, netrc_token_add::Gcp, netrc_token_add::GithubAction,
                 netrc_token_add::GitlabPipeline, netrc_token_add::TarnwickToken>
        value;

    // {"mechanism":"<tag>","parameters":{...}}
    std::string to_json_text() const;
    std::string debug() const;
    friend bool operator==(const NetrcTokenAddRequest&, const NetrcTokenAddRequest&) = default;
};

// Read only; which form a body is follows from its shape.
struct NetrcTokenAddRequestWithBackwardsCompat {
    struct LegacyTarnwickToken {
        std::string token;
    };
    std::variant<LegacyTarnwickToken, NetrcTokenAddRequest> value;

    // Either form as a current request; the legacy token becomes "tarnwick-token".
    NetrcTokenAddRequest forwards() &&;
    std::string debug() const;
};

}  // namespace vz::shared

namespace vz::json {
template <>
struct Read<shared::NetrcTokenAddRequest> {
    static shared::NetrcTokenAddRequest read(Reader& in);
};
template <>
struct Read<shared::NetrcTokenAddRequestWithBackwardsCompat> {
    static shared::NetrcTokenAddRequestWithBackwardsCompat read(Reader& in);
};
}  // namespace vz::json
