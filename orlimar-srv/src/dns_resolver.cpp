/*
 * Looks up SRV records through c-ares and returns them with an expiry time. The constructor
 * configures one channel, from the resolv.conf file or else from the preset servers, and that
 * channel then serves as a template behind a mutex. Each lookup goes to a blocking thread,
 * duplicates the template, and drives the duplicate with poll until the callback has filled an
 * Outcome or the budget is spent. Copies of a resolver share the template through a shared
 * pointer.
 */
#include "orlimar_srv/dns_resolver.hpp"

#include <ares.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <type_traits>

#include "error/error.hpp"
#include "runtime/blocking.hpp"

namespace orlimar_srv {

namespace {

void library_init() {
    // The static makes the initialisation run once, even with concurrent first calls, and keeps
    // its status, so after a failure each later call throws again.
    static const int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status != ARES_SUCCESS) throw vz::Error(fmt::format("c-ares: {}", ares_strerror(status)));
}

// The caller owns the returned channel and must release it with ares_destroy. The timeout of a try
// is a quarter of the budget, so 1000 ms gives 250 ms, with a floor of 1 ms.
ares_channel make_channel(const ResolverSettings& settings, const std::string* resolv_conf) {
    ares_options options{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS;
    // Each server gets a short first try and one retry; the lookup budget
    // bounds the whole exchange in any case.
    options.timeout = static_cast<int>(std::max<std::int64_t>(settings.lookup_budget.count() / 4, 1));
    options.tries = 2;
    options.flags = ARES_FLAG_NOSEARCH;
    // The option field wants a writable char pointer, hence this local copy, which must live until
    // ares_init_options has returned.
    std::string path;
    if (resolv_conf) {
        path = *resolv_conf;
        options.resolvconf_path = path.data();
        mask |= ARES_OPT_RESOLVCONF;
    }
    ares_channel channel = nullptr;
    const int status = ares_init_options(&channel, &options, mask);
    if (status != ARES_SUCCESS) {
        throw vz::Error(fmt::format("Failed to initialise the DNS resolver: {}", ares_strerror(status)))
            .without_location();
    }
    return channel;
}

struct Outcome {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<unsigned char> answer;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* outcome = static_cast<Outcome*>(arg);
    outcome->done = true;
    outcome->status = status;
    // The buffer belongs to c-ares and is gone after the callback, so the bytes are copied.
    if (abuf && alen > 0) outcome->answer.assign(abuf, abuf + alen);
}

}  // namespace

struct DnsResolver::Channel {
    std::mutex mutex;
    ares_channel channel = nullptr;
    std::chrono::milliseconds budget;
    ~Channel() {
        if (channel) ares_destroy(channel);
    }

    // A copy of the configured channel for one query, so that lookups running
    // at the same time each keep their own budget.
    ares_channel copy() {
        std::lock_guard lock(mutex);
        ares_channel own = nullptr;
        const int status = ares_dup(&own, channel);
        if (status != ARES_SUCCESS) {
            throw vz::Error(fmt::format("Failed to copy the DNS resolver: {}", ares_strerror(status))).without_location();
        }
        return own;
    }

    // One blocking SRV query, bounded by the budget.
    Outcome query(const std::string& name) {
        // Declared before the channel so that it is destroyed after it: ares_destroy still calls
        // on_answer for a pending query, and that writes here.
        Outcome outcome;
        const std::unique_ptr<std::remove_pointer_t<ares_channel>, decltype(&ares_destroy)> own(copy(), &ares_destroy);
        const auto deadline = Clock::now() + budget;
        ares_query(own.get(), name.c_str(), ns_c_in, ns_t_srv, &on_answer, &outcome);
        while (!outcome.done) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                // Cancelling runs on_answer with a cancelled status, so a fresh Outcome is
                // returned to report a timeout instead.
                ares_cancel(own.get());
                return Outcome{true, ARES_ETIMEOUT, {}};
            }
            ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
            const int bits = ares_getsock(own.get(), sockets, ARES_GETSOCK_MAXNUM);
            std::vector<pollfd> fds;
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
                short events = 0;
                if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
                if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
                if (events) fds.push_back({sockets[i], events, 0});
            }
            timeval max{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
            timeval wait{};
            ares_timeout(own.get(), &max, &wait);
            // Rounds up to whole milliseconds, so 1500 microseconds become 2 ms and poll does not
            // wake just before a timer is due.
            const int ms = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
            const int ready = ::poll(fds.data(), fds.size(), ms);
            if (ready <= 0) {
                // Nothing is ready, or poll failed: given no sockets, c-ares just handles expired
                // timers, which may retry or end the query.
                ares_process_fd(own.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
                continue;
            }
            for (const auto& fd : fds) {
                // Errors and hang-ups count as readable, because c-ares learns of them by reading.
                const bool readable = fd.revents & (POLLIN | POLLERR | POLLHUP);
                const bool writable = fd.revents & POLLOUT;
                if (readable || writable) {
                    ares_process_fd(own.get(), readable ? fd.fd : ARES_SOCKET_BAD, writable ? fd.fd : ARES_SOCKET_BAD);
                }
            }
        }
        return outcome;
    }
};

DnsResolver::DnsResolver(const ResolverSettings& settings, const vz::log::Target& log_target)
    : channel_(std::make_shared<Channel>()) {
    library_init();
    channel_->budget = settings.lookup_budget;
    const std::string path = settings.resolv_conf.string();
    try {
        // A file that cannot be opened becomes an error here, so that the preset servers are used.
        if (!std::ifstream(path).is_open()) {
            throw vz::Error(fmt::format("cannot read {}", path)).without_location();
        }
        channel_->channel = make_channel(settings, &path);
        return;
    } catch (const vz::Error& e) {
        log_target.debug({vz::log::field("e", e.display())},
                         "Failed to load resolv.conf settings, falling back to Google DNS.");
    }
    // Outside the try block, so a failure now leaves the constructor. The preset list then
    // replaces whatever servers this channel started with.
    channel_->channel = make_channel(settings, nullptr);
    const std::string preset = fmt::format("{}", fmt::join(settings.preset_servers, ","));
    const int status = ares_set_servers_ports_csv(channel_->channel, preset.c_str());
    if (status != ARES_SUCCESS) {
        throw vz::Error(fmt::format("invalid preset DNS servers {:?}: {}", preset, ares_strerror(status)));
    }
}

std::string DnsResolver::servers() const {
    std::lock_guard lock(channel_->mutex);
    ares_addr_port_node* list = nullptr;
    if (ares_get_servers_ports(channel_->channel, &list) != ARES_SUCCESS) return {};
    std::vector<std::string> texts;
    for (auto* node = list; node; node = node->next) {
        char address[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(node->family, &node->addr, address, sizeof address);
        // A port of 0 is shown as the DNS default. IPv6 addresses are bracketed to keep their
        // colons apart from the port, as in [::1]:5399.
        const int port = node->udp_port ? node->udp_port : 53;
        texts.push_back(node->family == AF_INET6 ? fmt::format("[{}]:{}", address, port)
                                                 : fmt::format("{}:{}", address, port));
    }
    ares_free_data(list);
    return fmt::format("{}", fmt::join(texts, ","));
}

boost::asio::awaitable<SrvAnswer> DnsResolver::get_srv_records_unordered(std::string name) const {
    // The blocking thread holds its own reference, so the channel outlives this resolver if need
    // be.
    auto channel = channel_;
    auto lookup = [channel, name]() { return channel->query(name); };
    Outcome outcome = co_await vz::rt::spawn_blocking("SRV lookup", std::move(lookup));
    const auto now = Clock::now();
    // A name without SRV records is an empty answer, not a failure, and it expires at once.
    if (outcome.status == ARES_ENODATA) co_return SrvAnswer{{}, now};
    if (outcome.status != ARES_SUCCESS) {
        throw vz::Error(fmt::format("SRV lookup of {} failed: {}", name, ares_strerror(outcome.status)))
            .without_location();
    }
    ParsedAnswer parsed = parse_srv_answer(outcome.answer.data(), static_cast<int>(outcome.answer.size()));
    co_return SrvAnswer{std::move(parsed.records), now + std::chrono::seconds(parsed.min_ttl.value_or(0))};
}

}  // namespace orlimar_srv
