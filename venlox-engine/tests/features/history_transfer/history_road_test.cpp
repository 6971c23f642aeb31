// Two devices of one account copy history through the in-process testbed with the program's
// own calls: the receiver asks with a signed request, the source checks it, accepts with a
// signed acceptance and uploads three sealed chunks; the receiver verifies the acceptance,
// derives the same key, opens and checks every chunk in order, acknowledges it and completes.
#include <gtest/gtest.h>

#include "../../support/welcome_member_fixture.hpp"
#include "history_test_values.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/history_transfer/chunk_format.hpp"
#include "venlox/engine/history_transfer/handshake.hpp"
#include "venlox/engine/history_transfer/sibling_device.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace history_transfer::test_values;

// Plays both sides of one transfer step by step in a single test body, calling the handshake,
// chunk and service functions directly instead of run_transfer. The source is the base fixture's
// own device and the receiver is a second peer opened on the same account. Request and acceptance
// are each encoded once, and those exact bytes are signed, sent and fed into the key derivation.
// The steps cannot be reordered: the key needs both messages, each chunk needs the hash of the one
// before, and completion follows the last acknowledgement.
const std::string kReceiverDevice = "d2";
constexpr std::string_view kTransferId = "01JHISTORYROADTEST00000000";

// Checks that a call succeeded with the alternative T and returns a reference into the answer
// itself. The caller must therefore keep the answer in a named variable for as long as it uses the
// result. The expectations do not stop the test, but std::get throws when the answer holds another
// alternative. The message prints the index of the alternative that came, or 99 when the call
// failed.
template <class T, class A>
const T& ok(const core::CoreResult<A>& answer) {
  EXPECT_TRUE(answer) << answer.error().display();
  EXPECT_TRUE(answer && std::holds_alternative<T>(*answer)) << "answer " << (answer ? answer->index() : 99);
  return std::get<T>(*answer);
}

class history_road : public testing::WelcomeMemberTest {
 protected:
  void SetUp() override {
    WelcomeMemberTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is checked here
    // before a peer is opened on top of it.
    if (HasFatalFailure()) return;
    open_peer(receiver_, testing::kMlsUser, kReceiverDevice, testing::kMlsAccountSeed, 9);
  }
  void TearDown() override {
    // The peer is dropped before the base fixture is torn down; as a member it would otherwise
    // live on until the fixture object is destroyed.
    receiver_ = Peer{};
    WelcomeMemberTest::TearDown();
  }
  std::shared_ptr<core::AppState> source() { return handle(); }
  std::shared_ptr<core::AppState> receiver() { return receiver_.handle(); }

  Peer receiver_;
};

TEST_F(history_road, TheAcceptanceVerifiesAndEveryChunkOpensUnderTheDerivedKey) {
  // The receiver: its key-agreement secret, the signed request, its row, the request call.
  const crypto::Bytes hybrid_secret = *crypto::random_bytes(crypto::kHybridSecretLength);
  // Only the public halves go into the request. The secret stays with the receiver, in the row
  // stored below.
  auto public_keys = crypto::hybrid_keys_from_secret(hybrid_secret);
  ASSERT_TRUE(public_keys);
  const Req req{.transfer_id = std::string(kTransferId),
                .user_id = testing::kMlsUser,
                .dst_device_id = kReceiverDevice,
                .src_device_id = testing::kMlsDevice,
                .kem_pub_x25519 = api::base64_encode(public_keys->x25519_pub),
                .kem_pub_mlkem = api::base64_encode(public_keys->encaps_key),
                .retention_days = 0,
                .via = "sibling",
                .created_at = 1767225600,
                .conversations = {ReqConversation{.conversation_id = "c1", .mls_group_id = "c1"}}};
  // Encoded once and reused: the signature, the stored row, the upload and the later hash all
  // cover these bytes and not the fields.
  const crypto::Bytes req_bytes = *encode_req(req);
  auto req_sig = run(sign_as_device(receiver(), testing::kMlsUser, kReceiverDevice, kReqLabel, req_bytes));
  ASSERT_TRUE(req_sig) << req_sig.error().display();
  // The row keeps the secret and the request bytes that verify_acceptance needs later. It is
  // written before the request goes out, so they are stored before the source can answer.
  ASSERT_TRUE(insert_transfer_local(receiver_.db(),
                                    NewTransferRow{.transfer_id = std::string(kTransferId),
                                                   .role = TransferRole::dst,
                                                   .peer_device_id = testing::kMlsDevice,
                                                   .via = "sibling",
                                                   .state = TransferState::awaiting_approval,
                                                   .kem_sk = crypto::ByteView(hybrid_secret),
                                                   .req = req_bytes}));
  auto requested = run(core::ds_request_transfer(receiver(), core::RequestTransferBody{
                                                                 .transfer_id = std::string(kTransferId),
                                                                 .src_device_id = testing::kMlsDevice,
                                                                 .via = "sibling",
                                                                 .req = api::base64_encode(req_bytes),
                                                                 .req_sig = api::base64_encode(*req_sig)}));
  ok<core::RequestTransferResponse>(requested);

  // The source: the pending request, checked against the requester's certified key.
  auto pending = run(core::ds_pending_transfers(source()));
  const auto& listed = ok<core::PendingTransfersResponse>(pending);
  ASSERT_EQ(listed.requests.size(), 1u);
  const auto& entry = listed.requests[0];
  EXPECT_EQ(entry.dst_device_id, kReceiverDevice);
  auto received = decode_b64_field("req", entry.req);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, req_bytes) << "the bytes arrive as they were signed";
  // The outer result tells whether the lookup worked, the inner one whether such a sibling was
  // found. The key used next comes from this lookup and not from the request.
  auto requester = run(find_verified_sibling(source(), testing::kMlsUser, kReceiverDevice));
  ASSERT_TRUE(requester && *requester) << (requester ? "no verified sibling" : requester.error().display());
  // The signature is checked over the received bytes before they are decoded, and under the same
  // label they were signed with.
  ASSERT_TRUE(verify_labelled((*requester)->mls_signature_pub_pq, kReqLabel, *received,
                              *decode_b64_field("req_sig", entry.req_sig)));
  auto checked_req = decode_req(*received);
  ASSERT_TRUE(checked_req && req_in_bounds(*checked_req));

  // The source accepts: encapsulation, the signed acceptance, the key, its row, the call.
  auto encapsulated = crypto::hybrid_encapsulate(*decode_b64_field("kem_pub_x25519", checked_req->kem_pub_x25519),
                                                 *decode_b64_field("kem_pub_mlkem", checked_req->kem_pub_mlkem));
  ASSERT_TRUE(encapsulated);
  // The hash names the exact request being answered, and the two ciphertext fields are what lets
  // the holder of the secret recover the shared secret.
  const Acc acc{.transfer_id = std::string(kTransferId),
                .src_device_id = testing::kMlsDevice,
                .dst_device_id = kReceiverDevice,
                .req_hash = sha256_hex(*received),
                .kem_ct_x25519 = api::base64_encode(encapsulated->ephemeral_pub),
                .kem_ct_mlkem = api::base64_encode(encapsulated->ciphertext)};
  const crypto::Bytes acc_bytes = *encode_acc(acc);
  auto acc_sig = run(sign_as_device(source(), testing::kMlsUser, testing::kMlsDevice, kAccLabel, acc_bytes));
  ASSERT_TRUE(acc_sig);
  // The acceptance must be encoded first, because its bytes go into the key along with the shared
  // secret, the transfer id and the request bytes.
  const crypto::SecretBytes source_key =
      derive_transfer_key(encapsulated->shared_secret.view(), kTransferId, *received, acc_bytes);
  auto accepted = run(core::ds_accept_transfer(source(), std::string(kTransferId), api::base64_encode(acc_bytes),
                                               api::base64_encode(*acc_sig)));
  ok<core::AcceptTransferResponse>(accepted);

  // The source seals and uploads three chained chunks, the last one final.
  crypto::Bytes chain(32, 0);
  std::vector<crypto::Bytes> plaintexts;
  // Each chunk names the hash of the plaintext before it: chunk 0 carries the 32-byte start value,
  // chunk 1 the hash of chunk 0, chunk 2 the hash of chunk 1.
  for (std::uint32_t index = 0; index < 3; ++index) {
    ChunkPlain chunk{.transfer_id = std::string(kTransferId),
                     .index = index,
                     .prev_hash = chain_hash_text(chain),
                     .rows = {WireRow{.id = "m" + std::to_string(index), .conversation_id = "c1",
                                      .sender_id = testing::kMlsUser, .content = "message " + std::to_string(index),
                                      .sent_at = "2026-01-01T00:00:0" + std::to_string(index) + ".000Z",
                                      .received_at = "2026-01-01T00:00:0" + std::to_string(index) + ".000Z"}}};
    if (index == 0) chunk.estimated_total = 3;
    // With one row in each chunk, three chunks make three rows. The end is marked twice, here
    // inside the plaintext and as the flag given to seal_chunk, and both must fall on index 2.
    if (index == 2) chunk.final = FinalInfo{.total_chunks = 3, .total_rows = 3};
    const crypto::Bytes plain = *encode_chunk(chunk);
    auto sealed = seal_chunk(source_key.view(), kTransferId, index, index == 2, plain);
    ASSERT_TRUE(sealed);
    auto put = run(core::ds_put_chunk(source(), core::PutChunkRequest{.transfer_id = std::string(kTransferId),
                                                                       .idx = index,
                                                                       .sealed = api::base64_encode(*sealed)}));
    // Still -1 after every upload, as the receiver has acknowledged nothing yet; 0 would mean that
    // the first chunk was acknowledged.
    EXPECT_EQ(ok<core::PutChunkResponse>(put).acked_through, -1);
    // The chain runs over the plaintext and not the sealed bytes, so the receiver can compute it
    // only after opening a chunk.
    chain = chain_hash(plain);
    plaintexts.push_back(plain);
  }

  // The receiver: the status carries the acceptance, which verifies and yields the same key.
  auto status = run(core::ds_transfer_status(receiver(), std::string(kTransferId)));
  const auto& seen = ok<core::TransferStatusResponse>(status);
  EXPECT_EQ(seen.state, core::DsTransferState::accepted);
  // The highest stored index, counted from 0, so three chunks give 2.
  EXPECT_EQ(seen.stored_through, 2);
  auto row = load_transfer_local(receiver_.db(), kTransferId);
  ASSERT_TRUE(row && *row);
  auto verified = run(verify_acceptance(receiver(), testing::kMlsUser, **row, kReceiverDevice, seen.acc, seen.acc_sig));
  ASSERT_TRUE(verified) << verified.error().display();
  // A refusal is a value and not an error, so the check above does not catch it. After this line
  // std::get for the accepted case cannot throw.
  if (const auto* refused = std::get_if<AcceptanceRefused>(&*verified)) FAIL() << refused->reason;
  const auto& key = std::get<AcceptanceAccepted>(*verified);
  EXPECT_EQ(key.acc_bytes, acc_bytes);
  // Fatal, since the chunks below were sealed under source_key and are opened with the key derived
  // here.
  ASSERT_TRUE(crypto::ct_equal(key.transfer_key.view(), source_key.view()));

  // Each chunk is fetched, opened under the derived key, checked against the chain, acknowledged.
  crypto::Bytes expected_chain(32, 0);
  for (std::uint32_t index = 0; index < 3; ++index) {
    auto got = run(core::ds_get_chunk(receiver(), std::string(kTransferId), index));
    const auto& fetched = ok<core::GetChunkResponse>(got);
    ASSERT_TRUE(fetched.sealed) << "index " << index;
    // The transfer id and index given here must be the ones the chunk was sealed with.
    auto opened = open_chunk(key.transfer_key.view(), kTransferId, index, *decode_b64_field("sealed", *fetched.sealed));
    ASSERT_TRUE(opened) << "index " << index;
    EXPECT_EQ(opened->plaintext, plaintexts[index]);
    // The final flag comes from opening the chunk and is handed on, so that it can be checked
    // together with the plaintext, the index and the expected hash.
    auto checked = check_chunk(opened->plaintext, kTransferId, index, expected_chain, opened->final);
    ASSERT_TRUE(checked) << chunk_error_text(checked.error());
    EXPECT_EQ(checked->rows.at(0).id, "m" + std::to_string(index));
    // Moves on only after the chunk has passed its check, which mirrors the source's own step
    // after each upload.
    expected_chain = chain_hash(opened->plaintext);
    auto acked = run(core::ds_ack_chunk(receiver(), std::string(kTransferId), index));
    EXPECT_EQ(ok<core::AckChunkResponse>(acked).acked_through, index);
  }
  auto completed = run(core::ds_complete_transfer(receiver(), std::string(kTransferId)));
  ok<core::StatusOk>(completed);
  auto final_status = run(core::ds_transfer_status(source(), std::string(kTransferId)));
  // The receiver completed the transfer, and the source sees it through its own status call.
  EXPECT_EQ(ok<core::TransferStatusResponse>(final_status).state, core::DsTransferState::completed);

  // Another account's device knows nothing of it.
  auto stranger = run(core::ds_transfer_status(member_handle(), std::string(kTransferId)));
  // The call itself succeeds and its answer is the not-found alternative, the same type that ok
  // checks for any other answer.
  ok<core::DsNotFound>(stranger);
}

}  // namespace
}  // namespace venlox::engine::history_transfer
