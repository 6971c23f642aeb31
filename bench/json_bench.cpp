// Parsing and typed reading of a 1 MiB document of records.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "venlox/api/json.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace json_bench {

namespace {

using namespace venlox::api;

// Builds one document of about 1 MiB and measures reading it and writing it back. The text repeats
// a fixed record until it reaches the target size, so it overshoots by at most part of a record
// and the closing bracket. The reading benchmark times parsing together with typed access to each
// record, while the writing benchmark parses once before its loop and times only the serialising.
std::string make_document(std::size_t target_bytes) {
  std::string text = "[";
  for (std::size_t i = 0; text.size() < target_bytes; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(
        R"({{"id":"01HZX{:021}","seq":{},"sender":"user-{}@example.org","body":"hello \"world\" {} \u00e9",)"
        R"("sent_at":"2024-05-01T12:00:00.{:03}Z","kind":"text","flags":[true,false],"score":{}.25}})",
        i, i, i % 97, i, i % 1000, i % 13);
  }
  return text + "]";
}

void BM_ParseAndReadRecords(benchmark::State& state) {
  const std::string text = make_document(1 << 20);
  for (auto _ : state) {
    // Parsing sits inside the loop, so each iteration pays for a new document as well as for the
    // field reads.
    auto doc = parse_json(text);
    if (!doc) state.SkipWithError("parse failed");
    JsonReader reader(*doc);
    const ArrayReader records = reader.root().array();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const ObjectReader r = records[i].object("struct Message");
      total += r.required<std::string>("id").size();
      total += r.required<std::uint64_t>("seq");
      total += r.required<std::string>("body").size();
      total += r.required_enum("kind", {"text", "image"});
      // The cast drops the fraction: a score of 12.25 adds 12.
      total += static_cast<std::uint64_t>(r.optional<double>("score").value_or(0));
      total += r.required_field("flags")->list<bool>().size();
    }
    if (reader.finish()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndReadRecords)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state) {
  const auto doc = parse_json(make_document(1 << 20));
  // Converted before the loop, so neither parsing nor conversion is timed.
  const ordered_json value = doc->root().to_ordered_json();
  for (auto _ : state) benchmark::DoNotOptimize(to_json_text(value));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace json_bench
