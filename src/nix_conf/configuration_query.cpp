/*
 * Asks the Nix program for its settings as JSON and hands back the one that was named.
 * configuration_value runs the command, checks the exit status, reads the reply into a map and
 * only then looks up the key; each of these steps reports its failure as a ConfigError of its own
 * kind. The header's get_configuration_key turns the JSON value into the caller's type through
 * read_setting_value, whose path case is defined here.
 */
#include "nix_conf/configuration_query.hpp"

#include <fmt/format.h>

#include <map>

#include "error/error.hpp"
#include "json/record.hpp"
#include "nix_conf/log_target.hpp"
#include "process/command.hpp"
#include "util/debug.hpp"
#include "util/utf8.hpp"

namespace vz::nix_conf {
namespace {

// One entry of the reply; everything but its value in force is ignored.
struct Setting {
    nlohmann::json value;
};

// A stream as a quoted text, or as its byte values when it is not UTF-8.
std::string stream_debug(const std::string& bytes) {
    // Text stays readable; the bytes 0xff 0x41 are not UTF-8 and come out as [255, 65].
    if (is_valid_utf8(bytes)) return debug_quoted(bytes);
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        // The cast keeps high bytes positive: where char is signed, 0xff would otherwise print as
        // -1.
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return out + "]";
}

// Names what was found in place of the expected type, so the refusal can show the offending value.
json::Unexpected unexpected(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return json::Unexpected::null();
        case nlohmann::json::value_t::boolean: return json::Unexpected::boolean(value.get<bool>());
        // The parser stores 5 as unsigned and -5 as signed, so both integer kinds need a case to
        // keep their full range.
        case nlohmann::json::value_t::number_unsigned:
            return json::Unexpected::unsigned_integer(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer:
            return json::Unexpected::signed_integer(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return json::Unexpected::floating(value.get<double>());
        case nlohmann::json::value_t::string: return json::Unexpected::string(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return json::Unexpected::sequence();
        // Objects end up here; JSON text gives no other remaining type.
        default: return json::Unexpected::map();
    }
}

}  // namespace
}  // namespace vz::nix_conf

namespace vz::json {
// A specialisation has to be declared in a namespace that encloses its template, hence the switch
// to vz::json between two nix_conf blocks.
template <>
struct Read<nix_conf::Setting> {
    static constexpr auto shape = record<nix_conf::Setting>("Setting", field("value", &nix_conf::Setting::value));
};
}  // namespace vz::json

namespace vz::nix_conf {

ConfigError ConfigError::spawn(std::string reason) {
    return ConfigError(Kind::Spawn, fmt::format("nix config show --json failed to spawn: {}", reason));
}

ConfigError ConfigError::failed(process::ExitStatus status, const std::string& standard_output,
                                const std::string& standard_error) {
    return ConfigError(Kind::Failed,
                       fmt::format("nix config show --json failed: Output {{ status: {}, stdout: <{} bytes>, "
                                   "stderr: {} }}",
                                   status.debug(), standard_output.size(), stream_debug(standard_error)));
}

ConfigError ConfigError::no_such_setting(const std::string& key) {
    return ConfigError(Kind::NoSuchSetting, fmt::format("No configuration setting named `{}` exists", key));
}

ConfigError ConfigError::json(const json::JsonError& error) {
    ConfigError refused(Kind::Json, error.what());
    refused.set_cause(Typed{}, std::make_exception_ptr(error));
    return refused;
}

namespace detail {

template <>
std::filesystem::path read_setting_value<std::filesystem::path>(const nlohmann::json& value) {
    // Checked before get, which would throw the JSON library's own exception for a number or a
    // list; get_configuration_key catches only JsonError.
    if (!value.is_string()) throw json::JsonError::invalid_type(unexpected(value), "path string");
    return std::filesystem::path(value.get<std::string>());
}

// Both parameters are taken by value, so the coroutine owns them while it is suspended and the
// caller's strings may be gone by then.
boost::asio::awaitable<nlohmann::json> configuration_value(std::filesystem::path nix_bin, std::string key) {
    const std::string bin = debug_quoted(nix_bin.native());
    auto span = kLog.info_span("get_configuration_key", {log::field("nix_bin", bin), log::field("key", key)})
                    .enter();
    process::Command command(nix_bin / "nix");
    command.arg("config").arg("show").arg("--json");
    process::Output output;
    try {
        output = co_await command.output();
    } catch (...) {
        // The report names the program first; the cause is the system's text.
        const Error e = current_error();
        std::string reason = e.display();
        if (auto* system = e.find<std::system_error>()) reason = system->code().message();
        throw ConfigError::spawn(reason);
    }
    // Comes before the parsing, so that a failed run is reported with its status and standard
    // error and not as malformed JSON.
    if (!output.status.success()) {
        throw ConfigError::failed(output.status, output.standard_output, output.standard_error);
    }
    std::map<std::string, Setting> settings;
    try {
        settings = json::from_text<std::map<std::string, Setting>>(output.standard_output);
    } catch (const json::JsonError& e) {
        throw ConfigError::json(e);
    }
    auto found = settings.find(key);
    if (found == settings.end()) throw ConfigError::no_such_setting(key);
    // The value is a member of a map entry, which co_return would copy without the move.
    co_return std::move(found->second.value);
}

}  // namespace detail
}  // namespace vz::nix_conf
