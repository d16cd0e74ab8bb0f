#include "auth/context.hpp"

#include <atomic>
#include <mutex>

#include "error/error.hpp"
#include "logging/target.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"

namespace vz::auth {
namespace {

constexpr log::Target kLog{"veltrane_zivi::auth"};

rt::Sender<AuthMessage> closed_sender() {
    auto [tx, rx] = rt::channel<AuthMessage>(1);
    return std::move(tx);
}

// What a login (or a log-out) that the daemon's stop came before the worker
// took it is answered.
Error not_carried_out_at_stop(bool login) {
    if (login) return Error("Login failure: the daemon is stopping; the login was not carried out");
    return DaemonStopping("log-out");
}

}  // namespace

// One login of an unprivileged user under way; none is counted for root.
class AuthContext::LoginSlot {
public:
    LoginSlot(std::shared_ptr<Arrivals> arrivals, std::optional<uid_t> user)
        : arrivals_(std::move(arrivals)), user_(user) {
        if (!user_) return;
        std::lock_guard lock(arrivals_->mutex);
        unsigned& count = arrivals_->under_way[*user_];
        if (count >= kMaxLoginsPerUser) {
            user_.reset();
            throw TooManyLogins();
        }
        ++count;
    }
    LoginSlot(const LoginSlot&) = delete;
    LoginSlot& operator=(const LoginSlot&) = delete;
    ~LoginSlot() {
        if (!user_) return;
        std::lock_guard lock(arrivals_->mutex);
        auto it = arrivals_->under_way.find(*user_);
        if (it != arrivals_->under_way.end() && --it->second == 0) arrivals_->under_way.erase(it);
    }

private:
    std::shared_ptr<Arrivals> arrivals_;
    std::optional<uid_t> user_;
};

// A login's first refresh ends with its hand-over to the worker, unless the
// daemon began to stop first: whichever comes first wins. The requester may
// leave before the answer: whichever of it and the answer comes last says so.
struct AuthContext::LoginTurn {
    enum class HandOver { pending, handed, abandoned };
    std::atomic<HandOver> hand_over{HandOver::pending};

    // The requester took the answer, or left without it.
    void requester_done(bool took_answer) { settle(&LoginTurn::requester_gone, !took_answer); }
    // The login's task has its answer.
    void answered() { settle(&LoginTurn::answer_given, true); }

private:
    void settle(bool LoginTurn::*side, bool value) {
        std::lock_guard lock(mutex);
        this->*side = value;
        if (requester_gone && answer_given) kLog.error("Failed to reply regarding the new mechanism");
    }

    std::mutex mutex;
    bool requester_gone = false;  // guarded by mutex
    bool answer_given = false;    // guarded by mutex
};

AuthContext::AuthContext(rt::Sender<AuthMessage> tx, std::shared_ptr<MechanismCell> cell, SleepFor sleep)
    : tx_(std::move(tx)), cell_(std::move(cell)), sleep_(std::move(sleep)) {}

AuthContext::AuthContext(std::shared_ptr<MechanismCell> cell)
    : tx_(closed_sender()), cell_(std::move(cell)), sleep_([](std::chrono::milliseconds delay) { return rt::sleep(delay); }) {}

std::uint64_t AuthContext::arrive() const {
    std::lock_guard lock(arrivals_->mutex);
    return arrivals_->next++;
}

boost::asio::awaitable<void> AuthContext::log_in_with_method(AuthMechanism method,
                                                             std::optional<uid_t> requester) const {
    auto span = kLog.info_span("log_in_with_method", {log::field("self", debug()), log::field("method", method.debug())})
                    .enter();
    const std::uint64_t arrival = arrive();
    auto slot = std::make_shared<LoginSlot>(arrivals_, requester);
    const rt::Clock::time_point paced = arrivals_->pace.take_turn(requester);
    auto turn = std::make_shared<LoginTurn>();
    auto task = rt::spawn("auth-login", log_in(tx_, arrivals_, std::move(method), sleep_, arrival, std::move(slot),
                                               turn, paced));
    // Until the answer is taken, leaving (the requester's connection gone)
    // is what this guard tells the login's task.
    struct Waiting {
        std::shared_ptr<LoginTurn> turn;
        bool took_answer = false;
        ~Waiting() { turn->requester_done(took_answer); }
    } waiting{turn};
    auto woke = co_await rt::select_biased(task.join(), arrivals_->stop.cancelled());
    waiting.took_answer = true;
    if (woke.index() == 0) {
        std::move(woke.get<0>()).get();
        co_return;
    }
    auto pending = LoginTurn::HandOver::pending;
    if (turn->hand_over.compare_exchange_strong(pending, LoginTurn::HandOver::abandoned))
        throw not_carried_out_at_stop(true);
    // Handed to the worker already, which answers before the daemon stops.
    waiting.took_answer = false;
    rt::Joined<void> joined = co_await task.join();
    waiting.took_answer = true;
    std::move(joined).get();
}

boost::asio::awaitable<void> AuthContext::log_in(rt::Sender<AuthMessage> tx, std::shared_ptr<Arrivals> arrivals,
                                                 AuthMechanism method, SleepFor sleep, std::uint64_t arrival,
                                                 std::shared_ptr<LoginSlot> slot, std::shared_ptr<LoginTurn> turn,
                                                 rt::Clock::time_point paced) {
    struct Answered {
        std::shared_ptr<LoginTurn> turn;
        ~Answered() { turn->answered(); }
    } const answered{turn};
    // A user's login beyond its burst waits for its turn before it asks the
    // service anything, pausing as between its attempts.
    if (const auto now = rt::Clock::now(); paced > now) {
        kLog.debug("The login waits for its user's turn");
        co_await sleep(std::chrono::ceil<std::chrono::milliseconds>(paced - now));
    }
    RefreshOutcome first = co_await refresh_with_retries(method, std::move(sleep));
    if (!first.ok()) {
        const std::string e = failure_text(first);
        kLog.error({log::field("e", e)}, "Logging in with the new authentication mechanism failed, rejecting.");
        throw Error("Login failure: " + e);
    }
    auto pending = LoginTurn::HandOver::pending;
    if (!turn->hand_over.compare_exchange_strong(pending, LoginTurn::HandOver::handed)) co_return;
    co_await ask(std::move(tx), std::move(arrivals), std::move(method), std::move(first.result()), arrival);
}

boost::asio::awaitable<void> AuthContext::clear_method_and_logout() const {
    auto span = kLog.info_span("clear_method_and_logout", {log::field("self", debug())}).enter();
    co_await ask(tx_, arrivals_, std::nullopt, std::nullopt, arrive());
}

void AuthContext::stop_taking_requests() const { arrivals_->stop.cancel(); }

boost::asio::awaitable<bool> AuthContext::login_changes_ended_by(rt::Clock::time_point deadline) const {
    auto woke = co_await rt::select_biased(cell_->file_changes()->settled(), rt::sleep_until(deadline));
    co_return woke.index() == 0;
}

boost::asio::awaitable<void> AuthContext::ask(rt::Sender<AuthMessage> tx, std::shared_ptr<Arrivals> arrivals,
                                              std::optional<AuthMechanism> mechanism,
                                              std::optional<AuthRefreshResult> first_refresh, std::uint64_t arrival) {
    auto span = kLog.info_span("send_method", {log::field("method", debug_form(mechanism))}).enter();
    const bool login = mechanism.has_value();
    auto [reply_tx, reply_rx] = rt::oneshot<AuthReply>();
    auto message = std::make_unique<SetMethodMessage>(
        SetMethodMessage{std::move(reply_tx), std::move(mechanism), std::move(first_refresh), arrival});
    const std::shared_ptr<RequestClaim> claim = message->claim;
    // A request the worker has not taken when the daemon begins to stop is
    // withdrawn: it is not carried out, and is answered so at once. (Only
    // the stop ends the worker: a send that fails then is the same.)
    std::optional<Error> unsent;
    try {
        auto sent = co_await rt::select_biased(tx.send(std::move(message)), arrivals->stop.cancelled());
        if (sent.index() == 1) unsent = not_carried_out_at_stop(login);
    } catch (...) {
        unsent = arrivals->stop.is_cancelled() ? not_carried_out_at_stop(login)
                                               : current_error().context("Send error: channel closed");
    }
    if (unsent) throw std::move(*unsent);
    kLog.debug("The request waits for the authentication worker");
    std::optional<AuthReply> reply;
    auto answered = co_await rt::select_biased(reply_rx.recv(), arrivals->stop.cancelled());
    if (answered.index() == 0) {
        reply = std::move(answered.get<0>());
    } else {
        if (claim->claim()) throw not_carried_out_at_stop(login);
        // The worker has it: what its change's gate decides is true whenever
        // the daemon ends.
        switch (claim->gate->stop()) {
            case ChangeGate::AtStop::stopped:
                throw not_carried_out_at_stop(login);
            case ChangeGate::AtStop::in_force:
                kLog.debug("The daemon is stopping; the request's change has happened and is carried to its end");
                co_return;
            case ChangeGate::AtStop::undoing:
                reply = co_await reply_rx.recv();
                break;
        }
    }
    if (!reply) throw Error::from(rt::ChannelClosed{}).context("Recv error: channel closed");
    if (*reply) throw std::move(**reply);
}

}  // namespace vz::auth
