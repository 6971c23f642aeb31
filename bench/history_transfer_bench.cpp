// A history copy of 20,000 messages with their receipts (half in a group channel, half in a
// direct message; HISTORY_BENCH_MESSAGES sets another count) between two devices of one
// account in one process through the in-process testbed. Three times: the receiving database
// storing the same rows on its own (each row and receipt as the import stores them, in
// transactions of the most rows a chunk may hold, nothing else), the export and import alone
// (every chunk sealed, stored, opened, checked and imported, no service in between), and the whole copy
// end to end (both roles side by side, acceptance to completion). Each is also given as rows
// a second, and the copies' rates as parts of the store's. Goals: under 5 s and under 20 s at
// 20,000 messages; a copy at no less than half the rate of the store. The testbed's room
// server runs beside it, and both devices listen to realtime events and are in the account's
// inbox room, as a user's are: the service tells each change of the copy there, so that the
// roles' waits may be cut short instead of backing off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "bench_signed_in.hpp"
#include "sfu_process.hpp"
#include "transfer_pair.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/db/search_index.hpp"
#include "venlox/engine/history_transfer/chunk_export.hpp"
#include "venlox/engine/history_transfer/chunk_import.hpp"
#include "venlox/engine/history_transfer/transfer_run.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/realtime/calls.hpp"
#include "venlox/engine/realtime/registry.hpp"
#include "venlox/engine/realtime/room_connection.hpp"
#include "venlox/engine/realtime/subscription.hpp"
#include "venlox/engine/stores/message_store/copied_rows.hpp"
#include "venlox/engine/stores/receipts_owed.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace history_transfer_bench {

namespace {

namespace asio = boost::asio;
using namespace venlox;
using namespace venlox::engine::history_transfer;
using namespace venlox::engine::history_transfer::test_support;
using core::db::SqlValue;
namespace message_store = engine::message_store;
namespace stores = engine::stores;

const int kMessages = [] {
  const char* asked = std::getenv("HISTORY_BENCH_MESSAGES");
  return asked && std::atoi(asked) > 0 ? std::atoi(asked) : 20'000;
}();
// The most rows a chunk may hold; the copy's chunks, within their byte budget, hold fewer.
constexpr int kStoreBatch = 4'000;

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
    room_server.emplace(testbed.dir() / "state");
    join_inbox(session->state_handle());
    join_inbox(receiver->state_handle());
  }
  ~Setup() {
    for (const auto& device : {session, receiver}) run(engine::realtime::leave_all_rooms(engine::realtime::realtime_registry(device->state())));
    receiver.reset();
  }

  // The device's interface listens to the realtime events (a room hands nothing on, the
  // copy's wake included, while nobody does) and joins the account's inbox room, as the
  // interface has it join; it is in the room before the copy starts (within 30 s).
  void join_inbox(const std::shared_ptr<core::AppState>& device) {
    auto window = std::make_shared<engine::realtime::ChannelSink>(
        [](std::string) -> std::expected<void, std::string> { return {}; });
    run(engine::realtime::subscribe_realtime(device, std::move(window)));
    const std::string inbox = engine::realtime::inbox_room_name(kUser);
    run(engine::realtime::connect_rooms(device, {inbox}, kUser));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!run(engine::realtime::find_connected_room(*engine::realtime::realtime_registry(*device), inbox))) {
      if (std::chrono::steady_clock::now() > deadline) stop_bench(__LINE__);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  core::db::Connection& receiver_db() { return *receiver->state().db()->connection; }

  // The rows and receipts the source holds, as the receiver's import would be handed them.
  static message_store::CopiedMessage row_of(int i) {
    return {.id = fmt::format("01H{:023}", i),
            .conversation_id = i % 2 ? "dm1" : "g1",
            .sender_id = "u2",
            .content = fmt::format("message {} of a long history, with a few words in it", i),
            .sent_at = sent_at_of(i),
            .received_at = sent_at_of(i)};
  }
  static std::string sent_at_of(int i) {
    return fmt::format("2026-01-01T{:02}:{:02}:{:02}.{:03}Z", i / 3600 % 24, i / 60 % 60, i % 60, i % 1000);
  }

  void fill_source() {
    auto savepoint = core::db::Savepoint::begin(db(), "fill");
    if (!savepoint) stop_bench(__LINE__);
    for (int i = 0; i < kMessages; ++i) {
      const message_store::CopiedMessage row = row_of(i);
      if (!db().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, received_at) "
                        "VALUES (?1, ?2, ?3, X'01', ?4, ?5, ?6)",
                        {std::string_view(row.id), std::string_view(row.conversation_id), std::string_view(row.sender_id),
                         std::string_view(*row.content), std::string_view(row.sent_at),
                         std::string_view(row.received_at)}) ||
          !db().execute("INSERT INTO message_receipt (message_id, reader_id, kind, at) VALUES (?1, 'u2', 'read', ?2)",
                        {std::string_view(row.id), std::string_view(row.sent_at)})) {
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
  // The chain value of the transfer's last chunk, which covers every chunk's plaintext before
  // it: the same at every build that writes the same chunks (the source's rows carry fixed
  // times, so nothing in a chunk depends on when the bench runs).
  void print_chain(core::db::Connection& held_by, const std::string& transfer_id) {
    auto row = load_transfer_local(held_by, transfer_id);
    if (!row || !*row) stop_bench(__LINE__);
    std::fprintf(stderr, "history_transfer_bench: %s chain %s\n", transfer_id.c_str(),
                 api::hex_encode((*row)->prev_hash).c_str());
  }
  void forget_copied() {
    if (!receiver_db().execute("DELETE FROM message") || !receiver_db().execute("DELETE FROM message_receipt")) stop_bench(__LINE__);
  }

  std::shared_ptr<engine::Session> receiver;
  std::unique_ptr<core::StateLock> receiver_lock;
  std::optional<livekit::testing::SfuProcess> room_server;
};

// The receiving database storing the same rows and receipts on its own, through the statements
// the import uses (their words indexed once per transaction, as the import does), as many to a
// transaction as a chunk may hold.
double store_alone(Setup& s) {
  const auto started = std::chrono::steady_clock::now();
  for (int first = 0; first < kMessages; first += kStoreBatch) {
    auto savepoint = core::db::Savepoint::begin(s.receiver_db(), "store_alone");
    if (!savepoint || !core::db::begin_deferred_search_indexing(s.receiver_db())) stop_bench(__LINE__);
    for (int i = first; i < std::min(kMessages, first + kStoreBatch); ++i) {
      message_store::CopiedMessage row = Setup::row_of(i);
      const std::string id = row.id;
      const bool is_dm = row.conversation_id == "dm1";
      const std::string at = row.sent_at;
      auto stored = message_store::store_copied_row(s.receiver_db(), std::move(row));
      if (!stored || *stored != 1) stop_bench(__LINE__);
      if (!stores::record_receipt(s.receiver_db(), id, "u2", "read", at, is_dm)) stop_bench(__LINE__);
    }
    if (!core::db::index_deferred_search_rows(s.receiver_db()) || !savepoint->commit()) stop_bench(__LINE__);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Every chunk exported on the source and imported on the receiver, as the roles do it but
// without the service (the receiver imports the chunks sealed ahead in batches, as its role
// does): the receiver's row is given the transfer key directly.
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
    auto receiver_row = load_transfer_local(s.receiver_db(), id);
    if (!receiver_row || !*receiver_row) stop_bench(__LINE__);
    // As the receiver takes them: the chunks sealed ahead, up to its batch, in one import.
    std::vector<ChunkPlain> chunks;
    std::vector<crypto::Bytes> hashes;
    crypto::Bytes prev_hash = (*receiver_row)->prev_hash;
    std::uint32_t last_index = 0;
    while (chunks.size() < kImportBatchChunks && (chunks.empty() || !chunks.back().final)) {
      auto exported = export_next_chunk(s.db(), **source_row, pair.req, plan);
      if (!exported || !*exported) stop_bench(__LINE__);
      auto opened = open_chunk(pair.key, id, (*exported)->index, (*exported)->sealed);
      if (!opened) stop_bench(__LINE__);
      auto chunk = check_chunk(opened->plaintext, id, (*exported)->index, prev_hash, opened->final);
      if (!chunk) stop_bench(__LINE__);
      prev_hash = chain_hash(opened->plaintext);
      last_index = (*exported)->index;
      chunks.push_back(std::move(*chunk));
      hashes.push_back(prev_hash);
      source_row = load_transfer_local(s.db(), id);
      if (!source_row || !*source_row) stop_bench(__LINE__);
    }
    std::vector<ChunkToImport> batch;
    for (std::size_t i = 0; i < chunks.size(); ++i) batch.push_back(ChunkToImport{.chunk = chunks[i], .chunk_hash = hashes[i]});
    auto imported = import_chunks(s.receiver_db(), **receiver_row, pair.req.conversations, batch, map);
    if (!imported || !std::holds_alternative<ChunkImported>(*imported) ||
        std::get<ChunkImported>(*imported).chunks != batch.size()) {
      stop_bench(__LINE__);
    }
    if (!apply_transfer_ack(s.db(), id, last_index)) stop_bench(__LINE__);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  s.print_chain(s.receiver_db(), id);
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
  s.print_chain(s.receiver_db(), id);
  return seconds;
}

void history_transfer_copy(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    const double alone = store_alone(s);
    s.forget_copied();
    const double direct = export_and_import(s);
    s.forget_copied();
    const double whole = end_to_end(s);
    const auto rate = [](double seconds) { return kMessages / seconds; };
    state.counters["store_alone_s"] = alone;
    state.counters["export_import_s"] = direct;
    state.counters["end_to_end_s"] = whole;
    state.counters["store_rows_per_s"] = rate(alone);
    state.counters["export_import_rows_per_s"] = rate(direct);
    state.counters["end_to_end_rows_per_s"] = rate(whole);
    state.counters["export_import_of_store"] = rate(direct) / rate(alone);
    state.counters["end_to_end_of_store"] = rate(whole) / rate(alone);
    state.SetIterationTime(whole);
  }
}
BENCHMARK(history_transfer_copy)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace

}  // namespace history_transfer_bench
