// The import plan of a large export: 40 channels of 5,000 messages (every tenth with a file
// that lives only on the source service, every fifth with reactions), 2,000 people and 200
// custom emoji, planned into an empty group; then the plan written as the preview's JSON.
// Remote files keep the file-status queries out of the measurement.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "venlox/api/json.hpp"
#include "venlox/import/plan_builder.hpp"

namespace import_plan_bench {

namespace {

using namespace venlox::import;

ParsedExport large_export() {
  ParsedExport s;
  s.source_id = "1";
  s.name = "Large Server";
  s.has_snapshot = true;
  for (int c = 0; c < 40; ++c) {
    ExportChannel channel;
    channel.id = fmt::format("{}", 1000 + c);
    channel.name = c % 3 == 0 ? "general" : fmt::format("room-{}", c);
    channel.position = c;
    for (int m = 0; m < 5000; ++m) {
      ExportMessage message;
      message.id = fmt::format("{}", 1000000 + c * 5000 + m);
      message.author_id = fmt::format("{}", m % 2000);
      message.timestamp_ms = 1700000000000 + m * 1000;
      message.content = "a message of an ordinary length, with a few words in it";
      if (m % 10 == 0) message.attachments.push_back({"a", "file.png", RemoteMedia{"https://cdn.example/f"}, 4096});
      if (m % 5 == 0) message.reactions.push_back({"👍", std::nullopt, 2});
      channel.messages.push_back(std::move(message));
    }
    s.channels.push_back(std::move(channel));
  }
  for (int p = 0; p < 2000; ++p) {
    const std::string id = fmt::format("{}", p);
    s.people[id] = ExportPerson{.id = id, .name = fmt::format("person{}", p), .email = fmt::format("p{}@example.com", p)};
  }
  for (int e = 0; e < 200; ++e) {
    const std::string id = fmt::format("{}", 500 + e);
    s.emoji[id] = ExportEmoji{id, fmt::format("emoji {}", e % 50), std::nullopt, RemoteMedia{"https://cdn.example/e"},
                              static_cast<std::uint64_t>(e), false};
  }
  return s;
}

void BM_import_plan_build(benchmark::State& state) {
  const ParsedExport source = large_export();
  for (auto _ : state) {
    ImportPlan plan = build_import_plan(source, {});
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * 40 * 5000);
}
BENCHMARK(BM_import_plan_build)->Unit(benchmark::kMillisecond);

void BM_import_plan_json(benchmark::State& state) {
  const ImportPlan plan = build_import_plan(large_export(), {});
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = import_plan_json_text(plan);
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_import_plan_json)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace import_plan_bench
