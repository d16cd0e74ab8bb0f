#pragma once
// Facts about the machine and the running process for the telemetry
// snapshot, read from this platform's sources: uname, sysconf and sysinfo,
// the DMI product name, the boot time in /proc/stat and the thermal zones.
// `root` stands for "/" so tests can lay out their own /proc and /sys.

#include <cstdint>
#include <filesystem>
#include <string>

namespace vz::platform {

// The facts that stay the same while the process runs.
struct StaticDeviceFacts {
    std::string operating_system;          // "<sysname> <release>"
    std::string operating_system_version;  // "major.minor.patch" of the release
    std::string device_manufacturer;       // "Apple" (the record's fixed value)
    std::string device_model;              // DMI product name, else the machine type
    std::string device_type;               // "Desktop"
    std::uint64_t processor_count = 0;
    std::uint64_t physical_memory_bytes = 0;
    std::uint64_t boot_time = 0;  // seconds since the Unix epoch
    std::string process_name;
    std::string process_guid;  // fixed for the life of these facts
};

StaticDeviceFacts read_static_device_facts(const std::filesystem::path& root = "/");

std::string current_host_name();
std::uint64_t active_processor_count();

// 0 nominal, 1 fair, 2 serious, 3 critical: the hottest thermal zone measured
// against its trip points (passive, hot, critical); 0 without thermal zones.
std::int64_t thermal_state(const std::filesystem::path& root = "/");

// "6.1.0" from "6.1.0-18-amd64"; missing parts are 0.
std::string release_version(const std::string& release);

}  // namespace vz::platform
