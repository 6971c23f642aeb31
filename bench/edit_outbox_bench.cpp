// The local apply of a delivered edit: the queued edit removed and the message row rewritten
// in one transaction, and the attachments the new content dropped worked out, for an old
// content naming 100 attachments of which the new one keeps half.
#include <benchmark/benchmark.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench_account.hpp"
#include "venlox/engine/outbox/edit_outbox.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace edit_outbox_bench {

namespace {

using namespace venlox;

std::string content_naming(int from, int to) {
  nlohmann::json att = nlohmann::json::array();
  for (int i = from; i < to; ++i) att.push_back({{"hash", fmt::format("{:064x}", i)}, {"key", fmt::format("media/{}", i)}});
  return nlohmann::json{{"_att", att}, {"_txt", "caption"}}.dump();
}

void BM_ApplyDeliveredEdit100Attachments(benchmark::State& st) {
  bench::BenchAccount account("venlox-bench-edit-", "apply");
  const std::string old_content = content_naming(0, 100);
  const std::string new_content = content_naming(50, 100);
  const std::string id = "01HZY3K8Q4W5E6R7T8Y9ZABCDE";
  std::size_t released = 0;
  for (auto _ : st) {
    st.PauseTiming();
    (void)account.db->execute("DELETE FROM message");
    (void)account.db->execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
        "VALUES (?1, 'c1', 'u1', x'00', ?2, '2026-01-01T00:00:00+00:00')",
        {std::string_view(id), std::string_view(old_content)});
    auto queued = engine::outbox::store_queued_edit(*account.db, "c1", id, "u1", new_content, std::nullopt, std::nullopt);
    if (!queued) {
      st.SkipWithError(queued.error().display().c_str());
      break;
    }
    st.ResumeTiming();
    auto applied = engine::outbox::apply_delivered_edit(*account.db, *queued, "2026-02-01T00:00:00+00:00");
    if (!applied) {
      st.SkipWithError(applied.error().display().c_str());
      break;
    }
    released = applied->content_hashes.size();
    benchmark::DoNotOptimize(released);
  }
  if (released != 50) st.SkipWithError("the apply released the wrong attachments");
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ApplyDeliveredEdit100Attachments);

}  // namespace

}  // namespace edit_outbox_bench
