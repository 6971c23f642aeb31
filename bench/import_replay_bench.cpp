// A Telegram channel of 100,000 text messages replayed into a group channel of the in-process
// testbed, 200 messages a call, until the replay is done. Reports messages per second and the
// times of the first and the last batch, which should match: the export is parsed once for all
// calls and each call finds its start by binary search. Goal: the whole replay under 60 s.
// `--messages=<n>` replays a shorter channel (a profile of a few hundred messages, say).
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "bench_signed_in.hpp"
#include "venlox/engine/import/import_history.hpp"
#include "venlox/engine/mls/group_creation.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace import_replay_bench {

namespace {

using namespace venlox;
using nlohmann::ordered_json;

const std::string kReplayConversation = "c1";
const std::string kReplayGroup = "G1";
int replay_messages = 100'000;
constexpr std::uint32_t kReplayBatch = 200;

void write_chat(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  ordered_json messages = ordered_json::array();
  for (int i = 1; i <= replay_messages; ++i) {
    const std::string text = "message number " + std::to_string(i);
    messages.push_back({{"id", i},
                        {"type", "message"},
                        {"date", "2023-11-14T22:13:20"},
                        {"date_unixtime", std::to_string(1600000000 + i)},
                        {"from", i % 2 ? "Ada Lovelace" : "Grace Hopper"},
                        {"from_id", i % 2 ? "user100" : "user200"},
                        {"text", text},
                        {"text_entities", ordered_json::array({{{"type", "plain"}, {"text", text}}})}});
  }
  std::ofstream(folder / "result.json", std::ios::binary)
      << ordered_json({{"name", "Team"}, {"type", "private_supergroup"}, {"id", 1234567890}, {"messages", messages}})
             .dump();
}

void BM_ReplayTelegramChannel(benchmark::State& state) {
  for (auto _ : state) {
    bench::SignedInBenchSession owner("import-replay", 2, 4);
    const std::string& user = bench::SignedInBenchSession::kUser;
    nlohmann::json world;
    world["conversations"] = nlohmann::json::array(
        {{{"id", kReplayConversation},
          {"kind", "group"},
          {"roster", {{{"user_id", user}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}});
    world["groups"] = nlohmann::json::array(
        {{{"group", {{"id", kReplayGroup}, {"name", "Team"}, {"description", nullptr}, {"owner_id", user},
                     {"created_at", "2026-01-01T00:00:00+00:00"}}},
          {"channels", {{{"id", kReplayConversation}, {"group_id", kReplayGroup}, {"name", "general"},
                         {"description", nullptr}, {"channel_type", "text"}, {"category_id", nullptr}}}},
          {"categories", nlohmann::json::array()},
          {"members", {{{"user_id", user}, {"username", "u1-name"}, {"preferred_name", nullptr},
                        {"avatar_url", nullptr}, {"role", "admin"}, {"joined_at", "2026-01-01T00:00:00+00:00"}}}}}});
    owner.sign_in(world);
    if (!owner.run(engine::mls::init_mls_group(owner.session->state_handle(), kReplayConversation, user))) std::abort();
    const auto folder = owner.dir / "chat";
    write_chat(folder);

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    double first_ms = 0;
    double last_ms = 0;
    std::uint64_t posted = 0;
    std::size_t calls = 0;
    for (bool done = false; !done; ++calls) {
      const auto call_started = Clock::now();
      auto result = owner.run(engine::import::import_channel_history(
          owner.session->state_handle(),
          engine::import::ImportHistoryRequest{.source = import::ImportSource::telegram,
                                               .path = folder.string(),
                                               .user_id = user,
                                               .group_id = kReplayGroup,
                                               .channel = "general",
                                               .limit = kReplayBatch,
                                               .standard_emoji = {}}));
      if (!result || !result->failures.empty()) std::abort();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - call_started).count();
      if (calls == 0) first_ms = ms;
      last_ms = ms;
      posted += result->posted;
      done = result->done;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (posted != static_cast<std::uint64_t>(replay_messages)) std::abort();
    state.counters["messages_per_s"] = static_cast<double>(posted) / seconds;
    state.counters["first_batch_ms"] = first_ms;
    state.counters["last_batch_ms"] = last_ms;
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["total_s"] = seconds;
  }
}

}  // namespace

BENCHMARK(BM_ReplayTelegramChannel)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Takes `--messages=<n>` out of the arguments before the benchmark library reads the rest.
bool take_messages_flag(int& argc, char** argv) {
  constexpr std::string_view flag = "--messages=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(flag)) {
      argv[kept++] = argv[i];
      continue;
    }
    const std::string_view digits = arg.substr(flag.size());
    int count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc{} || end != digits.data() + digits.size() || count <= 0) return false;
    replay_messages = count;
  }
  argc = kept;
  argv[argc] = nullptr;
  return true;
}

}  // namespace import_replay_bench

int main(int argc, char** argv) {
  if (!import_replay_bench::take_messages_flag(argc, argv)) {
    std::fputs("--messages takes a positive count\n", stderr);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
