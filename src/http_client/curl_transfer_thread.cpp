#include "http_client/curl_transfer_thread.hpp"

#include <algorithm>
#include <utility>

#include "error/error.hpp"

namespace vz::http::detail {
namespace {

// The longest wait without news; libcurl shortens it to its own time-outs.
constexpr int kIdlePollMs = 10'000;

}  // namespace

TransferThread::TransferThread() : multi_(curl_multi_init()) {
    if (!multi_) throw Error("cannot create a libcurl multi handle");
    try {
        thread_ = std::thread([this] { serve(); });
    } catch (...) {
        curl_multi_cleanup(multi_);
        throw current_error().context("cannot start the HTTP transfer thread");
    }
}

TransferThread::~TransferThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
}

void TransferThread::add(std::uint64_t id, std::unique_ptr<Transfer> transfer, DoneFn on_done) {
    submit(Add{id, std::move(transfer), std::move(on_done)});
}

void TransferThread::cancel(std::uint64_t id) { submit(Cancel{id}); }

void TransferThread::submit(Command command) {
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
}

void TransferThread::serve() {
    while (take_commands()) {
        int running = 0;
        curl_multi_perform(multi_, &running);
        finish_ended();
        curl_multi_poll(multi_, nullptr, 0, kIdlePollMs, nullptr);
    }
    while (!running_.empty()) end(running_.begin()->first, std::nullopt);
}

bool TransferThread::take_commands() {
    std::vector<Command> commands;
    bool stopping;
    {
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
        stopping = stopping_;
    }
    // In the order given: a cancel always follows the add it cancels.
    for (auto& command : commands) {
        if (auto* add = std::get_if<Add>(&command)) {
            CURL* easy = add->transfer->easy();
            if (CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK) {
                add->on_done(std::move(add->transfer), CURLE_FAILED_INIT);
                continue;
            }
            running_.emplace(easy, Running{add->id, std::move(add->transfer), std::move(add->on_done)});
        } else {
            const auto id = std::get<Cancel>(command).id;
            auto found = std::find_if(running_.begin(), running_.end(),
                                      [id](const auto& entry) { return entry.second.id == id; });
            if (found != running_.end()) end(found->first, std::nullopt);
        }
    }
    return !stopping;
}

void TransferThread::end(CURL* easy, std::optional<CURLcode> result) {
    auto found = running_.find(easy);
    if (found == running_.end()) return;
    Running ended = std::move(found->second);
    running_.erase(found);
    curl_multi_remove_handle(multi_, easy);
    ended.on_done(std::move(ended.transfer), result);
}

void TransferThread::finish_ended() {
    std::vector<std::pair<CURL*, CURLcode>> ended;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left))
        if (message->msg == CURLMSG_DONE) ended.emplace_back(message->easy_handle, message->data.result);
    for (auto [easy, result] : ended) end(easy, result);
}

}  // namespace vz::http::detail
