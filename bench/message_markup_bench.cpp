// The markup parser and the custom emoji token scan on adversarial texts up to 64 KiB:
// unmatched delimiters, backtick runs, deep emphasis, "<:a:" runs. Each input is built at
// several sizes so the reported complexity shows how the work grows with the length.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include "venlox/core/message_format.hpp"
#include "venlox/engine/messages/mentions.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace message_markup_bench {

namespace {

std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// Openers of every kind that never close.
std::string unmatched_delimiters(std::size_t n) { return repeat_to("*a _b ~~c **d __e ", n); }
// Runs of one, two and three backticks that never pair up, with a lone one in front.
std::string backtick_runs(std::size_t n) { return "`" + repeat_to("x``y```z", n - 1); }
// Long runs of asterisks on both sides, every pair of them a candidate closer.
std::string asterisk_runs(std::size_t n) { return std::string(n / 2, '*') + "x" + std::string(n / 2 - 1, '*'); }
// Bold openers that no inner closer can end, then one run of closers: emphasis nested to the
// depth limit, with the openers past it left literal.
std::string nested_emphasis(std::size_t n) { return repeat_to("**1 ", n / 2) + "x" + repeat_to("**", n / 2 - 1); }
// Emphasis that keeps opening inside other emphasis without ever closing.
std::string open_nesting(std::size_t n) { return repeat_to("*a **b _c __d ~~e ", n / 2) + repeat_to("f*", n / 2); }
// Token starts whose colon is always followed by another candidate.
std::string emoji_starts(std::size_t n) { return repeat_to("<:a:", n); }
// Near-tokens: a valid shortcode and 63 hash digits, again and again.
std::string near_tokens(std::size_t n) { return repeat_to("<:abc:" + std::string(63, 'f') + " ", n); }
// Links and mentions full of delimiters, which are protected spans.
std::string links_and_mentions(std::size_t n) { return repeat_to("https://x.org/a_b*c @some_user_ _d ", n); }

void parse(benchmark::State& state, const std::function<std::string(std::size_t)>& make) {
  const std::string text = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(venlox::core::parse_message_format(text));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void scan(benchmark::State& state, const std::function<std::string(std::size_t)>& make) {
  const std::string text = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(venlox::engine::messages::find_custom_emoji_tokens(text));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

#define MARKUP_BENCH(kind, name, make)                                                       \
  BENCHMARK_CAPTURE(kind, name, make)->RangeMultiplier(2)->Range(4096, 65536)->Complexity(); \
  static_assert(true)

MARKUP_BENCH(parse, unmatched_delimiters, unmatched_delimiters);
MARKUP_BENCH(parse, backtick_runs, backtick_runs);
MARKUP_BENCH(parse, asterisk_runs, asterisk_runs);
MARKUP_BENCH(parse, nested_emphasis, nested_emphasis);
MARKUP_BENCH(parse, open_nesting, open_nesting);
MARKUP_BENCH(parse, emoji_starts, emoji_starts);
MARKUP_BENCH(parse, links_and_mentions, links_and_mentions);
MARKUP_BENCH(scan, emoji_starts, emoji_starts);
MARKUP_BENCH(scan, near_tokens, near_tokens);
MARKUP_BENCH(scan, unmatched_delimiters, unmatched_delimiters);

}  // namespace
#undef MARKUP_BENCH

}  // namespace message_markup_bench
