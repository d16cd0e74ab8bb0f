#pragma once
// Identical work done once: concurrent calls with the same key share one run
// of the work, which goes on as a task of its own. Each caller waits for that
// run's outcome (its value, or its exception rethrown) and may stop waiting
// (by cancellation) without ending the run for the others; the run is
// cancelled once nobody waits for it. A key is kept only while its run is
// under way, so a call after the run has ended starts a new one.
//
// A run works for whom the caller that started it works for (see
// log::current_peer_uid), and is shared only with callers working for the
// same: root's and the daemon's calls never wait on a run held to a user's
// share, nor one user's calls on another user's.
//
// The work runs after its caller may have gone: it must own what it uses.

#include "logging/task_context.hpp"
#include "runtime/spawn.hpp"
#include "runtime/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

namespace vz::rt {

template <class T>
class SingleFlight {
public:
    SingleFlight() = default;
    SingleFlight(const SingleFlight&) = delete;
    SingleFlight& operator=(const SingleFlight&) = delete;

    // The outcome of the run for `key` under way, or of a new run of `work()`
    // (an awaitable<T>) as the task `name`.
    template <class Work>
    boost::asio::awaitable<T> run(std::string key, std::string name, Work work) {
        const auto peer = log::current_peer_uid();
        key.insert(0, peer ? std::to_string(*peer) + "\n" : std::string("\n"));
        const std::shared_ptr<Flights> flights = flights_;
        std::shared_ptr<Flight> flight;
        bool leading = false;
        {
            std::lock_guard lock(flights->mutex);
            auto& current = flights->by_key[key];
            leading = !current;
            if (leading) current = std::make_shared<Flight>();
            flight = current;
            ++flight->waiting;
        }
        if (leading) {
            // Started outside the lock, which the run takes when it lands;
            // nobody cancels it before the leader waits.
            try {
                auto task = spawn(std::move(name), fly(flights, key, flight, std::move(work)));
                std::lock_guard lock(flights->mutex);
                flight->task.emplace(std::move(task));
            } catch (...) {
                Landing failed(flights, key, flight);
                failed.outcome.emplace(std::current_exception());
            }
        }
        Waiting waiting(flights, std::move(key), flight);
        Outcome outcome = co_await detail::wait_for(flight->mutex, flight->landed, [&flight] { return flight->outcome; });
        if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
        co_return std::get<T>(std::move(outcome));
    }

private:
    using Outcome = std::variant<T, std::exception_ptr>;

    struct Flight {
        std::optional<JoinHandle<void>> task;  // guarded by Flights::mutex
        std::size_t waiting = 0;               // guarded by Flights::mutex
        std::mutex mutex;
        detail::WaitQueue landed;
        std::optional<Outcome> outcome;  // guarded by mutex
    };
    struct Flights {
        std::mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<Flight>> by_key;  // the runs under way

        // Forgets `flight` if it is still the run under way for `key`; true when it was.
        bool forget(const std::string& key, const std::shared_ptr<Flight>& flight) {
            auto found = by_key.find(key);
            if (found == by_key.end() || found->second != flight) return false;
            by_key.erase(found);
            return true;
        }
    };

    // One run, as its callers and its task hold it.
    struct Held {
        Held(std::shared_ptr<Flights> flights, std::string key, std::shared_ptr<Flight> flight)
            : flights(std::move(flights)), key(std::move(key)), flight(std::move(flight)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

        std::shared_ptr<Flights> flights;
        std::string key;
        std::shared_ptr<Flight> flight;
    };

    // One caller's wait: the last caller to stop waiting cancels a run that
    // has not landed.
    struct Waiting : Held {
        using Held::Held;
        ~Waiting() {
            std::lock_guard lock(this->flights->mutex);
            if (--this->flight->waiting == 0 && this->flights->forget(this->key, this->flight) && this->flight->task)
                this->flight->task->abort();
        }
    };

    // Lands the run with its outcome, or as dropped when its task was dropped
    // before the work ended.
    struct Landing : Held {
        using Held::Held;
        ~Landing() {
            {
                std::lock_guard lock(this->flights->mutex);
                this->flights->forget(this->key, this->flight);
            }
            if (!outcome) outcome.emplace(std::make_exception_ptr(Error("the shared run was dropped before it ended")));
            std::lock_guard lock(this->flight->mutex);
            this->flight->outcome = std::move(outcome);
            this->flight->landed.notify_all();
        }

        std::optional<Outcome> outcome;
    };

    template <class Work>
    static boost::asio::awaitable<void> fly(std::shared_ptr<Flights> flights, std::string key,
                                            std::shared_ptr<Flight> flight, Work work) {
        Landing landing(std::move(flights), std::move(key), std::move(flight));
        try {
            landing.outcome.emplace(co_await work());
        } catch (...) {
            landing.outcome.emplace(std::current_exception());
        }
    }

    std::shared_ptr<Flights> flights_ = std::make_shared<Flights>();
};

}  // namespace vz::rt
