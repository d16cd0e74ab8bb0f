#pragma once
// One thread that drives a libcurl multi handle with curl_multi_poll. Only
// this thread touches the multi handle and the transfers on it, and libcurl
// opens, waits on and closes its sockets itself, so no descriptor of libcurl's
// is ever shared with the reactor. Other threads hand work over through a
// queue and curl_multi_wakeup. Internal to the client.

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "http_client/curl_transfer.hpp"

namespace vz::http::detail {

class TransferThread {
public:
    // Called on the transfer thread once for every transfer that was added,
    // which is handed back: with libcurl's result, or with none when the
    // transfer was cancelled or the thread stopped first.
    using DoneFn = std::function<void(std::unique_ptr<Transfer> transfer, std::optional<CURLcode> result)>;

    // Throws when the multi handle or the thread cannot be created.
    TransferThread();
    // Stops the thread; transfers still running end as cancelled.
    ~TransferThread();
    TransferThread(const TransferThread&) = delete;
    TransferThread& operator=(const TransferThread&) = delete;

    // Thread-safe.
    void add(std::uint64_t id, std::unique_ptr<Transfer> transfer, DoneFn on_done);
    void cancel(std::uint64_t id);

private:
    struct Add {
        std::uint64_t id;
        std::unique_ptr<Transfer> transfer;
        DoneFn on_done;
    };
    struct Cancel {
        std::uint64_t id;
    };
    using Command = std::variant<Add, Cancel>;
    struct Running {
        std::uint64_t id;
        std::unique_ptr<Transfer> transfer;
        DoneFn on_done;
    };

    void submit(Command command);
    void serve();
    // False once the thread is to stop.
    bool take_commands();
    void end(CURL* easy, std::optional<CURLcode> result);
    void finish_ended();

    CURLM* multi_;
    std::mutex mutex_;
    std::vector<Command> commands_;  // guarded by mutex_
    bool stopping_ = false;          // guarded by mutex_
    std::unordered_map<CURL*, Running> running_;  // the transfer thread's own
    std::thread thread_;
};

}  // namespace vz::http::detail
