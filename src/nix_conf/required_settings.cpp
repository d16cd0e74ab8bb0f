/*
 * Assembles the required settings from answers that were gathered beforehand, so nothing here
 * waits or reads a flag itself. Small helpers produce the URLs, the key list and the builder JSON,
 * and required_settings inserts them in the order in which they will be listed. The builder
 * section is used twice: first to decide whether the native builder is on, then to fill in its
 * arguments.
 */
#include "nix_conf/required_settings.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "config/service_hosts.hpp"

namespace vz::nix_conf {
namespace {

std::string https(std::string_view host) { return "https://" + std::string(host); }

// The binary cache's public signing keys, numbered from 3.
constexpr int kFirstKeyNumber = 3;
// A key's number comes from its position: index 0 becomes 3 and index 7 becomes 10. Moving or
// inserting an entry in the middle therefore renames the keys after it.
constexpr std::array<std::string_view, 8> kPublicKeys = {
    "5lKj0PZ8lAQGZQ/KbfxKYvYLvSnOH9EMjfPvtSQ7pGM=",
    "BGMQXezF7HXU+264PGGi1Hwfd7mCDz33DgPMkpCbqA0=",
    "mTzy81m+BZqfl6kRPXvwpRE6+mmSdlyafZ95wAD61kI=",
    "QzqPeSc7vK8BFyCJanNR05bxAUaZoslgzd4lgmvt19g=",
    "XGR2D7KnXa2JkKmlEdtkMzAEiMn8aDIKWUn6Hj7aqGA=",
    "Y8pLJo3BQa3dGTv2WRQKYSASCzaNTNqW4IjHArlXOI4=",
    "EbfhYx5wsV1IqQqfOQ+9TXldI7vJllDhsB8mWmoJDzQ=",
    "HMSRXMGhwDBw9Yed7ZtFBiwHyDpeQf10h5vPnJqDMjE=",
};


}  // namespace

std::vector<std::string> cache_public_keys() {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kPublicKeys.size(); ++i) {
        keys.push_back(std::string(config::kTarnwickCacheHost) + "-" +
                       std::to_string(kFirstKeyNumber + static_cast<int>(i)) + ":" + std::string(kPublicKeys[i]));
    }
    return keys;
}

std::string cache_substituter() { return https(config::kTarnwickCacheHost); }
std::string install_substituter() { return https(config::kInstallHost); }

bool native_linux_builder_enabled(ExternalBuildersState flag, const config::BuilderConfig& builder) {
    // Allowed and Enabled count the same here; the file's own state must still be Enabled as well.
    bool flag_on = flag == ExternalBuildersState::Allowed || flag == ExternalBuildersState::Enabled;
    return flag_on && builder.state == config::BuilderConfigState::Enabled;
}

std::string external_builder_conf_line(const config::BuilderConfig& builder) {
    nlohmann::json args = nlohmann::json::array({"builder"});
    // Tests whether a value is present, not whether it is nonzero, so a size of 0 is still passed
    // on as "0".
    if (builder.memory_bytes) {
        args.push_back("--memory-size");
        args.push_back(std::to_string(*builder.memory_bytes));
    }
    if (builder.cpu_count) {
        args.push_back("--cpu-count");
        args.push_back(std::to_string(*builder.cpu_count));
    }
    // nlohmann::json keeps object members sorted by name: args, program, systems.
    nlohmann::json entry = {
        {"args", std::move(args)},
        {"program", kExternalBuilderProgram},
        {"systems", {"aarch64-linux", "x86_64-linux"}},
    };
    return nlohmann::json::array({std::move(entry)}).dump();
}

NixConfig required_settings(const RequiredInputs& inputs, const config::BuilderConfig& builder) {
    NixConfig config;
    std::string features = "nix-command flakes";
    if (inputs.native_linux_builder) {
        features += " external-builders";
        // Inserted before everything else, which puts it first in the block when the builder is
        // on.
        config.insert("external-builders", external_builder_conf_line(builder));
    }
    if (inputs.provenance) features += " provenance";
    config.insert("extra-experimental-features", std::move(features));
    config.insert("netrc-file", std::string(kNetrcPath));
    std::string cache = cache_substituter();
    std::string install = install_substituter();
    // The login state changes only this value; the trusted list below names both hosts either way.
    config.insert("extra-substituters", inputs.include_twc ? install : cache);
    config.insert("extra-trusted-substituters", cache + " " + install);
    std::string keys;
    // The space goes in front of each key but the first, so eight keys are joined by seven spaces.
    for (const auto& key : cache_public_keys()) keys += (keys.empty() ? "" : " ") + key;
    config.insert("extra-trusted-public-keys", std::move(keys));
    config.insert("upgrade-nix-store-path-url", install + "/veltrane-nix/stable/fallback-paths.nix");
    config.insert("ssl-cert-file", std::string(kSslCertFile));
    return config;
}

}  // namespace vz::nix_conf
