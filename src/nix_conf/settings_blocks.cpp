// The two settings blocks of a rendering, asked of the writer in a fixed order.

#include "nix_conf/config_writer.hpp"
#include "nix_conf/log_target.hpp"
#include "nix_conf/required_settings.hpp"
#include "nix_conf/user_overridable_settings.hpp"

namespace vz::nix_conf {

boost::asio::awaitable<NixConfig> user_overridable_config(const ConfigWriter& writer) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the writer's own member coroutine passes *this and awaits at once
    auto span = kLog.info_span("user_overridable_config").enter();
    std::uint8_t cap = co_await writer.parallel_eval_cores();
    co_return user_overridable_settings(cap, configured_processor_count());
}

boost::asio::awaitable<NixConfig> required_config(const ConfigWriter& writer) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the writer's own member coroutine passes *this and awaits at once
    auto span = kLog.info_span("required_config").enter();
    const config::BuilderConfig& builder = writer.config().inner.builder;
    RequiredInputs inputs;
    inputs.native_linux_builder = native_linux_builder_enabled(co_await writer.external_builders(), builder);
    kLog.debug({log::field("native_linux_builder_enabled", inputs.native_linux_builder)},
               "Maybe writing Duziri Dudaz Evorava configuration");
    inputs.provenance = co_await writer.provenance();
    inputs.include_twc = co_await writer.include_twc();
    co_return required_settings(inputs, builder);
}

boost::asio::awaitable<NixConfContents> build_contents(const ConfigWriter& writer) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the writer's own member coroutine passes *this and awaits at once
    auto span = kLog.info_span("new").enter();
    NixConfContents contents;
    contents.user_overridable = co_await user_overridable_config(writer);
    contents.required = co_await required_config(writer);
    co_return contents;
}

}  // namespace vz::nix_conf
