// The questions the managed settings ask through the writer: feature flags
// and the login state. Every failure gives the built-in answer.

#include "error/error.hpp"
#include "nix_conf/config_writer.hpp"
#include "nix_conf/feature_flags_json.hpp"
#include "nix_conf/log_target.hpp"

namespace vz::nix_conf {

// Without a recorder no flag can be read, and a missing payload is treated the same way: the
// builder stays disabled.
boost::asio::awaitable<ExternalBuildersState> ConfigWriter::external_builders() const {
    auto span = kLog.info_span("external_builders").enter();
    if (!recorder_) co_return ExternalBuildersState::Disabled;
    auto payload = co_await recorder_->get_feature_payload<BuilderConfig>(kNativeLinuxBuilderFlag);
    co_return payload ? payload->state : ExternalBuildersState::Disabled;
}

boost::asio::awaitable<bool> ConfigWriter::provenance() const {
    auto span = kLog.info_span("provenance").enter();
    if (!recorder_) co_return false;
    auto payload = co_await recorder_->get_feature_payload<Provenance>(kProvenanceFlag);
    // Needs both a payload and its enabled field to be true; a payload by itself does not switch
    // the feature on.
    co_return payload && payload->enabled;
}

// 0 stands both for "no answer" and for a cap of zero, and the smaller-of rule then makes
// eval-cores 0.
boost::asio::awaitable<std::uint8_t> ConfigWriter::parallel_eval_cores() const {
    auto span = kLog.info_span("parallel_eval_cores").enter();
    if (!recorder_) co_return 0;
    auto payload = co_await recorder_->get_feature_payload<ParallelEvalCores>(kParallelEvalMaxCoresFlag);
    co_return payload ? payload->max_cores : 0;
}

// An authentication handle decides alone when there is one; the token file is consulted only
// without it.
boost::asio::awaitable<bool> ConfigWriter::include_twc() const {
    auto span = kLog.info_span("include_twc").enter();
    if (auth_context_) {
        try {
            co_return auth_context_->get_method().is_logged_out();
        } catch (...) {
            const Error e = current_error();
            kLog.warn({log::field("e", e.display())}, "Failed to query authentication status");
            co_return true;
        }
    }
    try {
        // The token itself is wiped when it goes out of scope here.
        auto token = co_await auth::current_tarnwick_token(token_file_);
        // Only the presence of a token counts, not its content.
        co_return !token.has_value();
    } catch (...) {
        // Counts as logged out like the failure above, but without a warning.
        co_return true;
    }
}

}  // namespace vz::nix_conf
