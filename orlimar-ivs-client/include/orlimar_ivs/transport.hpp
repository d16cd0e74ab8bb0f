#pragma once
// Where check-ins and event batches go: nowhere, a local file, a configured
// HTTP service, or the service found through DNS SRV records.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orlimar_ivs/checkin.hpp"
#include "orlimar_ivs/event.hpp"
#include "orlimar_ivs/json.hpp"
#include "orlimar_srv/dns_resolver.hpp"

namespace orlimar_ivs {

using EventBuffer = std::deque<WrittenEvent>;

// The submission body: the send time and a view of the buffered events.
struct Batch {
    std::string sent_at;
    const EventBuffer& batch;
};
// {"sent_at":…,"batch":[…]} with no spaces.
std::string batch_text(const Batch& batch);
std::string debug_text(const Batch& batch);

// Check-ins and submissions. Failures are thrown as vz::Error with the
// transport's display text.
class Transport {
public:
    virtual ~Transport() = default;
    virtual boost::asio::awaitable<Checkin> checkin(Json session_properties) = 0;
    virtual boost::asio::awaitable<void> submit(const Batch& batch) = 0;
    // Whether a submission leaves the process at all.
    virtual bool delivers() const { return true; }
};

// Appends batches to a log file as JSON Lines and reads check-ins from another file.
class FileTransport final : public Transport {
public:
    // Truncates (or creates) the log; opens the check-in file when one is named.
    static std::shared_ptr<FileTransport> open(std::string log_path,
                                               std::optional<std::string> checkin_path);
    ~FileTransport() override;
    boost::asio::awaitable<Checkin> checkin(Json session_properties) override;
    boost::asio::awaitable<void> submit(const Batch& batch) override;

    struct State;
    explicit FileTransport(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// Posts to "/check-in" and "/events/batch" under one base URL (its query kept).
class HttpTransport final : public Transport {
public:
    static std::shared_ptr<HttpTransport> create(std::string base_url, std::chrono::milliseconds timeout,
                                                 std::optional<std::string> root_certificate_pem,
                                                 std::optional<std::string> proxy);
    ~HttpTransport() override;
    boost::asio::awaitable<Checkin> checkin(Json session_properties) override;
    boost::asio::awaitable<void> submit(const Batch& batch) override;

    struct State;
    explicit HttpTransport(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// The default service: SRV name, fallback base URL and allowed target suffixes.
struct SrvBackend {
    std::string srv_name;
    std::string fallback;
    std::vector<std::string> allowed_suffixes;
};
SrvBackend default_transport_backend();

// Posts check-ins and batches to the base URLs found through an SRV name (the
// fallback last), with zstd bodies while the service accepts them.
class SrvHttpTransport final : public Transport {
public:
    static std::shared_ptr<SrvHttpTransport> create(SrvBackend backend, std::chrono::milliseconds timeout,
                                                    std::optional<std::string> root_certificate_pem,
                                                    std::optional<std::string> proxy,
                                                    const orlimar_srv::ResolverSettings& resolver);
    ~SrvHttpTransport() override;
    boost::asio::awaitable<Checkin> checkin(Json session_properties) override;
    boost::asio::awaitable<void> submit(const Batch& batch) override;
    // The body encodings still allowed.
    CompressionSet compression() const;

    struct State;
    explicit SrvHttpTransport(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

// The closed set of transports. Copies share the files and clients.
class Transports final : public Transport {
public:
    // Sends nothing; check-ins answer the empty check-in.
    Transports() = default;
    explicit Transports(std::shared_ptr<FileTransport> file) : kind_(std::move(file)) {}
    explicit Transports(std::shared_ptr<HttpTransport> http) : kind_(std::move(http)) {}
    explicit Transports(std::shared_ptr<SrvHttpTransport> srv) : kind_(std::move(srv)) {}

    // Chooses the transport for an endpoint (URL or plain path); no endpoint
    // asks for the default service-discovered transport.
    static boost::asio::awaitable<Transports> try_new(std::optional<std::string> root_certificate_pem,
                                                      std::optional<std::string> endpoint,
                                                      std::optional<std::string> proxy,
                                                      std::chrono::milliseconds timeout);
    // The same with the default transport's resolver settings given.
    static boost::asio::awaitable<Transports> try_new(std::optional<std::string> root_certificate_pem,
                                                      std::optional<std::string> endpoint,
                                                      std::optional<std::string> proxy,
                                                      std::chrono::milliseconds timeout,
                                                      orlimar_srv::ResolverSettings resolver);

    bool is_none() const noexcept { return std::holds_alternative<std::monostate>(kind_); }
    bool is_file() const noexcept { return std::holds_alternative<std::shared_ptr<FileTransport>>(kind_); }
    bool is_http() const noexcept { return std::holds_alternative<std::shared_ptr<HttpTransport>>(kind_); }
    bool is_srv() const noexcept { return std::holds_alternative<std::shared_ptr<SrvHttpTransport>>(kind_); }

    boost::asio::awaitable<Checkin> checkin(Json session_properties) override;
    boost::asio::awaitable<void> submit(const Batch& batch) override;
    bool delivers() const override { return !is_none(); }

private:
    std::variant<std::monostate, std::shared_ptr<FileTransport>, std::shared_ptr<HttpTransport>,
                 std::shared_ptr<SrvHttpTransport>>
        kind_;
};

}  // namespace orlimar_ivs
