#include "command/fix/hashes/hashes.hpp"

#include "command/fix/hashes/events.hpp"
#include "command/fix/hashes/fixers/automatic.hpp"
#include "command/fix/hashes/fixers/manual.hpp"
#include "command/fix/hashes/json.hpp"
#include "command/fix/hashes/mark.hpp"
#include "command/fix/hashes/save.hpp"
#include "command/fix/hashes/scan.hpp"
#include "logging/target.hpp"
#include "runtime/blocking.hpp"
#include "runtime/signal.hpp"
#include "util/standard_output.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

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

constexpr std::string_view kNoMismatches = "No hash mismatches have been encountered recently.\n";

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

// A file as it was first read, without waiting for anything.
struct Read {
    std::shared_ptr<SourceFile> source;
    bool writable = false;
    // An earlier run kept a record of it.
    bool pending = false;
    // The records, moved aside, of files that were at its path before.
    std::vector<Records::Retired> retired;
};

// What became of a file during this run's turn on it.
struct Turn {
    Recovery recovery;
    // Its text is not the one read before the turn.
    bool changed = false;
};

void report_completed(const ListingEntry& entry) {
    std::fputs(fmt::format("Completed the rewrite of {} that an earlier run did not finish\n",
                           visible(entry.display.string()))
                   .c_str(),
               stderr);
}

// The records of earlier runs that went so that few are kept.
void report_removed(const std::vector<std::filesystem::path>& removed) {
    for (const auto& record : removed)
        std::fputs(fmt::format("Removed {}, which an earlier run had moved aside, to keep at most {} of those\n",
                               visible(record.string()), Records::kRetiredKept)
                       .c_str(),
                   stderr);
}

void report_retired(const ListingEntry& entry, const std::filesystem::path& record,
                    const std::vector<std::filesystem::path>& removed) {
    std::fputs(fmt::format("A run that rewrote an earlier file at {} did not finish; what it kept is now in {}\n",
                           visible(entry.display.string()), visible(record.string()))
                   .c_str(),
               stderr);
    report_removed(removed);
}

void report_outdated(const ListingEntry& entry, const std::filesystem::path& record,
                     const std::vector<std::filesystem::path>& removed) {
    std::fputs(fmt::format("A run that rewrote {} did not finish, and it has changed since; what that run kept is now "
                           "in {}\n",
                           visible(entry.display.string()), visible(record.string()))
                   .c_str(),
               stderr);
    report_removed(removed);
}

// The signals whose default action ends the process and that come from
// outside it (the keyboard's, kill's, timers', limits'), less those it was
// started ignoring, which still do nothing.
std::vector<int> stopping_signals() {
    std::vector<int> signals{SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1, SIGUSR2, SIGALRM,
                             SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO};
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGRTMIN
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
#endif
    std::erase_if(signals, [](int signal) {
        struct sigaction action {};
        return ::sigaction(signal, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
               action.sa_handler == SIG_IGN;
    });
    return signals;
}

// What a job run without stops gave, and the stop it was asked meanwhile.
template <class T>
struct Held {
    T result;
    std::optional<int> stop;
};

// Runs `job` on the blocking pool with every stopping signal held off: a
// run asked to stop while it writes a file finishes or undoes that write
// first. The caller tells what the write changed, then stops as it was
// asked (stop_as_asked).
template <class Job>
boost::asio::awaitable<Held<std::invoke_result_t<Job>>> without_stops(const char* name, Job job) {
    std::optional<int> stop;
    std::exception_ptr failure;
    std::optional<std::invoke_result_t<Job>> result;
    {
        rt::SignalListener stops(stopping_signals());
        try {
            result.emplace(co_await rt::spawn_blocking(name, std::move(job)));
        } catch (...) {
            failure = std::current_exception();
        }
        stop = stops.try_recv();
    }
    // The listener is gone and the signal's own action back.
    if (failure) {
        if (stop) ::raise(*stop);
        std::rethrow_exception(failure);
    }
    co_return Held<std::invoke_result_t<Job>>{std::move(*result), stop};
}

void stop_as_asked(std::optional<int> stop) {
    if (stop) ::raise(*stop);
}

// The error a run ends with when it passed over files that it should have
// searched or changed.
Error left_as_they_are(const std::vector<std::string>& files) {
    return Error(fmt::format("Files that were left as they are: {}", visible(fmt::format("{}", fmt::join(files, ", ")))));
}

// Whether the running user keeps a record of a rewrite that a run did not
// finish, in any project.
bool records_kept() {
    try {
        return Records(Records::state_of_this_user()).any();
    } catch (const Error& e) {
        kLog.warn({log::field("e", e.alternate())}, "The records of unfinished rewrites cannot be looked at");
        return false;
    }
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
    // Files whose path goes through a symbolic link, looked at once the
    // files they may lead to were fixed.
    std::vector<ListingEntry> linked;

    for (const auto& entry : entries) {
        kLog.trace({log::field("full_path", entry.full.string())}, "Searching for bad hashes");
        auto reading = [reader, records, writer, entry]() -> std::variant<Read, Unreachable> {
            auto opened = reader->open(entry);
            if (const auto* unreachable = std::get_if<Unreachable>(&opened)) return *unreachable;
            Read read{std::make_shared<SourceFile>(std::move(std::get<SourceFile>(opened)))};
            SourceFile& source = *read.source;
            read_text(source, entry.full);
            // Only a file this run may write is waited for and made good.
            read.writable = writer.may_write(source.fd.get(), source.status);
            if (read.writable) {
                for (const auto& replaced : records->replaced_at(entry.full, source.status))
                    read.retired.push_back(records->retire(replaced));
                read.pending = pending(source, entry.full, *records);
            }
            // What a run left half written is looked at during the turn.
            if (!read.pending) check_utf8(source, entry.full);
            return read;
        };
        const auto first = co_await rt::spawn_blocking("read", reading);
        if (const auto* unreachable = std::get_if<Unreachable>(&first)) {
            if (*unreachable == Unreachable::through_link) linked.push_back(entry);
            continue;
        }
        const auto& read = std::get<Read>(first);
        for (const auto& retired : read.retired) report_retired(entry, retired.record, retired.removed);
        const auto source = read.source;
        auto found = read.pending ? std::optional<std::vector<Match>>(std::vector<Match>())
                                  : scanner.find(entry, source->text);
        if (!found) {
            left_alone.push_back(entry.display.string());
            continue;
        }
        // A turn only on a file that will be written: waiting for another
        // program is for files with a match or a rewrite to make good.
        if (read.writable && (read.pending || !found->empty())) {
            auto taking = [turns, entry, source] { return turns->take(*source, entry.full); };
            if (!co_await rt::spawn_blocking("turn", taking)) {
                leave_alone(entry, "another program kept it locked");
                continue;
            }
            auto recovering = [reader, records, entry, source, pending = read.pending] {
                Turn turn;
                const std::string before = std::move(source->text);
                read_again(*source, entry.full);
                turn.changed = pending || source->text != before;
                turn.recovery = recover(reader->tree(), entry.relative(), *source, *records);
                if (turn.recovery.outcome != Recovery::Outcome::left &&
                    turn.recovery.outcome != Recovery::Outcome::elsewhere)
                    check_utf8(*source, entry.full);
                return turn;
            };
            const auto recovered = co_await without_stops("recover", recovering);
            const auto& turn = recovered.result;
            bool goes_on = true;
            switch (turn.recovery.outcome) {
                case Recovery::Outcome::left:
                    leave_alone(entry, fmt::format("a run that rewrote it did not finish, and it has changed since; "
                                                   "what that run kept is in {}",
                                                   turn.recovery.record.string()));
                    goes_on = false;
                    break;
                case Recovery::Outcome::elsewhere:
                    leave_alone(entry, left_torn(turn.recovery.record, entry.full));
                    goes_on = false;
                    break;
                case Recovery::Outcome::completed:
                    report_completed(entry);
                    break;
                case Recovery::Outcome::retired:
                    report_retired(entry, turn.recovery.record, turn.recovery.removed);
                    break;
                case Recovery::Outcome::outdated:
                    report_outdated(entry, turn.recovery.record, turn.recovery.removed);
                    break;
                case Recovery::Outcome::nothing:
                    break;
            }
            stop_as_asked(recovered.stop);
            if (!goes_on) continue;
            if (turn.changed) found = scanner.find(entry, source->text);
            if (!found) {
                left_alone.push_back(entry.display.string());
                continue;
            }
        }
        const auto& matches = *found;
        if (!matches.empty() && !read.writable) {
            leave_alone(entry, writer.not_writable());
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
        Held<Saved> saved{Saved::written, std::nullopt};
        try {
            saved = co_await without_stops("write", saving);
        } catch (...) {
            throw current_error().context(fmt::format("Failed to save updates to {}", entry.full.string()));
        }
        switch (saved.result) {
            case Saved::changed_on_disk:
                leave_alone(entry, "it changed on disk while the fixes were being chosen");
                break;
            case Saved::changed_while_written:
                leave_alone(entry, fmt::format("it changed on disk while it was being written; what this run kept "
                                               "is in {}",
                                               records->path_of(source->status).string()));
                break;
            case Saved::written:
                fixer.report_changes(entry.display, std::move(messages));
                break;
        }
        stop_as_asked(saved.stop);
    }
    if (!linked.empty()) {
        auto looking = [linked] {
            std::vector<std::optional<LinkTarget>> targets;
            for (const auto& entry : linked) targets.push_back(link_target(entry));
            return targets;
        };
        const auto targets = co_await rt::spawn_blocking("links", looking);
        for (std::size_t i = 0; i < linked.size(); ++i)
            if (link_needs_work(targets[i], scanner)) leave_alone(linked[i], "its path goes through a symbolic link");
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
    // Without mismatches, only what an earlier run left unfinished is looked at.
    if (map->empty() && !records_kept()) {
        write_standard_output(options.json ? report_json({}) : kNoMismatches);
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
        write_standard_output(report_json(report.files));
        if (!report.unsearched.empty() || !report.unfinished.empty()) throw passed_over(report);
        co_return ExitStatus::success();
    }
    if (map->empty()) {
        write_standard_output(kNoMismatches);
        Automatic nothing_to_ask;
        co_return co_await fix_hashes_user(entries, *map, 0, 0, nothing_to_ask);
    }
    std::unique_ptr<Fixer> fixer;
    if (options.auto_apply)
        fixer = std::make_unique<Automatic>();
    else
        fixer = std::make_unique<Manual>();
    co_return co_await fix_hashes_user(entries, *map, options.before_context, options.after_context, *fixer);
}

}  // namespace vz::command::fix_hashes
