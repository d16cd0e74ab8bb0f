#pragma once
// `veltrane-zivi bug`: a bug report (title, body and attached files) sent
// through telemetry, its identifier printed for the user to quote.

#include "command/bug/bug_args.hpp"
#include "error/error.hpp"
#include "orlimar_ivs/json.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "util/uuid.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace vz::command::bug {

inline constexpr std::string_view kReceiptPath = "/nix/receipt.json";

// Where a report's contents come from.
struct Sources {
    // Attached before the user's files, always.
    std::vector<std::filesystem::path> always_attached;
    // The body when it is "-".
    std::function<std::string()> read_stdin;
    std::size_t attachment_limit;
};

struct Report {
    // The event's properties, keys in order: "bug_uuid", "bug_advisory",
    // "bug_title", "bug_body", then "attachment_{i}_name" with either
    // "attachment_{i}_value_gz_b64" or "attachment_{i}_error" per attachment.
    orlimar_ivs::Json properties;
    // For each of the user's files the report goes without, the line that
    // names it and says why.
    std::vector<std::string> left_out;
};

// Blocks on reading; throws vz::Error when standard input or an opened
// attachment cannot be read, or compression fails.
Report report_properties(const Bug& bug, const Uuid& id, const Sources& sources);

// Builds the report, records it, sends it at once and prints
// "Bug report ID: {id}". A report that cannot leave the machine (telemetry
// off, no transport, or the transport refused it) is an error instead.
boost::asio::awaitable<ExitStatus> bug(Bug bug, orlimar_ivs::Recorder recorder);

}  // namespace vz::command::bug
