/*
 * Gathers machine and process facts from system calls and from small text files under /proc and
 * /sys. The file readers return an empty optional when a file is missing, blank or not numeric,
 * and their callers turn that into a fallback or 0, so a missing source leaves a gap in the facts,
 * not an error. thermal_state and active_processor_count read afresh on each call.
 */
#include "platform/device_facts.hpp"

#include <fmt/format.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

#include "util/uuid.hpp"

namespace vz::platform {

namespace {

namespace fs = std::filesystem;

// Trailing blanks are cut and a line with nothing left counts as missing, so callers need not test
// for an empty string.
std::optional<std::string> first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

std::optional<long long> number_in(const fs::path& path) {
    auto line = first_line(path);
    if (!line) return std::nullopt;
    try {
        // Throws for text without a leading number and for values out of range; both become "no
        // number".
        return std::stoll(*line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::uint64_t boot_time(const fs::path& root) {
    std::ifstream in(root / "proc/stat");
    std::string key;
    std::uint64_t value = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (fields >> key && key == "btime" && fields >> value) return value;
    }
    return 0;
}

// Reads the real /proc, not one below a test's root.
std::string process_name() {
    auto name = first_line("/proc/self/comm");
    if (name) return *name;
    return program_invocation_short_name;
}

// How hot one zone runs against its own trip points.
std::int64_t zone_state(const fs::path& zone) {
    auto temp = number_in(zone / "temp");
    if (!temp) return 0;
    std::int64_t state = 0;
    // Trip points are numbered from 0 without a known count, so the first index lacking a type or
    // temperature ends the search.
    for (int i = 0;; ++i) {
        auto type = first_line(zone / fmt::format("trip_point_{}_type", i));
        auto limit = number_in(zone / fmt::format("trip_point_{}_temp", i));
        if (!type || !limit) break;
        // Limits of zero or below are skipped. At 85000 with passive 80000, hot 90000 and critical
        // 100000, only passive is reached and the state is 1.
        if (*limit <= 0 || *temp < *limit) continue;
        if (*type == "critical") state = std::max<std::int64_t>(state, 3);
        else if (*type == "hot") state = std::max<std::int64_t>(state, 2);
        else if (*type == "passive") state = std::max<std::int64_t>(state, 1);
    }
    return state;
}

}  // namespace

// Reads up to three runs of digits and stops at the first character that is neither digit nor dot:
// "6.8-rc1" gives 6 and 8, then the "-" ends it, and the result is "6.8.0".
std::string release_version(const std::string& release) {
    unsigned parts[3] = {0, 0, 0};
    std::size_t at = 0;
    for (int i = 0; i < 3 && at < release.size(); ++i) {
        std::size_t end = at;
        while (end < release.size() && std::isdigit(static_cast<unsigned char>(release[end]))) ++end;
        if (end == at) break;
        parts[i] = static_cast<unsigned>(std::stoul(release.substr(at, end - at)));
        if (end >= release.size() || release[end] != '.') break;
        at = end + 1;
    }
    return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

StaticDeviceFacts read_static_device_facts(const fs::path& root) {
    StaticDeviceFacts facts;
    struct utsname names {};
    if (::uname(&names) == 0) {
        facts.operating_system = fmt::format("{} {}", names.sysname, names.release);
        facts.operating_system_version = release_version(names.release);
    }
    facts.device_manufacturer = "Apple";
    // names was zeroed, so if uname failed the fallback is an empty string.
    facts.device_model = first_line(root / "sys/class/dmi/id/product_name").value_or(names.machine);
    facts.device_type = "Desktop";
    const long processors = ::sysconf(_SC_NPROCESSORS_CONF);
    facts.processor_count = processors > 0 ? static_cast<std::uint64_t>(processors) : 0;
    struct sysinfo info {};
    // totalram counts units of mem_unit bytes; widening it first keeps the product in 64 bits.
    if (::sysinfo(&info) == 0) facts.physical_memory_bytes = std::uint64_t{info.totalram} * info.mem_unit;
    facts.boot_time = boot_time(root);
    facts.process_name = process_name();
    // A new value on each call, so the caller must keep the facts for the id to stay the same.
    facts.process_guid = Uuid::new_v4().to_string();
    return facts;
}

std::string current_host_name() {
    char host[256] = {};
    // One byte is held back so the name ends in a zero even if it was cut.
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

std::uint64_t active_processor_count() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint64_t>(online) : 0;
}

std::int64_t thermal_state(const fs::path& root) {
    std::int64_t state = 0;
    std::error_code ec;
    // A missing directory sets ec, the loop does not run and the result is 0; an error midway
    // keeps the highest state found so far.
    for (fs::directory_iterator it(root / "sys/class/thermal", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("thermal_zone")) state = std::max(state, zone_state(it->path()));
    }
    return state;
}

}  // namespace vz::platform
