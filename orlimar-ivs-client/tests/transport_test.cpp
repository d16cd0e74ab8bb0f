/*
 * Exercises the telemetry client from transport choice to worker shutdown, against loopback
 * sockets and temporary files. A test typically drives a coroutine to its end with
 * vz::rt::test::run, then examines what the server, the output file or the log sink collected. The
 * loopback server works on a thread of its own and shares its record of requests under a mutex,
 * whereas the silent server never accepts, which leaves a client waiting for its answer. Temporary
 * directories carry the process id, so that test processes running side by side do not share
 * files.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "error/error.hpp"
#include "logging/capture_sink.hpp"
#include "logging/filter.hpp"
#include "logging/install.hpp"
#include "orlimar_ivs/builder.hpp"
#include "orlimar_ivs/transport.hpp"
#include "runtime/test_support.hpp"
#include "doubles.hpp"
#include "submitter.hpp"

namespace orlimar_ivs {
namespace {

using test::FailingTransport;
using test::NoStorage;
using test::event_named;

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// A loopback HTTP server answering each request with the status chosen for
// its path, recording what it received.
class LoopbackServer {
public:
    struct Seen {
        std::string target;
        std::string content_type;
        std::string body;
    };

    explicit LoopbackServer(int batch_status) : batch_status_(batch_status) {
        acceptor_.open(tcp::v4());
        // Port 0 lets the system pick a free port, so several servers can exist at once; base()
        // reads the chosen port back from the acceptor.
        acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        // Started in the constructor body rather than the initialiser list: serve() uses
        // stopping_, mutex_ and seen_, which are declared after thread_ and would not be
        // initialised yet.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // The order matters: accept() blocks, so the flag is set first and a throwaway connection
        // then wakes the thread, which sees the flag and returns. Without the connection, join()
        // would wait for a client that never comes.
        stopping_ = true;
        boost::system::error_code ignored;
        tcp::socket poke(context_);
        poke.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // Returns a copy taken under the lock, so the caller can read it while the server thread goes
    // on appending.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // Accepts, reads one request, records it, answers and closes, until the destructor's
    // connection arrives. The socket is local to the loop body, so each pass ends by closing its
    // connection.
    void serve() {
        while (!stopping_) {
            tcp::socket socket(context_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            // One request per connection: the client keeps idle connections
            // open, and this server serves one connection at a time.
            boost::beast::flat_buffer buffer;
            {
                http::request<http::string_body> request;
                http::read(socket, buffer, request, ec);
                // A connection closed before a whole request arrived leaves no entry in seen_, so
                // the sizes the tests check count complete requests only.
                if (ec) continue;
                std::string target(request.target());
                {
                    std::lock_guard lock(mutex_);
                    // Recorded before the answer is written: a client that has its response can
                    // rely on the request being in seen_. The inner scope releases the lock before
                    // the blocking write.
                    seen_.push_back({target, std::string(request[http::field::content_type]), request.body()});
                }
                http::response<http::string_body> response;
                response.version(11);
                if (target.starts_with("/check-in")) {
                    // A failing status with a usable body: the first test still expects option "f"
                    // from it, which pins down that a check-in is judged by its body and not by
                    // its status.
                    response.result(500);
                    response.body() = R"({"options":{"f":{"variant":"on"}}})";
                } else {
                    response.result(batch_status_);
                }
                // Announces the close to the client, so that it opens a new connection for its
                // next request instead of reusing one this server is about to drop.
                response.keep_alive(false);
                // Comes after the body and status are set, because the length header is derived
                // from them.
                response.prepare_payload();
                http::write(socket, response, ec);
            }
        }
    }

    int batch_status_;
    boost::asio::io_context context_;
    tcp::acceptor acceptor_{context_};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// A loopback address whose connections the kernel accepts and nobody answers.
class SilentServer {
public:
    // Listening is enough for the kernel to complete handshakes into the backlog. As accept() is
    // never called, a client connects successfully and then gets no response, unlike a closed
    // port, which would refuse it at once.
    SilentServer() {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    boost::asio::io_context context_;
    tcp::acceptor acceptor_{context_};
};

// With the base "/api?k=v", the path "/api" gives way to "/check-in" and "/events/batch" while
// "?k=v" is carried over to both. The two calls are awaited one after the other, which fixes the
// order of the entries in seen().
TEST(HttpTransportTest, PostsToTheServicePathsKeepingTheQuery) {
    LoopbackServer server(204);
    Json session{{"distinct_id", "d"}};
    // The coroutine captures by reference through a temporary lambda. That holds because the
    // temporary lives until the end of the full expression, and run() has finished the coroutine
    // by then.
    auto checkin = vz::rt::test::run([&]() -> boost::asio::awaitable<Checkin> {
        auto transport = co_await Transports::try_new(std::nullopt, server.base() + "/api?k=v", std::nullopt,
                                                      std::chrono::seconds(3));
        EXPECT_TRUE(transport.is_http());
        auto result = co_await transport.checkin(session);
        EventBuffer events;
        events.push_back(written_event(*event_named("begin")));
        Batch batch{"2025-01-01T10:00:00+00:00", events};
        co_await transport.submit(batch);
        co_return result;
    }());
    EXPECT_EQ(checkin.options.count("f"), 1u);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/check-in?k=v");
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[0].body, R"({"distinct_id":"d"})");
    EXPECT_EQ(seen[1].target, "/events/batch?k=v");
    // Only the start is compared: it fixes the field order and the timestamp, and leaves the rest
    // of the event's fields open.
    EXPECT_TRUE(seen[1].body.starts_with(R"({"sent_at":"2025-01-01T10:00:00+00:00","batch":[{"name":"begin")"));
}

// A 400 must not cost events. The server sees three batches: "a", then "a" and "b" together
// because the first flush kept "a", and finally "c", which is submitted directly to the transport
// and bypasses the submitter's buffer.
TEST(HttpTransportTest, RefusedSubmissionKeepsTheBuffer) {
    LoopbackServer server(400);
    vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto transport = std::make_shared<Transports>(
            co_await Transports::try_new(std::nullopt, server.base(), std::nullopt, std::chrono::seconds(3)));
        auto [sender, receiver] = vz::rt::channel<CollatedSignal>(1);
        Submitter submitter(transport, std::move(receiver));
        submitter.buffer(event_named("a"));
        // The refusal does not escape try_flush() as an exception; it shows only in the buffer,
        // which still holds its events. The direct submit() below does throw.
        co_await submitter.try_flush();
        EXPECT_EQ(submitter.events().size(), 1u);
        submitter.buffer(event_named("b"));
        co_await submitter.try_flush();
        EXPECT_EQ(submitter.events().size(), 2u);
        EventBuffer one;
        one.push_back(written_event(*event_named("c")));
        try {
            Batch batch{"t", one};
            co_await transport->submit(batch);
            ADD_FAILURE() << "a refused submission succeeded";
        } catch (const vz::Error& e) {
            EXPECT_TRUE(e.display().starts_with("Error with our request: ")) << e.display();
        }
    }());
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    // The second request is the telling one: finding "a" in it again proves that the refused event
    // was sent once more along with the new one.
    EXPECT_NE(seen[1].body.find(R"("name":"a")"), std::string::npos);
    EXPECT_NE(seen[1].body.find(R"("name":"b")"), std::string::npos);
}

TEST(SubmitterTest, KeepsTheNewestEventsWhileTheTransportFails) {
    auto [sender, receiver] = vz::rt::channel<CollatedSignal>(1);
    Submitter submitter(std::make_shared<FailingTransport>(), std::move(receiver));
    // Events 0 to 10001 make 10002, two more than fit. The oldest two go, so the front is "2", the
    // back is "10001" and 10000 remain. No flush is awaited here: the bound is kept while
    // buffering.
    for (int i = 0; i < 10002; ++i) submitter.buffer(event_named(std::to_string(i)));
    ASSERT_EQ(submitter.events().size(), BufferLimits{}.events);
    EXPECT_EQ(Json::parse(submitter.events().front().text)["name"], "2");
    EXPECT_EQ(Json::parse(submitter.events().back().text)["name"], "10001");
}

// Refuses every batch and counts the attempts.
class CountingFailingTransport final : public Transport {
public:
    boost::asio::awaitable<Checkin> checkin(Json) override { throw vz::Error("down"); }
    boost::asio::awaitable<void> submit(const Batch&) override {
        ++submissions;
        throw vz::Error("down");
    }
    int submissions = 0;
};

TEST(SubmitterTest, TheCollatorsLastFlushIsTheOnlyOneAtTheEnd) {
    auto transport = std::make_shared<CountingFailingTransport>();
    vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
        // Room for both signals, since they are sent before anything receives from the channel.
        auto [sender, receiver] = vz::rt::channel<CollatedSignal>(4);
        {
            // Moving the sender into this scope destroys it before the submitter starts, which
            // then finds two queued signals and no sender left.
            auto collator = std::move(sender);
            CollatedSignal event(event_named("bug"));
            co_await collator.send(std::move(event));
            CollatedSignal last(CollatedFlushNow{std::nullopt, true});
            co_await collator.send(std::move(last));
        }
        // The hour far outlasts the test, so a timed flush cannot add to the count. The one
        // submission expected below therefore comes from the end of the run, and its failure is
        // not retried.
        co_await Submitter::execute(Submitter(transport, std::move(receiver)), std::chrono::hours(1));
    }());
    // The first pass flushes the empty buffer without asking the transport.
    EXPECT_EQ(transport->submissions, 1);
}

TEST(SubmitterTest, AnEventThatCannotBeWrittenIsDroppedAlone) {
    auto dir = std::filesystem::temp_directory_path() / ("oivs-unwritable-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto sink = std::make_shared<vz::log::CaptureSink>();
    {
        // Installed for this block only; the sink is shared and outlives it, so its records can be
        // read afterwards.
        vz::log::Installation logging(vz::log::Filter::parse("orlimar_ivs_client=warn"), sink, false);
        vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
            auto transport = std::make_shared<Transports>(FileTransport::open((dir / "events.jsonl").string(), std::nullopt));
            auto [sender, receiver] = vz::rt::channel<CollatedSignal>(1);
            Submitter submitter(transport, std::move(receiver));
            submitter.buffer(event_named("before"));
            // The byte 0xff cannot occur in UTF-8, so this name has no valid JSON form. It sits
            // between two good events to show that neither its predecessor nor its successor is
            // lost with it.
            submitter.buffer(event_named("bad\xff"));
            submitter.buffer(event_named("after"));
            EXPECT_EQ((co_await submitter.try_flush()).outcome, Delivery::Outcome::Sent);
        }());
    }
    // A batch takes one line, so the first line holds everything the single flush wrote.
    std::ifstream in(dir / "events.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    std::vector<std::string> names;
    const Json batch = Json::parse(line);
    for (const auto& event : batch["batch"]) names.push_back(event["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"before", "after"}));
    const auto records = sink->records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const std::string& r) {
                                return r.find("Dropping an event that cannot be written") != std::string::npos;
                            }),
              1);
    std::filesystem::remove_all(dir);
}

TEST(WorkerTest, TheLastBatchGetsTheShutdownGraceAndNoMore) {
    // Must match the logged text word for word: the silent case looks for it and fails if the
    // wording changes.
    const std::string grace_line = "Telemetry task still running after the shutdown grace; dropping what it holds";
    struct Case {
        std::string name;
        bool answers;
    };
    for (const auto& c : std::vector<Case>{{"answering", true}, {"silent", false}}) {
        SCOPED_TRACE(c.name);
        LoopbackServer answering(204);
        SilentServer silent;
        // A new sink for each case, so that lines logged in one cannot be counted in the other.
        auto sink = std::make_shared<vz::log::CaptureSink>();
        vz::log::Installation logging(vz::log::Filter::parse("orlimar_ivs_client=debug"), sink, false);
        vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
            // Far beyond the grace: only the grace can end a silent service's requests in time.
            auto transport = co_await Transports::try_new(std::nullopt, c.answers ? answering.base() : silent.base(),
                                                          std::nullopt, std::chrono::seconds(60));
            auto client = co_await Builder{}.build_with(std::move(transport), std::make_unique<PortableSnapshotter>(),
                                                        std::make_unique<NoStorage>());
            {
                // The recorder is moved into this scope so that it is gone before the wait begins,
                // leaving the worker with the recorded event to deliver and nobody to record more.
                Recorder recorder = std::move(client.recorder);
                co_await recorder.record("exit");
            }
            const auto started = std::chrono::steady_clock::now();
            // An answering service is given all the time a loaded machine may
            // need to answer (the thread checker slows every request down
            // tenfold), so that what is checked is only that nothing of its
            // is cut; the silent one shows that the grace is all there is.
            const std::size_t unsent = co_await std::move(client.worker).wait(c.answers ? vz::rt::test::kWaitLimit : shutdown_grace);
            EXPECT_LT(std::chrono::steady_clock::now() - started, vz::rt::test::kWaitLimit);
            // The events lost are told to the program, for its own log.
            if (c.answers)
                EXPECT_EQ(unsent, 0u);
            else
                EXPECT_GE(unsent, 1u);
        }());
        // Only the last batch is cut short: a check-in still in flight (the
        // proxy's first one starts at once) is abandoned by the proxy itself
        // as it ends.
        std::vector<std::string> cut;
        for (const auto& record : sink->records()) {
            if (record.find(grace_line) != std::string::npos) cut.push_back(record);
        }
        // An ASSERT because cut[0] is read next: with an empty vector the test has to stop here.
        ASSERT_EQ(cut.size(), c.answers ? 0u : 1u);
        if (!c.answers) EXPECT_NE(cut[0].find("orlimar-ivs-submitter"), std::string::npos) << cut[0];
        if (c.answers) {
            auto seen = answering.seen();
            // Searched rather than indexed, because check-ins reach the same server and the
            // position of the batch is not fixed.
            EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const LoopbackServer::Seen& s) {
                return s.target == "/events/batch" && s.body.find(R"("name":"exit")") != std::string::npos;
            }));
        }
    }
}

// A plain path selects the file transport and is percent-encoded on the way: "a b.jsonl" creates
// "a%20b.jsonl". An http address is not tried here; the tests above cover it.
TEST(TransportChoiceTest, EndpointsAndFailures) {
    auto dir = std::filesystem::temp_directory_path() / ("oivs-choice-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::unsetenv("ORLIMAR_IVS_CHECKIN_FILE");
    vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto plain = co_await Transports::try_new(std::nullopt, (dir / "a b.jsonl").string(), std::nullopt,
                                                  std::chrono::seconds(3));
        EXPECT_TRUE(plain.is_file());
        EXPECT_TRUE(std::filesystem::exists(dir / "a%20b.jsonl"));
        try {
            co_await plain.checkin(Json::object());
            ADD_FAILURE();
        } catch (const vz::Error& e) {
            EXPECT_EQ(e.display(), "No configuration.");
        }
        // The ftp address is refused for its scheme; it is not taken for the path of a file to
        // create.
        for (const char* bad : {"ftp://example.invalid/x", ""}) {
            try {
                co_await Transports::try_new(std::nullopt, std::string(bad), std::nullopt, std::chrono::seconds(3));
                ADD_FAILURE() << bad;
            } catch (const vz::Error& e) {
                if (std::string_view(bad).empty()) {
                    EXPECT_TRUE(e.display().starts_with("Failure opening file '/': ")) << e.display();
                } else {
                    EXPECT_EQ(e.display(), "Only http, https, and file URL schemes are supported.");
                }
            }
        }
        // A default-constructed transport answers a check-in with empty options, where the file
        // transport above, having no check-in file, throws.
        auto none = Transports();
        EXPECT_TRUE((co_await none.checkin(Json::object())).options.empty());
    }());
    std::filesystem::remove_all(dir);
}

TEST(FileTransportTest, OneLinePerBatchAndFreshCheckins) {
    auto dir = std::filesystem::temp_directory_path() / ("oivs-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the transport opens it.
    std::ofstream(dir / "checkin.json") << R"({"options":{}})";
    vz::rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto file = FileTransport::open((dir / "log").string(), (dir / "checkin.json").string());
        EventBuffer events;
        events.push_back(written_event(*event_named("a")));
        Batch first{"t1", events};
        co_await file->submit(first);
        Batch second{"t2", events};
        co_await file->submit(second);
        EXPECT_TRUE((co_await file->checkin(Json::object())).options.empty());
        // Rewritten while the transport stays open: the next check-in reports one option instead
        // of none, so the file is read at each check-in and not kept from the first.
        std::ofstream(dir / "checkin.json") << R"({"options":{"x":{"variant":1}}})";
        EXPECT_EQ((co_await file->checkin(Json::object())).options.size(), 1u);
    }());
    std::ifstream in(dir / "log");
    // The empty braces become a default-constructed iterator, which marks the end of the stream.
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
    EXPECT_TRUE(content.starts_with(R"({"sent_at":"t1","batch":[{"name":"a",)"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orlimar_ivs
