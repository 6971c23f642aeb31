// Reading the capture records the helper sends: a source list of 24 windows and 2 displays,
// each with a 48 KiB thumbnail data URL (about 1.2 MiB of JSON), and a selection. Time a read
// and heap allocations per read. Part of the capture program, which counts every allocation.
#include "venlox/capture/records.hpp"

#include <benchmark/benchmark.h>

#include <string>

#include "allocation_counter.hpp"

namespace capture_records_bench {

using namespace venlox::capture;

SourceList sample_sources() {
  const std::string thumbnail = "data:image/png;base64," + std::string(48 * 1024, 'Q');
  SourceList list;
  for (std::uint32_t i = 0; i < 2; ++i) list.displays.push_back({i, 1920, 1080, "Display \xc3\xa9 " + std::to_string(i), thumbnail});
  for (std::uint32_t i = 0; i < 24; ++i) {
    list.windows.push_back({100 + i, 800, 600, "Window \"" + std::to_string(i) + "\" \xe2\x80\x94 notes", "Editor",
                            "org.example.editor", thumbnail});
  }
  return list;
}

void BM_ReadCaptureSourceList(benchmark::State& state) {
  const std::string text = to_json(sample_sources());
  std::uint64_t reads = 0;
  const std::uint64_t before = bench_allocations::count.load();
  for (auto _ : state) {
    auto list = read_source_list(text);
    if (!list) state.SkipWithError("the source list did not read back");
    benchmark::DoNotOptimize(list);
    ++reads;
  }
  state.counters["allocs_per_read"] =
      static_cast<double>(bench_allocations::count.load() - before) / static_cast<double>(reads ? reads : 1);
  state.SetBytesProcessed(static_cast<std::int64_t>(reads * text.size()));
}
BENCHMARK(BM_ReadCaptureSourceList)->Unit(benchmark::kMicrosecond);

void BM_ReadCaptureSelection(benchmark::State& state) {
  const std::string text = to_json(Selection{Selection::Kind::Window, 7, true, {30, 720}});
  for (auto _ : state) {
    auto selection = read_selection(text);
    if (!selection) state.SkipWithError("the selection did not read back");
    benchmark::DoNotOptimize(selection);
  }
}
BENCHMARK(BM_ReadCaptureSelection)->Unit(benchmark::kNanosecond);

}  // namespace capture_records_bench
