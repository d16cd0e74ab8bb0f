#pragma once
// A libcurl multi handle driven by an Asio strand: libcurl names the sockets
// it waits on and the time-out it wants, and this loop waits for them with
// descriptor waits and one timer, then hands the readiness back to libcurl.
// Internal to the client.

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace vz::http::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

class MultiLoop {
public:
    // Called on the strand for every transfer that has ended.
    using DoneFn = std::function<void(CURL* easy, CURLcode result)>;

    MultiLoop(Strand strand, DoneFn on_done);
    ~MultiLoop();
    MultiLoop(const MultiLoop&) = delete;
    MultiLoop& operator=(const MultiLoop&) = delete;

    // Waits started from now on do nothing once `owner` has expired; the owner
    // holds this loop, so a live owner means a live loop.
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    // On the strand only.
    void add(CURL* easy);
    void remove(CURL* easy);

private:
    struct Watch;
    using WatchPtr = std::shared_ptr<Watch>;

    static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int on_close(void* self, curl_socket_t socket);

    void watch_socket(curl_socket_t socket, int what);
    void set_timer(long timeout_ms);
    curl_socket_t open_socket(const curl_sockaddr& address);
    void close_socket(curl_socket_t socket);
    WatchPtr watch_foreign(curl_socket_t socket);
    void forget(const WatchPtr& watch);

    void arm(const WatchPtr& watch);
    void start_wait(const WatchPtr& watch, bool for_reading);
    void act(curl_socket_t socket, int readiness);
    void finish_ended();

    Strand strand_;
    DoneFn on_done_;
    std::weak_ptr<void> owner_;
    boost::asio::steady_timer timer_;
    std::unordered_map<curl_socket_t, WatchPtr> watches_;
    CURLM* multi_;
};

}  // namespace vz::http::detail
