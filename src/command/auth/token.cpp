/*
 * Lists, creates and revokes an organisation's device tokens through the service's HTTP API.
 * run_token_command builds a TarnwickClient, whose headers carry the stored token, and then runs
 * one subcommand. Its requests go through send, which builds the address with service_url and
 * turns refused statuses into errors. Reply bodies pass through decode, driven by the Read
 * specialisations, and become DeviceToken or CreatedToken values. For a list, token_listing turns
 * the values into a table and an optional note. Descriptions, error bodies and new tokens are
 * escaped or checked for control characters before they are shown, because they can reach a
 * terminal.
 */
#include "command/auth/token.hpp"

#include "auth/tarnwick_token.hpp"
#include "error/error.hpp"
#include "http_client/client.hpp"
#include "http_client/errors.hpp"
#include "http_client/request_checks.hpp"
#include "json/error.hpp"
#include "json/record.hpp"
#include "json/unions.hpp"
#include "logging/target.hpp"
#include "util/control_characters.hpp"
#include "util/secret.hpp"
#include "util/standard_output.hpp"
#include "util/utf8.hpp"
#include "util/version.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace vz::command {
namespace {

// The create reply; only "token" is used.
struct CreatedToken {
    std::string token;
    std::string actor_id;
};

}  // namespace
}  // namespace vz::command

namespace vz::json {
namespace {

// Gives nullopt for a JSON null. A malformed time is rethrown as JsonError, the type decode
// catches, so it is reported like any other fault in the body. The string is read outside the try,
// so the reader's own errors pass through unchanged.
std::optional<std::chrono::sys_seconds> read_optional_time(Reader& in) {
    if (in.read_null()) return std::nullopt;
    const std::string text = in.read_string();
    try {
        return parse_rfc3339_seconds(text);
    } catch (const vz::Error& e) {
        throw JsonError::custom(e.display());
    }
}

// Same conversion of the parse error as in read_optional_time, but a null is not accepted here:
// the value must be a string.
Uuid read_uuid(Reader& in) {
    const std::string text = in.read_string();
    try {
        return Uuid::parse(text);
    } catch (const vz::Error& e) {
        throw JsonError::custom(e.display());
    }
}

}  // namespace

// These specialisations sit between two stretches of vz::command because each must be declared
// before decode is first instantiated for its type. A word other than the two listed is an error,
// not a default.
template <>
struct Read<command::TokenType> {
    static constexpr auto shape =
        unit_enum<command::TokenType>({{"coarse", command::TokenType::Coarse}, {"fine", command::TokenType::Fine}});
};

// The two times and the identifier name their own reader functions, since their JSON form is a
// string that still has to be parsed. A reply may leave out "expires_at"; the member then stays
// empty, as it does for null.
template <>
struct Read<command::DeviceToken> {
    static constexpr auto shape = record<command::DeviceToken>(
        "TokenResponse", field("uuid_v7", &command::DeviceToken::uuid_v7, &read_uuid),
        field("description", &command::DeviceToken::description),
        field("expires_at", &command::DeviceToken::expires_at, &read_optional_time),
        field("issued_at", &command::DeviceToken::issued_at, &read_optional_time),
        field("token_type", &command::DeviceToken::token_type));
};

template <>
struct Read<command::CreatedToken> {
    static constexpr auto shape = record<command::CreatedToken>(
        "TokenResponse", field("token", &command::CreatedToken::token),
        field("actor_id", &command::CreatedToken::actor_id));
};

}  // namespace vz::json

namespace vz::command {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::auth::token"};

// A function, so that the constructor can set up client_ in its initialiser list.
http::ClientOptions user_agent_options() {
    http::ClientOptions options;
    options.user_agent = std::string(kUserAgent);
    return options;
}

// One column's text per row, header first.
std::string draw_table(const std::vector<std::array<std::string, 5>>& rows) {
    // Widths are counted in terminal columns, not bytes: a character may take several bytes, and
    // some take two columns. Each width is the largest in its column, header included, so the
    // padding subtraction below cannot go under zero.
    std::array<std::size_t, 5> widths{};
    const auto width_of = [](const std::string& text) { return display_width(text); };
    for (const auto& row : rows)
        for (std::size_t i = 0; i < 5; ++i) widths[i] = std::max(widths[i], width_of(row[i]));
    // Draws one horizontal rule. Each column gets its width plus 2, for the blank on either side
    // of the cell, so a column 4 wide has 6 dashes. The dash is several bytes in UTF-8, hence the
    // loop instead of a repeated char.
    const auto border = [&](std::string_view left, std::string_view middle, std::string_view right) {
        std::string line(left);
        for (std::size_t i = 0; i < 5; ++i) {
            if (i > 0) line += middle;
            for (std::size_t n = 0; n < widths[i] + 2; ++n) line += "─";
        }
        return line + std::string(right) + "\n";
    };
    std::string out = border("┌", "┬", "┐");
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out += "│";
        for (std::size_t i = 0; i < 5; ++i)
            out += " " + rows[r][i] + std::string(widths[i] - width_of(rows[r][i]), ' ') + " │";
        out += "\n";
        // The rule under the header is drawn even when no rows follow, so an empty list still
        // gives a closed table.
        if (r == 0) out += border("├", "┼", "┤");
    }
    return out + border("└", "┴", "┘");
}

// Writes by length, so a zero byte would not cut the text short, and flushes so that it appears at
// once.
void print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The service client: the stored token as bearer and the user agent on
// every request.
class TarnwickClient {
public:
    // A factory, because a constructor cannot co_await the token lookup. Without a stored token it
    // throws before any request is made. The headers are checked once here, and send then copies
    // them into each request.
    static boost::asio::awaitable<TarnwickClient> create(Url api_addr) {
        auto token = co_await auth::current_tarnwick_token();
        if (!token) throw vz::Error("a Tarnwick token was expected but none was found");
        http::Headers headers;
        headers.add("Accept", "application/json");
        SecretString bearer("Bearer " + token->expose());
        headers.add("Authorization", bearer.expose());
        http::check_headers(headers);
        co_return TarnwickClient(std::move(headers), std::move(api_addr));
    }

    // Accepts any reply that is not 4xx or 5xx. The body of a redirect is therefore returned too,
    // and it is left to decode to refuse it. The segments are taken by value so that the coroutine
    // frame owns them while it is suspended.
    boost::asio::awaitable<std::string> get(std::vector<std::string> segments) const {
        co_return co_await send("GET", segments, std::nullopt);
    }
    boost::asio::awaitable<std::string> post_json(std::vector<std::string> segments,
                                                  nlohmann::json body) const {
        co_return co_await send("POST", segments, body.dump());
    }
    // Asks for a 2xx status because the body is dropped: nothing later would reveal that a
    // redirect had been answered instead.
    boost::asio::awaitable<void> post(std::vector<std::string> segments) const {
        co_await send("POST", segments, std::nullopt, true);
    }

private:
    TarnwickClient(http::Headers headers, Url api_addr)
        : client_(user_agent_options()),
          headers_(std::move(headers)),
          api_addr_(std::move(api_addr)) {}


    // Sends one request and returns the body of an accepted reply: a 4xx or
    // 5xx reply is an error whose message is its body and whose cause names
    // the status and the URL. With `only_2xx` any other status outside
    // 200-299 is refused the same way: the client follows no redirects, so a
    // redirect did not do what was asked.
    boost::asio::awaitable<std::string> send(std::string method, std::vector<std::string> segments,
                                             std::optional<std::string> body, bool only_2xx = false) const {
        http::Request request;
        request.method = std::move(method);
        request.url = service_url(api_addr_, segments).as_str();
        request.headers = headers_;
        if (body) {
            request.headers.add("Content-Type", "application/json");
            request.body = std::move(*body);
        }
        // Copied before the request is moved away, because the error message below needs it.
        const std::string url = request.url;
        auto response = co_await client_.send(std::move(request));
        const bool error_status = response.status >= 400 && response.status <= 599;
        if (error_status || (only_2xx && (response.status < 200 || response.status > 299))) {
            // Tested from the top down: 503 is a "server error", 404 a "client error", and 302,
            // which gets here only with `only_2xx`, is "not a success".
            const std::string_view kind = response.status >= 500 ? "server error"
                                          : response.status >= 400 ? "client error"
                                                                   : "not a success";
            vz::Error failure(
                fmt::format("HTTP status {} ({}) for url ({})", kind, http::status_line(response.status), url));
            // What the service said about it comes first, escaped (it
            // reaches a terminal); without a word from the service, the
            // status says what failed.
            const std::string said = escape_controls(http::body_excerpt(response.body));
            if (said.empty()) throw failure;
            throw failure.context(said);
        }
        co_return std::move(response.body);
    }

    http::Client client_;
    http::Headers headers_;
    Url api_addr_;
};

// Turns a JsonError into a vz::Error, so that callers have one error type to handle. The context
// becomes the message and the JSON error its cause.
template <class T>
T decode(const std::string& body) {
    try {
        return json::from_text<T>(body);
    } catch (const json::JsonError& e) {
        // The reader quotes what it did not expect, the service's text.
        throw vz::Error(escape_controls(e.display())).context("error decoding response body");
    }
}

}  // namespace

std::vector<DeviceToken> read_device_tokens(std::string_view body) {
    return decode<std::vector<DeviceToken>>(std::string(body));
}

// Rounds down to the day, not towards zero, so times before 1970 work: 30 seconds before the epoch
// falls on day -1, which leaves 86370 seconds, shown as 1969-12-31 23:59. Seconds are dropped, not
// rounded. The year is padded to four digits but may grow to five.
std::string format_date(const std::optional<std::chrono::sys_seconds>& time) {
    if (!time) return "never";
    const auto day = std::chrono::floor<std::chrono::days>(*time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{*time - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count());
}

// Formats the tokens in the order given, then cuts the rows to the limit. The cut comes before
// draw_table, so a long value in a hidden row does not widen the table.
TokenListing token_listing(const std::vector<DeviceToken>& tokens, std::uint64_t limit) {
    std::vector<std::array<std::string, 5>> rows{{"ID", "Description", "Expires", "Issued", "Type"}};
    for (const auto& token : tokens) {
        // The service's text reaches the terminal: nothing in it may drive it.
        rows.push_back({token.uuid_v7.to_string(), escape_controls(token.description), format_date(token.expires_at),
                        format_date(token.issued_at), token.token_type == TokenType::Coarse ? "coarse" : "fine"});
    }
    const std::uint64_t total = tokens.size();
    // Taking the smaller value first keeps the + 1 for the header from overflowing, however large
    // the limit. With 12 tokens and a limit of 10, 13 rows are cut to 11; a limit of 0 leaves the
    // header alone.
    const std::uint64_t shown = std::min(limit, total);
    rows.resize(shown + 1);
    TokenListing listing{draw_table(rows) + "\n", {}};
    // Inside this branch total is at least 1 and total - limit cannot wrap. For 12 and 10 the note
    // says 10 of 12 tokens, 2 not shown.
    if (total > limit) {
        listing.note = fmt::format("\nShowing {} of {} {} ({} not shown). Use --limit <N> or -n <N> to see more.\n",
                                   shown, total, total > 1 ? "tokens" : "token", total - limit);
    }
    return listing;
}

// Works on a copy, so the caller's address stays as it was. Because a slash inside a value is
// encoded, an organisation named "a/b" stays one segment and cannot change which path is called.
Url service_url(const Url& api_addr, const std::vector<std::string>& segments) {
    Url url = api_addr;
    try {
        for (const auto& segment : segments) url.push_path_segment(segment);
    } catch (const vz::Error& e) {
        throw e.context(fmt::format("the service address {} cannot take path segments", api_addr.as_str()));
    }
    return url;
}

// The client comes first, so a missing token fails every subcommand alike. `command` is taken by
// value and lives in the coroutine frame, which keeps `device` and the pointers into it valid
// across each co_await.
boost::asio::awaitable<void> run_token_command(TokenSubcommand command, Url api_addr) {
    auto client = co_await TarnwickClient::create(api_addr);
    const auto& device = command.device.value;
    if (const auto* list = std::get_if<DeviceTokenCommand::List>(&device)) {
        auto entered = kLog.info_span("list_device_tokens").enter();
        const auto body = co_await client.get({"orgs", list->org, "device_tokens"});
        const auto listing = token_listing(read_device_tokens(body), list->limit);
        // The table goes to standard output and the note to standard error, so piped output holds
        // just the table.
        write_standard_output(listing.table);
        if (!listing.note.empty()) print(stderr, listing.note);
    } else if (const auto* create = std::get_if<DeviceTokenCommand::Create>(&device)) {
        auto entered = kLog.info_span("generate_device_token").enter();
        const nlohmann::json request = {{"description", create->description}};
        const auto body = co_await client.post_json({"orgs", create->org, "device_token"}, request);
        const SecretString token(decode<CreatedToken>(body).token);
        // A token is printed for the user to copy; one that would drive the
        // terminal or span lines is no token to copy.
        if (has_controls(token.expose()))
            throw vz::Error("the service returned a token with control characters, which is not printed");
        write_standard_output(token.expose() + "\n");
    } else {
        // The last alternative is taken with std::get, which throws if the variant holds something
        // else; a new subcommand needs its own branch above.
        const auto& revoke = std::get<DeviceTokenCommand::Revoke>(device);
        auto entered = kLog.info_span("revoke_device_token").enter();
        co_await client.post({"orgs", revoke.org, "device_token", revoke.token_id.to_string(), "revoke"});
        // Reached only after a 2xx reply, since post throws on anything else.
        write_standard_output(
            fmt::format("Token for {} with ID {} successfully revoked\n", revoke.org, revoke.token_id.to_string()));
    }
}

}  // namespace vz::command
