#pragma once
// The description of the machine and process that every event carries.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orlimar_ivs/json.hpp"

namespace orlimar_ivs {

struct SystemSnapshot {
    std::optional<std::string> host_name;
    std::optional<std::string> operating_system;
    std::optional<std::string> operating_system_version;
    std::optional<std::string> locale;
    std::optional<std::string> timezone;
    std::string target_triple;
    bool stdin_is_terminal = false;
    bool is_ci = false;
    std::optional<std::uint64_t> processor_count;
    std::uint64_t physical_memory_bytes = 0;
    std::uint64_t boot_time = 0;
    std::optional<std::string> process_name;
    std::optional<Json> extra_fields;  // an object, written in place after process_name

    // The portable snapshot, every value read now.
    static SystemSnapshot portable();
};

// The snapshot's members in declaration order as "key":value pairs without the
// surrounding braces (for writing in place among an event's properties).
std::string snapshot_members_text(const SystemSnapshot& snapshot);
// The snapshot as a generic value (keys then stand sorted).
Json snapshot_to_json(const SystemSnapshot& snapshot);
std::string debug_text(const SystemSnapshot& snapshot);

// Yields a snapshot whenever the collator needs one; never fails.
class SystemSnapshotter {
public:
    virtual ~SystemSnapshotter() = default;
    virtual boost::asio::awaitable<SystemSnapshot> snapshot() = 0;
};

// The snapshotter that takes the portable snapshot every time.
class PortableSnapshotter final : public SystemSnapshotter {
public:
    boost::asio::awaitable<SystemSnapshot> snapshot() override;
};

}  // namespace orlimar_ivs
