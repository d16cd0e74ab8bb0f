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
        auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
}

void TransferThread::take_commands() {
    std::vector<Command> commands;
    {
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
    auto& entries = waiting_[entry.share];
    if (entries.size() >= kMaxWaiting) {
        entry.transfer->refuse(fmt::format("more than {} outbound HTTP requests are waiting", kMaxWaiting));
        entry.on_done(std::move(entry.transfer), CURLE_FAILED_INIT);
        return;
    }
    entries.push_back(std::move(entry));
}

std::optional<TransferThread::Clock::duration> TransferThread::start_waiting() {
    const auto now = Clock::now();
    end_expired(now);
    if (auto own = waiting_.find(Share{}); own != waiting_.end()) {
        while (!own->second.empty() && has_room(Share{})) start_first(own->second, now);
        if (own->second.empty()) waiting_.erase(own);
    }
    // The users' turn comes only when nothing else waits.
    if (!waiting_.contains(Share{})) {
        for (auto queue = next_user_queue(); queue != waiting_.end(); queue = next_user_queue()) {
            last_user_served_ = *queue->first;
            start_first(queue->second, now);
            if (queue->second.empty()) waiting_.erase(queue);
        }
    }
    std::optional<Clock::duration> first;
    for (const auto& [share, entries] : waiting_) {
        for (const auto& item : entries) {
            if (auto limit = item.transfer->timeout()) {
                auto left = item.added + *limit - now;
                first = first ? std::min(*first, left) : left;
            }
        }
    }
    return first;
}

void TransferThread::end_expired(Clock::time_point now) {
    auto expired = [now](const Entry& item) {
        const auto limit = item.transfer->timeout();
        return limit && std::chrono::duration_cast<std::chrono::milliseconds>(now - item.added) >= *limit;
    };
    for (auto& [share, entries] : waiting_)
        for (auto& item : entries)
            if (expired(item))
                item.transfer->refuse(fmt::format("no outbound HTTP connection became free within {} ms",
                                                  item.transfer->timeout()->count()));
    end_waiting(expired, CURLE_OPERATION_TIMEDOUT);
}

bool TransferThread::has_room(const Share& share) const {
    if (running_.size() >= kMaxRunning) return false;
    if (!share) return true;
    std::size_t users = 0;
    std::size_t same_user = 0;
    for (const auto& [easy, item] : running_) {
        if (!item.share) continue;
        ++users;
        if (item.share == share) ++same_user;
    }
    return users < kMaxUsersRunning && same_user < kMaxRunningPerUser;
}

TransferThread::Queues::iterator TransferThread::next_user_queue() {
    const auto after = waiting_.upper_bound(Share{last_user_served_});
    for (auto it = after; it != waiting_.end(); ++it)
        if (it->first && has_room(it->first)) return it;
    for (auto it = waiting_.begin(); it != after; ++it)
        if (it->first && has_room(it->first)) return it;
    return waiting_.end();
}

void TransferThread::start_first(std::deque<Entry>& queue, Clock::time_point now) {
    Entry item = std::move(queue.front());
    queue.pop_front();
    const auto limit = item.transfer->timeout();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - item.added);
    CURL* easy = item.transfer->easy();
    try {
        if (limit) item.transfer->limit_time(*limit - waited);
    } catch (...) {
        item.on_done(std::move(item.transfer), CURLE_FAILED_INIT);
        return;
    }
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        item.on_done(std::move(item.transfer), CURLE_FAILED_INIT);
        return;
    }
    running_.emplace(easy, std::move(item));
}

void TransferThread::end(CURL* easy, std::optional<CURLcode> result) {
    auto found = running_.find(easy);
    if (found == running_.end()) return;
    Entry ended = std::move(found->second);
    running_.erase(found);
    curl_multi_remove_handle(multi_, easy);
    ended.on_done(std::move(ended.transfer), result);
}

template <class Matches>
void TransferThread::end_waiting(Matches matches, std::optional<CURLcode> result) {
    std::vector<Entry> ended;
    for (auto queue = waiting_.begin(); queue != waiting_.end();) {
        auto& entries = queue->second;
        for (auto it = entries.begin(); it != entries.end();) {
            if (!matches(*it)) {
                ++it;
                continue;
            }
            ended.push_back(std::move(*it));
            it = entries.erase(it);
        }
        queue = entries.empty() ? waiting_.erase(queue) : std::next(queue);
    }
    for (auto& item : ended) item.on_done(std::move(item.transfer), result);
}

void TransferThread::finish_ended() {
    std::vector<std::pair<CURL*, CURLcode>> ended;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left))
        if (message->msg == CURLMSG_DONE) ended.emplace_back(message->easy_handle, message->data.result);
    for (auto [easy, result] : ended) end(easy, result);
}

}  // namespace vz::http::detail
