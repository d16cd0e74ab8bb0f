// 1,000 SrvClient::execute calls within one TTL against dnsmasq on loopback
// (a fresh client each round, so the round's first call looks the name up),
// next to 1,000 lookups without the cache. Reports the DNS queries dnsmasq
// logged per round.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "logging/target.hpp"
#include "orlimar_srv/client.hpp"
#include "orlimar_srv/dns_resolver.hpp"
#include "runtime/runtime.hpp"
#include "util/scratch_dir.hpp"

// Each benchmark hands measure() a function that makes one round's coroutine. measure() runs it
// and counts the SRV query lines the round added to the log of one shared dnsmasq process. That
// process starts on the first call to server() and is stopped at normal program exit; both rounds
// reach it through settings(). The environment declared here is passed on to it.
extern char** environ;

namespace {

// The counter name in measure() spells out 1000, so the two must change together.
constexpr int calls = 1000;
constexpr const char* srv_name = "_orlimar_ivs._tcp.bench.test.";
const vz::log::Target bench_log{"orlimar_srv::bench"};

// The port is left at 0 in bind, so the kernel picks a free one and getsockname reads it back. The
// socket is closed before returning so that dnsmasq can bind that port.
int free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::size_t srv_queries(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::size_t count = 0;
    // Adds 1 for each line containing the marker and 0 otherwise, so queries of other types are
    // not counted. A log that cannot be opened gives 0.
    for (std::string line; std::getline(in, line);) count += line.find("query[SRV]") != std::string::npos;
    return count;
}

// dnsmasq serving two SRV targets with a TTL of 600 s.
class Dnsmasq {
public:
    Dnsmasq() : dir_("srv-bench"), port_(free_udp_port()) {
        log_ = dir_.path() / "dnsmasq.log";
        std::ofstream(log_).flush();
        // argv below points into these strings, so the array has to outlive the spawn call.
        const std::string args[] = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                    "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                                    "--port=" + std::to_string(port_), "--user=" + std::string(::getuid() == 0 ? "root" : ""),
                                    "--pid-file=", "--local=/bench.test/", "--local-ttl=600", "--log-queries",
                                    "--log-facility=" + log_.string(),
                                    "--srv-host=_orlimar_ivs._tcp.bench.test,a.bench.test,8443,10,5",
                                    "--srv-host=_orlimar_ivs._tcp.bench.test,b.bench.test,8443,20,1"};
        std::vector<char*> argv;
        for (const auto& arg : args) {
            // For a user other than root the entry is a bare "--user=", which is left out rather
            // than passed with no name.
            if (arg == "--user=") continue;
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        // A failed spawn leaves no usable pid, so 0 is stored as the mark for "no process" that
        // running() and the destructor test.
        if (::posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        // Polls the log for "started" for up to 200 × 20 ms = 4 s, or not at all if the spawn
        // failed.
        for (int i = 0; i < 200 && pid_; ++i) {
            std::ifstream in(log_);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (text.find("started") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Dnsmasq() {
        // Needed before kill: a pid of 0 would signal this program's entire process group.
        if (!pid_) return;
        ::kill(pid_, SIGTERM);
        // Waiting reaps the child, and since dir_ is destroyed after this body, the directory
        // outlasts the process writing to it.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool running() const { return pid_ != 0; }
    orlimar_srv::ResolverSettings settings() const {
        orlimar_srv::ResolverSettings settings;
        // Names a file this class does not create; the server to ask comes from preset_servers.
        settings.resolv_conf = dir_.path() / "no-resolv.conf";
        settings.preset_servers = {"127.0.0.1:" + std::to_string(port_)};
        return settings;
    }
    std::size_t queries() const { return srv_queries(log_); }

private:
    vz::test::ScratchDir dir_;
    int port_;
    std::filesystem::path log_;
    pid_t pid_ = 0;
};

Dnsmasq& server() {
    static Dnsmasq dnsmasq;
    return dnsmasq;
}

// Runs `round` (1,000 calls) per iteration and reports the queries dnsmasq saw.
template <class Round>
void measure(benchmark::State& state, Round round) {
    // This first call also starts dnsmasq, which keeps its start-up wait out of the timed loop.
    if (!server().running()) return state.SkipWithError("dnsmasq cannot be started");
    vz::rt::Runtime runtime(2);
    double queries = 0;
    for (auto _ : state) {
        // The log keeps growing across rounds and benchmarks, so only the difference belongs to
        // this round: 3 before and 4 after adds 1.
        const auto before = server().queries();
        runtime.block_on(round());
        queries += static_cast<double>(server().queries() - before);
    }
    state.counters["dns_queries_per_1000_calls"] = queries / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * calls);
}

void BM_ExecuteWithinOneTtl(benchmark::State& state) {
    measure(state, []() -> boost::asio::awaitable<void> {
        // Local to the round's coroutine, so every round begins without records cached by the one
        // before.
        orlimar_srv::SrvClient<orlimar_srv::DnsResolver> client(
            orlimar_srv::DnsResolver(server().settings(), bench_log), srv_name,
            vz::Url::parse("https://fallback.bench.test"), std::nullopt, "https");
        // Makes no request and returns only the URL's length, leaving the client's own work as
        // what is timed.
        auto operation = [](vz::Url url) -> boost::asio::awaitable<std::size_t> { co_return url.as_str().size(); };
        for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(co_await client.execute(operation));
    });
}

void BM_BaselineLookupEveryCall(benchmark::State& state) {
    measure(state, []() -> boost::asio::awaitable<void> {
        // Created once per round, so the loop repeats the lookup and not the resolver's
        // construction.
        orlimar_srv::DnsResolver resolver(server().settings(), bench_log);
        for (int i = 0; i < calls; ++i) {
            benchmark::DoNotOptimize(co_await orlimar_srv::get_srv_records(resolver, srv_name));
        }
    });
}

BENCHMARK(BM_ExecuteWithinOneTtl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineLookupEveryCall)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
