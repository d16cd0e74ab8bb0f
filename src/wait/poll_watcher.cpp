/*
 * Turns repeated directory scans into Create, Modify and Remove events. The constructor starts a
 * thread that idles until watch() has stored a directory and a baseline; from then on each round
 * scans, compares the result with last_, makes it the new last_ and passes the differences to the
 * handler. mutex_ guards the directory, the baseline and the flags, and is released while the
 * handler runs. Content hashes are carried from one snapshot to the next, so a file whose metadata
 * stayed the same is not read again.
 */
#include "wait/poll_watcher.hpp"

#include "platform/os/file_times.hpp"
#include "util/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace vz::wait {
namespace {

std::string debug_paths(const std::vector<std::filesystem::path>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) out += fmt::format("{}{:?}", i ? ", " : "", paths[i].string());
    return out + "]";
}

// How much of a file its content hash covers, read this much at a time: the
// watcher holds no whole file, and a huge file costs at most this much per
// change of its metadata.
constexpr std::size_t kHashedBytes = 4 * 1024 * 1024;
constexpr std::size_t kChunkBytes = 64 * 1024;

// FNV-1a over the first kHashedBytes of the regular file, read in chunks;
// 0 when it cannot be read. Nothing else is opened: a FIFO would block the
// scan.
std::uint64_t content_hash(const std::filesystem::path& path, std::vector<char>& chunk) {
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the path since the caller's stat;
    // the fstat below then turns it away.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return 0;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    chunk.resize(kChunkBytes);
    // An empty file keeps this starting value, so it differs from an unreadable one, which gives
    // 0.
    std::uint64_t hash = 14695981039346656037ULL;
    std::size_t total = 0;
    while (total < kHashedBytes) {
        // The smaller of the two sizes stops the hash exactly at kHashedBytes. Beyond that point a
        // change shows through size or modification time alone.
        const ssize_t got = ::read(fd.get(), chunk.data(), std::min(chunk.size(), kHashedBytes - total));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return 0;
        if (got == 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            hash ^= static_cast<unsigned char>(chunk[static_cast<std::size_t>(i)]);
            hash *= 1099511628211ULL;
        }
        total += static_cast<std::size_t>(got);
    }
    return hash;
}

}  // namespace

std::string WatchEvent::debug() const {
    // Indexed by the enum's value, so the order must match WatchEvent::Kind.
    constexpr const char* kinds[] = {"Create", "Modify", "Remove"};
    return fmt::format("Event {{ kind: {}, paths: {} }}", kinds[static_cast<int>(kind)], debug_paths(paths));
}

std::string WatchError::debug() const {
    return fmt::format("Error {{ kind: Io({:?}), paths: {} }}", code.message(), debug_paths(paths));
}

// The thread may enter run() before the constructor returns. That is sound because thread_ is the
// last member declared, so the others are already initialised.
PollWatcher::PollWatcher(std::chrono::milliseconds interval, Handler handler)
    : interval_(interval), handler_(std::move(handler)), thread_([this] { run(); }) {}

// The flag is set under the mutex so that the wake-up cannot slip in between the thread's check
// and its sleep. The join waits for a running scan or handler call, so the handler must not
// destroy the watcher.
PollWatcher::~PollWatcher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void PollWatcher::watch(const std::filesystem::path& directory) {
    std::lock_guard lock(mutex_);
    directory_ = directory;
    watching_ = true;
    // If this scan fails the baseline is empty, and the entries found by the first scan that
    // succeeds are reported as Create.
    auto first = scan();
    last_ = std::holds_alternative<Snapshot>(first) ? std::get<Snapshot>(first) : Snapshot{};
}

// The caller holds mutex_, since directory_, last_ and chunk_ are used here. An entry that cannot
// be statted, such as a dangling link, is left out; if it was in last_, run() reports it as
// removed.
std::variant<PollWatcher::Snapshot, WatchError> PollWatcher::scan() {
    std::error_code ec;
    std::filesystem::directory_iterator it(directory_, ec);
    if (ec) return WatchError{ec, {directory_}};
    Snapshot snapshot;
    for (const auto& entry : it) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) continue;  // follows links
        const bool regular = S_ISREG(st.st_mode);
        const timespec modified = platform::modified_time(st);
        const timespec changed = platform::changed_time(st);
        Entry now{modified.tv_sec, modified.tv_nsec, regular ? static_cast<std::uintmax_t>(st.st_size) : 0, 0,
                  Metadata{st.st_dev, st.st_ino, changed.tv_sec, changed.tv_nsec}};
        // Any write changes the change time: unchanged metadata means
        // unchanged content, and the file is not read again.
        const auto before = last_.find(entry.path());
        if (before != last_.end() && before->second.same_metadata(now))
            now.content_hash = before->second.content_hash;
        else if (regular)
            now.content_hash = content_hash(entry.path(), chunk_);
        snapshot[entry.path()] = now;
    }
    return snapshot;
}

void PollWatcher::run() {
    std::unique_lock lock(mutex_);
    auto pause = interval_;
    for (;;) {
        // The flag is checked before sleeping as well, so a stop requested during the handler
        // calls ends the thread without another pause.
        if (wake_.wait_for(lock, pause, [this] { return stopping_; })) return;
        if (!watching_) continue;
        auto result = scan();
        std::vector<WatchResult> results;
        const bool out_of_descriptors =
            std::holds_alternative<WatchError>(result) && std::get<WatchError>(result).is_out_of_descriptors();
        // With an interval of 1000 ms, repeated failures give pauses of 2000, 4000, 8000, 16000
        // and then 30000 ms; any other outcome returns to 1000. Taking the larger of interval and
        // limit keeps an interval above 30 seconds from being shortened.
        pause = out_of_descriptors ? std::min(pause * 2, std::max(interval_, kLongestPause)) : interval_;
        // A failed scan leaves last_ alone, so changes made meanwhile are found by comparing the
        // next good scan with the last good one.
        if (auto* error = std::get_if<WatchError>(&result)) {
            results.emplace_back(std::move(*error));
        } else {
            auto& now = std::get<Snapshot>(result);
            for (const auto& [path, entry] : now) {
                // Entry equality leaves out the metadata: a chmod causes a new hash but no event.
                auto before = last_.find(path);
                if (before == last_.end())
                    results.emplace_back(WatchEvent{WatchEvent::Kind::Create, {path}});
                else if (!(before->second == entry))
                    results.emplace_back(WatchEvent{WatchEvent::Kind::Modify, {path}});
            }
            for (const auto& [path, entry] : last_)
                if (!now.count(path)) results.emplace_back(WatchEvent{WatchEvent::Kind::Remove, {path}});
            last_ = std::move(now);
        }
        // Unlocked so that the handler may call watch(), which takes the same mutex, and a slow
        // handler does not hold up other callers.
        lock.unlock();
        for (auto& item : results) handler_(std::move(item));
        lock.lock();
    }
}

}  // namespace vz::wait
