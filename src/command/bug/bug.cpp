/*
 * Collects a bug report into JSON properties, records it as a telemetry event and sends it at
 * once. The coroutine bug makes the identifier and the Sources, then runs report_properties on a
 * blocking thread, where standard input and the attachments are read. Files that cannot be
 * attached are listed on standard error before the event is handed to the recorder. The identifier
 * is printed last, after a delivery that succeeded, so a user who has one can quote it.
 */
#include "command/bug/bug.hpp"

#include "command/bug/gz_b64.hpp"
#include "command/bug/read_input.hpp"
#include "config/daemon_config.hpp"
#include "http_client/errors.hpp"
#include "logging/sink.hpp"
#include "logging/target.hpp"
#include "runtime/blocking.hpp"
#include "util/standard_output.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <unistd.h>

namespace vz::command::bug {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::bug"};

std::string attachment_key(std::size_t number, std::string_view what) {
    return fmt::format("attachment_{}_{}", number, what);
}

// Adds the attachment's entries; why it was left out, if it was.
std::optional<std::string> add_attachment(orlimar_ivs::Json& properties, std::size_t number,
                                          const std::filesystem::path& path, std::size_t limit) {
    // A path may hold bytes that are not UTF-8, which a JSON string cannot carry. The name is
    // stored before the file is read, so a skipped attachment still has one.
    const auto name = vz::lossy_utf8(path.native());
    properties[attachment_key(number, "name")] = name;
    auto read = read_attachment(path, limit);
    if (auto* skipped = std::get_if<Skipped>(&read)) {
        // Must come before the moves below, which empty skipped->debug. A Skipped result is
        // recorded and the report goes on; an exception from read_attachment ends the whole
        // report.
        kLog.debug({log::field("attachment", name), log::field("e", skipped->debug)},
                   "Could not read a path, skipping");
        properties[attachment_key(number, "error")] = std::move(skipped->debug);
        return std::move(skipped->words);
    }
    properties[attachment_key(number, "value_gz_b64")] = gz_b64(std::get<std::string>(read));
    return std::nullopt;
}

// Sending can take the telemetry's whole time limits; on a terminal the
// user sees what the wait is for.
void announce_sending() {
    // Nothing is said when standard error is redirected, so scripts and log files do not collect
    // the line.
    if (!log::stderr_is_terminal()) return;
    std::fputs("Sending the bug report to Veltrane Systems...\n", stderr);
    std::fflush(stderr);
}

void print_id(const Uuid& id) {
    with_context("Failed to print the bug report ID",
                 [&] { write_standard_output(fmt::format("Bug report ID: {}\n", id.to_string())); });
}

}  // namespace

// Reads the body before any file, so a failing standard input ends the report first.
Report report_properties(const Bug& bug, const Uuid& id, const Sources& sources) {
    Report report{orlimar_ivs::Json::object(), {}};
    auto& properties = report.properties;
    properties["bug_uuid"] = id.to_string();
    properties["bug_advisory"] = bug.advisory;
    properties["bug_title"] = bug.title;
    // A missing body is stored as a plain empty string, while an empty standard input is still
    // compressed and so gives non-empty text. Only exactly "-" means standard input; " -" is taken
    // literally.
    if (!bug.body) {
        properties["bug_body"] = "";
    } else if (*bug.body == "-") {
        properties["bug_body"] = gz_b64(sources.read_stdin());
    } else {
        properties["bug_body"] = gz_b64(*bug.body);
    }
    // One counter runs over both lists: with two fixed files, the user's first file is number 2.
    std::size_t number = 0;
    // The returned reason is dropped on purpose of the loop below: left_out covers just the user's
    // own files, and a missing fixed file shows only in its error entry.
    for (const auto& path : sources.always_attached)
        add_attachment(properties, number++, path, sources.attachment_limit);
    for (const auto& path : bug.attachments) {
        if (auto why = add_attachment(properties, number++, path, sources.attachment_limit)) {
            report.left_out.push_back(fmt::format("The attachment {} was left out of the bug report: {}\n",
                                                  vz::lossy_utf8(path.native()), *why));
        }
    }
    return report;
}

boost::asio::awaitable<ExitStatus> bug(Bug bug, orlimar_ivs::Recorder recorder) {
    auto span = kLog.info_span("bug", {log::field("bug", debug_form(bug))}).enter();
    const auto id = Uuid::new_v7();
    Sources sources{{std::filesystem::path(config::kDefaultConfigPath), std::filesystem::path(kReceiptPath)},
                    [] { return read_to_end(STDIN_FILENO); },
                    kMaxAttachmentSize};
    // The job owns what it reads: it runs on after a cancelled wait for it.
    auto build = [bug, id, sources] { return report_properties(bug, id, sources); };
    // Reading files and standard input blocks, so it runs away from the coroutine's own thread.
    auto report = co_await rt::spawn_blocking("bug report", build);
    // Each of the user's files the report goes without is named, so that
    // nobody counts on it having been sent.
    for (const auto& line : report.left_out) std::fputs(line.c_str(), stderr);

    // An advisory report is recorded under the event name "log", any other under "bug". The
    // properties are moved out and must not be used after this.
    co_await recorder.record(bug.advisory ? "log" : "bug", std::move(report.properties));
    announce_sending();
    const auto delivery = co_await recorder.deliver_now();
    // Both failing outcomes throw, so print_id below is reached only for a report that was sent.
    switch (delivery.outcome) {
        case orlimar_ivs::Delivery::Outcome::Sent: break;
        case orlimar_ivs::Delivery::Outcome::NoTransport:
            throw Error("The bug report was not sent: telemetry is disabled or has no transport configured")
                .without_location();
        case orlimar_ivs::Delivery::Outcome::Failed:
            throw Error(fmt::format("The bug report was not sent: {}", delivery.failure)).without_location();
    }
    print_id(id);
    co_return ExitStatus::success();
}

}  // namespace vz::command::bug
