// The envelope ingest of one group: 5,000, 50,000 or 100,000 envelopes another member sealed,
// queued for this device, stored through the ingest's batch store, from opening every message
// to its row and owed receipt. Set-up (the group, the sealing) is outside the timed part. The
// cost per envelope should stay level: 50,000 at most 11 times the CPU of 5,000, and a first
// device's catch-up of 100,000 within 30 s on one idle core (run it pinned with taskset). Under
// `perf record` with VENLOX_PERF_CONTROL (perf_window.hpp) only the ingest itself is sampled.
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/core.h>

#include "bench_account.hpp"
#include "perf_window.hpp"
#include "grovekit/commit.hpp"
#include "grovekit/key_package.hpp"
#include "grovekit/persistence.hpp"
#include "grovekit/welcome_join.hpp"
#include "message_protection.hpp"
#include "venlox/engine/ingest_kind_table.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/messages/ingest.hpp"
#include "venlox/engine/mls/device_signing.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace ingest_bench {

namespace {

using namespace venlox;
using engine::mls::MlsKvStorage;

constexpr grovekit::Ciphersuite kSuite = grovekit::Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;
constexpr std::string_view kRoom = "room";

grovekit::MlsGroupJoinConfig tree_in_welcome() {
  grovekit::MlsGroupJoinConfig config;
  config.use_ratchet_tree_extension = true;
  return config;
}

// Alice (u2) creates the group and adds Bob (u1, this device); Alice seals `count` chat
// messages; Bob's database holds the joined group at epoch 1.
struct IngestSetup {
  bench::BenchAccount alice{"venlox-bench-", "ingest-alice"};
  bench::BenchAccount bob{"venlox-bench-", "ingest-bob"};
  std::vector<engine::messages::EnvelopeItem> items;

  explicit IngestSetup(std::size_t count) {
    auto alice_identity = engine::mls::device_signing_identity(*alice.db, alice.signers, "u2", "d2", kSuite);
    auto bob_identity = engine::mls::device_signing_identity(*bob.db, bob.signers, "u1", "d1", kSuite);
    if (!alice_identity || !bob_identity) std::abort();
    MlsKvStorage alice_storage(*alice.db);
    MlsKvStorage bob_storage(*bob.db);
    grovekit::GroupCreateConfig create{kSuite, tree_in_welcome(), engine::mls::generation_label(kRoom, 0), {}, {}, {}};
    auto group = grovekit::create_group(
        alice_storage, alice_identity->signer,
        grovekit::CredentialWithKey{alice_identity->credential, alice_identity->signature_key}, create);
    auto package = grovekit::build_key_package(
        kSuite, bob_identity->signer, grovekit::CredentialWithKey{bob_identity->credential, bob_identity->signature_key},
        {}, bob_storage);
    if (!group || !package) std::abort();
    grovekit::CommitOptions add;
    add.own_proposals.push_back(grovekit::AddProposal{package->key_package});
    auto psks = grovekit::load_commit_psks(*group, alice_storage, add);
    auto built = grovekit::build_commit(*group, add, std::move(*psks), alice_identity->signer);
    if (!built) std::abort();
    auto staged = grovekit::stage_commit(*group, alice_storage, std::move(*built));
    if (!staged || !staged->welcome || !grovekit::merge_own_commit(*group, alice_storage)) std::abort();
    if (!grovekit::join_from_welcome(bob_storage, *staged->welcome, tree_in_welcome())) std::abort();
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto plaintext = engine::messages::frame_message_plaintext(fmt::format("message number {}", i), std::nullopt,
                                                                 std::nullopt, std::nullopt);
      auto content = grovekit::frame_and_sign_content(grovekit::WireFormat::PrivateMessage, {},
                                                      grovekit::Sender::member(group->own_leaf_index),
                                                      grovekit::ApplicationData{*plaintext},
                                                      group->public_group.group_context, alice_identity->signer);
      auto sealed =
          grovekit::encrypt_private_message(*content, kSuite, group->message_secrets_store.message_secrets, 0);
      auto encoded = grovekit::encode_mls_message(grovekit::MlsMessage{grovekit::ProtocolVersion{}, std::move(*sealed)});
      if (!encoded) std::abort();
      engine::messages::EnvelopeItem item;
      item.conversation_id = std::string(kRoom);
      item.ref = {0, i};
      item.envelope.id = fmt::format("01JZ{:022}", i);
      item.envelope.kind = "message";
      item.envelope.sent_at = "2026-01-01T00:00:00+00:00";
      item.envelope.seq = static_cast<std::int64_t>(i + 1);
      item.mls_message = std::move(*encoded);
      items.push_back(std::move(item));
    }
  }
};

void BM_IngestQueuedEnvelopes(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::size_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Made and dropped with the clock stopped: closing the databases and removing their
    // folders is no part of the ingest.
    auto setup = std::make_unique<IngestSetup>(count);
    const engine::messages::OpenContext context{
        .own_user_id = "u1", .receipt_flag = true, .kinds = &engine::engine_ingest_kinds()};
    sqlite3* raw = setup->bob.db->raw();
    for (const int op : {SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS, SQLITE_DBSTATUS_CACHE_WRITE}) {
      int current = 0, highest = 0;
      sqlite3_db_status(raw, op, &current, &highest, 1);
    }
    bench::perf_window_open();
    state.ResumeTiming();
    auto result = engine::messages::store_envelope_batch(*setup->bob.db, kRoom, setup->items, context,
                                                         engine::messages::RunOrigin::Replay);
    state.PauseTiming();
    bench::perf_window_close();
    if (auto* done = std::get_if<engine::messages::BatchDone>(&result)) stored = done->outcomes.new_messages.size();
    // Pages per envelope: found in the page cache, read (and decrypted) from the files, and
    // written (encrypted) at commits; unlike the times they do not move with the machine's load.
    for (const auto& [name, op] : {std::pair{"cache_hit", SQLITE_DBSTATUS_CACHE_HIT},
                                   std::pair{"cache_miss", SQLITE_DBSTATUS_CACHE_MISS},
                                   std::pair{"cache_write", SQLITE_DBSTATUS_CACHE_WRITE}}) {
      int current = 0, highest = 0;
      sqlite3_db_status(raw, op, &current, &highest, 0);
      state.counters[name] = static_cast<double>(current) / static_cast<double>(count);
    }
    if (auto pages = setup->bob.db->query_optional_integer("PRAGMA page_count"); pages && *pages)
      state.counters["db_pages"] = static_cast<double>(**pages);
    // VENLOX_INGEST_TABLES=1 prints the rows of each table after the ingest and the pages on
    // the free list, to see what the database holds per envelope.
    if (std::getenv("VENLOX_INGEST_TABLES")) {
      auto& db = *setup->bob.db;
      std::vector<std::string> tables;
      auto names = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
      for (auto row = names ? names->step() : core::CoreResult<bool>(false); row && *row; row = names->step())
        tables.push_back(names->text(0).value_or(""));
      for (const auto& table : tables) {
        auto rows = db.query_optional_integer(fmt::format("SELECT count(*) FROM \"{}\"", table));
        if (rows && *rows && **rows > 0) fmt::print(stderr, "{:>9} {}\n", **rows, table);
      }
      if (auto free = db.query_optional_integer("PRAGMA freelist_count"); free && *free)
        fmt::print(stderr, "{:>9} free pages\n", **free);
    }
    setup.reset();
    state.ResumeTiming();
  }
  if (stored != count) state.SkipWithError("not every envelope was stored");
  state.counters["envelopes"] = static_cast<double>(count);
  state.counters["per_envelope"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// The 5,000 case is the ratio's denominator and takes about a second: three rounds, so that one
// slow round does not move the ratio. The larger ones are long enough to be steady in one.
BENCHMARK(BM_IngestQueuedEnvelopes)->Arg(5000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IngestQueuedEnvelopes)->Arg(50000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace ingest_bench
