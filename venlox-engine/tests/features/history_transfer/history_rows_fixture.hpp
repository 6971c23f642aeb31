/*
 * Writes the database side of a history copy straight into a logged-in test account: free helpers
 * make ids and MLS groups, and the fixture's methods insert message, receipt and transfer rows
 * through the account's own connection. Transfer rows carry the shared test key, and a sealed
 * chunk is opened and checked here under that same key. The inserting helpers use ASSERT macros
 * and return void, so a failure leaves just the helper; a caller that depends on the rows has to
 * wrap the call in ASSERT_NO_FATAL_FAILURE.
 */
#pragma once
// An account database in a logged state with the rows a history copy reads and writes:
// messages and receipts inserted as the ingest leaves them, a transfer row of either role
// holding the test key, and MLS groups this device holds (made with the group library).
#include <grovekit/commit.hpp>
#include <grovekit/group.hpp>
#include <grovekit/signature.hpp>

#include <string>
#include <vector>

#include "../../support/logged_state_fixture.hpp"
#include "history_test_values.hpp"
#include "venlox/engine/history_transfer/chunk_format.hpp"
#include "venlox/engine/history_transfer/handshake.hpp"
#include "venlox/engine/history_transfer/transfer_store.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/welcome_apply.hpp"

namespace venlox::engine::history_transfer::test_support {

using core::db::SqlValue;

// The signature scheme of the key pair and the group config both come from this one suite, so the
// two cannot drift apart.
inline constexpr grovekit::Ciphersuite kGroupSuite =
    grovekit::Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;

// The 32 digits stand in ascending ASCII order, so ids of equal length sort as text in the order
// of their numbers.
inline constexpr char kCrockfordDigits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// A ULID-shaped id: "01H" followed by the number in 23 Crockford digits.
inline std::string message_id(std::uint64_t n) {
  const std::string_view kDigits(kCrockfordDigits);
  std::string id(26, '0');
  id[1] = '1';
  id[2] = 'H';
  // Digits are written from the right, lowest first: 33 is 1 * 32 + 1 and ends in "11", while 0
  // skips the loop and leaves zeros. Stopping above index 2 keeps the prefix, and 23 digits of 5
  // bits have room for any 64-bit number.
  for (std::size_t i = 25; i > 2 && n > 0; --i, n /= 32) id[i] = kDigits[n % 32];
  return id;
}

// An MLS group under `group_id` (generation 0), as a device would hold it, moved on by
// `self_updates` of its own commits to that epoch.
inline void hold_group_in(core::db::Connection& db, const std::string& group_id, int self_updates = 0) {
  // A new key pair is made at each call, so two databases given the same group id hold separate
  // groups that share the id alone.
  auto keys = grovekit::generate_signature_key_pair(grovekit::signature_scheme(kGroupSuite));
  ASSERT_TRUE(keys);
  grovekit::CredentialWithKey credential{grovekit::Credential::basic(grovekit::Bytes{'u', '1'}), keys->public_key()};
  grovekit::GroupCreateConfig config{kGroupSuite, mls::standard_join_config(),
                                     grovekit::Bytes(group_id.begin(), group_id.end()), {}, {}, {}};
  mls::MlsKvStorage storage(db);
  auto group = grovekit::create_group(storage, *keys, credential, config);
  ASSERT_TRUE(group) << group.error().message();
  for (int i = 0; i < self_updates; ++i) {
    grovekit::CommitOptions options;
    options.force_self_update = true;
    // Loaded anew in each round because build_commit takes the result by move.
    auto psks = grovekit::load_commit_psks(*group, storage, options);
    ASSERT_TRUE(psks) << psks.error().message();
    auto built = grovekit::build_commit(*group, options, std::move(*psks), *keys);
    ASSERT_TRUE(built) << built.error().message();
    auto staged = grovekit::stage_commit(*group, storage, std::move(*built));
    ASSERT_TRUE(staged) << staged.error().text;
    auto merged = grovekit::merge_own_commit(*group, storage);
    ASSERT_TRUE(merged) << merged.error().message();
  }
  // Each merged commit must have moved the epoch by exactly one: three rounds end at epoch 3, none
  // at epoch 0.
  ASSERT_EQ(group->epoch(), static_cast<std::uint64_t>(self_updates));
}

class HistoryRowsTest : public engine::testing::LoggedStateTest {
 protected:
  void SetUp() override {
    LoggedStateTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it is looked for here
    // before the database is opened on a state that may not exist.
    if (HasFatalFailure()) return;
    open_database();
  }
  core::db::Connection& db() { return *state_->db()->connection; }

  // A test sets the id and whatever else it cares about. An absent optional is stored as NULL,
  // apart from received_at.
  struct Message {
    std::string id;
    std::string conversation_id = "c1";
    std::string sender_id = "u2";
    std::optional<std::string> content = "hello";
    std::string sent_at = "2026-01-01T00:00:00.000Z";
    std::optional<std::string> received_at;  // now when absent
    std::optional<std::string> edited_at;
    std::optional<std::string> deleted_at;
    std::optional<std::string> undecryptable;
    std::optional<std::string> send_state;
  };
  void insert_message(const Message& m) {
    // Takes the optional by reference, so the view points into the message itself and not into a
    // copy that ends with the lambda.
    auto text = [](const std::optional<std::string>& v) { return v ? SqlValue(std::string_view(*v)) : SqlValue(nullptr); };
    auto inserted = db().execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, received_at, edited_at, "
        "deleted_at, undecryptable, send_state) VALUES (?1, ?2, ?3, X'00', ?4, ?5, COALESCE(?6, datetime('now')), ?7, "
        "?8, ?9, ?10)",
        {SqlValue(std::string_view(m.id)), SqlValue(std::string_view(m.conversation_id)),
         SqlValue(std::string_view(m.sender_id)), text(m.content), SqlValue(std::string_view(m.sent_at)),
         text(m.received_at), text(m.edited_at), text(m.deleted_at), text(m.undecryptable), text(m.send_state)});
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  void insert_receipt(const std::string& message, const std::string& reader, const std::string& kind) {
    // A receipt that breaks a uniqueness rule of the table is skipped without an error, and the
    // row already there stays as it was.
    auto inserted = db().execute(
        "INSERT OR IGNORE INTO message_receipt (message_id, reader_id, kind, at) VALUES (?1, ?2, ?3, "
        "'2026-01-01T00:00:01.000Z')",
        {SqlValue(std::string_view(message)), SqlValue(std::string_view(reader)), SqlValue(std::string_view(kind))});
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  // Gives -1 when the query fails or yields no value, which no real count can equal; the failed
  // query is also recorded as a test failure.
  std::int64_t count(std::string_view sql) {
    auto n = db().query_optional_integer(sql);
    EXPECT_TRUE(n) << n.error().display();
    return n && *n ? **n : -1;
  }

  // A transfer row of `role`, transferring, under the test key.
  void insert_transfer(TransferRole role, const Req& req, std::string id = "t1") {
    // Encoded into a member, so the bytes outlive this call and a test can compare them with what
    // the row holds.
    req_bytes_ = *encode_req(req);
    NewTransferRow row{.transfer_id = std::move(id), .role = role, .peer_device_id = "d2", .via = "link",
                       .state = TransferState::transferring, .transfer_key = crypto::ByteView(test_values::kKey),
                       .req = req_bytes_};
    auto inserted = insert_transfer_local(db(), row);
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  // ASSERT cannot be used in a function that returns a value, so the row has to be there before
  // the call.
  TransferLocalRow transfer_row(std::string_view id = "t1") {
    auto row = load_transfer_local(db(), id);
    EXPECT_TRUE(row && *row);
    return std::move(**row);
  }

  void hold_group(const std::string& group_id) { ASSERT_NO_FATAL_FAILURE(hold_group_in(db(), group_id)); }

  // The transfer id here equals the default id of insert_transfer, so a request and a row made
  // with the defaults belong together.
  static Req request_for(std::vector<ReqConversation> conversations, std::int64_t retention_days = 0) {
    return Req{.transfer_id = "t1", .user_id = "u1", .dst_device_id = "d2", .src_device_id = "d1",
               .kem_pub_x25519 = "", .kem_pub_mlkem = "", .retention_days = retention_days, .via = "link",
               .created_at = 1767225600, .conversations = std::move(conversations)};
  }

  crypto::Bytes req_bytes_;
};

// The chunk a sealed one holds, opened under the test key and checked against `chain`.
inline ChunkPlain open_test_chunk(const crypto::Bytes& sealed, std::uint32_t index, const crypto::Bytes& chain,
                                  std::string_view transfer_id = "t1") {
  auto opened = open_chunk(test_values::kKey, transfer_id, index, sealed);
  EXPECT_TRUE(opened);
  // EXPECT does not leave the function, so a chunk that fails to open or to pass the check comes
  // back empty beside the recorded failure.
  if (!opened) return {};
  auto chunk = check_chunk(opened->plaintext, transfer_id, index, chain, opened->final);
  EXPECT_TRUE(chunk) << (chunk ? "" : chunk_error_text(chunk.error()));
  return chunk ? std::move(*chunk) : ChunkPlain{};
}

}  // namespace venlox::engine::history_transfer::test_support
