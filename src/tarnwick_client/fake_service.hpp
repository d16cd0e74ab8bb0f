/*
 * Answers HTTP requests with canned replies and keeps them for tests to inspect. The server's
 * handler takes the lock in Alive and calls answer, which records the request, looks for an
 * override and then falls back to the built-in routes. Tests prepare replies with accept and
 * override_reply, point the client at base, and read back what arrived with requests. Two locks
 * are taken in a fixed order: the one in Alive first, then mutex_, which guards the two maps and
 * the recorded list.
 */
#pragma once
// Tests only: a loopback stand-in for the service's API (token status and the
// two token exchanges), GitHub's id-token endpoint and the GCP metadata
// server, all on one port. It records every request it receives.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "http_client/test_server.hpp"
#include "util/url.hpp"

namespace vz::tarnwick_client::testing {

// Not copyable, because alive_ holds a pointer to this very object.
class FakeService {
public:
    using Seen = http::testing::Seen;
    using Reply = http::testing::Reply;

    // Port 0 lets the system pick a free port, which base reports. The handler owns a share of
    // Alive, so the lock and the pointer it reads stay valid even after the service is destroyed.
    explicit FakeService(boost::asio::any_io_executor executor)
        : server_(executor, {boost::asio::ip::make_address("127.0.0.1"), 0},
                  [alive = alive_](const Seen& seen) {
                      // Held for the whole answer, which makes the destructor wait for it;
                      // requests are therefore answered one at a time.
                      std::lock_guard lock(alive->mutex);
                      return alive->service ? alive->service->answer(seen) : reply(503, "the service is gone");
                  }) {}
    // A session still under way on another thread answers no more once the
    // service is gone; one answering now is waited for.
    ~FakeService() {
        // The destructor's body runs before any member is destroyed, so the pointer is cleared
        // while the maps and the lock used by answer still exist.
        std::lock_guard lock(alive_->mutex);
        alive_->service = nullptr;
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    Url base() const { return Url::parse("http://127.0.0.1:" + std::to_string(server_.endpoint().port()) + "/"); }

    // An owner the status route accepts `token` for.
    static std::string owner_json(std::string name, std::vector<std::string> organizations = {},
                                  std::string type = "User") {
        // Builds the quoted list with commas between entries: "a" and "b" give "a","b". Texts are
        // inserted as they are, so callers pass names that need no JSON escaping.
        std::string orgs;
        for (const auto& org : organizations) orgs += (orgs.empty() ? "\"" : ",\"") + org + "\"";
        return "{\"owner\":{\"actor_id\":\"id-" + name + "\",\"name\":\"" + name + "\",\"type\":\"" + type +
               "\",\"organizations\":[" + orgs + "],\"access_groups\":[]}}";
    }
    // A later call with the same token replaces its body.
    void accept(std::string token, std::string body) {
        std::lock_guard lock(mutex_);
        accepted_[std::move(token)] = std::move(body);
    }
    // Every request to `path` (without query) gets this reply instead.
    void override_reply(std::string path, Reply reply) {
        std::lock_guard lock(mutex_);
        overrides_[std::move(path)] = std::move(reply);
    }
    void clear_override(const std::string& path) {
        std::lock_guard lock(mutex_);
        overrides_.erase(path);
    }
    // The tokens the exchanges and the identity endpoints hand out.
    std::string aws_token = "aws-service-token";
    std::string gcp_token = "gcp-service-token";
    std::string github_id_token = "github-id-token";
    std::string gcp_identity = "gcp-identity-token";

    // Returns copies in order of arrival, so the caller can read them without the lock while more
    // requests come in.
    std::vector<Seen> requests(const std::string& path) const {
        std::lock_guard lock(mutex_);
        std::vector<Seen> out;
        for (const auto& seen : seen_)
            if (path_of(seen.target) == path) out.push_back(seen);
        return out;
    }

    static constexpr std::string_view kStatusPath = "/token/status";
    static constexpr std::string_view kAwsPath = "/token/exchange/aws/iam/sts/v1";
    static constexpr std::string_view kGcpPath = "/token/exchange/gcp/jwt/v1";
    static constexpr std::string_view kGithubPath = "/github/idtoken";
    static constexpr std::string_view kMetadataPath = "/computeMetadata/v1/instance/service-accounts/default/identity";

private:
    // Without a query, find gives npos and substr returns the whole target; "/token/status?x=1"
    // gives "/token/status".
    static std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

    static Reply reply(int status, std::string body) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }

    Reply answer(const Seen& seen) {
        std::lock_guard lock(mutex_);
        // Recorded before any reply is chosen, so overridden, refused and unknown requests are
        // seen too.
        seen_.push_back(seen);
        const std::string path = path_of(seen.target);
        // Comes before the routes, so an override of the status path applies whatever token was
        // sent.
        if (auto it = overrides_.find(path); it != overrides_.end()) return it->second;
        if (path == kStatusPath) {
            auto auth = seen.headers.get("Authorization");
            // "Bearer " is 7 characters long. A missing header or another scheme gives an empty
            // token, refused with 401 unless a test accepted it.
            std::string token = auth && auth->starts_with("Bearer ") ? std::string(auth->substr(7)) : std::string();
            if (auto it = accepted_.find(token); it != accepted_.end()) return reply(200, it->second);
            return reply(401, "unknown token");
        }
        if (path == kAwsPath) return reply(200, "{\"token\":\"" + aws_token + "\",\"extra\":1}");
        if (path == kGcpPath) return reply(200, "{\"token\":\"" + gcp_token + "\"}");
        if (path == kGithubPath) return reply(200, "{\"value\":\"" + github_id_token + "\"}");
        // The identity is the bare body, not wrapped in JSON as in the other token replies.
        if (path == kMetadataPath) return reply(200, gcp_identity);
        return reply(404, "");
    }

    // Shared by the service and the server's handler. A null service means it is gone, and the
    // handler then replies 503.
    struct Alive {
        explicit Alive(FakeService* service) : service(service) {}
        std::mutex mutex;
        FakeService* service;
    };
    std::shared_ptr<Alive> alive_ = std::make_shared<Alive>(this);
    mutable std::mutex mutex_;
    std::map<std::string, std::string> accepted_;
    std::map<std::string, Reply> overrides_;
    std::vector<Seen> seen_;
    // Declared last, so it starts after the members that answer uses and is destroyed before them.
    http::testing::TestServer<boost::asio::ip::tcp> server_;
};

}  // namespace vz::tarnwick_client::testing
