#pragma once
// A polling file watcher: a thread of its own scans one directory (not
// recursively) at a fixed interval, comparing each entry's time, size and
// contents (links followed), and hands every change or failure to a handler.

#include <chrono>
#include <condition_variable>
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
    std::string debug() const;
};

using WatchResult = std::variant<WatchEvent, WatchError>;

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
    struct Entry {
        std::int64_t seconds;
        std::int64_t nanoseconds;
        std::uintmax_t size;
        std::size_t content_hash;
        friend bool operator==(const Entry&, const Entry&) = default;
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
    std::string buffer_;  // the bytes of the file being hashed
    std::thread thread_;
};

}  // namespace vz::wait
