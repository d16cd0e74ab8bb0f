/*
 * Keeps the customer name an installation is bound to in one small file and decides whether a
 * token's owner fits it. bind, unbind and hold_binding queue for one lock per state directory;
 * bound_customer and validate_token_binding read without it, so a caller that stores a token after
 * checking it takes hold_binding first. bind reads the file, asks the service about the owner if
 * there is a token, then writes. The binding file is read, written and removed in spawn_blocking
 * jobs.
 */
#include "state/binding/binding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "auth/tarnwick_token.hpp"
#include "auth/token_check.hpp"
#include "error/error.hpp"
#include "error/os_error.hpp"
#include "logging/repeated_lines.hpp"
#include "logging/target.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/with_context.hpp"
#include "tarnwick_client/token.hpp"
#include "util/atomic_file.hpp"
#include "util/regular_file.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace vz::state {
namespace {

constexpr log::Target kLog{"veltrane_zivi::state::binding"};
constexpr mode_t kBindingMode = 0644;
// Limits both directions: a longer file reads as no binding and bind_locked refuses a longer name,
// so 4096 bytes can be written and read back while 4097 are refused.
constexpr std::size_t kBindingFileLimit = 4096;

// Any user may ask for a binding as often as it likes: each kind of refusal
// is logged at most once in a while (by the daemon's state's lines), with how
// often it happened since.
constexpr log::LineKind kUncheckedTokens{"unchecked_tokens"};
constexpr log::LineKind kUnmatchedNames{"unmatched_names"};

std::filesystem::path binding_file(const VnixdStateInner& state) { return state.state_dir() / "binding"; }

// One binding change at a time per state directory: a one-slot channel whose
// slot is taken for the duration of a change.
class ChangeLock {
public:
    // The channel's one slot is the lock: the first send fills it, and the next one suspends its
    // coroutine, not its thread, until the slot is emptied.
    ChangeLock() : channel_(rt::channel<bool>(1)) {}
    boost::asio::awaitable<void> lock() { co_await channel_.first.send(true); }
    // Emptying the slot does not wait, so a destructor can do it. The next holder may start and
    // unlock from another thread before this call returns, hence the mutex around the receiver.
    void unlock() {
        std::lock_guard guard(mutex_);
        channel_.second.try_recv();
    }

private:
    std::mutex mutex_;
    std::pair<rt::Sender<bool>, rt::Receiver<bool>> channel_;
};

// State objects with the same directory path share one lock. The path is compared as written, and
// entries stay in the map until the process ends.
std::shared_ptr<ChangeLock> change_lock_for(const std::filesystem::path& dir) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<ChangeLock>> locks;
    std::lock_guard guard(mutex);
    auto& lock = locks[dir];
    if (!lock) lock = std::make_shared<ChangeLock>();
    return lock;
}

// To be made once lock() has completed, otherwise leaving early would empty a slot that someone
// else filled. A copy would unlock a second time, so share it by pointer instead.
struct Unlock {
    std::shared_ptr<ChangeLock> lock;
    ~Unlock() {
        if (lock) lock->unlock();
    }
};

// A customer name is short; anything but a small regular file counts as no
// binding.
std::string read_binding_text(const std::filesystem::path& path) {
    std::string text;
    try {
        read_regular_file(path, kBindingFileLimit, Links::refuse, text);
    } catch (const Error&) {
        return {};
    }
    // Bytes that are not UTF-8 discard the whole text: "ac\xff" gives no name rather than "ac".
    return is_valid_utf8(text) ? text : std::string();
}

boost::asio::awaitable<void> write_binding(std::filesystem::path path, std::string name) {
    // Path and name are captured by value, so the blocking job does not depend on this coroutine's
    // frame.
    auto write = [path, name] { write_file_atomically(path, name, kBindingMode); };
    co_await rt::spawn_blocking("write_binding", std::move(write));
}

// Expects the caller to hold the change lock: looking at the existing binding and writing the new
// one are separate steps with waits between them, and a bind slipping into that gap would be
// overwritten.
boost::asio::awaitable<void> bind_locked(const VnixdStateInner& state, model::CustomerName proposed) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the daemon's state, held by the caller's shared owner while it awaits at once
    kLog.trace({log::field("proposed_customer", proposed.debug())}, "attempting to bind to customer");
    // What the binding file cannot give back would bind to nothing.
    if (proposed.str().size() > kBindingFileLimit)
        throw Error(fmt::format("customer name is {} bytes long, longer than the {} bytes a binding holds",
                                proposed.str().size(), kBindingFileLimit));
    // A file holding an invalid customer name throws here and so is not overwritten; unbind, which
    // does not read the file, can still remove it.
    if (auto existing = co_await bound_customer(state)) {
        // This comes before the token check, so asking again for the bound name succeeds even with
        // a token the service refuses.
        if (model::ascii_iequal(existing->str(), proposed.str())) {
            kLog.info("requesting binding to customer '{}' and we're already bound to that", proposed.str());
            co_return;
        }
        throw Error(fmt::format("installation is already bound to customer '{}'. You must run `veltrane-zivi auth reset` "
                                "as root, before binding to '{}'.",
                                existing->str(), proposed.str()));
    }
    std::optional<SecretString> token = co_await rt::with_context(
        "failed to retrieve current tarnwick token", auth::current_tarnwick_token(state.state_dir() / "token"));
    // Without a token the owner check is skipped and the name is written straight away.
    if (token) {
        kLog.debug("installation is authenticated, checking current user (and their groups) against proposed binding");
        // An unreachable service leaves this empty just as a refused token does, and either one
        // stops the binding.
        std::optional<tarnwick_client::TarnwickTokenStatus> status;
        try {
            status = co_await tarnwick_client::token::status(state.endpoints().tarnwick_api_addr, *token,
                                                             state.repeated_lines());
        } catch (const Error&) {
        }
        token.reset();
        if (!status) {
            // The log line is throttled, but the throw after it happens on each refusal.
            state.repeated_lines().of(kUncheckedTokens).occur([](log::RepeatedLine::Due due) {
                kLog.error({log::field("repeated", due.occurrences)}, "user's token is invalid; aborting binding");
            });
            throw Error("user's token is invalid; aborting binding");
        }
        const auto& owner = status->owner;
        if (!model::ascii_iequal(owner.name, proposed.str())) {
            kLog.debug({log::field("proposed_customer", proposed.debug()), log::field("gh_name", owner.name)},
                       "proposed bound customer does not match current user's name; checking their organizations");
            bool member = false;
            for (const auto& org : owner.organizations) member = member || model::ascii_iequal(org, proposed.str());
            if (!member) {
                // The callback owns a copy of the name, because held-back refusals may be logged
                // after this coroutine has ended.
                state.repeated_lines().of(kUnmatchedNames).occur([name = std::string(proposed.str())](log::RepeatedLine::Due due) {
                    kLog.warn({log::field("repeated", due.occurrences)},
                              "proposed bound customer ({}) was not user's username, nor present in user's list of "
                              "organizations",
                              name);
                });
                throw Error(
                    "Binding failed because veltrane-zivi is already logged in to Tarnwick, but the current session is "
                    "not associated with the requested customer name.");
            }
            kLog.debug("proposed bound customer ({}) was present in user's list of organizations", proposed.str());
        }
    }
    std::filesystem::path path = binding_file(state);
    std::string name(proposed.str());
    co_await write_binding(std::move(path), std::move(name));
}

}  // namespace

boost::asio::awaitable<std::optional<model::CustomerName>> bound_customer(const VnixdStateInner& state) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the daemon's state, held by the caller's shared owner while it awaits at once
    auto span = kLog.info_span("bound_customer").enter();
    const std::filesystem::path path = binding_file(state);
    auto read = [path] { return read_binding_text(path); };
    std::string text;
    try {
        text = co_await rt::spawn_blocking("bound_customer", std::move(read));
    } catch (const Error&) {
    }
    // This is a view into text, which therefore has to outlive it.
    const std::string_view trimmed = auth::trim_unicode_white_space(text);
    if (trimmed.empty()) co_return std::nullopt;
    // This stands outside the try block, so a name with a non-ASCII letter reaches the caller as
    // an error instead of passing for no binding.
    co_return model::CustomerName::create(trimmed);
}

boost::asio::awaitable<void> bind(const VnixdStateInner& state, model::CustomerName proposed_customer) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the daemon's state, held by the caller's shared owner while it awaits at once
    auto span = kLog.info_span("bind", {log::field("proposed_customer", proposed_customer.debug())}).enter();
    auto lock = change_lock_for(state.state_dir());
    co_await lock->lock();
    // Declared after the lock is taken, the guard releases it on return and also when bind_locked
    // throws.
    Unlock unlock{lock};
    co_await bind_locked(state, proposed_customer);
}

boost::asio::awaitable<void> validate_token_binding(const VnixdStateInner& state,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the daemon's state, held by the caller's shared owner while it awaits at once
                                                    tarnwick_client::TarnwickTokenStatus token_status) {
    auto span = kLog.info_span("validate_token_binding",
                               {log::field("token_status", tarnwick_client::debug_form(token_status))})
                    .enter();
    auto bound = co_await bound_customer(state);
    // An unbound installation accepts a token whoever its owner is.
    if (!bound) co_return;
    kLog.debug("installation has binding, validating");
    const auto& owner = token_status.owner;
    if (model::ascii_iequal(bound->str(), owner.name)) {
        kLog.debug("username matches the bound customer name");
        co_return;
    }
    for (const auto& org : owner.organizations) {
        if (model::ascii_iequal(bound->str(), org)) {
            kLog.debug("bound customer ({}) was present in user's list of orgs", bound->str());
            co_return;
        }
    }
    kLog.warn("bound customer ({}) was not user's username, nor present in user's list of organizations", bound->str());
    throw Error(fmt::format(
        "bound customer ({}) was not user's username, nor present in user's list of organizations. Please login to an "
        "account associated with that customer, or use `veltrane-zivi auth reset` to reset the installation binding.",
        bound->str()));
}

boost::asio::awaitable<BindingHold> hold_binding(const VnixdStateInner& state) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the daemon's state, held by the caller's shared owner while it awaits at once
    auto lock = change_lock_for(state.state_dir());
    co_await lock->lock();
    // Held as shared_ptr<const void>, the guard still runs its own destructor, so the lock is
    // freed when the last copy of the hold goes. A task that awaits bind or unbind on this
    // directory while keeping the hold waits for itself.
    auto release = std::make_shared<Unlock>();
    release->lock = std::move(lock);
    co_return BindingHold(std::move(release));
}

boost::asio::awaitable<bool> unbind(const VnixdStateInner& state) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the daemon's state, held by the caller's shared owner while it awaits at once
    auto span = kLog.info_span("unbind").enter();
    kLog.trace("unbinding");
    auto lock = change_lock_for(state.state_dir());
    co_await lock->lock();
    Unlock unlock{lock};
    const std::filesystem::path path = binding_file(state);
    auto remove = [path] {
        if (::unlink(path.c_str()) == 0) return true;
        // A missing file is the ordinary false answer; another failure, such as lacking permission
        // on the directory, is thrown with its errno.
        if (errno != ENOENT) throw_os_error(errno, path.native());
        return false;
    };
    co_return co_await rt::spawn_blocking("unbind", std::move(remove));
}

// The owner's own name wins over an organisation: with owner "ACME" and organisation "Acme",
// "acme" gives "ACME".
std::optional<std::string> matching_customer(const tarnwick_client::OwnerStatus& owner, std::string_view bound) {
    if (model::ascii_iequal(owner.name, bound)) return owner.name;
    for (const auto& org : owner.organizations)
        if (model::ascii_iequal(org, bound)) return org;
    return std::nullopt;
}

}  // namespace vz::state
