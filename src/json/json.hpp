#pragma once
// The typed JSON reader. nlohmann::json stays the value type and the writer;
// this module turns JSON text (or an nlohmann value) into our own records, with
// strict parsing, exact error texts and positions:
//
//   missing field `x` at line 1 column 2
//   duplicate field `x` at line 1 column 14
//   invalid type: string "x", expected u64 at line 1 column 9
//   invalid value: integer `300`, expected u8 at line 1 column 15
//   unknown variant `Enabled`, expected `enabled` or `disabled` at line 1 column 19
//   invalid length 1, expected struct Feature with 2 elements at line 1 column 5
//   data did not match any variant of untagged enum DerivedPath
//   EOF while parsing a value at line 1 column 0
//   trailing characters at line 1 column 3
//   recursion limit exceeded at line 1 column 128
//
// Reading a record:
//
//   struct SentryConfig { json::Tristate<std::string> endpoint; };
//   struct TelemetryConfig { std::optional<SentryConfig> sentry; };
//   struct Config {
//       TelemetryConfig telemetry;            // section defaults when absent
//       std::vector<std::string> sources;     // required
//       std::optional<std::uint64_t> memory;  // absent or null: nullopt
//       nlohmann::json payload;               // any value, kept as it is
//   };
//
//   template <> struct vz::json::Read<SentryConfig> {
//       static constexpr auto shape = json::record<SentryConfig>("SentryConfig",
//           json::field("endpoint", &SentryConfig::endpoint));
//   };
//   template <> struct vz::json::Read<TelemetryConfig> {
//       static constexpr auto shape = json::record<TelemetryConfig>("TelemetryConfig",
//           json::field("sentry", &TelemetryConfig::sentry));
//   };
//   template <> struct vz::json::Read<Config> {
//       static constexpr auto shape = json::record<Config>("Config",
//           json::field("telemetry", &Config::telemetry, json::defaulted),
//           json::field("sources", &Config::sources),
//           json::field("memoryBytes", &Config::memory),
//           json::field("payload", &Config::payload, json::defaulted));
//   };
//
//   Config config = json::from_text<Config>(text);     // throws json::JsonError
//   Config again = json::from_json<Config>(value);     // from an nlohmann value
//
// Headers: json/error.hpp (JsonError, Category, Unexpected), json/tristate.hpp
// (Tristate<T>), json/reader.hpp (the text reader and its primitives, for
// hand-written Read<T>), json/read.hpp (Read<T>, built-in types, from_text,
// from_json, parse), json/record.hpp (records), json/unions.hpp (enumerations
// and tagged / untagged unions).
//
// Built-in Read<T>: bool, integers (range-checked: "invalid value: integer
// `300`, expected u8"; a fraction or exponent is "invalid type: floating
// point"), double, std::string, std::optional<T>, Tristate<T>, std::vector<T>,
// std::map<K, V>, nlohmann::json and nlohmann::ordered_json.
//
// A hand-written Read<T> uses the Reader primitives (read_string, read_integer,
// read_object, ...) and refuses a value with `throw json::JsonError::custom(text)`;
// the error then gets the position of the enclosing value, as the reader we
// are compatible with does (in.fail(error) places it at the current position
// instead). Member readers given to json::field must be plain functions
// (`+[](json::Reader& in) { ... }` for a lambda).
//
// A json::JsonError is a vz::Error: a handler of vz::Error catches it, and
// context() keeps it reachable with find<json::JsonError>(); its what() is the
// full text with the position.

#include "json/error.hpp"
#include "json/read.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/tristate.hpp"
#include "json/unions.hpp"
