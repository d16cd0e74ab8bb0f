#include "main/args.hpp"

#include "util/debug.hpp"

namespace vz {

std::string_view to_string(InitPhase phase) {
    switch (phase) {
        case InitPhase::Init: return "init";
        case InitPhase::NixConfiguration: return "nix-configuration";
        case InitPhase::Certificates: return "certificates";
        case InitPhase::Mount: return "mount";
    }
    return "";
}

std::string_view to_string(Shell shell) {
    switch (shell) {
        case Shell::Bash: return "bash";
        case Shell::Elvish: return "elvish";
        case Shell::Fish: return "fish";
        case Shell::PowerShell: return "powershell";
        case Shell::Zsh: return "zsh";
    }
    return "";
}

std::string debug_form(InitPhase phase) {
    switch (phase) {
        case InitPhase::Init: return "Init";
        case InitPhase::NixConfiguration: return "NixConfiguration";
        case InitPhase::Certificates: return "Certificates";
        case InitPhase::Mount: return "Mount";
    }
    return "";
}

std::string debug_form(Shell shell) {
    switch (shell) {
        case Shell::Bash: return "Bash";
        case Shell::Elvish: return "Elvish";
        case Shell::Fish: return "Fish";
        case Shell::PowerShell: return "PowerShell";
        case Shell::Zsh: return "Zsh";
    }
    return "";
}

namespace {

std::string debug_method(const LoginMethod& method) {
    struct Visit {
        std::string operator()(const LoginMethod::Token& t) const {
            return DebugStruct("Token").field("token_file", t.token_file).finish();
        }
        std::string operator()(const LoginMethod::GithubAction&) const { return "GithubAction"; }
        std::string operator()(const LoginMethod::GitlabPipeline& g) const {
            return DebugStruct("GitlabPipeline").field("jwt_env_var", g.jwt_env_var).finish();
        }
        std::string operator()(const LoginMethod::Aws&) const { return "Aws"; }
        std::string operator()(const LoginMethod::Gcp& g) const {
            return DebugStruct("Gcp").field("trn", g.trn).finish();
        }
    };
    return std::visit(Visit{}, method.value);
}

std::string debug_device(const DeviceTokenCommand& device) {
    struct Visit {
        std::string operator()(const DeviceTokenCommand::List& l) const {
            return DebugStruct("List").field("org", l.org).field("limit", l.limit).finish();
        }
        std::string operator()(const DeviceTokenCommand::Create& c) const {
            return DebugStruct("Create").field("org", c.org).field("description", c.description).finish();
        }
        std::string operator()(const DeviceTokenCommand::Revoke& r) const {
            return DebugStruct("Revoke").field("org", r.org).field_raw("token_id", r.token_id.to_string()).finish();
        }
    };
    return DebugTuple("Device").field_raw(std::visit(Visit{}, device.value)).finish();
}

std::string debug_auth(const AuthCommand& auth) {
    struct Visit {
        std::string operator()(const LoginSubcommand& l) const { return DebugTuple("Login").field_raw(debug_form(l)).finish(); }
        std::string operator()(const AuthCommand::Bind& b) const {
            return DebugStruct("Bind").field("organization", b.organization).finish();
        }
        std::string operator()(const AuthCommand::Logout&) const { return "Logout"; }
        std::string operator()(const AuthCommand::Reset&) const { return "Reset"; }
        std::string operator()(const TokenSubcommand& t) const {
            return DebugTuple("Token").field_raw(debug_device(t.device)).finish();
        }
    };
    return std::visit(Visit{}, auth.value);
}

}  // namespace

std::string debug_form(const LoginSubcommand& login) {
    return DebugStruct("LoginSubcommand")
        .field_raw("method", login.method ? DebugTuple("Some").field_raw(debug_method(*login.method)).finish() : "None")
        .finish();
}

std::string debug_form(const Bug& bug) {
    return DebugStruct("Bug")
        .field("advisory", bug.advisory)
        .field("title", bug.title)
        .field("body", bug.body)
        .field("attachments", bug.attachments)
        .finish();
}

std::string debug_form(const VNCommand& command) {
    struct Visit {
        std::string operator()(const AuthCommand& a) const { return DebugTuple("Auth").field_raw(debug_auth(a)).finish(); }
        std::string operator()(const StatusCommand&) const { return "Status"; }
        std::string operator()(const DaemonCommand&) const { return "Daemon"; }
        std::string operator()(const InitArgs& i) const {
            return DebugTuple("Init")
                .field_raw(DebugStruct("InitArgs")
                               .field("stop_after", i.stop_after)
                               .field("keep_mounted", i.keep_mounted)
                               .finish())
                .finish();
        }
        std::string operator()(const Upgrade& u) const {
            return DebugTuple("Upgrade")
                .field_raw(DebugStruct("Upgrade")
                               .field("profile", u.profile)
                               .field("tools_version", u.tools_version)
                               .field("daemon_version", u.daemon_version)
                               .field("version", u.version)
                               .field("finalize", u.finalize)
                               .field("tool_url", u.tool_url)
                               .finish())
                .finish();
        }
        std::string operator()(const Bug& b) const { return DebugTuple("Bug").field_raw(debug_form(b)).finish(); }
        std::string operator()(const LoginSubcommand& l) const { return DebugTuple("Login").field_raw(debug_form(l)).finish(); }
        std::string operator()(const FixCommand& f) const {
            const auto& h = f.hashes;
            auto hashes = DebugStruct("FixHashes")
                              .field("auto_apply", h.auto_apply)
                              .field("since", h.since)
                              .field("before_context", h.before_context)
                              .field("after_context", h.after_context)
                              .field("json", h.json)
                              .field("directory", h.directory)
                              .finish();
            return DebugTuple("Fix")
                .field_raw(DebugStruct("FixCommand")
                               .field_raw("command", DebugTuple("Hashes").field_raw(hashes).finish())
                               .finish())
                .finish();
        }
        std::string operator()(const Completion& c) const {
            return DebugTuple("Completion").field_raw(DebugStruct("Completion").field("shell", c.shell).finish()).finish();
        }
        std::string operator()(const Builder& b) const {
            return DebugTuple("Builder")
                .field_raw(DebugStruct("Builder")
                               .field("builder_json", b.builder_json)
                               .field("memory_size", b.memory_size)
                               .field("cpu_count", b.cpu_count)
                               .field("kernel_loglevel", b.kernel_loglevel)
                               .field("kernel", b.kernel)
                               .field("initrd", b.initrd)
                               .finish())
                .finish();
        }
        std::string operator()(const VersionCommand&) const { return "Version"; }
    };
    return std::visit(Visit{}, command);
}

std::string debug_form(const Args& args) {
    return DebugStruct("Args")
        .field_raw("command", debug_form(args.command))
        .field("nix_bin", args.nix_bin)
        .field("config_file", args.config_file)
        .field("tarnwick_api_addr", args.endpoints.tarnwick_api_addr.as_str())
        .field("tarnwick_frontend_addr", args.endpoints.tarnwick_frontend_addr.as_str())
        .field("tarnwick_cache_addr", args.endpoints.tarnwick_cache_addr.as_str())
        .finish();
}

}  // namespace vz
