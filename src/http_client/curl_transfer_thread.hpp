#pragma once
// The one thread per process that drives libcurl with a multi handle and
// curl_multi_poll. Only this thread touches the multi handle and the transfers
// on it, and libcurl opens, waits on and closes its sockets itself, so no
// descriptor of libcurl's is ever shared with the reactor. Other threads hand
// work over through a queue and curl_multi_wakeup.
//
// At most kMaxRunning transfers run at once; later ones wait their turn (their
// time limit counts from when they were added). The transfers made for
// unprivileged local users wait apart, one queue per user, and start only
// when no other transfer waits: together they run at most kMaxUsersRunning
// at once (the rest is kept for the daemon's own work and root's), each user
// at most kMaxRunningPerUser, the users taking turns. A transfer added while
// kMaxWaiting others wait in its queue is refused. Internal to the client.

#include <curl/curl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "http_client/curl_transfer.hpp"

namespace vz::http::detail {

class TransferThread {
public:
    static constexpr std::size_t kMaxRunning = 32;
    static constexpr std::size_t kMaxUsersRunning = 24;
    static constexpr std::size_t kMaxRunningPerUser = 8;
    static constexpr std::size_t kMaxWaiting = 1024;
    // Idle connections kept for reuse.
    static constexpr long kMaxIdleConnections = 8;

    // Called on the transfer thread once for every transfer that was added,
    // which is handed back: with libcurl's result, or with none when the
    // transfer was cancelled first.
    using DoneFn = std::function<void(std::unique_ptr<Transfer> transfer, std::optional<CURLcode> result)>;
    // Tells apart the transfers of one client.
    using Owner = const void*;
    // The unprivileged user a transfer is made for; none: the daemon or root.
    using Share = std::optional<uid_t>;

    // The process's transfer thread, started on first use and never stopped.
    // Throws when the multi handle or the thread cannot be created.
    static TransferThread& shared();

    TransferThread(const TransferThread&) = delete;
    TransferThread& operator=(const TransferThread&) = delete;

    // Thread-safe. Ids are unique within the process.
    std::uint64_t next_id() noexcept { return next_id_.fetch_add(1); }
    void add(Owner owner, std::uint64_t id, Share share, std::unique_ptr<Transfer> transfer, DoneFn on_done);
    void cancel(std::uint64_t id);
    // Ends every transfer of `owner` as cancelled and returns once they have
    // been handed back.
    void cancel_all(Owner owner);

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Owner owner;
        std::uint64_t id;
        Share share;
        std::unique_ptr<Transfer> transfer;
        DoneFn on_done;
        Clock::time_point added;
    };
    struct Cancel {
        std::uint64_t id;
    };
    struct CancelAll {
        Owner owner;
        std::shared_ptr<std::promise<void>> done;
    };
    using Command = std::variant<Entry, Cancel, CancelAll>;

    TransferThread();

    void submit(Command command);
    [[noreturn]] void serve();
    void take_commands();
    void queue(Entry entry);
    // Starts waiting transfers while there is room; ends those whose time ran
    // out while waiting. Returns how long the first of the others may wait.
    std::optional<Clock::duration> start_waiting();
    void end_expired(Clock::time_point now);
    // Whether a transfer of `share` may start now.
    bool has_room(const Share& share) const;
    // Starts the first transfer waiting in `queue`; one that cannot start ends failed.
    void start_first(std::deque<Entry>& queue, Clock::time_point now);
    using Queues = std::map<Share, std::deque<Entry>>;
    // The users' queue whose turn it is and that has room; end() if none.
    Queues::iterator next_user_queue();
    void end(CURL* easy, std::optional<CURLcode> result);
    // Ends the waiting transfers that `matches` selects.
    template <class Matches>
    void end_waiting(Matches matches, std::optional<CURLcode> result);
    void finish_ended();

    CURLM* multi_;
    std::atomic<std::uint64_t> next_id_{0};
    std::mutex mutex_;
    std::vector<Command> commands_;  // guarded by mutex_
    // The transfer thread's own:
    std::unordered_map<CURL*, Entry> running_;
    // One queue per share, the daemon's and root's first; no empty queue is kept.
    Queues waiting_;
    uid_t last_user_served_ = 0;
};

}  // namespace vz::http::detail
