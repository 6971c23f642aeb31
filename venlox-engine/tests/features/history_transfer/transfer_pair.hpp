/*
 * Plays the request and the approval of one transfer in a single function, acting for both devices
 * in turn. The receiver's half makes a hybrid key pair, signs and stores the request and posts it;
 * the source's half encapsulates to the public keys in it, builds the acceptance and derives the
 * transfer key. The encoded request and acceptance feed that key, so their bytes are made once and
 * passed along unchanged. An error return undoes nothing: rows written before the failing step
 * stay in their database.
 */
#pragma once
// Both rows of one transfer between two signed-in devices of one account, as the request
// and the approval leave them (the tests and the benchmark share it): the receiver's row
// awaiting approval with its key-agreement secret and the signed request posted; the source's
// row transferring with the derived transfer key, the request and the acceptance it has yet
// to offer.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "venlox/api/codec.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/history_transfer/handshake.hpp"
#include "venlox/engine/history_transfer/transfer_store.hpp"

namespace venlox::engine::history_transfer::test_support {

// `db` is borrowed and must be set, and stay valid, for the whole of make_transfer_pair; it is the
// connection the device's row is written through.
struct TransferDevice {
  std::shared_ptr<core::AppState> state;
  core::db::Connection* db = nullptr;
  std::string device_id;
};

// Keeps the encoded bytes beside the request because the hash and the key are taken over them.
// `key` is a plain copy of the source's transfer key, for callers that seal or open chunks
// themselves.
struct TransferPair {
  Req req;
  crypto::Bytes req_bytes;
  crypto::Bytes acc_bytes;
  crypto::Bytes key;
};

// `run` runs one awaitable to its end and gives its result.
template <class Run>
std::expected<TransferPair, std::string> make_transfer_pair(Run&& run, const TransferDevice& source,
                                                            const TransferDevice& receiver, const std::string& user_id,
                                                            std::string transfer_id,
                                                            std::vector<ReqConversation> conversations,
                                                            const std::string& via) {
  TransferPair pair;
  // Stays on the receiver's side: it goes into that device's row as kem_sk, while the request
  // carries just the public keys made from it.
  const crypto::Bytes hybrid_secret = *crypto::random_bytes(crypto::kHybridSecretLength);
  auto public_keys = crypto::hybrid_keys_from_secret(hybrid_secret);
  if (!public_keys) return std::unexpected(std::string("no hybrid keys"));
  // The source is the device that gives its history and the receiver the one that asks for it, so
  // the request's dst is its own sender.
  pair.req = Req{.transfer_id = transfer_id,
                 .user_id = user_id,
                 .dst_device_id = receiver.device_id,
                 .src_device_id = source.device_id,
                 .kem_pub_x25519 = api::base64_encode(public_keys->x25519_pub),
                 .kem_pub_mlkem = api::base64_encode(public_keys->encaps_key),
                 .retention_days = 0,
                 .via = via,
                 .created_at = 1767225600,
                 .conversations = std::move(conversations)};
  // The signature, both rows, the posted body, the request hash and the key derivation all use
  // these same bytes; encoding again in one of those places could break their agreement.
  pair.req_bytes = *encode_req(pair.req);
  // Signed by the receiver's device, under the label for requests.
  auto req_sig = run(sign_as_device(receiver.state, user_id, receiver.device_id, kReqLabel, pair.req_bytes));
  if (!req_sig) return std::unexpected(req_sig.error().display());
  // Written before the request is posted, so the receiver already holds its secret by the time the
  // service knows of the transfer.
  auto inserted = insert_transfer_local(*receiver.db, NewTransferRow{.transfer_id = transfer_id,
                                                                     .role = TransferRole::dst,
                                                                     .peer_device_id = source.device_id,
                                                                     .via = via,
                                                                     .state = TransferState::awaiting_approval,
                                                                     .kem_sk = crypto::ByteView(hybrid_secret),
                                                                     .req = pair.req_bytes});
  if (!inserted) return std::unexpected(inserted.error().display());
  auto requested = run(core::ds_request_transfer(receiver.state, core::RequestTransferBody{
                                                                     .transfer_id = transfer_id,
                                                                     .src_device_id = source.device_id,
                                                                     .via = via,
                                                                     .req = api::base64_encode(pair.req_bytes),
                                                                     .req_sig = api::base64_encode(*req_sig)}));
  // The call can fail outright or come back with some other answer than the expected response, and
  // both end here.
  if (!requested || !std::holds_alternative<core::RequestTransferResponse>(*requested)) {
    return std::unexpected(std::string("the request was not taken"));
  }
  // From here on the code acts for the source. The ephemeral key and the ciphertext travel in the
  // acceptance; the shared secret goes into the key derivation and is not put in a message.
  auto encapsulated = crypto::hybrid_encapsulate(public_keys->x25519_pub, public_keys->encaps_key);
  if (!encapsulated) return std::unexpected(std::string("no encapsulation"));
  // The hash ties the acceptance to the exact request bytes, so it does not fit another request
  // between the same devices.
  const Acc acc{.transfer_id = transfer_id,
                .src_device_id = source.device_id,
                .dst_device_id = receiver.device_id,
                .req_hash = sha256_hex(pair.req_bytes),
                .kem_ct_x25519 = api::base64_encode(encapsulated->ephemeral_pub),
                .kem_ct_mlkem = api::base64_encode(encapsulated->ciphertext)};
  pair.acc_bytes = *encode_acc(acc);
  // Needs the finished acceptance bytes, so it comes after encode_acc. A change of one byte in the
  // request or the acceptance gives another key.
  const crypto::SecretBytes key =
      derive_transfer_key(encapsulated->shared_secret.view(), transfer_id, pair.req_bytes, pair.acc_bytes);
  pair.key.assign(key.view().begin(), key.view().end());
  // The acceptance is stored and not posted: for the service the transfer is still a bare request
  // until the source runs.
  auto stored = insert_transfer_local(*source.db, NewTransferRow{.transfer_id = transfer_id,
                                                                 .role = TransferRole::src,
                                                                 .peer_device_id = receiver.device_id,
                                                                 .via = via,
                                                                 .state = TransferState::transferring,
                                                                 .transfer_key = crypto::ByteView(pair.key),
                                                                 .req = pair.req_bytes,
                                                                 .acc = crypto::ByteView(pair.acc_bytes)});
  if (!stored) return std::unexpected(stored.error().display());
  return pair;
}

}  // namespace venlox::engine::history_transfer::test_support
