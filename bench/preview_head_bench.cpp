// Reading a link preview's title, description and image from a page the fetch kept (its
// 512 KiB cap): a head full of meta tags and entities, then a long body the scan never reads,
// the worst case, a page whose head never ends, and a head of title tags that never close.
#include <benchmark/benchmark.h>

#include <string>

#include "venlox/engine/link_preview/preview_head.hpp"

namespace preview_head_bench {

namespace {

constexpr std::size_t kPageBytes = 524'288;

std::string head_part(std::size_t metas) {
  std::string head = "<!DOCTYPE html><html><HEAD><!-- analytics --><title>A page &amp; its title</title>";
  for (std::size_t i = 0; i < metas; ++i) {
    head += "<meta name=\"x-key-" + std::to_string(i) + "\" content=\"value &#x41; &nbsp; &copy; " + std::to_string(i) + "\">";
  }
  head += R"(<meta property="og:title" content="Open &quot;graph&quot; title">)";
  head += R"(<meta name="description" content='A description with > inside quotes'>)";
  head += R"(<meta property="og:image" content="/images/card.png">)";
  return head;
}

std::string filled(std::string page, std::string_view filler) {
  while (page.size() < kPageBytes) page += filler;
  page.resize(kPageBytes);
  return page;
}

void BM_preview_head_page(benchmark::State& state) {
  const std::string page = filled(head_part(200) + "</head><body>", "<p>Paragraph &amp; text</p>\n");
  for (auto _ : state) benchmark::DoNotOptimize(venlox::engine::link_preview::parse_preview_head(page));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}

void BM_preview_head_endless_head(benchmark::State& state) {
  const std::string page = filled(head_part(10), "<meta name=\"k\" content=\"v &amp; w\"><link rel=\"x\" href=\"/y\">\n");
  for (auto _ : state) benchmark::DoNotOptimize(venlox::engine::link_preview::parse_preview_head(page));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}

// Title tags that never close: each one must not search the rest of the page again.
void BM_preview_head_open_titles(benchmark::State& state) {
  const std::string page = filled("<html><head>", "<title>");
  for (auto _ : state) benchmark::DoNotOptimize(venlox::engine::link_preview::parse_preview_head(page));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}

}  // namespace

BENCHMARK(BM_preview_head_open_titles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_preview_head_page)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_preview_head_endless_head)->Unit(benchmark::kMillisecond);

}  // namespace preview_head_bench
