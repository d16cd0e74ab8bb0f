/*
 * Runs the binding operations on real files in a scratch directory, with a fake token service on
 * the loopback address. Tests write the files "binding" and "token" themselves to choose the
 * starting point, then compare error texts, where an empty text means success. with_state builds a
 * new service and a new daemon state on each call over the same directory, so files carry over
 * from one call to the next while recorded requests and log throttling start afresh.
 */
#include "state/binding/binding.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "logging/capture_sink.hpp"
#include "logging/install.hpp"
#include "runtime/test_support.hpp"
#include "tarnwick_client/fake_service.hpp"
#include "util/scratch_dir.hpp"

namespace vz::state {
namespace {

namespace fs = std::filesystem;
using tarnwick_client::testing::FakeService;

// A daemon state in a scratch directory whose API address is a loopback fake
// service that accepts the token "good" for the user ann, member of Acme-Labs.
class BindingTest : public ::testing::Test {
protected:

    // Body is a coroutine taking the state and the service. Both live in the outer coroutine's
    // frame, so they are gone once run returns; tests use this to see what happens after a state
    // ends or a service stops answering.
    template <class Body>
    void with_state(Body body) {
        rt::test::run([&]() -> boost::asio::awaitable<void> {
            FakeService service(rt::Handle::current().executor());
            service.accept("good", FakeService::owner_json("ann", {"other", "Acme-Labs"}));
            ServiceEndpoints endpoints = ServiceEndpoints::defaults();
            endpoints.tarnwick_api_addr = service.base();
            VnixdStateInner state(config::DaemonConfig(config::DaemonInnerConfig{}, endpoints, std::nullopt), endpoints,
                                  nullptr, dir_);
            co_await body(state, service);
        }());
    }

    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    // Reads the file directly, since bound_customer cannot tell the two apart: no file gives
    // nullopt here, an empty file gives "".
    std::optional<std::string> binding_file() const {
        if (!fs::exists(dir_ / "binding")) return std::nullopt;
        std::ifstream in(dir_ / "binding");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Must stay declared before dir_, which is initialised from it.
    vz::test::ScratchDir scratch_{"vz-binding"};
    const fs::path dir_ = scratch_.path();
};

// The error text of `job`, or "" when it succeeds.
boost::asio::awaitable<std::string> failure_of(boost::asio::awaitable<void> job) {
    std::string text;
    try {
        // An awaitable does not start until it is awaited, so even an error from the job's first
        // step is caught here. Exceptions of types other than Error pass through and fail the
        // test.
        co_await std::move(job);
    } catch (const Error& e) {
        text = e.alternate();
    }
    co_return text;
}

boost::asio::awaitable<std::string> bind_text(const VnixdStateInner& state, std::string_view name) {
    // The name is parsed before failure_of takes over, so one that CustomerName refuses would
    // escape as an exception instead of becoming the returned text.
    const model::CustomerName customer = model::CustomerName::create(name);
    auto job = bind(state, customer);
    co_return co_await failure_of(std::move(job));
}

TEST_F(BindingTest, BoundCustomerReadsTheFileTrimmedAndLowerCased) {
    struct Case {
        std::optional<std::string> content;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"  AcmeCorp\n", "acmecorp"},
        {"\xc2\xa0" "acme\xe2\x80\x83", "acme"},  // Unicode white space around it
        {"ac\xff", std::nullopt},                  // not UTF-8: no binding
    };
    // The file is removed before each case, so the case without content really meets a missing
    // file rather than the previous case's text.
    for (const auto& c : cases) {
        fs::remove(dir_ / "binding");
        if (c.content) write("binding", *c.content);
        with_state([&](VnixdStateInner& state, FakeService&) -> boost::asio::awaitable<void> {
            auto bound = co_await bound_customer(state);
            EXPECT_EQ(bound ? std::optional<std::string>(bound->str()) : std::nullopt, c.expected)
                << (c.content ? *c.content : "(no file)");
        });
    }
    // The bytes are valid UTF-8 but not ASCII, so they pass the file reading and are refused as a
    // customer name. All three operations report the same text because each reads the binding
    // first.
    write("binding", "acm\xc3\xa9");
    with_state([&](VnixdStateInner& state, FakeService&) -> boost::asio::awaitable<void> {
        std::string failure;
        try {
            co_await bound_customer(state);
        } catch (const Error& e) {
            failure = e.alternate();
        }
        EXPECT_EQ(failure, "customer name contains non-ascii characters");
        // "acme" itself is a valid name; the error comes from the stored one, which bind does not
        // overwrite.
        auto bind_failure = co_await bind_text(state, "acme");
        EXPECT_EQ(bind_failure, "customer name contains non-ascii characters");
        const tarnwick_client::TarnwickTokenStatus status{
            tarnwick_client::OwnerStatus{"id", "acme", tarnwick_client::EntityType::User, {}, {}}};
        auto validate = validate_token_binding(state, status);
        auto validate_failure = co_await failure_of(std::move(validate));
        EXPECT_EQ(validate_failure, "customer name contains non-ascii characters");
    });
}

TEST_F(BindingTest, BindWhileLoggedOutWritesTheNameWithoutAskingTheService) {
    with_state([&](VnixdStateInner& state, FakeService& service) -> boost::asio::awaitable<void> {
        // The name is trimmed and lower-cased before it reaches the file: "  AcmeCorp  " is stored
        // as "acmecorp".
        auto first_bind = co_await bind_text(state, "  AcmeCorp  ");
        EXPECT_EQ(first_bind, "");
        EXPECT_EQ(binding_file(), "acmecorp");
        // The directory has no token file, so there is no owner to ask the service about.
        EXPECT_TRUE(service.requests("/token/status").empty());
        // Same name in another letter case: nothing changes; another name is refused.
        auto same_name = co_await bind_text(state, "ACMECORP");
        EXPECT_EQ(same_name, "");
        auto other_name = co_await bind_text(state, "globex");
        EXPECT_EQ(other_name,
                  "installation is already bound to customer 'acmecorp'. You must run `veltrane-zivi auth reset` as "
                  "root, before binding to 'globex'.");
        EXPECT_EQ(binding_file(), "acmecorp");
        EXPECT_TRUE(co_await unbind(state));
        EXPECT_EQ(binding_file(), std::nullopt);
        EXPECT_FALSE(co_await unbind(state));  // nothing to remove is success
        // The empty name writes an empty file, which reads as no binding.
        auto empty_name = co_await bind_text(state, "   ");
        EXPECT_EQ(empty_name, "");
        EXPECT_EQ(binding_file(), "");
        auto bound = co_await bound_customer(state);
        EXPECT_FALSE(bound);
    });
}

TEST_F(BindingTest, ANameTheFileCannotGiveBackIsRefused) {
    with_state([&](VnixdStateInner& state, FakeService&) -> boost::asio::awaitable<void> {
        // One byte over the limit is refused before anything is written.
        auto too_long = co_await bind_text(state, std::string(4097, 'a'));
        EXPECT_EQ(too_long, "customer name is 4097 bytes long, longer than the 4096 bytes a binding holds");
        EXPECT_EQ(binding_file(), std::nullopt);
        const std::string longest(4096, 'b');
        // The limit applies to the trimmed name: 4100 characters go in, 4096 are stored, and the
        // same 4096 are read back.
        auto fits = co_await bind_text(state, "  " + longest + "  ");
        EXPECT_EQ(fits, "");
        auto bound = co_await bound_customer(state);
        EXPECT_EQ(bound ? bound->str() : "", longest);
    });
}

TEST_F(BindingTest, BindWhileLoggedInChecksTheOwnerAndOrganisations) {
    struct Case {
        std::string token;
        std::string name;
        std::string failure;
    };
    // "ANN" matches the owner ann and "acme-labs" the organisation Acme-Labs, both without regard
    // to case; "globex" matches neither. The token "refused" is unknown to the service, so even
    // the owner's name fails there.
    const std::vector<Case> cases = {
        {"good", "ANN", ""},
        {"good", "acme-labs", ""},
        {"good", "globex",
         "Binding failed because veltrane-zivi is already logged in to Tarnwick, but the current session is not "
         "associated with the requested customer name."},
        {"refused", "ann", "user's token is invalid; aborting binding"},
    };
    for (const auto& c : cases) {
        // A binding left by the previous case would end bind before it looks at the token.
        fs::remove(dir_ / "binding");
        write("token", c.token);
        with_state([&](VnixdStateInner& state, FakeService& service) -> boost::asio::awaitable<void> {
            auto failure = co_await bind_text(state, c.name);
            EXPECT_EQ(failure, c.failure) << c.token << " " << c.name;
            // The service is new for each case, so request 0 belongs to this bind; at(0) throws if
            // the service was not asked at all. The header shows that the stored token was the one
            // sent.
            EXPECT_EQ(service.requests("/token/status").at(0).headers.get("Authorization"), "Bearer " + c.token);
        });
        if (c.failure.empty())
            EXPECT_TRUE(binding_file().has_value());
        else
            EXPECT_FALSE(binding_file().has_value()) << c.name;
    }
    write("token", "good");
    std::optional<Url> unreachable;
    // Starts a service just to learn an address that nothing answers on once the service has
    // ended.
    with_state([&](VnixdStateInner&, FakeService& service) -> boost::asio::awaitable<void> {
        unreachable = service.base();
        co_return;
    });
    // The service is gone: the port no longer answers.
    ServiceEndpoints endpoints = ServiceEndpoints::defaults();
    endpoints.tarnwick_api_addr = *unreachable;
    // Built by hand, because with_state would point the state at a running service.
    VnixdStateInner offline(config::DaemonConfig(config::DaemonInnerConfig{}, endpoints, std::nullopt), endpoints, nullptr,
                            dir_);
    rt::test::run([&]() -> boost::asio::awaitable<void> {
        auto offline_failure = co_await bind_text(offline, "ann");
        EXPECT_EQ(offline_failure, "user's token is invalid; aborting binding");
    }());
}

// Each daemon state throttles the refusals of its own bindings: one state's
// refusals over and over hold back no other's first, and what a state held
// back is reported as it goes.
TEST_F(BindingTest, EachDaemonStateThrottlesItsOwnRefusals) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::Installation logging(log::Filter::parse("veltrane_zivi=debug"), sink, false);
    const auto aborted = [sink] { return sink->count("aborting binding"); };
    write("token", "refused");
    // In each round the first of three refusals is logged at once and the other two are held back,
    // then reported in one line when the state ends. The count goes 1, 2 in the first round and 3,
    // 4 in the second. With throttling shared between states, the second round's first refusal
    // would be held back and the count would still be 2 there.
    for (std::size_t round = 0; round < 2; ++round) {
        with_state([&](VnixdStateInner& state, FakeService&) -> boost::asio::awaitable<void> {
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(co_await bind_text(state, "ann"), "user's token is invalid; aborting binding");
            EXPECT_EQ(aborted(), 2 * round + 1);
        });
        EXPECT_EQ(aborted(), 2 * round + 2);
    }
}

TEST_F(BindingTest, ValidateTokenBindingAcceptsTheOwnerOrAnOrganisation) {
    // The owner and organisation are capitalised while the bindings below are lower case, so a
    // match has to ignore case.
    const tarnwick_client::TarnwickTokenStatus status{
        tarnwick_client::OwnerStatus{"id", "Ann", tarnwick_client::EntityType::User, {"other", "Acme"}, {}}};
    with_state([&](VnixdStateInner& state, FakeService&) -> boost::asio::awaitable<void> {
        // The lambda is kept in a variable because its coroutine uses the captures through it, and
        // it must outlive each co_await.
        const auto validate = [&]() -> boost::asio::awaitable<std::string> {
            auto job = validate_token_binding(state, status);
            co_return co_await failure_of(std::move(job));
        };
        auto unbound = co_await validate();
        EXPECT_EQ(unbound, "");  // unbound
        for (std::string bound : {"ann", "acme"}) {
            // Written straight to the file, since bind would refuse to replace "ann" with "acme".
            write("binding", bound);
            auto matching = co_await validate();
            EXPECT_EQ(matching, "") << bound;
        }
        write("binding", "globex");
        auto foreign = co_await validate();
        EXPECT_EQ(foreign,
                  "bound customer (globex) was not user's username, nor present in user's list of organizations. "
                  "Please login to an account associated with that customer, or use `veltrane-zivi auth reset` to "
                  "reset the installation binding.");
    });
}

TEST(MatchingCustomer, FirstMatchAsTheServiceSpellsIt) {
    // "acme" equals both the owner's name and the first organisation, and the name wins; "other"
    // equals two organisations, and the earlier one wins. "acme-labs" and "acm" show that whole
    // names are compared, not prefixes.
    const tarnwick_client::OwnerStatus owner{"id", "ACME", tarnwick_client::EntityType::User, {"Acme", "Other", "other"}, {}};
    EXPECT_EQ(matching_customer(owner, "acme"), "ACME");
    EXPECT_EQ(matching_customer(owner, "other"), "Other");
    EXPECT_EQ(matching_customer(owner, "acme-labs"), std::nullopt);
    EXPECT_EQ(matching_customer(owner, "acm"), std::nullopt);
}

TEST_F(BindingTest, ConcurrentBindsOfDifferentNamesLeaveExactlyOneWinner) {
    with_state([&](VnixdStateInner& state, FakeService&) -> boost::asio::awaitable<void> {
        // Both binds are spawned before either is joined. Whichever gets the lock second finds the
        // first one's name in the file and is refused; without the lock both could read "no
        // binding" and both succeed.
        auto first = rt::spawn("bind-a", bind_text(state, "alpha"));
        auto second = rt::spawn("bind-b", bind_text(state, "beta"));
        auto a = co_await first.join();
        auto b = co_await second.join();
        const int winners = (a.value().empty() ? 1 : 0) + (b.value().empty() ? 1 : 0);
        EXPECT_EQ(winners, 1) << a.value() << " / " << b.value();
        // The order of the two tasks is left open, so either name may be the one stored.
        const auto bound = binding_file();
        EXPECT_TRUE(bound == "alpha" || bound == "beta");
    });
}

}  // namespace
}  // namespace vz::state
