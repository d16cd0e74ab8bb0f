#include "command/fix/hashes/hashes.hpp"

#include "command/fix/hashes/events.hpp"
#include "command/fix/hashes/fixers/automatic.hpp"
#include "command/fix/hashes/fixers/manual.hpp"
#include "command/fix/hashes/json.hpp"
#include "command/fix/hashes/save.hpp"
#include "command/fix/hashes/scan.hpp"
#include "logging/target.hpp"
#include "runtime/blocking.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <utility>

namespace vz::command::fix_hashes {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::fix::hashes"};

// One rewrite accepted for the current file.
struct Operation {
    std::size_t line_index;
    std::size_t start;
    std::size_t end;
    std::string found;
    std::string replacement;
};

// The spans of the operations accepted so far, which never overlap: the
// start of each, by line, with its end.
class AcceptedSpans {
public:
    bool overlaps(const Match& match) const {
        auto next = ends_.lower_bound({match.line_index, match.start});
        if (next != ends_.end() && next->first.first == match.line_index && next->first.second < match.end)
            return true;
        if (next == ends_.begin()) return false;
        const auto before = std::prev(next);
        return before->first.first == match.line_index && before->second > match.start;
    }
    void add(const Match& match) { ends_.emplace(std::pair(match.line_index, match.start), match.end); }

private:
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> ends_;
};

void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

MatchContext context_of(const ListingEntry& entry, const std::vector<std::string_view>& lines, const Match& match,
                        std::size_t before_context, std::size_t after_context) {
    const std::size_t index = match.line_index;
    const std::size_t first = index - std::min(index, before_context);
    const std::size_t last = std::min(lines.size() - 1, index + std::min(after_context, lines.size()));
    return MatchContext{entry.display,
                        lines[index],
                        match.start,
                        match.end,
                        std::vector<std::string_view>(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                                      lines.begin() + static_cast<std::ptrdiff_t>(index)),
                        std::vector<std::string_view>(lines.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                                                      lines.begin() + static_cast<std::ptrdiff_t>(last) + 1),
                        index + 1};
}

// What the fixer chose for one match: the text to write, or none.
std::optional<std::string> decide(Fixer& fixer, const MatchContext& context, const Match& match) {
    const auto& replacements = match.entry->replacements;
    if (replacements.size() == 1) {
        if (fixer.should_fix_single(context, replacements.front())) return replacements.front().expected;
        return std::nullopt;
    }
    std::vector<const Replacement*> candidates;
    for (const auto& replacement : replacements) candidates.push_back(&replacement);
    return fixer.fix_multiple(context, candidates);
}

// The file's text with the operations, which do not overlap, applied.
std::string apply(const std::vector<std::string_view>& lines, std::vector<Operation> operations) {
    std::sort(operations.begin(), operations.end(), [](const Operation& a, const Operation& b) {
        return a.line_index != b.line_index ? a.line_index < b.line_index : a.start < b.start;
    });
    std::string text;
    auto next = operations.begin();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        std::size_t copied = 0;
        for (; next != operations.end() && next->line_index == i; ++next) {
            text.append(lines[i].substr(copied, next->start - copied)).append(next->replacement);
            copied = next->end;
        }
        text.append(lines[i].substr(copied));
    }
    return text;
}

// A file read during this run's turn on it (Turns, when it may be written).
struct Taken {
    std::shared_ptr<SourceFile> source;
    bool writable = false;
    Recovery recovery;
};

// Another program held the file's lock for longer than a run waits.
struct Held {};

void report_completed(const ListingEntry& entry) {
    std::fputs(fmt::format("Completed the rewrite of {} that an earlier run did not finish\n",
                           visible(entry.display.string()))
                   .c_str(),
               stderr);
}

// The error a run ends with when it passed over files that it should have
// searched or changed.
Error left_as_they_are(const std::vector<std::string>& files) {
    return Error(fmt::format("Files that were left as they are: {}", visible(fmt::format("{}", fmt::join(files, ", ")))));
}

std::filesystem::path project_directory(const std::optional<std::filesystem::path>& directory) {
    try {
        auto dir = std::filesystem::current_path();
        if (directory) dir /= *directory;
        return std::filesystem::canonical(dir);
    } catch (const std::filesystem::filesystem_error& e) {
        throw Error(e.code().message()).context(
            fmt::format("Could not open the directory {}", directory ? directory->string() : std::string(".")));
    }
}

}  // namespace

boost::asio::awaitable<ExitStatus> fix_hashes_user(const std::vector<ListingEntry>& entries, const SearchMap& map,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the command's own listing, search map and fixer, awaited at once
                                                   std::size_t before_context, std::size_t after_context,
                                                   Fixer& fixer) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the command's own listing, search map and fixer, awaited at once
    auto span = kLog.info_span("fix_hashes_user",
                               {log::field("entries", entries.size()), log::field("search", map.size()),
                                log::field("before_context", before_context),
                                log::field("after_context", after_context)});
    auto entered = span.enter();
    fixer.init();
    TermGuard guard(fixer);
    std::vector<std::string> left_alone;
    auto leave_alone = [&left_alone](const ListingEntry& entry, std::string_view reason) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): a plain lambda, called at once
        report_skipped(entry, reason);
        left_alone.push_back(entry.display.string());
    };
    const Scanner scanner(map);
    const Writer writer = Writer::of_this_process();
    // Shared with the blocking jobs, which may outlive this frame when it is cancelled.
    const auto reader = std::make_shared<ProjectReader>();
    const auto records = std::make_shared<Records>(Records::state_of_this_user());
    const auto turns = std::make_shared<Turns>();

    for (const auto& entry : entries) {
        kLog.trace({log::field("full_path", entry.full.string())}, "Searching for bad hashes");
        auto reading = [reader, records, turns, writer, entry]() -> std::variant<Taken, Unreachable, Held> {
            auto opened = reader->open(entry);
            if (const auto* unreachable = std::get_if<Unreachable>(&opened)) return *unreachable;
            Taken taken{std::make_shared<SourceFile>(std::move(std::get<SourceFile>(opened)))};
            SourceFile& source = *taken.source;
            // Only a file this run may write is waited for and made good.
            taken.writable = writer.may_write(source.fd.get(), source.status);
            if (taken.writable && !turns->take(source)) return Held{};
            read_text(source, entry.full);
            if (taken.writable) taken.recovery = recover(reader->tree(), entry.relative(), source, *records);
            if (taken.recovery.outcome != Recovery::Outcome::left) check_utf8(source, entry.full);
            return taken;
        };
        const auto read = co_await rt::spawn_blocking("read", reading);
        if (const auto* unreachable = std::get_if<Unreachable>(&read)) {
            if (*unreachable == Unreachable::through_link) left_alone.push_back(entry.display.string());
            continue;
        }
        if (std::holds_alternative<Held>(read)) {
            leave_alone(entry, "another program kept it locked");
            continue;
        }
        const auto& taken = std::get<Taken>(read);
        if (taken.recovery.outcome == Recovery::Outcome::left) {
            leave_alone(entry, fmt::format("a run that rewrote it did not finish, and it has changed since; what "
                                           "that run kept is in {}",
                                           taken.recovery.record.string()));
            continue;
        }
        if (taken.recovery.outcome == Recovery::Outcome::completed)
            report_completed(entry);
        const auto source = taken.source;
        const auto found = scanner.find(entry, source->text);
        if (!found) {
            left_alone.push_back(entry.display.string());
            continue;
        }
        const auto& matches = *found;
        if (!matches.empty() && !taken.writable) {
            leave_alone(entry, "it is not writable");
            continue;
        }
        const auto lines = matches.empty() ? std::vector<std::string_view>() : split_lines(source->text);

        std::vector<Operation> operations;
        AcceptedSpans accepted;
        for (const auto& match : matches) {
            const std::string_view matched = lines[match.line_index].substr(match.start, match.end - match.start);
            kLog.debug({log::field("line_number", match.line_index + 1), log::field("regex_match", matched)},
                       "found match");
            // A match overlapping an accepted one cannot be applied as well.
            if (accepted.overlaps(match)) continue;
            const auto context = context_of(entry, lines, match, before_context, after_context);
            if (auto chosen = decide(fixer, context, match)) {
                accepted.add(match);
                operations.push_back(Operation{match.line_index, match.start, match.end, std::string(matched),
                                               std::move(*chosen)});
            }
        }
        if (operations.empty()) {
            kLog.debug({log::field("path", entry.display.string())}, "No replacement operations selected for file");
            continue;
        }

        std::vector<std::string> messages;
        for (const auto& operation : operations)
            messages.push_back(fmt::format("on line {}: changed `{}` to `{}`", operation.line_index + 1,
                                           unquote(operation.found), unquote(operation.replacement)));
        auto saving = [reader, records, relative = entry.relative(), source, text = apply(lines, operations)] {
            return save_file(reader->tree(), relative, *source, text, *records);
        };
        Saved saved = Saved::written;
        try {
            saved = co_await rt::spawn_blocking("write", saving);
        } catch (...) {
            throw current_error().context(fmt::format("Failed to save updates to {}", entry.full.string()));
        }
        if (saved == Saved::changed_on_disk) {
            leave_alone(entry, "it changed on disk while the fixes were being chosen");
            continue;
        }
        fixer.report_changes(entry.display, std::move(messages));
    }
    if (!left_alone.empty()) throw left_as_they_are(left_alone);
    co_return ExitStatus::success();
}

boost::asio::awaitable<ExitStatus> fix_hashes(FixHashes options, std::filesystem::path socket) {
    auto span = kLog.info_span("fix_hashes", {log::field("fix", options.json ? "json" : "rewrite")});
    auto entered = span.enter();
    std::optional<Since> since;
    if (options.since) since = parse_since(*options.since, std::chrono::system_clock::now());
    auto events = co_await get_events(since, std::move(socket));
    const auto map = std::make_shared<const SearchMap>(build_search_replace(std::move(events), !options.json));
    if (map->empty()) {
        print(options.json ? report_json({}) : "No hash mismatches have been encountered recently.\n");
        co_return ExitStatus::success();
    }

    const auto dir = project_directory(options.directory);
    const bool is_file = std::filesystem::is_regular_file(dir);
    kLog.trace({log::field("is_file", is_file)}, "Determining project type");
    const Project project = is_file ? Project(Project::SingleFile{dir}) : Project::try_from_root(dir);
    const auto entries = co_await project.list_files();
    kLog.debug({log::field("entries", entries.size())}, "got paths from file listing");

    if (options.json) {
        const auto report = co_await fix_hashes_json(entries, map);
        print(report_json(report.files));
        if (!report.unsearched.empty()) throw left_as_they_are(report.unsearched);
        co_return ExitStatus::success();
    }
    std::unique_ptr<Fixer> fixer;
    if (options.auto_apply)
        fixer = std::make_unique<Automatic>();
    else
        fixer = std::make_unique<Manual>();
    co_return co_await fix_hashes_user(entries, *map, options.before_context, options.after_context, *fixer);
}

}  // namespace vz::command::fix_hashes
