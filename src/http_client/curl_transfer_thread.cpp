/*
 * Drives HTTP transfers on one background thread, which other threads reach through a locked
 * command list and a wake-up of its poll. A transfer passes from add() through take_commands()
 * into turns_, then through start() into running_ and the multi handle, and leaves through its
 * on_done callback. turns_ and running_ need no lock, because only serve() and what it calls touch
 * them.
 */
#include "http_client/curl_transfer_thread.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "error/error.hpp"

namespace vz::http::detail {
namespace {

// The longest wait without news; libcurl shortens it to its own time-outs.
constexpr std::chrono::milliseconds kIdlePoll{10'000};

}  // namespace

TransferThread& TransferThread::shared() {
    // Never destroyed: transfers may still be handed back while the process
    // exits, and nothing would be gained by joining the thread then.
    static TransferThread* const thread = new TransferThread();
    return *thread;
}

TransferThread::TransferThread() : multi_(curl_multi_init()) {
    if (!multi_) throw Error("cannot create a libcurl multi handle");
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    // The thread starts last, since serve() uses members that must be initialised by then. multi_
    // is a plain pointer that a throwing constructor would leak, so the catch frees it.
    try {
        std::thread([this] { serve(); }).detach();
    } catch (...) {
        curl_multi_cleanup(multi_);
        throw current_error().context("cannot start the HTTP transfer thread");
    }
}

void TransferThread::add(Owner owner, std::uint64_t id, Share share, std::unique_ptr<Transfer> transfer,
                         DoneFn on_done) {
    submit(Entry{owner, id, share, std::move(transfer), std::move(on_done), Clock::now()});
}

void TransferThread::cancel(std::uint64_t id) { submit(Cancel{id}); }

// Waits on a promise that the transfer thread fulfils after the last hand-back, so a call from an
// on_done callback would block that thread forever.
void TransferThread::cancel_all(Owner owner) {
    auto done = std::make_shared<std::promise<void>>();
    auto handed_back = done->get_future();
    submit(CancelAll{owner, std::move(done)});
    handed_back.wait();
}

void TransferThread::submit(Command command) {
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
    }
    // A wake-up sent while the thread is not polling makes its next poll return at once, so a
    // command added just after take_commands() is not left waiting.
    curl_multi_wakeup(multi_);
}

void TransferThread::serve() {
    for (;;) {
        take_commands();
        start_waiting();
        int running = 0;
        curl_multi_perform(multi_, &running);
        finish_ended();
        // A transfer that ended above made room for a waiting one.
        const auto first_waiting = start_waiting();
        auto wait = std::min<Clock::duration>(kIdlePoll, first_waiting.value_or(kIdlePoll));
        // The cast drops the fraction, so the added millisecond makes the poll end after the
        // limit: 1500.4 ms left becomes 1501, and 0.4 ms becomes 1 instead of a busy loop on 0.
        auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
}

void TransferThread::take_commands() {
    std::vector<Command> commands;
    {
        // Swapping the list out lets the on_done callbacks below run without the lock, so they may
        // call add() or cancel() themselves.
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
    }
    // In the order given: a cancel always follows the add it cancels.
    for (auto& command : commands) {
        if (auto* entry = std::get_if<Entry>(&command)) {
            queue(std::move(*entry));
        } else if (auto* cancel = std::get_if<Cancel>(&command)) {
            const auto id = cancel->id;
            auto running = std::find_if(running_.begin(), running_.end(),
                                        [id](const auto& item) { return item.second.id == id; });
            if (running != running_.end()) end(running->first, std::nullopt);
            end_waiting([id](const Entry& item) { return item.id == id; }, std::nullopt);
        } else {
            auto& cancel_all = std::get<CancelAll>(command);
            // end() erases from running_, so the handles are gathered before the first is ended.
            std::vector<CURL*> ended;
            for (const auto& [easy, item] : running_)
                if (item.owner == cancel_all.owner) ended.push_back(easy);
            for (CURL* easy : ended) end(easy, std::nullopt);
            end_waiting([owner = cancel_all.owner](const Entry& item) { return item.owner == owner; }, std::nullopt);
            cancel_all.done->set_value();
        }
    }
}

void TransferThread::queue(Entry entry) {
    // A refused entry never held a running place, so none is given back here.
    if (!turns_.has_place(entry.share)) {
        entry.transfer->refuse(
            fmt::format("more than {} outbound HTTP requests are waiting", turns_.limits().waiting));
        entry.on_done(std::move(entry.transfer), CURLE_FAILED_INIT);
        return;
    }
    const auto share = entry.share;
    turns_.queue(share, std::move(entry));
}

std::optional<TransferThread::Clock::duration> TransferThread::start_waiting() {
    const auto now = Clock::now();
    // Both steps share one clock reading: what end_expired() leaves has waited less than its limit
    // in whole milliseconds, so start() has at least 1 ms to pass on. Under a 5000 ms limit,
    // 4999.7 ms waited counts as 4999.
    end_expired(now);
    while (auto next = turns_.start_next()) start(std::move(next->second), now);
    std::optional<Clock::duration> first;
    std::size_t waiting = 0;
    turns_.for_each_waiting([&](const Entry& item) {
        ++waiting;
        if (auto limit = item.transfer->timeout()) {
            auto left = item.added + *limit - now;
            first = first ? std::min(*first, left) : left;
        }
    });
    running_count_ = turns_.running();
    waiting_count_ = waiting;
    return first;
}

void TransferThread::end_expired(Clock::time_point now) {
    auto expired = [now](const Entry& item) {
        const auto limit = item.transfer->timeout();
        return limit && std::chrono::duration_cast<std::chrono::milliseconds>(now - item.added) >= *limit;
    };
    for (auto& item : turns_.take_waiting(expired)) {
        item.transfer->refuse(fmt::format("no outbound HTTP connection became free within {} ms",
                                          item.transfer->timeout()->count()));
        item.on_done(std::move(item.transfer), CURLE_OPERATION_TIMEDOUT);
    }
}

void TransferThread::start(Entry item, Clock::time_point now) {
    const auto limit = item.transfer->timeout();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - item.added);
    CURL* easy = item.transfer->easy();
    bool started = false;
    try {
        if (limit) item.transfer->limit_time(*limit - waited);
        started = curl_multi_add_handle(multi_, easy) == CURLM_OK;
    } catch (...) {
    }
    if (!started) {
        // start_next() already counted this item as running, so its place is given back before the
        // failure is reported.
        turns_.ended(item.share);
        item.on_done(std::move(item.transfer), CURLE_FAILED_INIT);
        return;
    }
    running_.emplace(easy, std::move(item));
}

// The transfer leaves the multi handle before on_done receives it, because the callback owns it
// from then on and may destroy it. A handle not in running_ is ignored.
void TransferThread::end(CURL* easy, std::optional<CURLcode> result) {
    auto found = running_.find(easy);
    if (found == running_.end()) return;
    Entry ended = std::move(found->second);
    running_.erase(found);
    turns_.ended(ended.share);
    curl_multi_remove_handle(multi_, easy);
    ended.on_done(std::move(ended.transfer), result);
}

template <class Matches>
void TransferThread::end_waiting(Matches matches, std::optional<CURLcode> result) {
    for (auto& item : turns_.take_waiting(matches)) item.on_done(std::move(item.transfer), result);
}

void TransferThread::finish_ended() {
    std::vector<std::pair<CURL*, CURLcode>> ended;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left))
        if (message->msg == CURLMSG_DONE) ended.emplace_back(message->easy_handle, message->data.result);
    // Removing a handle invalidates the messages libcurl returned for it, so the results are
    // copied out first.
    for (auto [easy, result] : ended) end(easy, result);
}

}  // namespace vz::http::detail
