// Listing a conversation's pins, as the pinned panel asks for them: 200 stored pins read
// through the testbed, each opened under the cached pin key, checked against its stored pin
// and named from the user cache (goal: under 200 ms for the whole list).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_signed_in.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/pinned_messages/pinned_messages.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace pins_bench {

namespace {

using namespace venlox;

const std::string kPinsConversation = "c1";
constexpr int kPinCount = 200;

// u1 signed in, alone in conversation c1 (whose group and pin key it created), with 200 of
// its messages pinned.
struct PinsOwner : bench::SignedInBenchSession {
  PinsOwner() : SignedInBenchSession("pins", 2, 2) {
    nlohmann::json world;
    world["conversations"] = nlohmann::json::array(
        {{{"id", kPinsConversation},
          {"kind", "group"},
          {"roster", {{{"user_id", kUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}});
    sign_in(world);
    if (!run(engine::mls::init_mls_group(session->state_handle(), kPinsConversation, kUser))) std::abort();
    for (int i = 0; i < kPinCount; ++i) {
      const std::string id = fmt::format("m{:03}", i);
      const std::string text = fmt::format("pinned message number {} with a few words more", i);
      if (!db().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) VALUES "
                        "(?1, ?2, ?3, X'', ?4, '2026-03-01T10:00:00Z')",
                        {std::string_view(id), std::string_view(kPinsConversation), std::string_view(kUser),
                         std::string_view(text)})) {
        std::abort();
      }
      if (!run(engine::pinned_messages::create_pin(session->state_handle(), kPinsConversation, id, kUser))) std::abort();
    }
  }
};

void BM_ListTwoHundredPins(benchmark::State& state) {
  PinsOwner owner;
  auto app = owner.session->state_handle();
  for (auto _ : state) {
    auto pins = owner.run(engine::pinned_messages::list_conversation_pins(app, kPinsConversation,
                                                                           bench::SignedInBenchSession::kUser));
    if (!pins || pins->size() != kPinCount) state.SkipWithError("the list is not the 200 pins");
    benchmark::DoNotOptimize(pins);
  }
}
BENCHMARK(BM_ListTwoHundredPins)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace pins_bench
