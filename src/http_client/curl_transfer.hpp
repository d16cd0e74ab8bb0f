#pragma once
// One exchange's libcurl easy handle and the buffers it reads from and
// writes into. Internal to the client.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "http_client/client_options.hpp"
#include "http_client/message.hpp"

namespace vz::http::detail {

// Once per process, before the first handle.
void ensure_curl_initialised();

class Transfer {
public:
    // Configures the handle for `request`; throws when libcurl refuses a setting.
    Transfer(Request request, const ClientOptions& options);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const noexcept { return easy_.get(); }
    // The whole exchange's time limit; none: no limit.
    std::optional<std::chrono::milliseconds> timeout() const noexcept { return timeout_; }
    // Shortens the time limit to what is left of it; throws like the constructor.
    void limit_time(std::chrono::milliseconds left);
    // Marks the transfer as ended before it started, for `reason`.
    void refuse(std::string reason) { refusal_ = std::move(reason); }

    // Whether the transfer ended where the body began, as its request asked.
    bool skipped_body() const noexcept { return skipped_body_; }
    // Once libcurl has finished the transfer successfully (or skipped_body()).
    Response take_response();
    // Once libcurl has finished the transfer with `result`.
    Error failure(CURLcode result) const;

private:
    struct EasyCleanup {
        void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
    };
    struct ListCleanup {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    void build_header_list(const Request& request, const ClientOptions& options);
    void choose_method(const Request& request);

    std::unique_ptr<CURL, EasyCleanup> easy_;
    std::unique_ptr<curl_slist, ListCleanup> header_list_;
    std::string request_body_;
    std::string response_body_;
    std::optional<std::chrono::milliseconds> timeout_;
    std::optional<std::string> refusal_;
    std::optional<std::uint64_t> max_body_size_;
    bool read_body_ = true;
    bool skipped_body_ = false;
    bool body_too_large_ = false;
    std::array<char, CURL_ERROR_SIZE> error_text_{};
};

}  // namespace vz::http::detail
