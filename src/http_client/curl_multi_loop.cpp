/*
 * Bridges libcurl's socket and timer callbacks to Asio. libcurl calls on_socket and on_timer,
 * which record what it wants in a Watch or in the timer. When a wait completes, its handler calls
 * curl_multi_socket_action, collects the finished transfers and reports them through on_done_,
 * then arms the socket again if it is still wanted. The map of watches, keyed by libcurl's socket
 * number, is shared by all these steps without a lock, so they must run on the strand. Handlers
 * can outlive their watch's map entry, so they check the owner and the closed flag before acting.
 */
#include "http_client/curl_multi_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "error/error.hpp"

namespace vz::http::detail {
namespace asio = boost::asio;

// One socket libcurl waits on. Sockets libcurl opens for connections are
// opened and closed here (so the descriptor leaves the reactor before its
// number can be reused); other sockets it announces (the resolver's) are
// watched through a duplicate, recognised by device and inode.
struct MultiLoop::Watch {
    Watch(const Strand& strand, curl_socket_t socket, bool owned) : descriptor(strand), socket(socket), owned(owned) {}

    asio::posix::stream_descriptor descriptor;
    curl_socket_t socket;  // the number libcurl knows
    bool owned;
    // Set for duplicates, whose number can come to mean another file while the watch is still in
    // the map.
    dev_t device = 0;
    ino_t inode = 0;
    int wanted = 0;  // CURL_POLL_IN and CURL_POLL_OUT bits
    // True from the start of a wait until its handler runs, so that arm never stacks a second wait
    // in the same direction.
    bool read_waiting = false;
    bool write_waiting = false;
    bool action_posted = false;
    bool closed = false;
};

namespace {

// A failed fstat counts as a different file, so a number that has since been closed does not
// match.
bool same_file(int fd, dev_t device, ino_t inode) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Readiness already present: a descriptor wait only sees what arises after it
// started, and libcurl need not read a socket empty.
int ready_now(int fd, int wanted) {
    pollfd p{fd, 0, 0};
    if (wanted & CURL_POLL_IN) p.events |= POLLIN;
    if (wanted & CURL_POLL_OUT) p.events |= POLLOUT;
    // The zero time-out keeps the strand from blocking; a poll error is treated like no readiness.
    if (::poll(&p, 1, 0) <= 0) return 0;
    int readiness = 0;
    // A hang-up is passed on as readable, so that libcurl reads and finds the end of the stream.
    if (p.revents & (POLLIN | POLLHUP)) readiness |= CURL_CSELECT_IN;
    if (p.revents & POLLOUT) readiness |= CURL_CSELECT_OUT;
    if (p.revents & (POLLERR | POLLNVAL)) readiness |= CURL_CSELECT_ERR;
    return readiness;
}

}  // namespace

MultiLoop::MultiLoop(Strand strand, DoneFn on_done)
    : strand_(std::move(strand)), on_done_(std::move(on_done)), timer_(strand_), multi_(curl_multi_init()) {
    if (!multi_) throw Error("cannot create a libcurl multi handle");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiLoop::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiLoop::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
}

MultiLoop::~MultiLoop() {
    // Closes the cached connections through on_close.
    curl_multi_cleanup(multi_);
    // Runs after the cleanup because on_close still looks sockets up in this map.
    for (auto& [socket, watch] : watches_) {
        watch->closed = true;
        boost::system::error_code ignored;
        watch->descriptor.close(ignored);
    }
}

void MultiLoop::add(CURL* easy) {
    // Set before the handle joins the multi handle, so that its connections' sockets are opened
    // and closed through this loop.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &MultiLoop::on_open);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &MultiLoop::on_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    if (CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK)
        throw Error(curl_multi_strerror(code));
}

void MultiLoop::remove(CURL* easy) { curl_multi_remove_handle(multi_, easy); }

// libcurl's callbacks must not throw; a failure shows as a failed transfer.

int MultiLoop::on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    try {
        static_cast<MultiLoop*>(self)->watch_socket(socket, what);
        return 0;
    } catch (...) {
        return -1;
    }
}

int MultiLoop::on_timer(CURLM*, long timeout_ms, void* self) {
    try {
        static_cast<MultiLoop*>(self)->set_timer(timeout_ms);
        return 0;
    } catch (...) {
        return -1;
    }
}

curl_socket_t MultiLoop::on_open(void* self, curlsocktype purpose, curl_sockaddr* address) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    try {
        return static_cast<MultiLoop*>(self)->open_socket(*address);
    } catch (...) {
        return CURL_SOCKET_BAD;
    }
}

int MultiLoop::on_close(void* self, curl_socket_t socket) {
    try {
        static_cast<MultiLoop*>(self)->close_socket(socket);
        return 0;
    } catch (...) {
        return 1;
    }
}

curl_socket_t MultiLoop::open_socket(const curl_sockaddr& address) {
    int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // A duplicate of a socket libcurl has closed may still sit under this number.
    if (auto stale = watches_.find(fd); stale != watches_.end()) forget(stale->second);
    auto watch = std::make_shared<Watch>(strand_, fd, true);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    // After a failed assign the descriptor does not own the number, so it is closed by hand.
    if (ec) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    watches_.emplace(fd, std::move(watch));
    return fd;
}

void MultiLoop::close_socket(curl_socket_t socket) {
    auto found = watches_.find(socket);
    // With no owned watch, no descriptor here holds this number, so it is closed directly; a
    // duplicate has its own number and stays open.
    if (found == watches_.end() || !found->second->owned) {
        ::close(socket);
        return;
    }
    forget(found->second);
}

// Closes the descriptor (libcurl's own socket, or the duplicate) and ends its waits.
void MultiLoop::forget(const WatchPtr& watch) {
    watch->closed = true;
    boost::system::error_code ignored;
    watch->descriptor.close(ignored);
    // Comes last: the argument may refer to the map's own entry, which the erase destroys.
    watches_.erase(watch->socket);
}

MultiLoop::WatchPtr MultiLoop::watch_foreign(curl_socket_t socket) {
    // The duplicate shares the open socket and so its readiness, yet Asio can close it without
    // closing libcurl's number.
    int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw Error("cannot watch a libcurl socket");
    auto watch = std::make_shared<Watch>(strand_, socket, false);
    struct stat st {};
    boost::system::error_code ec;
    if (::fstat(copy, &st) != 0) ec = boost::system::error_code(errno, boost::system::system_category());
    if (!ec) watch->descriptor.assign(copy, ec);
    if (ec) {
        ::close(copy);
        throw Error("cannot watch a libcurl socket");
    }
    watch->device = st.st_dev;
    watch->inode = st.st_ino;
    watches_[socket] = watch;
    return watch;
}

void MultiLoop::watch_socket(curl_socket_t socket, int what) {
    auto found = watches_.find(socket);
    WatchPtr watch = found == watches_.end() ? nullptr : found->second;
    // If libcurl closed resolver socket 9 and 9 now names another file, the old duplicate would
    // report the wrong socket's readiness, so it is dropped and a new one made below.
    if (watch && !watch->owned && !same_file(socket, watch->device, watch->inode)) {
        forget(watch);
        watch = nullptr;
    }
    if (what == CURL_POLL_REMOVE) {
        if (watch) {
            // An owned socket stays registered until close_socket, since its connection may be
            // used again; zero makes a wait still pending pass nothing to libcurl.
            watch->wanted = 0;
            if (!watch->owned) forget(watch);
        }
        return;
    }
    if (!watch) watch = watch_foreign(socket);
    watch->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    arm(watch);
}

// Starts the missing one-shot waits, then polls once for readiness that is already there. With
// CURL_POLL_IN wanted and unread data in the socket, the poll yields CURL_CSELECT_IN and one
// action is posted.
void MultiLoop::arm(const WatchPtr& watch) {
    if (watch->closed || watch->wanted == 0) return;
    if ((watch->wanted & CURL_POLL_IN) && !watch->read_waiting) start_wait(watch, true);
    if ((watch->wanted & CURL_POLL_OUT) && !watch->write_waiting) start_wait(watch, false);
    if (watch->action_posted) return;
    if (int readiness = ready_now(watch->descriptor.native_handle(), watch->wanted)) {
        watch->action_posted = true;
        // Posted, not called: arm may be running inside libcurl's socket callback, from which
        // curl_multi_socket_action must not be called.
        asio::post(strand_, [this, owner = owner_, watch, readiness] {
            auto alive = owner.lock();
            if (!alive) return;
            // Cleared before act, whose closing call to arm may need to post again.
            watch->action_posted = false;
            if (!watch->closed) act(watch->socket, readiness);
        });
    }
}

void MultiLoop::start_wait(const WatchPtr& watch, bool for_reading) {
    (for_reading ? watch->read_waiting : watch->write_waiting) = true;
    auto type = for_reading ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    watch->descriptor.async_wait(type, [this, owner = owner_, watch, for_reading](boost::system::error_code ec) {
        auto alive = owner.lock();
        if (!alive) return;
        (for_reading ? watch->read_waiting : watch->write_waiting) = false;
        if (watch->closed) return;
        int bit = for_reading ? CURL_POLL_IN : CURL_POLL_OUT;
        // If libcurl switched from reading to writing during a read wait, the wait's result is
        // dropped, and arm starts just what is wanted now.
        if (ec == asio::error::operation_aborted || !(watch->wanted & bit)) {
            arm(watch);
            return;
        }
        // A failed wait is passed on as readiness plus the error bit, so libcurl finds the failure
        // on the socket itself.
        act(watch->socket, (for_reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT) | (ec ? CURL_CSELECT_ERR : 0));
    });
}

void MultiLoop::act(curl_socket_t socket, int readiness) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, readiness, &running);
    finish_ended();
    // libcurl may still want this socket without fresh readiness to come.
    if (auto found = watches_.find(socket); found != watches_.end()) arm(found->second);
}

void MultiLoop::set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
        timer_.cancel();
        return;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and returns.
    // A time-out of 0 still goes through the handler, so libcurl is not re-entered from its timer
    // callback.
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([this, owner = owner_](boost::system::error_code ec) {
        auto alive = owner.lock();
        if (!alive || ec) return;
        int running = 0;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        finish_ended();
    });
}

void MultiLoop::finish_ended() {
    // Results are copied out before any callback runs, because a message does not survive the
    // removal of its handle, and on_done_ may remove it.
    std::vector<std::pair<CURL*, CURLcode>> ended;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left))
        if (message->msg == CURLMSG_DONE) ended.emplace_back(message->easy_handle, message->data.result);
    for (auto [easy, result] : ended) on_done_(easy, result);
}

}  // namespace vz::http::detail
