#pragma once
// The records of the JSON log lines that nix-daemon writes, one object per
// line, and their reader: json::from_text<LogMessage>(line).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/read.hpp"
#include "nix_proto/hash.hpp"
#include "nix_proto/path.hpp"

namespace vz::nix_proto::json_log {

struct Msg {
    std::string msg;
    std::string debug() const;
};

struct Start {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    std::optional<std::vector<nlohmann::json>> fields;
    std::string text;
    std::string debug() const;
};

struct Stop {
    std::uint64_t id = 0;
    std::string debug() const;
};

struct HashMismatch {
    std::string store_path;  // held as text, not validated
    Hash got;
    Hash wanted;
    std::string debug() const;
};

struct HashMismatchMsg {
    HashMismatch payload;
    std::string debug() const;
};

struct DerivedPathOpaque {
    StorePath path;
};
struct DerivedPathBuilt {
    StorePath drv_path;
};
using DerivedPath = std::variant<DerivedPathOpaque, DerivedPathBuilt>;

enum class NamedBuildStatus {
    Built, Substituted, AlreadyValid, PermanentFailure, InputRejected, OutputRejected,
    TransientFailure, CachedFailure, TimedOut, MiscFailure, DependencyFailed, LogLimitExceeded,
    NotDeterministic, ResolvesToAlreadyValid, NoSubstituters, Cancelled,
};
// One of the named statuses, or the text of any other (Unknown).
using BuildStatus = std::variant<NamedBuildStatus, std::string>;

// Seconds since 1970-01-01T00:00:00Z, within the years 1 to 9999.
struct Timing {
    std::int64_t start_time = 0;
    std::int64_t stop_time = 0;
};

struct BuiltOutput {
    StorePath path;
    std::vector<std::string> signatures;
};

struct BuildResult {
    DerivedPath path;
    bool success = false;
    BuildStatus status;
    std::optional<Timing> timing;
    std::optional<std::map<DerivationOutputName, BuiltOutput>> built_outputs;
    std::optional<nlohmann::json> provenance;
    std::string debug() const;
};

struct BuildResultMsg {
    BuildResult payload;
    std::string debug() const;
};

struct GenericPayload {
    std::vector<nlohmann::json> fields;
    std::optional<nlohmann::json> payload;
    std::string debug() const;
};

// A result of a type this program does not interpret.
struct UnknownResult {
    std::uint64_t type = 0;
    GenericPayload payload;
};

struct ResultMsg {
    std::variant<HashMismatchMsg, BuildResultMsg, UnknownResult> value;
    std::string debug() const;
};

struct LogMessage {
    std::variant<ResultMsg, Start, Stop, Msg> value;
    std::string debug() const;
};

std::string_view name_of(NamedBuildStatus status);

// Reads a line as json::from_text<LogMessage> does, accepting and refusing
// the same lines, and gives the hash mismatch or build result it holds. The
// members of any other line are only checked, not kept.
std::optional<ResultMsg> read_known_result(std::string_view line);

}  // namespace vz::nix_proto::json_log

namespace vz::json {
template <>
struct Read<nix_proto::json_log::LogMessage> {
    static nix_proto::json_log::LogMessage read(Reader& in);
};
}  // namespace vz::json
