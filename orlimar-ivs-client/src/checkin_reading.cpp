/*
 * Maps the JSON text of a check-in onto its types through declared record shapes. The check-in's
 * shape reads the server options and the flags, and these in turn use the two helper readers for
 * the parts that need more than a plain field. One helper tolerates algorithms it has no name for,
 * while the other fails the read when a payload is not valid JSON text.
 */
#include "checkin_reading.hpp"

#include <memory>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "logging/target.hpp"

namespace orlimar_ivs {
namespace {

namespace json = vz::json;

const vz::log::Target compression_log{"orlimar_ivs_client::compression_set"};

constexpr auto algorithm_names = json::unit_enum<CompressionAlgorithm>(
    {{"identity", CompressionAlgorithm::Identity}, {"zstd", CompressionAlgorithm::Zstd}});

// An array of algorithm names; names of other algorithms are logged and skipped.
CompressionSet read_compression_set(json::Reader& in) {
    return in.read_array("a sequence", [](json::Reader::Array& array) {
        // An empty array, or one with no known name but identity, leaves this false.
        CompressionSet set{.zstd = false};
        while (array.next()) {
            // The element's text is taken whole before it is interpreted, so the array is already
            // past it when reading the name fails. In ["other", "zstd"] the first is logged and
            // the second still sets the flag. An error thrown by the capture itself is outside the
            // try and ends the read.
            const std::string_view element = array.element().capture_value();
            try {
                json::Reader content = array.element().content(element);
                if (algorithm_names.read(content) == CompressionAlgorithm::Zstd) set.zstd = true;
            } catch (const json::JsonError& e) {
                compression_log.trace({vz::log::field("e", e.message())}, "Unsupported compression algorithm");
            }
        }
        return set;
    });
}

// A JSON string whose content is JSON text, parsed.
std::optional<Json> read_json_string(json::Reader& in) {
    const std::string text = in.read_string();
    try {
        return json::parse(text);
    } catch (const json::JsonError& e) {
        // Only the message of the inner error is kept, and it goes on as a failure of the
        // enclosing read.
        throw json::JsonError::custom(e.what());
    }
}

}  // namespace
}  // namespace orlimar_ivs

template <>
struct vz::json::Read<orlimar_ivs::ServerOptions> {
    static constexpr auto shape = json::record<orlimar_ivs::ServerOptions>(
        "ServerOptions", json::field("compression_algorithms", &orlimar_ivs::ServerOptions::compression_algorithms,
                                     &orlimar_ivs::read_compression_set));
};

template <>
struct vz::json::Read<orlimar_ivs::JsonFeature> {
    // Only payload is marked optional. When present it goes through read_json_string, the
    // counterpart of the dump in write_checkin.
    static constexpr auto shape = json::record<orlimar_ivs::JsonFeature>(
        "Feature", json::field("variant", &orlimar_ivs::JsonFeature::variant),
        json::field("payload", &orlimar_ivs::JsonFeature::payload, &orlimar_ivs::read_json_string,
                    json::Presence::optional));
};

// Flags are shared read-only once read.
template <>
struct vz::json::Read<std::shared_ptr<const orlimar_ivs::JsonFeature>> {
    static std::shared_ptr<const orlimar_ivs::JsonFeature> read(Reader& in) {
        return std::make_shared<const orlimar_ivs::JsonFeature>(json::read<orlimar_ivs::JsonFeature>(in));
    }
};

namespace {
// The default for server_options lets a record made by write_checkin be read, since that leaves
// the key out.
constexpr auto checkin_shape = vz::json::record<orlimar_ivs::Checkin>(
    "Checkin", vz::json::field("server_options", &orlimar_ivs::Checkin::server_options, vz::json::defaulted),
    vz::json::field("options", &orlimar_ivs::Checkin::options));
}  // namespace

// The shape is private to this file, so readers elsewhere come through this function.
orlimar_ivs::Checkin vz::json::Read<orlimar_ivs::Checkin>::read(Reader& in) { return checkin_shape.read(in); }
