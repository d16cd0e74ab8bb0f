#pragma once
// A polling file watcher: a thread of its own scans one directory (not
// recursively) at a fixed interval, comparing each entry's time, size and
// contents (links followed), and hands every change or failure to a handler.
// While scans fail for want of descriptors, the pause between them doubles,
// up to kLongestPause.

#include <chrono>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

namespace vz::wait {

struct WatchEvent {
    enum class Kind { Create, Modify, Remove };
    Kind kind;
    std::vector<std::filesystem::path> paths;
    // "Event { kind: Modify, paths: [\"/etc/nix/nix.custom.conf\"] }"
    std::string debug() const;
};

struct WatchError {
    std::error_code code;  // errc::no_such_file_or_directory for a missing path
    std::vector<std::filesystem::path> paths;
    bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }
    // The process or the system had no descriptor to spare: worth trying again.
    bool is_out_of_descriptors() const {
        return code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system;
    }
    std::string debug() const;
};

using WatchResult = std::variant<WatchEvent, WatchError>;

inline constexpr std::chrono::milliseconds kLongestPause{30000};

class PollWatcher {
public:
    using Handler = std::function<void(WatchResult)>;

    PollWatcher(std::chrono::milliseconds interval, Handler handler);
    // Stops and joins the scanning thread.
    ~PollWatcher();
    PollWatcher(const PollWatcher&) = delete;
    PollWatcher& operator=(const PollWatcher&) = delete;

    // Starts watching `directory`: its current entries are the baseline.
    void watch(const std::filesystem::path& directory);

private:
    // What tells whether a file was touched at all.
    struct Metadata {
        dev_t device;
        ino_t inode;
        std::int64_t changed_seconds;
        std::int64_t changed_nanoseconds;
        friend bool operator==(const Metadata&, const Metadata&) = default;
    };
    struct Entry {
        std::int64_t seconds;
        std::int64_t nanoseconds;
        std::uintmax_t size;
        std::uint64_t content_hash;
        Metadata metadata;
        // A change is new time, size or content; the metadata only decides
        // whether the content is read again.
        friend bool operator==(const Entry& a, const Entry& b) {
            return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds && a.size == b.size &&
                   a.content_hash == b.content_hash;
        }
        bool same_metadata(const Entry& other) const {
            return metadata == other.metadata && seconds == other.seconds && nanoseconds == other.nanoseconds &&
                   size == other.size;
        }
    };
    using Snapshot = std::map<std::filesystem::path, Entry>;

    void run();
    std::variant<Snapshot, WatchError> scan();

    std::chrono::milliseconds interval_;
    Handler handler_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::filesystem::path directory_;
    bool watching_ = false;
    Snapshot last_;
    std::vector<char> chunk_;  // one chunk of the file being hashed
    std::thread thread_;
};

}  // namespace vz::wait
