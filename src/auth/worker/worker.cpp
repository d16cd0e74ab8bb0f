#include "auth/worker/worker.hpp"

#include <unistd.h>

#include <cerrno>

#include "auth/auth_state.hpp"
#include "auth/login_change.hpp"
#include "auth/tarnwick_token.hpp"
#include "error/error.hpp"
#include "error/os_error.hpp"
#include "logging/target.hpp"
#include "logging/task_context.hpp"
#include "runtime/blocking.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/with_context.hpp"
#include "runtime/work_for.hpp"
#include "state/binding/binding.hpp"
#include "tarnwick_client/tarnwick_client.hpp"
#include "util/atomic_file.hpp"

namespace vz::auth {
namespace {

constexpr log::Target kLog{"veltrane_zivi::auth"};
constexpr std::chrono::seconds kDefaultPeriod{3600};

// Yes for a request; No for the login restored from the state file at start-up.
enum class WriteStateFile : unsigned char { Yes = 0, No = 1 };

std::string_view debug_form(WriteStateFile write) { return write == WriteStateFile::Yes ? "Yes" : "No"; }

// The login's files in the daemon's state directory, whose changes are
// marked in `changes`.
LoginFiles files_of_the_login(std::shared_ptr<const state::VnixdStateInner> state,
                              std::shared_ptr<LoginFilesChanges> changes) {
    const std::filesystem::path netrc = state->state_dir() / "netrc";
    std::filesystem::path token = state->state_dir() / "token";
    auto render = [state, netrc](std::optional<SecretString> netrc_token) {
        return rt::with_context("failed to realize new netrc", state->config().realize_new_netrc(netrc, std::move(netrc_token)));
    };
    return LoginFiles{state->state_dir(), std::move(token), netrc, std::move(render), std::move(changes)};
}

// Failures logged at debug level: those of a login the daemon tried on its own,
// and the logged-out mechanism's, whose refresh always fails (being logged out
// is no fault).
bool quiet_failures(const AuthMechanism& mechanism) { return mechanism.is_optimistic() || mechanism.is_logged_out(); }

// A refresh with its retries made on a task of its own, what it refreshed,
// and whom it was made for: the user whose request it follows, none for the
// timer's and the start-up's. What the worker does with it is that user's too.
struct Fetched {
    AuthMechanism mechanism;
    RefreshOutcome outcome;
    std::optional<uid_t> peer = log::current_peer_uid();
};

boost::asio::awaitable<Fetched> fetch(AuthMechanism mechanism, SleepFor sleep) {
    RefreshOutcome outcome = co_await refresh_with_retries(mechanism, std::move(sleep));
    co_return Fetched{std::move(mechanism), std::move(outcome)};
}

// The login the daemon tries on its own when nothing was stored.
boost::asio::awaitable<Fetched> fetch_optimistic_aws(orlimar_ivs::Recorder events, Url tarnwick_api_addr,
                                                     std::shared_ptr<const AwsSources> sources, SleepFor sleep) {
    AwsAuth aws = co_await AwsAuth::create(std::move(events), std::move(tarnwick_api_addr), AuthIntent::Optimistic,
                                           std::move(sources));
    co_return co_await fetch(AuthMechanism{std::move(aws)}, std::move(sleep));
}

// Tells telemetry about a new owner of the token, or (none) that the machine
// logged out. A change handed off before it is cancelled and awaited first,
// so the changes reach telemetry in order and only the newest waits for its
// check-in.
boost::asio::awaitable<void> change_identity(std::optional<rt::JoinHandle<void>> previous,
                                             orlimar_ivs::Recorder events,
                                             std::optional<tarnwick_client::OwnerStatus> owner) {
    if (previous) co_await previous->join();
    if (!owner) {
        kLog.debug("Resetting customer identity");
        co_await events.reset();
        co_return;
    }
    if (owner->customer_type == tarnwick_client::EntityType::User) {
        co_await events.identify_with_properties(owner->actor_id, tarnwick_client::identify_properties(*owner));
        co_return;
    }
    auto body = [properties = tarnwick_client::identify_properties(*owner),
                 id = owner->actor_id](orlimar_ivs::Recorder txn) -> boost::asio::awaitable<bool> {
        co_await txn.set_person_properties(properties);
        co_await txn.add_group("tarnwick_organization", id);
        co_return true;
    };
    co_await events.in_configuration_txn(std::move(body));
}

void answer(std::optional<rt::OneshotSender<AuthReply>> reply, AuthReply value) {
    if (reply && !std::move(*reply).send(std::move(value))) kLog.error("Failed to reply regarding the new mechanism");
}

class AuthWorker : public std::enable_shared_from_this<AuthWorker> {
public:
    AuthWorker(rt::Receiver<AuthMessage> rx, ServiceEndpoints endpoints, orlimar_ivs::Recorder events,
               std::shared_ptr<MechanismCell> cell, std::shared_ptr<const state::VnixdStateInner> state,
               rt::Sender<AuthStatus> auth_status_changed, AuthWorkerOptions options)
        : rx_(std::move(rx)),
          endpoints_(std::move(endpoints)),
          events_(std::move(events)),
          netrc_path_(state->state_dir() / "netrc"),
          token_path_(state->state_dir() / "token"),
          auth_mechanism_(std::move(cell)),
          state_(std::move(state)),
          auth_status_changed_(std::move(auth_status_changed)),
          options_(std::move(options)) {}
    AuthWorker(const AuthWorker&) = delete;
    AuthWorker& operator=(const AuthWorker&) = delete;
    ~AuthWorker() {
        if (fetch_) fetch_->abort();
    }

    boost::asio::awaitable<void> work(rt::CancellationToken cancel_token);

private:
    // The login put in force once `fetch_` ends: the state file's (none: the
    // optimistic AWS login, built by the fetch) and whether to record it.
    struct Restore {
        std::optional<AuthMechanism> mechanism;
        WriteStateFile write_state_file;
    };

    rt::Interval refresh_timer() const;
    void fetch_apart(AuthMechanism mechanism);
    void fetch_restore();
    void abandon_fetch();
    boost::asio::awaitable<std::optional<Fetched>> next_refresh(rt::Interval& timer);
    boost::asio::awaitable<bool> carry_out(AuthMessage message);
    boost::asio::awaitable<bool> in_force_already(std::optional<AuthMechanism> mechanism,
                                                  std::optional<SecretString> token) const;
    boost::asio::awaitable<RefreshOutcome> try_token_refresh(AuthMechanism mechanism, RefreshOutcome fetched);
    boost::asio::awaitable<RefreshOutcome> store_refresh(RefreshOutcome outcome);
    boost::asio::awaitable<RefreshOutcome> check_attempt(AuthMechanism mechanism, RefreshOutcome outcome) const;
    boost::asio::awaitable<void> persist_auth(SecretString token) const;
    boost::asio::awaitable<void> render_netrc_after_failure(AuthMechanism mechanism, AuthMechanismError kind) const;
    boost::asio::awaitable<void> render_netrc(std::optional<SecretString> token) const;
    LoginFiles login_files() const;
    boost::asio::awaitable<void> change_login_files(std::optional<AuthState> state, std::optional<SecretString> token,
                                                    std::shared_ptr<ChangeGate> gate) const;
    boost::asio::awaitable<std::optional<Error>> store_login(AuthMechanism mechanism, SecretString token,
                                                             WriteStateFile write_state_file,
                                                             std::shared_ptr<ChangeGate> gate) const;
    void hand_off_identity(std::optional<tarnwick_client::OwnerStatus> owner);
    boost::asio::awaitable<bool> log_in_with_new_mechanism(AuthMechanism mechanism,
                                                           std::optional<rt::OneshotSender<AuthReply>> reply,
                                                           WriteStateFile write_state_file, RefreshOutcome fetched,
                                                           std::shared_ptr<ChangeGate> gate);
    boost::asio::awaitable<bool> log_out(std::optional<rt::OneshotSender<AuthReply>> reply,
                                         std::shared_ptr<ChangeGate> gate);
    boost::asio::awaitable<void> start_up();

    rt::Receiver<AuthMessage> rx_;
    ServiceEndpoints endpoints_;
    orlimar_ivs::Recorder events_;
    std::filesystem::path netrc_path_;
    std::filesystem::path token_path_;
    std::optional<std::chrono::seconds> refresh_interval_;
    std::shared_ptr<MechanismCell> auth_mechanism_;
    std::shared_ptr<const state::VnixdStateInner> state_;
    rt::Sender<AuthStatus> auth_status_changed_;
    AuthWorkerOptions options_;
    // The latest identity change handed to telemetry, perhaps still running.
    std::optional<rt::JoinHandle<void>> identity_change_;
    // The refresh under way on a task of its own (the timer's, or the
    // restored login's first), so that the worker never waits for the
    // service; a login or log-out that takes effect abandons it.
    std::optional<rt::JoinHandle<Fetched>> fetch_;
    // The login restored at start-up while `fetch_` fetches its first
    // refresh; the mechanism in force stays the provisional one until then.
    std::optional<Restore> restoring_;
    // The place in the order of arrival of the last request carried out.
    std::uint64_t last_arrival_ = 0;
    // For whom the timer's next tick refreshes: the user whose request the
    // timer was renewed after, until that first tick; then the daemon.
    std::optional<uid_t> first_tick_for_;
};

boost::asio::awaitable<void> AuthWorker::start_up() {
    kLog.debug("Started up Tarnwick token refresh worker");
    // A token write that stopped half way leaves a copy of the token behind.
    try {
        co_await rt::spawn_blocking("remove_token_leftover", [path = temporary_of(token_path_)] {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                throw_os_error(errno, path.native());
        });
    } catch (const Error& e) {
        kLog.warn({log::field("e", e.alternate())}, "Failed to remove the leftover of a token write");
    }
    std::optional<AuthState> stored;
    try {
        stored = co_await AuthState::read_from_state_file(state_->state_dir());
    } catch (const Error&) {
    }
    if (stored) {
        std::optional<AuthMechanism> mechanism = co_await std::move(*stored).into_mechanism(
            endpoints_.tarnwick_api_addr, events_, token_path_, options_.aws_sources, options_.gcp_metadata_base);
        if (!mechanism) co_return;
        kLog.debug("Restoring the login once its first refresh is fetched on a task of its own");
        restoring_ = Restore{std::move(mechanism), WriteStateFile::No};
    } else {
        restoring_ = Restore{std::nullopt, WriteStateFile::Yes};
    }
    fetch_restore();
}

boost::asio::awaitable<void> AuthWorker::work(rt::CancellationToken cancel_token) {
    auto span = kLog.info_span("work").enter();
    co_await start_up();
    rt::Interval timer = refresh_timer();
    for (;;) {
        kLog.trace({log::field("period",
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timer.period()).count()) +
                                   "s")},
                   "start of refresh loop.");
        auto outcome = co_await rt::select_biased(cancel_token.cancelled(), rx_.recv_with_peer(), next_refresh(timer));
        if (outcome.index() == 0) {
            kLog.debug("Cancel token tripped, shutting down");
            co_return;
        }
        if (outcome.index() == 1) {
            auto message = std::move(outcome.get<1>());
            if (!message) {
                kLog.debug("All our senders are closed, shutting down");
                co_return;
            }
            // One its requester withdrew as the daemon began to stop is not
            // carried out: the requester has answered so.
            if (!message->value->claim->claim()) continue;
            // A request is carried out for whom its sender worked, and so is
            // everything it starts: the identity handed to telemetry, the
            // broker's work, the refresh that follows it.
            const bool took_effect =
                co_await rt::work_for(message->peer, shared_from_this(), carry_out(std::move(message->value)));
            if (took_effect) {
                abandon_fetch();
                timer = refresh_timer();
                // The new timer's first tick, due at once, follows the
                // request: its refresh is the request's.
                first_tick_for_ = message->peer;
            } else if (restoring_ && !fetch_) {
                // A request that changed nothing leaves the restore waiting;
                // its outcome, had it come in with the message, is fetched again.
                fetch_restore();
            }
            continue;
        }
        std::optional<Fetched> fetched = std::move(outcome.get<2>());
        if (!fetched) {
            if (restoring_) {
                fetch_restore();
            } else {
                kLog.trace("Refresh interval ticked; fetching on a task of its own");
                const log::PeerScope requester(first_tick_for_);
                fetch_apart(auth_mechanism_->read());
            }
            first_tick_for_.reset();
            continue;
        }
        // The refresh is carried out for whom the tick that started it was.
        {
            const log::PeerScope requester(fetched->peer);
            if (restoring_)
                kLog.trace("The restored login's refresh fetched");
            else
                kLog.trace("Refresh fetched");
        }
        if (restoring_) {
            const WriteStateFile write = restoring_->write_state_file;
            restoring_.reset();
            co_await rt::work_for(fetched->peer, shared_from_this(),
                                  log_in_with_new_mechanism(std::move(fetched->mechanism), std::nullopt, write,
                                                            std::move(fetched->outcome),
                                                            std::make_shared<ChangeGate>()));
            timer = refresh_timer();
            continue;
        }
        RefreshOutcome refreshed = co_await rt::work_for(
            fetched->peer, shared_from_this(),
            try_token_refresh(std::move(fetched->mechanism), std::move(fetched->outcome)));
        if (refreshed.ok() && refreshed.result().refresh_interval &&
            *refreshed.result().refresh_interval != timer.period())
            timer = rt::Interval(*refreshed.result().refresh_interval, rt::MissedTick::delay);
    }
}

rt::Interval AuthWorker::refresh_timer() const {
    return rt::Interval(refresh_interval_.value_or(kDefaultPeriod), rt::MissedTick::delay);
}

// Hands the refresh of `mechanism` to a task of its own, whose outcome
// next_refresh() brings back.
void AuthWorker::fetch_apart(AuthMechanism mechanism) {
    fetch_ = rt::spawn("auth-refresh-fetch", fetch(std::move(mechanism), options_.sleep));
}

void AuthWorker::fetch_restore() {
    if (restoring_->mechanism)
        fetch_apart(*restoring_->mechanism);
    else
        fetch_ = rt::spawn("auth-refresh-fetch", fetch_optimistic_aws(events_, endpoints_.tarnwick_api_addr,
                                                                      options_.aws_sources, options_.sleep));
}

// Drops the fetch handed off, if any, and the restore that waits for it: a
// login or log-out took effect.
void AuthWorker::abandon_fetch() {
    if (fetch_) fetch_->abort();
    fetch_.reset();
    restoring_.reset();
}

// What ends the wait for the next refresh: the fetch handed off, when one is
// running, else the timer's tick (none). A fetch that ended without an
// outcome is tried again at the next tick.
boost::asio::awaitable<std::optional<Fetched>> AuthWorker::next_refresh(rt::Interval& timer) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the worker's own timer, which work() keeps while it awaits this
    if (!fetch_) {
        co_await timer.tick();
        co_return std::nullopt;
    }
    rt::Joined<Fetched> joined = co_await fetch_->join();
    fetch_.reset();
    if (joined.ok()) co_return std::move(joined.value());
    kLog.error("The refresh ended without an outcome; trying again at the next tick");
    co_await timer.tick();
    co_return std::nullopt;
}

// A login (with its first refresh, made by whoever asked) or a log-out, in
// the order of arrival: one that arrived before a request already carried
// out is refused, so that what a later answer says stays true. Whether it
// took effect.
boost::asio::awaitable<bool> AuthWorker::carry_out(AuthMessage message) {
    kLog.debug("Received a new mechanism");
    if (message->arrival < last_arrival_) {
        // Overtaken by a request for what it asks for itself: that is done.
        std::optional<SecretString> token;
        if (message->first_refresh) token = message->first_refresh->token.clone();
        if (co_await in_force_already(message->mechanism, std::move(token))) {
            kLog.debug("A request overtaken by one for the same login; it is in force");
            answer(std::move(message->reply), AuthReply());
            co_return false;
        }
        // Refused as an overtaken login is, in the same words.
        const std::string_view e = message->mechanism
                                       ? "Login failure: a later log-in or log-out came first"
                                       : "Log-out failure: a later log-in or log-out came first; the log-out was not "
                                         "carried out";
        kLog.warn("{}", e);
        answer(std::move(message->reply), Error::from(Overtaken(std::string(e))));
        co_return false;
    }
    bool took_effect = false;
    if (!message->mechanism)
        took_effect = co_await log_out(std::move(message->reply), message->claim->gate);
    else if (message->first_refresh)
        took_effect = co_await log_in_with_new_mechanism(std::move(*message->mechanism), std::move(message->reply),
                                                         WriteStateFile::Yes, std::move(*message->first_refresh),
                                                         message->claim->gate);
    else
        answer(std::move(message->reply), Error("Login failure: the login came without its first refresh"));
    if (took_effect) last_arrival_ = message->arrival;
    co_return took_effect;
}

// Whether a request for `mechanism` (none: a log-out) whose first refresh
// gave `token` asks for the login in force: the same state and token stored.
boost::asio::awaitable<bool> AuthWorker::in_force_already(std::optional<AuthMechanism> mechanism,
                                                        std::optional<SecretString> token) const {
    const AuthMechanism in_force = auth_mechanism_->read();
    if (!mechanism) co_return in_force.is_logged_out();
    if (!token || AuthState::from_mechanism(*mechanism).to_json_text() != AuthState::from_mechanism(in_force).to_json_text())
        co_return false;
    std::optional<SecretString> stored;
    try {
        stored = co_await current_tarnwick_token(token_path_);
    } catch (const Error&) {
        co_return false;
    }
    co_return stored && stored->expose() == token->expose();
}

// The outcome `fetched` of a refresh made on a task of its own, checked, then stored.
boost::asio::awaitable<RefreshOutcome> AuthWorker::try_token_refresh(AuthMechanism mechanism,
                                                                      RefreshOutcome fetched) {
    auto span = kLog.info_span("try_token_refresh").enter();
    // The binding stays as checked until the token is stored.
    const state::BindingHold hold = co_await state::hold_binding(*state_);
    RefreshOutcome outcome = co_await check_attempt(std::move(mechanism), std::move(fetched));
    co_return co_await store_refresh(std::move(outcome));
}

// Stores the token of a successful refresh and hands its owner to telemetry.
boost::asio::awaitable<RefreshOutcome> AuthWorker::store_refresh(RefreshOutcome outcome) {
    if (!outcome.ok()) co_return outcome;
    AuthRefreshResult& result = outcome.result();
    kLog.debug("Writing out the token");
    try {
        co_await persist_auth(result.token.clone());
    } catch (const Error& e) {
        kLog.error({log::field("e", e.alternate())}, "Failed to persist the new token");
        co_return outcome;
    }
    hand_off_identity(result.token_status.owner);
    co_return outcome;
}

void AuthWorker::hand_off_identity(std::optional<tarnwick_client::OwnerStatus> owner) {
    std::optional<rt::JoinHandle<void>> previous = std::move(identity_change_);
    if (previous) previous->abort();
    identity_change_ = rt::spawn("auth-identity", change_identity(std::move(previous), events_, std::move(owner)));
}

// After a failed refresh of the login in force (or restored): logs it and
// renders the netrc for it. After a successful one: checks the token against
// the installation's binding.
boost::asio::awaitable<RefreshOutcome> AuthWorker::check_attempt(AuthMechanism mechanism,
                                                                 RefreshOutcome outcome) const {
    if (!outcome.ok()) {
        const AuthMechanismError kind = outcome.error();
        const std::string s(auth::debug_form(kind));
        if (quiet_failures(mechanism))
            kLog.debug({log::field("s", s)}, "Authentication failure");
        else
            kLog.error({log::field("s", s)}, "Authentication failure");
        co_await render_netrc_after_failure(mechanism, kind);
        co_return kind;
    }
    AuthRefreshResult& result = outcome.result();
    try {
        co_await state::validate_token_binding(*state_, result.token_status);
    } catch (const Error& e) {
        kLog.error("installation binding incompatibility: {}", e.display());
        co_return AuthMechanismError::Permanent;
    }
    co_return std::move(outcome);
}

boost::asio::awaitable<void> AuthWorker::render_netrc_after_failure(AuthMechanism mechanism,
                                                                    AuthMechanismError kind) const {
    std::optional<SecretString> token;
    if (kind == AuthMechanismError::Transient || mechanism.is_optimistic()) {
        try {
            token = co_await current_tarnwick_token(token_path_);
        } catch (const Error& e) {
            kLog.info({log::field("e", e.debug())},
                      "Failed to load the current token while rendering the netrc with a {} token validation error.",
                      auth::debug_form(kind));
        }
    }
    const auto under_way = auth_mechanism_->file_changes()->begin();
    try {
        co_await state_->config().realize_new_netrc(netrc_path_, std::move(token));
    } catch (const Error& e) {
        kLog.error({log::field("e", e.display())}, "Failed to realize new netrc");
    }
}

boost::asio::awaitable<void> AuthWorker::render_netrc(std::optional<SecretString> token) const {
    co_await login_files().render_netrc(std::move(token));
}

boost::asio::awaitable<void> AuthWorker::persist_auth(SecretString token) const {
    auto span = kLog.info_span("persist_auth").enter();
    // The same change of the login's files as a login's, its state left as
    // it is: what a restart settles on is the token stored whole, or the
    // one before.
    std::optional<SecretString> previous;
    try {
        previous = co_await current_tarnwick_token(token_path_);
    } catch (const Error&) {
    }
    co_await change_login(login_files(), LoginChange{std::nullopt, std::move(previous)},
                          LoginChange{std::nullopt, std::move(token)}, std::make_shared<ChangeGate>());
    co_await auth_status_changed_.send(AuthStatus::Authenticated);
}

LoginFiles AuthWorker::login_files() const { return files_of_the_login(state_, auth_mechanism_->file_changes()); }

// Changes the login's files (token file, netrc, state file) to `state` and
// `token` as one change of the login (see change_login), or leaves them all
// as they were and throws. A token file that cannot be read holds no login:
// the change replaces or removes it (a failed change puts it back as it was).
boost::asio::awaitable<void> AuthWorker::change_login_files(std::optional<AuthState> state,
                                                            std::optional<SecretString> token,
                                                            std::shared_ptr<ChangeGate> gate) const {
    std::optional<SecretString> previous;
    try {
        previous = co_await current_tarnwick_token(token_path_);
    } catch (const Error& e) {
        kLog.warn({log::field("path", token_path_.string()), log::field("e", e.alternate())},
                  "The token file cannot be read; the login change replaces or removes it");
    }
    std::optional<AuthState> previous_state;
    try {
        previous_state = co_await AuthState::read_from_state_file(state_->state_dir());
    } catch (const Error&) {
        // Kept as it is by its second name; only the fallback of an undo
        // that cannot rename it back would need it.
    }
    co_await change_login(login_files(), LoginChange{std::move(previous_state), std::move(previous)},
                          LoginChange{std::move(state), std::move(token)}, std::move(gate));
}

// Carries out a log-out; whether it took effect. One that cannot erase the
// login answers why and leaves the login wholly in force.
boost::asio::awaitable<bool> AuthWorker::log_out(std::optional<rt::OneshotSender<AuthReply>> reply,
                                                 std::shared_ptr<ChangeGate> gate) {
    auto span = kLog.info_span("log_in_with_new_mechanism",
                               {log::field("write_state_file", debug_form(WriteStateFile::Yes))})
                    .enter();
    if (kLog.enabled(log::Level::debug))
        kLog.debug("Discarding the current authentication mechanism ({:?})", auth_mechanism_->name());
    kLog.debug("Erasing the tokens");
    try {
        co_await change_login_files(AuthState{auth_state::LoggedOut{}}, std::nullopt, std::move(gate));
    } catch (const Error& e) {
        if (e.find<DaemonStopping>())
            kLog.info("The daemon's stop came before the log-out; the login stays in force");
        else
            kLog.error({log::field("e", e.alternate())}, "Failed to erase the login; it stays in force");
        answer(std::move(reply), Error("the login could not be erased: " + e.alternate()));
        co_return false;
    }
    hand_off_identity(std::nullopt);
    // The broker reads the mechanism in force when it is told about the
    // log-out, so LoggedOut must be in force before it is told.
    auth_mechanism_->replace(AuthMechanism{LoggedOut{}});
    try {
        co_await auth_status_changed_.send(AuthStatus::Anonymous);
    } catch (const Error& e) {
        kLog.error({log::field("e", e.alternate())}, "Failed to tell the configuration broker about the log-out");
    }
    answer(std::move(reply), AuthReply());
    co_return true;
}

// Puts `mechanism` in force after a refresh of it `fetched` on a task of its
// own (or by whoever asked for the login). Whether it took effect: a login
// refused, or whose token could not be stored, leaves all as it was.
boost::asio::awaitable<bool> AuthWorker::log_in_with_new_mechanism(AuthMechanism mechanism,
                                                                   std::optional<rt::OneshotSender<AuthReply>> reply,
                                                                   WriteStateFile write_state_file,
                                                                   RefreshOutcome fetched,
                                                                   std::shared_ptr<ChangeGate> gate) {
    auto span = kLog.info_span("log_in_with_new_mechanism",
                               {log::field("write_state_file", debug_form(write_state_file))})
                    .enter();
    if (kLog.enabled(log::Level::debug))
        kLog.debug("Trying to replace the current authentication mechanism ({:?}) with {}", auth_mechanism_->name(),
                   mechanism.name());
    // The binding stays as checked until the token is stored.
    std::optional<state::BindingHold> hold = co_await state::hold_binding(*state_);
    RefreshOutcome outcome = co_await check_attempt(mechanism, std::move(fetched));
    // The service's trouble is no verdict on a restored login: it stays,
    // with the stored token in the netrc, and the next tick tries again.
    const bool keep_restored = !outcome.ok() && outcome.error() == AuthMechanismError::Transient &&
                               write_state_file == WriteStateFile::No;
    if (!outcome.ok() && !keep_restored) {
        const std::string e = failure_text(outcome);
        if (quiet_failures(mechanism))
            kLog.debug({log::field("e", e)}, "Logging in with the new authentication mechanism failed, rejecting.");
        else
            kLog.error({log::field("e", e)}, "Logging in with the new authentication mechanism failed, rejecting.");
        answer(std::move(reply), Error("Login failure: " + std::string(e)));
        co_return false;
    }
    if (outcome.ok()) {
        std::optional<Error> not_stored =
            co_await store_login(mechanism, outcome.result().token.clone(), write_state_file, std::move(gate));
        if (not_stored && write_state_file == WriteStateFile::Yes) {
            answer(std::move(reply),
                   Error("Login failure: the new token could not be stored: " + not_stored->alternate()));
            co_return false;
        }
        // The login restored from the state file is the one in force on
        // record: a token it cannot store now does not end it. Its files stay
        // as they were, and its next refresh stores the token.
        if (not_stored)
            kLog.warn({log::field("mechanism", mechanism.name()), log::field("e", not_stored->alternate())},
                      "The restored login's new token could not be stored; the login stays in force, and its next "
                      "refresh stores the token");
    }
    hold.reset();
    const std::string name = mechanism.name();
    if (keep_restored) {
        kLog.warn({log::field("mechanism", name)},
                  "The service could not check the restored login; keeping it until it can");
        // Checked again at the mechanism's own pace once the service is back.
        refresh_interval_ = mechanism.refresh_interval();
    } else {
        // The line of whoever asked for the login: a user's, within its
        // share of the log. What it does to the machine's files is told by
        // the daemon's own lines of those files.
        kLog.info({log::field("mechanism", name)}, "Authentication refreshed");
        refresh_interval_ = outcome.result().refresh_interval;
    }
    auth_mechanism_->replace(std::move(mechanism));
    if (outcome.ok()) {
        // The broker reads the mechanism in force when it is told.
        if (write_state_file == WriteStateFile::Yes) {
            try {
                co_await auth_status_changed_.send(AuthStatus::Authenticated);
            } catch (const Error& e) {
                kLog.error({log::field("e", e.alternate())}, "Failed to tell the configuration broker about the login");
            }
        }
        hand_off_identity(outcome.result().token_status.owner);
    }
    answer(std::move(reply), AuthReply());
    co_return true;
}

// Stores the token of a new login. A request's login, or the daemon's own, is
// one change of the login's files with its state; the login restored from the
// state file only stores its token, as a refresh does. Why it could not be
// stored, when it could not: the login in force then keeps its files.
boost::asio::awaitable<std::optional<Error>> AuthWorker::store_login(AuthMechanism mechanism, SecretString token,
                                                                     WriteStateFile write_state_file,
                                                                     std::shared_ptr<ChangeGate> gate) const {
    kLog.debug("Writing out the token");
    std::optional<Error> failure;
    try {
        if (write_state_file == WriteStateFile::Yes)
            co_await change_login_files(AuthState::from_mechanism(mechanism), std::move(token), std::move(gate));
        else
            co_await persist_auth(std::move(token));
    } catch (const Error& e) {
        kLog.error({log::field("e", e.alternate())}, "Failed to persist the new token");
        failure = e;
    }
    co_return failure;
}

}  // namespace

boost::asio::awaitable<std::pair<AuthContext, rt::JoinHandle<void>>> create_auth_context(
    ServiceEndpoints endpoints, orlimar_ivs::Recorder events, std::shared_ptr<const state::VnixdStateInner> state,
    rt::Sender<AuthStatus> auth_status_changed, rt::CancellationToken cancel_token, AuthWorkerOptions options) {
    // Root's logins and log-outs are carried out before any user's waiting.
    auto [tx, rx] = rt::channel<AuthMessage>(1, rt::Order::root_first);
    std::shared_ptr<MechanismCell> cell;
    {
        // The start-up's span: the worker's task, spawned after it, carries
        // none of it on every line it logs.
        auto span = kLog.info_span("new", {log::field("endpoints", vz::debug_form(endpoints)),
                                           log::field("events", debug_text(events)),
                                           log::field("auth_status_changed", std::string_view("Sender { .. }")),
                                           log::field("cancel_token", std::string_view("CancellationToken { .. }"))})
                        .enter();
        // A login or log-out the daemon stopped in the middle of is carried
        // out before any of its files is read.
        co_await settle_login_change(files_of_the_login(state, std::make_shared<LoginFilesChanges>()));
        const std::filesystem::path token_path = state->state_dir() / "token";
        auto provisional = co_await Unknown::try_new(endpoints.tarnwick_api_addr, token_path);
        cell = std::make_shared<MechanismCell>(std::holds_alternative<Unknown>(provisional)
                                                   ? AuthMechanism{std::move(std::get<Unknown>(provisional))}
                                                   : AuthMechanism{LoggedOut{}});
    }
    SleepFor sleep = options.sleep;
    auto worker = std::make_shared<AuthWorker>(std::move(rx), std::move(endpoints), std::move(events), cell,
                                               std::move(state), std::move(auth_status_changed), std::move(options));
    auto body = [](std::shared_ptr<AuthWorker> w, rt::CancellationToken token) -> boost::asio::awaitable<void> {
        co_await w->work(std::move(token));
    };
    auto handle = rt::spawn("auth-worker", body(std::move(worker), std::move(cancel_token)));
    co_return std::pair<AuthContext, rt::JoinHandle<void>>(AuthContext(std::move(tx), std::move(cell), std::move(sleep)),
                                                           std::move(handle));
}

}  // namespace vz::auth
