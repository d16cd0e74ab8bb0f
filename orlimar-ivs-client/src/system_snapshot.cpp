/*
 * Collects facts about the host and the process and writes them as JSON or as debug text.
 * SystemSnapshot::portable fills the snapshot from small helpers that read the environment, files
 * under /etc and /proc, and from system calls; a helper that finds no answer returns nothing, and
 * the field stays unset. Both JSON forms start from ordered_members, which fixes the names and
 * order of the members, and add the extra fields after it. The debug text has its own list, so a
 * new field has to be added in both places.
 */
#include "orlimar_ivs/system_snapshot.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string_view>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace orlimar_ivs {

namespace {

// An absent value leaves its key out altogether instead of writing null.
template <class T>
void put(nlohmann::ordered_json& out, std::string_view key, const std::optional<T>& value) {
    if (value) out[std::string(key)] = *value;
}

nlohmann::ordered_json ordered_members(const SystemSnapshot& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Unlike the optional members below, the host name keeps its key and is null when unknown.
    out["host_name"] = s.host_name ? nlohmann::ordered_json(*s.host_name) : nlohmann::ordered_json(nullptr);
    put(out, "$os", s.operating_system);
    put(out, "$os_version", s.operating_system_version);
    put(out, "$locale", s.locale);
    put(out, "$timezone", s.timezone);
    out["target_triple"] = s.target_triple;
    out["stdin_is_terminal"] = s.stdin_is_terminal;
    out["is_ci"] = s.is_ci;
    put(out, "processor_count", s.processor_count);
    out["physical_memory_bytes"] = s.physical_memory_bytes;
    out["boot_time"] = s.boot_time;
    put(out, "process_name", s.process_name);
    return out;
}

// A variable that is not set equals nothing, not even an empty value.
bool env_is(const char* name, std::string_view value) {
    const char* set = std::getenv(name);
    return set && value == set;
}

// Worked out on the first call and kept for the life of the process, so later changes to the
// environment are not seen.
bool detected_ci() {
    static const bool ci = [] {
        for (const char* name : {"CI", "CONTINUOUS_INTEGRATION", "BUILD_NUMBER", "GITHUB_ACTIONS", "GITLAB_CI",
                                 "BUILDKITE", "CIRCLECI", "TRAVIS", "JENKINS_URL", "TEAMCITY_VERSION"}) {
            const char* value = std::getenv(name);
            // Empty, "false" and "0" do not count as set, and the search goes on with the next
            // name: CI=false with BUILD_NUMBER=17 still gives true. The comparison is exact, so
            // "False" counts as set.
            if (value && *value && std::string_view(value) != "false" && std::string_view(value) != "0") {
                return true;
            }
        }
        return false;
    }();
    return ci;
}

// An empty variable is treated like one that is not set.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> system_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = env_text(name)) {
            // Cuts off the encoding: "en_US.UTF-8" becomes "en_US". "C.UTF-8" becomes "C", which
            // names no language, so the next variable is tried.
            auto text = value->substr(0, value->find('.'));
            if (text != "C" && text != "POSIX") return text;
        }
    }
    return std::nullopt;
}

std::optional<std::string> system_timezone() {
    // TZ goes first, without the leading colon that POSIX allows: ":Europe/Berlin" gives
    // "Europe/Berlin". After it come /etc/timezone and then the target of the /etc/localtime link.
    if (auto tz = env_text("TZ")) return tz->front() == ':' ? tz->substr(1) : *tz;
    std::ifstream file("/etc/timezone");
    std::string name;
    if (std::getline(file, name) && !name.empty()) return name;
    char target[256];
    ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    // readlink writes no terminating zero, so the view takes its length from the result.
    std::string_view path(target, static_cast<std::size_t>(n));
    auto at = path.find("zoneinfo/");
    if (at == std::string_view::npos) return std::nullopt;
    // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin".
    return std::string(path.substr(at + 9));
}

std::optional<std::string> os_release_value(std::string_view key) {
    std::ifstream file("/etc/os-release");
    std::string line;
    while (std::getline(file, line)) {
        // The key has to be followed directly by '=', or "VERSION" would also match a "VERSION_ID"
        // line. The size test comes first, to keep the index in range.
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
            std::string value = line.substr(key.size() + 1);
            // Takes off the surrounding double quotes, so "12" in quotes becomes 12. Escapes
            // inside the value are left as they are.
            if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return std::nullopt;
}

// Counts distinct pairs of package and core, so threads that share a core count once: one package
// with 4 cores and 8 threads lists 8 processors but gives 4. Without any "core id" line the count
// falls back to the logical processors, where 0 means unknown.
std::optional<std::uint64_t> physical_cores() {
    std::ifstream file("/proc/cpuinfo");
    std::string line;
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical;
    while (std::getline(file, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Drops the padding before the colon, so "core id", two tabs and ": 3" give the key "core
        // id". The value starts after the colon and one space, and is empty when the line ends at
        // the colon.
        auto key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        auto value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
        // Remembered for the "core id" line that follows in the same processor's block, so this
        // line has to come first.
        if (key == "physical id") physical = value;
        if (key == "core id") cores.emplace(physical, value);
    }
    if (!cores.empty()) return cores.size();
    auto count = std::thread::hardware_concurrency();
    if (count == 0) return std::nullopt;
    return count;
}

std::optional<std::string> invoked_name() {
    std::ifstream file("/proc/self/cmdline");
    std::string first;
    // The arguments in this file end in zero bytes, so reading up to the first one gives the name
    // the process was started with, including any path.
    if (std::getline(file, first, '\0') && !first.empty()) return first;
    return std::nullopt;
}

}  // namespace

SystemSnapshot SystemSnapshot::portable() {
    SystemSnapshot s;
    s.is_ci = detected_ci() || env_is("ORLIMAR_IVS_IN_CI", "1");
    s.locale = system_locale();
    s.timezone = system_timezone();
    char host[256] = {};
    // The array is zeroed and its last byte is held back from the call, so the name is terminated
    // even when it was cut short.
    if (::gethostname(host, sizeof host - 1) == 0) s.host_name = host;
    s.operating_system = os_release_value("PRETTY_NAME");
    s.operating_system_version = os_release_value("VERSION_ID");
    s.processor_count = physical_cores();
    struct sysinfo info {};
    if (::sysinfo(&info) == 0) {
        // The kernel counts memory in units of mem_unit bytes. Widening before the multiplication
        // keeps the product from overflowing where long has 32 bits.
        s.physical_memory_bytes = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // The wall clock less the uptime, in seconds: 1700000000 with an uptime of 3600 gives
        // 1699996400. It moves when the clock is set, and rounding can shift it by a second
        // between snapshots.
        s.boot_time = static_cast<std::uint64_t>(now.tv_sec - info.uptime);
    }
#if defined(__x86_64__)
    s.target_triple = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
    s.target_triple = "aarch64-unknown-linux-gnu";
#else
    s.target_triple = "unknown-unknown-linux-gnu";
#endif
    s.stdin_is_terminal = ::isatty(0) == 1;
    s.process_name = invoked_name();
    return s;
}

// Gives the members without the outer braces, so that they can be placed inside another object:
// {"a":1} would become "a":1. Some members are always written, so the text is never empty and each
// extra field can start with a comma.
std::string snapshot_members_text(const SystemSnapshot& snapshot) {
    std::string text = ordered_members(snapshot).dump();
    text = text.substr(1, text.size() - 2);
    if (snapshot.extra_fields) {
        for (auto it = snapshot.extra_fields->begin(); it != snapshot.extra_fields->end(); ++it) {
            text += ',' + Json(it.key()).dump() + ':' + it.value().dump();
        }
    }
    return text;
}

Json snapshot_to_json(const SystemSnapshot& snapshot) {
    // The way through text turns the ordered object into a Json value.
    Json value = Json::parse(ordered_members(snapshot).dump());
    if (snapshot.extra_fields) {
        for (auto it = snapshot.extra_fields->begin(); it != snapshot.extra_fields->end(); ++it) {
            // An extra field with the name of a standard member replaces it here.
            value[it.key()] = it.value();
        }
    }
    return value;
}

// Absent values print as None. Only the target triple is quoted and escaped.
std::string debug_text(const SystemSnapshot& s) {
    return fmt::format("SystemSnapshot {{ host_name: {}, operating_system: {}, operating_system_version: {}, "
                       "locale: {}, timezone: {}, target_triple: {:?}, stdin_is_terminal: {}, is_ci: {}, "
                       "processor_count: {}, physical_memory_bytes: {}, boot_time: {}, process_name: {}, "
                       "extra_fields: {} }}",
                       s.host_name.value_or("None"), s.operating_system.value_or("None"),
                       s.operating_system_version.value_or("None"), s.locale.value_or("None"),
                       s.timezone.value_or("None"), s.target_triple, s.stdin_is_terminal, s.is_ci,
                       s.processor_count ? std::to_string(*s.processor_count) : "None", s.physical_memory_bytes,
                       s.boot_time, s.process_name.value_or("None"),
                       s.extra_fields ? s.extra_fields->dump() : "None");
}

// Nothing is awaited inside: the files are read and the system calls made on the thread that runs
// the awaiting coroutine.
boost::asio::awaitable<SystemSnapshot> PortableSnapshotter::snapshot() { co_return SystemSnapshot::portable(); }

}  // namespace orlimar_ivs
