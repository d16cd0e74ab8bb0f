/*
 * Builds the administrator's part of the netrc and renders machine entries to text. Each usable
 * source is read off the executor, parsed strictly, and passed through `merge_source`, which
 * checks its size before `merge_entries` filters it machine by machine. One `Merge` carries the
 * accepted entries, their rendered size and the error count through the whole run, so the order of
 * the sources decides which duplicate wins. Buffers that hold secrets are wiped or kept in
 * `SecretString` along the way.
 */
#include "config/combined_netrc.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/log_target.hpp"
#include "config/netrc_document.hpp"
#include "error/error.hpp"
#include "runtime/blocking.hpp"
#include "util/debug.hpp"
#include "util/secret_file.hpp"

namespace vz::config {
namespace {

constexpr std::string_view kNixStore = "/nix/store";
// A netrc holds a handful of machines; anything larger is not one.
constexpr std::size_t kNetrcSourceLimit = 1024 * 1024;

struct TarnwickHosts {
    std::string api;
    std::string frontend;
    std::string cache;
    bool contains(const std::string& name) const { return name == api || name == frontend || name == cache; }
};

// `missing` is the message thrown when the address has no host. That error leaves
// `load_combined_netrc`, unlike the problems with sources, which are counted.
std::string host_of(const Url& url, const char* missing) {
    auto host = url.host_str();
    if (!host) throw Error(missing);
    return std::string(*host);
}

// The entries accepted so far; wiped when released, like the combined netrc.
struct Merge {
    Merge() = default;
    // The source is wiped after the move so that no entry data stays behind in it. Declaring this
    // constructor also rules out copies, which would duplicate the secrets.
    Merge(Merge&& other) noexcept : combined(std::move(other.combined)), errors(other.errors), size(other.size) {
        wipe(other.combined);
    }
    // Assigning over a filled `Merge` would drop its entries without the destructor's wipe, so it
    // is not possible.
    Merge& operator=(Merge&&) = delete;
    ~Merge() { wipe(combined); }

    NetrcDocument combined;
    std::uint64_t errors = 0;
    // The bytes the combined entries take in the netrc.
    std::size_t size = 0;
};

// Appends the accepted machine entries of one parsed source.
void merge_entries(Merge& merge, NetrcDocument source, const TarnwickHosts& hosts, const std::string& file) {
    // The missing-name check must come first because the later branches dereference
    // `machine.name`. Refused entries fall through to the error count, while an accepted one skips
    // it with `continue`. For names a, b, a, the first a and b are kept and `errors` grows by one.
    // The duplicate search covers entries from earlier sources too.
    for (NetrcMachine& machine : source.machines) {
        if (!machine.name) {
            kLog.error({log::field("additional_netrc_file", file)},
                       "netrc source contained a machine without a name; skipping machine");
        } else if (*machine.name == "default") {
            kLog.error({log::field("additional_netrc_file", file)},
                       "netrc source contained a machine with a default name, which is prohibited by "
                       "veltrane-zivi; skipping machine");
        } else if (hosts.contains(*machine.name)) {
            kLog.error({log::field("additional_netrc_file", file)},
                       "netrc source contained a forbidden entry for a tarnwick host; skipping machine");
        } else if (std::any_of(merge.combined.machines.begin(), merge.combined.machines.end(),
                               [&](const NetrcMachine& kept) { return kept.name == machine.name; })) {
            kLog.error({log::field("additional_netrc_file", file), log::field("machine_name", *machine.name)},
                       "netrc source contained a duplicate entry for machine; skipping machine (however the first "
                       "occurrence will stay)");
        } else {
            merge.combined.machines.push_back(std::move(machine));
            continue;
        }
        ++merge.errors;
    }
    // Refused entries are still in `source` with their secrets, next to the remains of the moved
    // ones.
    wipe(source);
}

// The bytes `machines` take in the netrc from `first` on.
std::size_t rendered_size(const std::vector<NetrcMachine>& machines, std::size_t first) {
    // Each line is measured by rendering it, and the added 1 is the line feed `render_netrc`
    // writes after it. The rendered copy sits in a `SecretString` because it contains the entry's
    // secret.
    std::size_t size = 0;
    for (std::size_t i = first; i < machines.size(); ++i)
        size += SecretString(render_machine_line(machines[i])).expose().size() + 1;
    return size;
}

// Appends the accepted machine entries of one parsed source, unless the
// source's entries would take the merged ones past the room the netrc has for
// them.
void merge_source(Merge& merge, NetrcDocument source, const TarnwickHosts& hosts, const std::string& file) {
    // The room is 1048576 - 262144 = 786432 bytes, and filling it exactly is allowed. The test
    // counts all entries of the source, even those `merge_entries` would refuse. With 700000 bytes
    // merged, a source of 100000 is refused, but a later one of 50000 still fits. A refused source
    // adds one error however many entries it has.
    if (merge.size + rendered_size(source.machines, 0) > kNetrcFileLimit - kServiceEntriesRoom) {
        wipe(source);
        kLog.error({log::field("additional_netrc_file", file)},
                   "netrc source would take the netrc past {} bytes; skipping file", kNetrcFileLimit);
        ++merge.errors;
        return;
    }
    // New entries are appended, so measuring from `first` adds just what this source contributed.
    // Refused entries take no room, and the sum stays within the limit checked above.
    const std::size_t first = merge.combined.machines.size();
    merge_entries(merge, std::move(source), hosts, file);
    merge.size += rendered_size(merge.combined.machines, first);
}

boost::asio::awaitable<Merge> process_additional_netrc_sources(ServiceEndpoints endpoints,
                                                               std::vector<std::string> sources) {
    Merge merge;
    std::vector<std::string> in_store;
    std::vector<std::string> usable;
    // The test looks at the path's text, before anything is opened. Both lists keep the configured
    // order, which matters for duplicates.
    for (const std::string& source : sources) {
        (source.starts_with(kNixStore) ? in_store : usable).push_back(source);
    }
    if (!in_store.empty()) {
        const std::string invalid = fmt::format("{}", fmt::join(in_store, ", "));
        kLog.error({log::field("invalid_paths", invalid)},
                   "additional_netrc_sources cannot contain paths from the nix store; skipping these sources");
        // The store paths share one log line and count as one error together, so two of them add
        // 1, not 2.
        ++merge.errors;
    }
    // The hosts are worked out before the first read and even when no source is usable, so an
    // address without a host fails the load regardless of the sources.
    const TarnwickHosts hosts{host_of(endpoints.tarnwick_api_addr, "tarnwick api address lacks a host"),
                              host_of(endpoints.tarnwick_frontend_addr, "tarnwick frontend address lacks a host"),
                              host_of(endpoints.tarnwick_cache_addr, "tarnwick cache address lacks a host")};
    for (const std::string& source : usable) {
        std::optional<SecretString> text;
        try {
            // File access can block, so it runs away from the coroutine's executor. The closure
            // owns its own copy of the path.
            text = co_await rt::spawn_blocking("read additional netrc source",
                                               [path = std::filesystem::path(source)] {
                                                   return read_secret_file(path, kNetrcSourceLimit, Links::follow);
                                               });
        } catch (...) {
            const Error e = current_error();
            kLog.error({log::field("additional_netrc_file", source), log::field("e", e.display())},
                       "failed to read additional netrc source; skipping file");
            ++merge.errors;
            continue;
        }
        NetrcDocument document;
        try {
            // One syntax error discards the whole file, including entries that parsed before it.
            // Only `NetrcParseError` is handled here; another exception ends the load.
            document = parse_netrc_strict(text->expose());
        } catch (const NetrcParseError& e) {
            kLog.error({log::field("additional_netrc_file", source), log::field("e", std::string_view(e.what()))},
                       "failed to parse additional netrc source; skipping file");
            ++merge.errors;
            continue;
        }
        merge_source(merge, std::move(document), hosts, source);
    }
    co_return merge;
}

}  // namespace

boost::asio::awaitable<InnerNetrc> load_combined_netrc(ServiceEndpoints endpoints,
                                                       std::vector<std::string> additional_netrc_sources,
                                                       orlimar_ivs::Recorder recorder) {
    const std::string sources_debug = debug(additional_netrc_sources);
    auto span = kLog.info_span("load_combined_netrc", {log::field("additional_netrc_sources", sources_debug)})
                    .enter();
    // The list is passed on without a move because its length is still needed below.
    Merge merge = co_await process_additional_netrc_sources(endpoints, additional_netrc_sources);
    // `length` counts the configured sources, refused ones included, while `total` counts accepted
    // entries. Three sources, of which one is in the store, one unreadable and one holds two good
    // entries, give length 3, total 2 and 2 errors.
    const std::uint64_t length = additional_netrc_sources.size();
    const std::uint64_t total = merge.combined.machines.size();
    co_await recorder.record("additional_netrc_source_aggregation",
                             orlimar_ivs::Json{{"additional_netrc_sources_length", length},
                                               {"additional_netrc_sources_total_entries", total},
                                               {"additional_netrc_num_errors", merge.errors}});
    kLog.debug({log::field("additional_netrc_sources_length", length),
                log::field("additional_netrc_sources_total_entries", total),
                log::field("additional_netrc_sources_num_errors", merge.errors)},
               "aggregated additional_netrc_sources");
    // The entries leave `merge` here, so `total` has to be read before this point.
    co_return InnerNetrc(std::move(merge.combined));
}

SecretString render_netrc(const std::vector<NetrcMachine>& machines) {
    // Each line is rendered once into its own holder; the text is reserved in
    // full first so that no secret is left behind in a released buffer.
    std::vector<SecretString> lines;
    // Reserving keeps the holders from being moved to a new buffer while they fill.
    lines.reserve(machines.size());
    // The starting 1 covers the lone line feed of an empty list. Lines of 10 and 20 bytes reserve
    // 1 + 11 + 21 = 33 bytes for a text of 32, so `text` never has to grow.
    std::size_t size = 1;
    for (const NetrcMachine& machine : machines) {
        lines.emplace_back(render_machine_line(machine));
        size += lines.back().expose().size() + 1;
    }
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) text += '\n';
        text += lines[i].expose();
    }
    text += '\n';
    return SecretString(std::move(text));
}

}  // namespace vz::config
