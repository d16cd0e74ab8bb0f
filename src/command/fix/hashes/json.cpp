/*
 * Collects the wrong hashes in the listed files and renders them as one JSON line. fix_hashes_json
 * hands the whole listing to a single blocking job, which opens and reads a file, asks whether an
 * earlier rewrite left it unfinished, checks its UTF-8 and only then searches it. Matches become
 * Fix values that own their text, and files that are passed over go by name into one of two lists.
 * report_json turns the fixes into the document, and passed_over turns the two lists into an
 * error.
 */
#include "command/fix/hashes/json.hpp"

#include "command/fix/hashes/mark.hpp"
#include "command/fix/hashes/records.hpp"
#include "command/fix/hashes/scan.hpp"
#include "command/fix/hashes/fixers/fixer.hpp"
#include "error/error.hpp"
#include "logging/target.hpp"
#include "runtime/blocking.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vz::command::fix_hashes {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::fix::hashes::json"};

// The JSON library throws an exception of its own when it dumps a string that is not UTF-8, so the
// path is checked first to fail with vz::Error.
std::string utf8_path(const std::filesystem::path& path) {
    std::string text = path.string();
    if (!is_valid_utf8(text)) throw Error("path contains invalid UTF-8 characters");
    return text;
}

// Lines count from 0 in a match and from 1 in the report. The found text is the bytes from start
// up to but not including end: in `a = "x";` start 4 and end 7 give `"x"` with its quotes.
std::vector<Fix> fixes_in(std::string_view text, const std::vector<Match>& matches) {
    std::vector<Fix> fixes;
    if (matches.empty()) return fixes;
    const auto lines = split_lines(text);
    for (const auto& match : matches) {
        Fix fix{match.line_index + 1, std::string(lines[match.line_index].substr(match.start, match.end - match.start)),
                {}};
        // Lists all candidates in the order of the entry; nothing is chosen here, even when there
        // are several.
        for (const auto& replacement : match.entry->replacements)
            fix.mismatches.push_back(Mismatch{replacement.derivation, replacement.expected});
        fixes.push_back(std::move(fix));
    }
    return fixes;
}

// The running user's records, when there is a state directory to keep them in.
std::optional<Records> records_of_this_user() {
    // A missing state directory must not stop the report: without records, the marks on the files
    // are still judged.
    try {
        return Records(Records::state_of_this_user());
    } catch (const Error& e) {
        kLog.warn({log::field("e", e.alternate())}, "No records of unfinished rewrites can be looked at");
        return std::nullopt;
    }
}

// Why the file read as `source` is not searched, when a run did not finish
// rewriting it: it holds part of its new text as the running user's record
// tells, or carries a mark, whoever's, that shows it is not whole. A record
// that does not describe the file as it is now is none of its concern; a
// marked file that a run without `--json` completes by itself is named as
// such.
std::optional<std::string> unfinished(std::optional<Records>& records, const SourceFile& source,
                                      const std::filesystem::path& path) {
    const auto mark = read_mark(source.fd.get(), path);
    std::optional<Record> record;
    if (records) {
        try {
            record = records->find(source.status);
        } catch (const Error& e) {
            // Dropping the records here also drops them for the files that follow, as the caller
            // passes the same object each time. The warning is thus logged once and not for every
            // file.
            kLog.warn({log::field("e", e.alternate())}, "The records of unfinished rewrites cannot be looked at");
            records.reset();
        }
    }
    // True when the mark names the very record this user would keep for this file. If that record
    // is also whole, its old and new text decide below and the mark is not judged.
    const bool ours = records && mark.mark && mark.mark->record == records->path_of(source.status);
    if (!(ours && record && record->whole)) {
        switch (mark.judge(source.text)) {
            case Marked::torn:
                return left_torn(mark.mark ? mark.mark->record : std::filesystem::path(), path);
            case Marked::padded:
                return std::string("a run that rewrote it stopped before it cut the file to its new length; a run "
                                   "without --json completes it");
            case Marked::whole:
            case Marked::unmarked:
                // A mark that is present and judged whole settles the matter, so the record is not
                // compared. Without a present mark the record has the last word.
                if (mark.state == FileMark::State::present) return std::nullopt;
                break;
        }
    }
    // Text equal to the old one means that nothing was written, and text equal to the new one that
    // all of it was; neither counts as unfinished. Other text counts only if left_by_rewrite
    // accepts it as a mix of the two.
    if (!record || !record->whole || source.text == record->old_text || source.text == record->new_text ||
        !left_by_rewrite(source.text, record->old_text, record->new_text))
        return std::nullopt;
    return fmt::format("a run that rewrote it did not finish; what that run kept is in {}", record->path.string());
}

}  // namespace

// Empty lists add no part. With a.nix unfinished and b.nix and c.nix unsearched, the parts are
// "Files that a run did not finish rewriting: a.nix" and "Files that were not searched: b.nix,
// c.nix", joined by "; ".
Error passed_over(const JsonReport& report) {
    std::vector<std::string> parts;
    if (!report.unfinished.empty())
        parts.push_back(
            fmt::format("Files that a run did not finish rewriting: {}", fmt::join(report.unfinished, ", ")));
    if (!report.unsearched.empty())
        parts.push_back(fmt::format("Files that were not searched: {}", fmt::join(report.unsearched, ", ")));
    return Error(visible(fmt::format("{}", fmt::join(parts, "; "))));
}

boost::asio::awaitable<JsonReport> fix_hashes_json(std::vector<ListingEntry> entries,
                                                   std::shared_ptr<const SearchMap> map) {
    // The size has to be taken here, before the entries are moved into the job.
    auto span = kLog.info_span("fix_hashes_json", {log::field("entries", entries.size()),
                                                   log::field("search", map->size())});
    auto entered = span.enter();
    // One job of the blocking pool reads and searches the files in order; it
    // owns what it reads, as it runs on when this frame is cancelled.
    auto collect = [listing = std::make_shared<const std::vector<ListingEntry>>(std::move(entries)), map] {
        const Scanner scanner(*map);
        ProjectReader reader;
        JsonReport report;
        auto records = records_of_this_user();
        for (const auto& entry : *listing) {
            auto opened = reader.open(entry);
            auto* source = std::get_if<SourceFile>(&opened);
            if (source == nullptr) {
                // Only a link whose target needs work is worth a message. Other unreachable
                // entries, such as a file deleted since it was listed, are passed over silently.
                if (std::get<Unreachable>(opened) == Unreachable::through_link &&
                    link_needs_work(link_target(entry), scanner)) {
                    report_skipped(entry, "its path goes through a symbolic link");
                    report.unsearched.push_back(entry.display.string());
                }
                continue;
            }
            // The order matters: a half-written file may end inside a character, and checking
            // UTF-8 first would throw and lose the report for all files instead of naming this
            // one.
            read_text(*source, entry.full);
            if (const auto reason = unfinished(records, *source, entry.full)) {
                report_skipped(entry, *reason);
                report.unfinished.push_back(entry.display.string());
                continue;
            }
            check_utf8(*source, entry.full);
            const auto matches = scanner.find(entry, source->text);
            // No value means that the search itself failed, which the scanner has already
            // reported. An empty list means no match, and such a file is left out below.
            if (!matches) {
                report.unsearched.push_back(entry.display.string());
                continue;
            }
            auto fixes = fixes_in(source->text, *matches);
            if (!fixes.empty()) report.files.push_back(FileFix{entry.display, std::move(fixes)});
        }
        return report;
    };
    co_return co_await rt::spawn_blocking("fix_hashes_json", collect);
}

std::string report_json(const std::vector<FileFix>& files) {
    // The ordered type keeps the members as inserted, where the plain one would sort them by name.
    // Starting from array() makes an empty list come out as [] and not as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& file : files) {
        nlohmann::ordered_json fixes = nlohmann::ordered_json::array();
        for (const auto& fix : file.fixes) {
            nlohmann::ordered_json mismatches = nlohmann::ordered_json::array();
            for (const auto& mismatch : fix.mismatches)
                mismatches.push_back({{"derivation", utf8_path(mismatch.derivation)},
                                      {"replacement", mismatch.replacement}});
            fixes.push_back({{"line", fix.line}, {"found", fix.found}, {"mismatches", std::move(mismatches)}});
        }
        list.push_back({{"file", utf8_path(file.file)}, {"fixes", std::move(fixes)}});
    }
    nlohmann::ordered_json report = {{"version", "v1"}, {"files", std::move(list)}};
    return report.dump() + "\n";
}

}  // namespace vz::command::fix_hashes
