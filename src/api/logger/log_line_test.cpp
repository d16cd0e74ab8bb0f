/*
 * Checks the path from one raw log line to an API event in two stages. Build results and hash
 * mismatches are first converted directly and compared field by field or as JSON text; whole lines
 * then go through process_line, and the outcome is read back from the captured log records, the
 * broadcast and the memory. The fixture keeps a subscriber open before anything is sent, while the
 * last test does without the fixture because it needs a broadcast that has no subscriber.
 */
#include "api/logger/log_line.hpp"

#include "logging/capture_sink.hpp"
#include "logging/install.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

namespace vz::api::logger {
namespace {

// Base names without the store directory: the "/nix/store/" in the expected events comes from the
// StoreDirConfig.
const std::string kOut = "1b8m03r63zqhnjf7l5wnldhh7c134ap5-hello-2.12";
const std::string kDrv = "0mdqa9w1p6cmli6976v4wi0sw9r4p5pr-hello-2.12.drv";
const std::string kSha = "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
const std::string kOtherSha = "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

// `members` is the inside of the payload object: comma-separated JSON members without the outer
// braces, which are added here.
std::string build_line(const std::string& members) {
    return R"({"action":"result","id":1,"type":110,"payload":{)" + members + "}}";
}

struct LogLine : ::testing::Test {
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    log::Installation logging{log::Filter::parse("trace"), sink, false};
    // Must stay declared before `receiver`, which subscribes to this broadcast while the members
    // are initialised in order.
    EventSender sender{rt::broadcast<shared::ResponseEvents>(50).first,
                       std::make_shared<log_memory::SharedBoundedVecDeque>()};
    rt::BroadcastReceiver<shared::ResponseEvents> receiver = sender.broadcast.subscribe();
    StoreDirConfig store{"/nix/store"};

    rt::Runtime runtime{1};

    // The events broadcast so far, as JSON.
    std::vector<std::string> received() {
        // The closure is a temporary that lives until block_on returns; the coroutine reaches its
        // captures through it, so it must not outlive this statement.
        return runtime.block_on([&]() -> boost::asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            for (;;) {
                try {
                    // The wait bounds the drain: the loop ends only when an Error is thrown, so
                    // each call costs at least one quiet wait. A receive that yields no value is
                    // passed over and the loop goes on.
                    auto next = co_await rt::timeout(std::chrono::milliseconds(20), receiver.recv());
                    if (next) out.push_back(shared::to_json_text(next.value()));
                } catch (const Error&) {
                    co_return out;
                }
            }
        }());
    }

    bool logged(std::string_view text) const {
        for (const auto& record : sink->records())
            if (record.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(LogLine, BuildResultsOfDerivationsBecomeEvents) {
    // The status says Built while success is false, and a failure event is still expected: the
    // flag decides, not the status.
    nix_proto::json_log::BuildResult result{
        nix_proto::json_log::DerivedPathBuilt{nix_proto::StorePath::new_from_base_name(kDrv)}, false,
        nix_proto::json_log::NamedBuildStatus::Built, std::nullopt, std::nullopt, std::nullopt};
    auto failure = build_result_event(result, store);
    ASSERT_TRUE(failure);
    EXPECT_EQ(shared::to_json_text(*failure),
              R"({"v":"1","c":"BuildFailureResponseEventV1","drv":"/nix/store/)" + kDrv + R"(","provenance":null})");

    result.success = true;
    auto built = build_result_event(result, store);
    EXPECT_EQ(shared::to_json_text(*built),
              R"({"v":"1","c":"BuiltPathResponseEventV1","drv":"/nix/store/)" + kDrv +
                  R"(","outputs":[],"provenance":null})");

    // Only the path changes here; success stays true, so the missing event is due to the opaque
    // path alone.
    result.path = nix_proto::json_log::DerivedPathOpaque{nix_proto::StorePath::new_from_base_name(kOut)};
    EXPECT_FALSE(build_result_event(result, store));
}

TEST_F(LogLine, HashMismatchListsTheWantedHashInFourFormsAndTheGotHashAsSri) {
    const auto message = json::from_text<nix_proto::json_log::LogMessage>(
        R"({"action":"result","type":109,"payload":{"storePath":"relative/x","got":")" + kOtherSha +
        R"(","wanted":")" + kSha + R"("}})");
    // std::get throws if the text was parsed as another kind of message. The reference points into
    // `message`, which has to outlive it.
    const auto& mismatch = std::get<nix_proto::json_log::HashMismatchMsg>(
                               std::get<nix_proto::json_log::ResultMsg>(message.value).value)
                               .payload;
    const auto event = hash_mismatch_event(mismatch);
    EXPECT_EQ(event.drv, "relative/x");
    ASSERT_EQ(event.bad.size(), 4u);
    // The hash has 256 bits: 64 digits at 4 bits each, and 52 characters at 5 bits each (51.2
    // rounded up).
    EXPECT_EQ(event.bad[0].size(), 64u);
    EXPECT_EQ(event.bad[1].size(), 52u);
    // Dropping the 7 characters of "sha256-" leaves the bare base64 form.
    EXPECT_EQ(event.bad[2], kSha.substr(7));
    EXPECT_EQ(event.bad[3], kSha);
    EXPECT_EQ(event.good, kOtherSha);
}

TEST_F(LogLine, EachLineIsHandledAloneAndNothingStopsTheReader) {
    const std::string lines[] = {
        "",
        "plain text",
        R"({"action":"stop","id":1} trailing)",
        R"({"action":"msg","level":3,"msg":"hello"})",
        build_line(R"("path":")" + kOut + R"(","success":true,"status":"Substituted")"),
        build_line(R"("path":{"drvPath":")" + kDrv +
                   R"(","outputs":["out"]},"success":false,"status":"Built","startTime":1700000000,"stopTime":1700000005)"),
    };
    for (const auto& line : lines) process_line(line, store, sender);
    EXPECT_TRUE(logged("Unparsed Nix daemon log line, line: \"plain text\""));
    EXPECT_TRUE(logged("Substitution result"));
    EXPECT_TRUE(logged("Ignored Nix daemon event"));
    EXPECT_TRUE(logged("build-result: successfully broadcast build failure"));
    // Only the derivation's failure was broadcast, and stored.
    const std::string failure =
        R"({"v":"1","c":"BuildFailureResponseEventV1","drv":"/nix/store/)" + kDrv +
        R"(","timing":{"startTime":"2023-11-14T22:13:20Z","stopTime":"2023-11-14T22:13:25Z","durationSeconds":5},"provenance":null})";
    // Comparing the whole vector also proves that the five earlier lines sent nothing. The
    // duration of 5 is 1700000005 minus 1700000000.
    EXPECT_EQ(received(), std::vector<std::string>{failure});
    auto reading = sender.memory->reading_all();
    // SIZE_MAX lifts the size limit, so the stored events come back as one complete JSON array.
    EXPECT_EQ(sender.memory->next_piece(reading, SIZE_MAX), "[" + failure + "]");
}

TEST(LogLineWithoutReceivers, SendingFailsWithAWarningOnlyWhenNothingKeepsTheEvent) {
    for (const bool with_memory : {false, true}) {
        SCOPED_TRACE(with_memory ? "with a memory" : "without a memory");
        auto sink = std::make_shared<log::CaptureSink>();
        // At "warn" the lower-level step records are filtered out, so the record counts below
        // cover warnings and worse.
        log::Installation logging{log::Filter::parse("warn"), sink, false};
        const EventSender sender{rt::broadcast<shared::ResponseEvents>(50).first,  // its receiver is dropped at once
                                 with_memory ? std::make_shared<log_memory::SharedBoundedVecDeque>() : nullptr};
        process_line(
            build_line(R"("path":{"drvPath":")" + kDrv + R"(","outputs":["out"]},"success":true,"status":"Built")"),
            StoreDirConfig{"/nix/store"}, sender);
        const auto records = sink->records();
        if (with_memory) {
            EXPECT_TRUE(records.empty());
            EXPECT_EQ(sender.memory->size(), 1u);
            continue;
        }
        // Stops the test before records[0] is read from an empty list.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].find("build-result: error broadcasting: channel closed"), std::string::npos);
    }
}

}  // namespace
}  // namespace vz::api::logger
