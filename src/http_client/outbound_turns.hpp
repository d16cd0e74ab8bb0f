#pragma once
// Which waiting outbound transfer starts next. The daemon's own transfers and
// root's (no share) start first and may take every running place. Those made
// for unprivileged local users wait apart, one queue per user, and start only
// when nothing else waits: together they take at most `users_running` places,
// each user at most `per_user`, the users taking turns. A queue holds at most
// `waiting` items. Not thread-safe: its owner serialises the calls.

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace vz::http::detail {

// The unprivileged user a transfer is made for; none: the daemon or root.
using Share = std::optional<uid_t>;

struct TurnLimits {
    std::size_t running = 32;
    std::size_t users_running = 24;
    std::size_t per_user = 8;
    std::size_t waiting = 1024;
};

template <class Item>
class OutboundTurns {
public:
    explicit OutboundTurns(TurnLimits limits) : limits_(limits) {}

    const TurnLimits& limits() const noexcept { return limits_; }

    // Whether `share`'s queue takes one more item.
    bool has_place(const Share& share) const {
        auto found = waiting_.find(share);
        return found == waiting_.end() || found->second.size() < limits_.waiting;
    }
    // Call only when has_place(share).
    void queue(const Share& share, Item item) { waiting_[share].push_back(std::move(item)); }

    // The next item whose turn it is and that has room, counted as running
    // under `share` until ended(share); none when no waiting item may start.
    std::optional<std::pair<Share, Item>> start_next() {
        auto queue = waiting_.find(Share{});
        if (queue != waiting_.end()) {
            if (running_ >= limits_.running) return std::nullopt;
        } else {
            queue = next_user_queue();
            if (queue == waiting_.end()) return std::nullopt;
            last_user_served_ = *queue->first;
        }
        std::pair<Share, Item> next{queue->first, std::move(queue->second.front())};
        queue->second.pop_front();
        if (queue->second.empty()) waiting_.erase(queue);
        ++running_;
        if (next.first) {
            ++users_running_;
            ++running_per_user_[*next.first];
        }
        return next;
    }

    // A running item of `share` ended (or could not start after all).
    void ended(const Share& share) {
        --running_;
        if (!share) return;
        --users_running_;
        auto user = running_per_user_.find(*share);
        if (--user->second == 0) running_per_user_.erase(user);
    }

    // Takes out, in queue order, the waiting items that `matches` selects.
    template <class Matches>
    std::vector<Item> take_waiting(Matches matches) {
        std::vector<Item> taken;
        for (auto queue = waiting_.begin(); queue != waiting_.end();) {
            auto& items = queue->second;
            for (auto it = items.begin(); it != items.end();) {
                if (!matches(*it)) {
                    ++it;
                    continue;
                }
                taken.push_back(std::move(*it));
                it = items.erase(it);
            }
            queue = items.empty() ? waiting_.erase(queue) : std::next(queue);
        }
        return taken;
    }

    template <class Visit>
    void for_each_waiting(Visit visit) const {
        for (const auto& [share, items] : waiting_)
            for (const auto& item : items) visit(item);
    }

    std::size_t running() const noexcept { return running_; }

private:
    using Queues = std::map<Share, std::deque<Item>>;

    bool user_has_room(uid_t user) const {
        if (running_ >= limits_.running || users_running_ >= limits_.users_running) return false;
        auto found = running_per_user_.find(user);
        return found == running_per_user_.end() || found->second < limits_.per_user;
    }

    // The users' queue after the last one served that has room; end() if none.
    typename Queues::iterator next_user_queue() {
        const auto after = waiting_.upper_bound(Share{last_user_served_});
        for (auto it = after; it != waiting_.end(); ++it)
            if (user_has_room(*it->first)) return it;
        for (auto it = waiting_.begin(); it != after; ++it)
            if (it->first && user_has_room(*it->first)) return it;
        return waiting_.end();
    }

    TurnLimits limits_;
    // One queue per share, the daemon's and root's first; no empty queue is kept.
    Queues waiting_;
    std::size_t running_ = 0;
    std::size_t users_running_ = 0;
    std::map<uid_t, std::size_t> running_per_user_;
    uid_t last_user_served_ = 0;
};

}  // namespace vz::http::detail
