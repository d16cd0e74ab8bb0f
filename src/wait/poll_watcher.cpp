#include "wait/poll_watcher.hpp"

#include "util/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vz::wait {
namespace {

std::string debug_paths(const std::vector<std::filesystem::path>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) out += fmt::format("{}{:?}", i ? ", " : "", paths[i].string());
    return out + "]";
}

// A hash of the regular file's bytes, read into `buffer` with as few reads as
// its size allows; 0 when it cannot be read. Nothing else is opened: a FIFO
// would block the scan.
std::size_t content_hash(const std::filesystem::path& path, std::size_t size, std::string& buffer) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return 0;
    buffer.resize(std::max<std::size_t>(size + 1, 4096));
    std::size_t length = 0;
    for (;;) {
        if (length == buffer.size()) buffer.resize(buffer.size() * 2);
        const ssize_t got = ::read(fd.get(), buffer.data() + length, buffer.size() - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return 0;
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    return std::hash<std::string_view>{}(std::string_view(buffer.data(), length));
}

}  // namespace

std::string WatchEvent::debug() const {
    constexpr const char* kinds[] = {"Create", "Modify", "Remove"};
    return fmt::format("Event {{ kind: {}, paths: {} }}", kinds[static_cast<int>(kind)], debug_paths(paths));
}

std::string WatchError::debug() const {
    return fmt::format("Error {{ kind: Io({:?}), paths: {} }}", code.message(), debug_paths(paths));
}

PollWatcher::PollWatcher(std::chrono::milliseconds interval, Handler handler)
    : interval_(interval), handler_(std::move(handler)), thread_([this] { run(); }) {}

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
    auto first = scan();
    last_ = std::holds_alternative<Snapshot>(first) ? std::get<Snapshot>(first) : Snapshot{};
}

std::variant<PollWatcher::Snapshot, WatchError> PollWatcher::scan() {
    std::error_code ec;
    std::filesystem::directory_iterator it(directory_, ec);
    if (ec) return WatchError{ec, {directory_}};
    Snapshot snapshot;
    for (const auto& entry : it) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) continue;  // follows links
        const bool regular = S_ISREG(st.st_mode);
        const auto size = regular ? static_cast<std::uintmax_t>(st.st_size) : 0;
        snapshot[entry.path()] = Entry{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, size,
                                       regular ? content_hash(entry.path(), size, buffer_) : 0};
    }
    return snapshot;
}

void PollWatcher::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
        if (!watching_) continue;
        auto result = scan();
        std::vector<WatchResult> results;
        if (auto* error = std::get_if<WatchError>(&result)) {
            results.emplace_back(std::move(*error));
        } else {
            auto& now = std::get<Snapshot>(result);
            for (const auto& [path, entry] : now) {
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
        lock.unlock();
        for (auto& item : results) handler_(std::move(item));
        lock.lock();
    }
}

}  // namespace vz::wait
