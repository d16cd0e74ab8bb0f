#pragma once
// The one thread per process that drives libcurl with a multi handle and
// curl_multi_poll. Only this thread touches the multi handle and the transfers
// on it, and libcurl opens, waits on and closes its sockets itself, so no
// descriptor of libcurl's is ever shared with the reactor. Other threads hand
// work over through a queue and curl_multi_wakeup.
//
// Transfers wait their turn as OutboundTurns decides (their time limit counts
// from when they were added); a transfer added while its queue is full is
// refused. Internal to the client.

#include <curl/curl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "http_client/curl_transfer.hpp"
#include "http_client/outbound_turns.hpp"

namespace vz::http::detail {

class TransferThread {
public:
    static constexpr TurnLimits kLimits{};
    // Idle connections kept for reuse.
    static constexpr long kMaxIdleConnections = 8;

    // Called on the transfer thread once for every transfer that was added,
    // which is handed back: with libcurl's result, or with none when the
    // transfer was cancelled first.
    using DoneFn = std::function<void(std::unique_ptr<Transfer> transfer, std::optional<CURLcode> result)>;
    // Tells apart the transfers of one client.
    using Owner = const void*;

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

    // How many transfers run and wait, as of the thread's last round.
    struct Counts {
        std::size_t running = 0;
        std::size_t waiting = 0;
    };
    Counts counts() const noexcept { return {running_count_.load(), waiting_count_.load()}; }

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
    // Starts a transfer whose turn came; one that cannot start ends failed.
    void start(Entry item, Clock::time_point now);
    void end(CURL* easy, std::optional<CURLcode> result);
    // Ends the waiting transfers that `matches` selects.
    template <class Matches>
    void end_waiting(Matches matches, std::optional<CURLcode> result);
    void finish_ended();

    CURLM* multi_;
    std::atomic<std::uint64_t> next_id_{0};
    std::mutex mutex_;
    std::vector<Command> commands_;  // guarded by mutex_
    std::atomic<std::size_t> running_count_{0};
    std::atomic<std::size_t> waiting_count_{0};
    // The transfer thread's own:
    std::unordered_map<CURL*, Entry> running_;
    OutboundTurns<Entry> turns_{kLimits};
};

}  // namespace vz::http::detail
