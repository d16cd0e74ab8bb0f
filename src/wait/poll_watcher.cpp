#include "wait/poll_watcher.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

namespace vz::wait {
namespace {

std::string debug_paths(const std::vector<std::filesystem::path>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) out += fmt::format("{}{:?}", i ? ", " : "", paths[i].string());
    return out + "]";
}

std::size_t content_hash(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::hash<std::string>{}(content);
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

std::variant<PollWatcher::Snapshot, WatchError> PollWatcher::scan() const {
    std::error_code ec;
    std::filesystem::directory_iterator it(directory_, ec);
    if (ec) return WatchError{ec, {directory_}};
    Snapshot snapshot;
    for (const auto& entry : it) {
        std::error_code entry_ec;
        const auto time = std::filesystem::last_write_time(entry.path(), entry_ec);  // follows links
        if (entry_ec) continue;
        const auto size = std::filesystem::is_regular_file(entry.path(), entry_ec)
                              ? std::filesystem::file_size(entry.path(), entry_ec)
                              : 0;
        snapshot[entry.path()] = Entry{time, entry_ec ? 0 : size, content_hash(entry.path())};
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
