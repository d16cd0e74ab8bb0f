#include "http_client/curl_transfer.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "http_client/errors.hpp"

namespace vz::http::detail {
namespace {

// Only http and https, also as redirect targets.
constexpr const char* allowed_protocols = "http,https";

template <class T>
void set(CURL* easy, CURLoption option, T value) {
    if (CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK)
        throw Error(fmt::format("cannot configure the HTTP transfer: {}", curl_easy_strerror(code)));
}

// libcurl reads 0 as "no limit"; a zero limit means "fail at once".
long limit_ms(std::chrono::milliseconds limit) { return std::max<long>(1, static_cast<long>(limit.count())); }

bool has_body(const Request& request) { return request.method != "GET" && request.method != "HEAD"; }

}  // namespace

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
            throw Error(fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(code)));
    });
}

Transfer::Transfer(Request request, const ClientOptions& options) : easy_(curl_easy_init()) {
    if (!easy_) throw Error("cannot create a libcurl handle");
    CURL* easy = easy_.get();
    set(easy, CURLOPT_NOSIGNAL, 1L);
    // A transfer that ends while its host name is still being resolved leaves
    // libcurl's resolver thread to finish on its own: waiting for it would hold
    // the transfer thread, and every transfer on it, for as long as the system
    // resolver takes with a name server that never answers.
    set(easy, CURLOPT_QUICK_EXIT, 1L);
    // libcurl's trace would show headers and bodies, credentials included.
    set(easy, CURLOPT_VERBOSE, 0L);
    set(easy, CURLOPT_ERRORBUFFER, error_text_.data());
    set(easy, CURLOPT_URL, request.url.c_str());
    set(easy, CURLOPT_PROTOCOLS_STR, allowed_protocols);
    set(easy, CURLOPT_REDIR_PROTOCOLS_STR, allowed_protocols);
    set(easy, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    set(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    // Credentials go to the host they were given for only.
    set(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    set(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(easy, CURLOPT_WRITEDATA, static_cast<void*>(this));
    timeout_ = request.timeout ? request.timeout : options.timeout;
    if (timeout_) limit_time(*timeout_);
    if (request.stall_limit) {
        set(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(easy, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(request.stall_limit->count())));
    }
    if (options.connect_timeout) set(easy, CURLOPT_CONNECTTIMEOUT_MS, limit_ms(*options.connect_timeout));
    if (options.extra_ca_file) set(easy, CURLOPT_CAINFO, options.extra_ca_file->c_str());
    if (options.proxy) set(easy, CURLOPT_PROXY, options.proxy->c_str());
    read_body_ = request.read_body;
    max_body_size_ = request.max_body_size;
    // libcurl checks an announced length against this; on_body the rest.
    if (max_body_size_ && read_body_) {
        const auto largest = static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max());
        set(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min(*max_body_size_, largest)));
    }
    build_header_list(request, options);
    request_body_ = std::move(request.body);
    choose_method(request);
}

void Transfer::limit_time(std::chrono::milliseconds left) { set(easy_.get(), CURLOPT_TIMEOUT_MS, limit_ms(left)); }

void Transfer::build_header_list(const Request& request, const ClientOptions& options) {
    auto append = [this](const std::string& line) {
        curl_slist* list = curl_slist_append(header_list_.get(), line.c_str());
        if (!list) throw std::bad_alloc();
        (void)header_list_.release();
        header_list_.reset(list);
    };
    for (const auto& [name, value] : request.headers)
        // "Name;" is libcurl's way to send a field with an empty value.
        append(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
    if (!options.user_agent.empty() && !request.headers.contains("User-Agent"))
        append(fmt::format("User-Agent: {}", options.user_agent));
    // No waiting for "100 Continue" before larger bodies.
    append("Expect:");
    // libcurl would otherwise label every body as a submitted form.
    if (has_body(request) && !request.headers.contains("Content-Type")) append("Content-Type:");
    set(easy_.get(), CURLOPT_HTTPHEADER, header_list_.get());
}

void Transfer::choose_method(const Request& request) {
    CURL* easy = easy_.get();
    if (request.method == "GET" && request_body_.empty()) {
        set(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        set(easy, CURLOPT_NOBODY, 1L);
    } else {
        set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
        set(easy, CURLOPT_POSTFIELDS, request_body_.data());
        if (request.method != "POST") set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    if (!transfer.read_body_) {
        transfer.skipped_body_ = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    if (transfer.max_body_size_ && length > *transfer.max_body_size_ - transfer.response_body_.size()) {
        transfer.body_too_large_ = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    try {
        transfer.response_body_.append(data, length);
        return length;
    } catch (...) {
        return 0;  // libcurl ends the transfer with a write error
    }
}

Response Transfer::take_response() {
    Response response;
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    // The fields of the last response (after redirects), in their order.
    for (curl_header* field = nullptr; (field = curl_easy_nextheader(easy_.get(), CURLH_HEADER, -1, field));)
        response.headers.add(field->name, field->value);
    response.body = std::move(response_body_);
    return response;
}

Error Transfer::failure(CURLcode result) const {
    if (refusal_) {
        if (result == CURLE_OPERATION_TIMEDOUT) return Error::from(TimeoutError(*refusal_));
        return Error::from(TransportError(*refusal_));
    }
    if (body_too_large_ || result == CURLE_FILESIZE_EXCEEDED) {
        long status = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        return Error::from(BodyLimitError(fmt::format("the response body is larger than {} bytes", *max_body_size_),
                                          static_cast<int>(status)));
    }
    std::string text = error_text_[0] != '\0' ? std::string(error_text_.data()) : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT) return Error::from(TimeoutError(std::move(text)));
    return Error::from(TransportError(std::move(text)));
}

}  // namespace vz::http::detail
