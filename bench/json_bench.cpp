// Reading Nix JSON log lines into typed records with the typed reader,
// next to nlohmann::json::parse of the same lines (generic value only).
#include "json/json.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace json = vz::json;

// Ten fixed log lines feed three benchmarks that differ in the parser they call. One reads each
// line into a LogMessage, where the "action" value picks the variant alternative and the Read
// specialisations below say how that alternative is filled. The other two build generic values
// from the same text. An iteration is one pass over all ten lines, so the byte and item rates of
// the three can be compared directly.
struct Msg {
    std::string msg;
};
struct Start {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    // The elements stay generic because one array mixes types: the first sample line holds two
    // strings followed by two numbers.
    std::optional<std::vector<nlohmann::json>> fields;
    std::string text;
};
struct Stop {
    std::uint64_t id = 0;
};
struct ResultMsg {
    // Filled with whatever read_json returns; no key called "fields" is looked up, so the sample
    // result line that has a payload instead needs no special case.
    nlohmann::json fields;
};
using LogMessage = std::variant<ResultMsg, Start, Stop, Msg>;

}  // namespace

// A specialisation of vz::json::Read cannot be declared inside the unnamed namespace, which is why
// that namespace closes above and reopens after the last one.
template <>
struct vz::json::Read<Msg> {
    static constexpr auto shape = json::record<Msg>("Msg", json::field("msg", &Msg::msg));
};
template <>
struct vz::json::Read<Start> {
    // The level and type keys of the sample start lines have no entry here and no member in Start,
    // so their values are not kept.
    static constexpr auto shape = json::record<Start>("Start",
        json::field("id", &Start::id), json::field("parent", &Start::parent),
        json::field("fields", &Start::fields), json::field("text", &Start::text));
};
template <>
struct vz::json::Read<Stop> {
    static constexpr auto shape = json::record<Stop>("Stop", json::field("id", &Stop::id));
};
template <>
struct vz::json::Read<ResultMsg> {
    static ResultMsg read(json::Reader& in) { return {in.read_json()}; }
};
// Comes after the specialisations for its alternatives, since an explicit specialisation must be
// declared before a use that would instantiate it.
template <>
struct vz::json::Read<LogMessage> {
    // For example, {"action":"stop","id":4681514819862529} selects Stop, whose shape then supplies
    // the id.
    static constexpr auto shape = json::internally_tagged<LogMessage>("LogMessage", "action",
        json::alternative<LogMessage, ResultMsg>("result"), json::alternative<LogMessage, Start>("start"),
        json::alternative<LogMessage, Stop>("stop"), json::alternative<LogMessage, Msg>("msg"));
};

namespace {

// The kind of lines nix-daemon writes during a build, in a typical mix.
const std::vector<std::string>& log_lines() {
    static const std::vector<std::string> lines = {
        R"({"action":"start","id":4681514819862528,"level":4,"parent":0,"text":"building '/nix/store/6ckn6lpkbwbpk4jbnvnkb2m6zzcxzwb4-hello-2.12.1.drv'","type":105,"fields":["/nix/store/6ckn6lpkbwbpk4jbnvnkb2m6zzcxzwb4-hello-2.12.1.drv","",1,1]})",
        R"({"action":"result","fields":[101,"checking for gcc... gcc"],"id":4681514819862528,"type":101})",
        R"({"action":"result","fields":[101,"checking whether the C compiler works... yes"],"id":4681514819862528,"type":101})",
        R"({"action":"result","fields":[104,"configurePhase"],"id":4681514819862528,"type":104})",
        R"({"action":"result","fields":[12345678,98765432,0,0],"id":4681514819862529,"type":105})",
        R"({"action":"stop","id":4681514819862529})",
        R"({"action":"msg","level":1,"msg":"warning: ignoring untrusted substituter 'https://cache.example.org'"})",
        R"({"action":"start","id":4681514819862530,"level":5,"parent":4681514819862528,"text":"copying path '/nix/store/9krlzvny65gdc8s7kpb6lkx8cd02c25b-glibc-2.37-8' from 'https://cache.nixos.org'","type":100,"fields":["/nix/store/9krlzvny65gdc8s7kpb6lkx8cd02c25b-glibc-2.37-8","https://cache.nixos.org","local"]})",
        R"({"action":"result","id":4681514819862531,"type":110,"payload":{"path":"/nix/store/6ckn6lpkbwbpk4jbnvnkb2m6zzcxzwb4-hello-2.12.1.drv^out","success":true,"status":"Built","startTime":1700000000,"stopTime":1700000042,"builtOutputs":{"out":{"outPath":"dbk0ka3f3k4bmkm3mrkyxbqjbjmcrlb4-hello-2.12.1","signatures":[]}}}})",
        R"({"action":"stop","id":4681514819862528})",
    };
    return lines;
}

void BM_TypedReader(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& line : log_lines()) {
            // DoNotOptimize keeps the unused record from being optimised away. The temporary dies
            // within the loop, so freeing it is timed as well.
            benchmark::DoNotOptimize(json::from_text<LogMessage>(line));
            bytes += line.size();
        }
    }
    // The library expects totals over the whole run, so bytes is summed across iterations and
    // never reset.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // With ten lines, 1,000 iterations report 10,000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(log_lines().size()));
}
BENCHMARK(BM_TypedReader);

void BM_NlohmannParse(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& line : log_lines()) {
            benchmark::DoNotOptimize(nlohmann::json::parse(line));
            bytes += line.size();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(log_lines().size()));
}
BENCHMARK(BM_NlohmannParse);

// The same lines as generic values through the strict reader.
void BM_StrictGenericParse(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& line : log_lines()) {
            // Apart from this call the loop matches the other two; a change to what is counted has
            // to be made in all three to keep the rates comparable.
            benchmark::DoNotOptimize(json::parse(line));
            bytes += line.size();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(log_lines().size()));
}
BENCHMARK(BM_StrictGenericParse);

}  // namespace

BENCHMARK_MAIN();
