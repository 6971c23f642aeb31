// A history copy of 20,000 messages with their receipts (half in a group channel, half in a
// direct message) between two devices of one account in one process through the in-process
// testbed. Two times: the export and import alone (every chunk sealed, stored, opened,
// checked and imported, no service in between), and the whole copy end to end (both roles
// side by side, acceptance to completion). Goals: under 5 s and under 20 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "bench_signed_in.hpp"
#include "transfer_pair.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/engine/history_transfer/chunk_export.hpp"
#include "venlox/engine/history_transfer/chunk_import.hpp"
#include "venlox/engine/history_transfer/transfer_run.hpp"
#include "venlox/engine/mls/group_creation.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace history_transfer_bench {

namespace {

namespace asio = boost::asio;
using namespace venlox;
using namespace venlox::engine::history_transfer;
using namespace venlox::engine::history_transfer::test_support;
using core::db::SqlValue;

constexpr int kMessages = 20'000;

// A step that did not do what the copy needs: says which, then stops the program.
[[noreturn]] void stop_bench(int line) {
  std::fprintf(stderr, "history_transfer_bench: step at line %d failed\n", line);
  std::abort();
}
const std::string kReceiver = "d2";

nlohmann::json conversation(const std::string& id, const std::string& kind) {
  return {{"id", id},
          {"kind", kind},
          {"roster",
           {{{"user_id", "u1"}, {"member_since", "2026-01-01T00:00:00+00:00"}},
            {{"user_id", "u2"}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}};
}

struct Setup : bench::SignedInBenchSession {
  Setup() : SignedInBenchSession("history-transfer", 4, 2) {
    auto& source_state = session->state();
    for (const char* id : {"g1", "dm1"}) {
      if (!engine::mls::create_mls_group(db(), source_state.ds().signers, id, 0, kUser, kDevice)) stop_bench(__LINE__);
    }
    fill_source();
    sign_in({{"conversations", {conversation("g1", "group"), conversation("dm1", "dm")}}});

    // The second device of the account, in its own folder.
    const auto receiver_dir = dir / "receiver";
    std::filesystem::create_directories(receiver_dir);
    receiver = engine::Session::open(session->state().config(), process, receiver_dir);
    auto& state = receiver->state();
    receiver_lock = std::make_unique<core::StateLock>(state.paths().server_data_dir() / "state.lock");
    auto conn = core::db::open_local_database(receiver_dir, kUser, std::vector<std::uint8_t>(32, 9), *receiver_lock);
    if (!conn) stop_bench(__LINE__);
    state.db()->connection.emplace(std::move(*conn));
    state.db_generation().fetch_add(1);
    run(state.ds().device_id.set(kReceiver));
    run(state.ds().signed_in_user.set(core::SignedInSession{kUser}));
    auto app = receiver->state_handle();
    if (!run(core::ds_register_device(app, core::SecretText("session-u1"), core::RegisterDeviceRequest{kReceiver, "Laptop"})))
      stop_bench(__LINE__);
    run(state.unlocked_keys().set(core::new_unlocked_keys(kUser, crypto::Bytes(32, 0x41))));
    auto published = run(engine::ensure_device_cert(app, kUser, kReceiver, std::nullopt));
    if (!published || !*published) stop_bench(__LINE__);
    for (const char* id : {"g1", "dm1"}) {
      if (!engine::mls::create_mls_group(receiver_db(), state.ds().signers, id, 0, kUser, kReceiver)) stop_bench(__LINE__);
    }
  }
  ~Setup() { receiver.reset(); }

  core::db::Connection& receiver_db() { return *receiver->state().db()->connection; }

  void fill_source() {
    auto savepoint = core::db::Savepoint::begin(db(), "fill");
    if (!savepoint) stop_bench(__LINE__);
    for (int i = 0; i < kMessages; ++i) {
      const std::string id = fmt::format("01H{:023}", i);
      const std::string content = fmt::format("message {} of a long history, with a few words in it", i);
      const std::string sent_at = fmt::format("2026-01-01T{:02}:{:02}:{:02}.{:03}Z", i / 3600 % 24, i / 60 % 60, i % 60, i % 1000);
      if (!db().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) VALUES "
                        "(?1, ?2, 'u2', X'01', ?3, ?4)",
                        {std::string_view(id), std::string_view(i % 2 ? "dm1" : "g1"), std::string_view(content),
                         std::string_view(sent_at)}) ||
          !db().execute("INSERT INTO message_receipt (message_id, reader_id, kind, at) VALUES (?1, 'u2', 'read', ?2)",
                        {std::string_view(id), std::string_view(sent_at)})) {
        stop_bench(__LINE__);
      }
    }
    if (!savepoint->commit()) stop_bench(__LINE__);
  }

  std::vector<ReqConversation> conversations() const {
    return {ReqConversation{.conversation_id = "dm1", .mls_group_id = "dm1", .is_dm = true},
            ReqConversation{.conversation_id = "g1", .mls_group_id = "g1"}};
  }
  TransferPair pair_for(const std::string& transfer_id) {
    auto pair = make_transfer_pair([&](auto task) { return run(std::move(task)); },
                                   TransferDevice{session->state_handle(), &db(), kDevice},
                                   TransferDevice{receiver->state_handle(), &receiver_db(), kReceiver}, kUser,
                                   transfer_id, conversations(), "link");
    if (!pair) {
      std::fprintf(stderr, "history_transfer_bench: %s\n", pair.error().c_str());
      stop_bench(__LINE__);
    }
    return std::move(*pair);
  }
  void forget_copied() {
    if (!receiver_db().execute("DELETE FROM message") || !receiver_db().execute("DELETE FROM message_receipt")) stop_bench(__LINE__);
  }

  std::shared_ptr<engine::Session> receiver;
  std::unique_ptr<core::StateLock> receiver_lock;
};

// Every chunk exported on the source and imported on the receiver, as the roles do it but
// without the service: the receiver's row is given the transfer key directly.
double export_and_import(Setup& s) {
  const std::string id = "01JBENCHDIRECT000000000000";
  const TransferPair pair = s.pair_for(id);
  if (!s.receiver_db().execute("UPDATE history_transfer_local SET state = 'transferring', kem_sk = NULL, transfer_key = ?1 "
                               "WHERE transfer_id = ?2",
                               {core::db::Blob{pair.key}, std::string_view(id)}) ||
      !s.db().execute("UPDATE history_transfer_local SET plan = '{\"eligible\":[\"dm1\",\"g1\"],\"deferred\":[]}' "
                      "WHERE transfer_id = ?1",
                      {std::string_view(id)})) {
    stop_bench(__LINE__);
  }
  const Plan plan{.eligible = {"dm1", "g1"}};
  const ConversationMap map = {{"dm1", {"dm1", true}}, {"g1", {"g1", false}}};
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    auto source_row = load_transfer_local(s.db(), id);
    if (!source_row || !*source_row) stop_bench(__LINE__);
    if ((*source_row)->final_index) break;
    auto exported = export_next_chunk(s.db(), **source_row, pair.req, plan);
    if (!exported || !*exported) stop_bench(__LINE__);
    auto receiver_row = load_transfer_local(s.receiver_db(), id);
    if (!receiver_row || !*receiver_row) stop_bench(__LINE__);
    auto opened = open_chunk(pair.key, id, (*exported)->index, (*exported)->sealed);
    if (!opened) stop_bench(__LINE__);
    auto chunk = check_chunk(opened->plaintext, id, (*exported)->index, (*receiver_row)->prev_hash, opened->final);
    if (!chunk) stop_bench(__LINE__);
    auto imported = import_chunk(s.receiver_db(), **receiver_row, pair.req.conversations, *chunk,
                                 chain_hash(opened->plaintext), map);
    if (!imported || !std::holds_alternative<ChunkImported>(*imported)) stop_bench(__LINE__);
    if (!apply_transfer_ack(s.db(), id, (*exported)->index)) stop_bench(__LINE__);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A device receives one transfer at a time: this one ends before the copy through the service.
  if (!end_transfer_local(s.receiver_db(), id, TransferState::completed, std::nullopt) ||
      !end_transfer_local(s.db(), id, TransferState::completed, std::nullopt)) {
    stop_bench(__LINE__);
  }
  auto copied = s.receiver_db().query_optional_integer("SELECT COUNT(*) FROM message");
  if (!copied || !*copied || **copied != kMessages) stop_bench(__LINE__);
  return seconds;
}

// The whole copy through the service: both roles from the acceptance to the completion.
double end_to_end(Setup& s) {
  const std::string id = "01JBENCHENDTOEND0000000000";
  s.pair_for(id);
  const auto started = std::chrono::steady_clock::now();
  auto source_run = asio::co_spawn(s.runtime.executor(), run_transfer(s.session->state_handle(), id, ignoring_sink()),
                                   asio::use_future);
  auto received = s.run(run_transfer(s.receiver->state_handle(), id, ignoring_sink()));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  (void)source_run.get();
  if (!received || received->state != "completed" || received->rows_done != static_cast<std::uint64_t>(kMessages)) {
    stop_bench(__LINE__);
  }
  return seconds;
}

void history_transfer_copy(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    const double direct = export_and_import(s);
    s.forget_copied();
    const double whole = end_to_end(s);
    state.counters["export_import_s"] = direct;
    state.counters["end_to_end_s"] = whole;
    state.SetIterationTime(whole);
  }
}
BENCHMARK(history_transfer_copy)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace

}  // namespace history_transfer_bench
