// The two costs of one full chunk of a history copy (4,000 message rows, near the 1 MiB
// plaintext limit): the source's encode and seal, and the receiver's open and check. Goal:
// under 10 ms each, so a transfer of a large history is bound by the network, not by the CPU.
#include <benchmark/benchmark.h>

#include <string>

#include "venlox/engine/history_transfer/chunk_format.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace history_chunk_bench {

namespace {

using namespace venlox;
using namespace venlox::engine::history_transfer;

const crypto::Bytes kChunkKey(32, 0x5a);
constexpr std::string_view kChunkTransfer = "01JBENCHTRANSFER0000000000";

// 4,000 rows of a busy conversation, sized so the plaintext lands just under the limit.
ChunkPlain full_chunk() {
  ChunkPlain chunk{.transfer_id = std::string(kChunkTransfer), .index = 7, .prev_hash = std::string(64, 'a')};
  const std::string body(30, 'x');
  for (int i = 0; i < 4000; ++i) {
    chunk.rows.push_back(WireRow{.id = "m" + std::to_string(1000000 + i),
                                 .conversation_id = "c1",
                                 .sender_id = "u1",
                                 .content = body + " " + std::to_string(i),
                                 .reply_to_id = std::nullopt,
                                 .thread_id = std::nullopt,
                                 .sent_at = "2026-03-01T08:05:09.250Z",
                                 .received_at = "2026-03-01T08:05:09.731Z"});
  }
  return chunk;
}

void BM_HistoryChunkEncodeAndSeal(benchmark::State& state) {
  const ChunkPlain chunk = full_chunk();
  std::size_t plaintext_size = 0;
  for (auto _ : state) {
    auto plain = encode_chunk(chunk);
    if (!plain) {
      state.SkipWithError(plain.error().display().c_str());
      return;
    }
    auto sealed = seal_chunk(kChunkKey, kChunkTransfer, chunk.index, false, *plain);
    benchmark::DoNotOptimize(sealed);
    plaintext_size = plain->size();
  }
  state.counters["plaintext_bytes"] = static_cast<double>(plaintext_size);
}
BENCHMARK(BM_HistoryChunkEncodeAndSeal)->Unit(benchmark::kMillisecond);

void BM_HistoryChunkOpenAndCheck(benchmark::State& state) {
  const ChunkPlain chunk = full_chunk();
  const crypto::Bytes plain = *encode_chunk(chunk);
  if (plain.size() > kMaxChunkPlaintext) {
    state.SkipWithError("the chunk is larger than a chunk may be");
    return;
  }
  const crypto::Bytes sealed = *seal_chunk(kChunkKey, kChunkTransfer, chunk.index, false, plain);
  const crypto::Bytes chain(32, 0xaa);  // "aa..." as the chunk names it
  for (auto _ : state) {
    auto opened = open_chunk(kChunkKey, kChunkTransfer, chunk.index, sealed);
    if (!opened) {
      state.SkipWithError("the chunk does not open");
      return;
    }
    auto checked = check_chunk(opened->plaintext, kChunkTransfer, chunk.index, chain, opened->final);
    if (!checked) {
      state.SkipWithError(std::string(chunk_error_text(checked.error())).c_str());
      return;
    }
    benchmark::DoNotOptimize(checked);
  }
  state.counters["plaintext_bytes"] = static_cast<double>(plain.size());
}
BENCHMARK(BM_HistoryChunkOpenAndCheck)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace history_chunk_bench
