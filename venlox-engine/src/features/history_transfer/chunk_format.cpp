/*
 * Defines a history transfer's chunk in two layers, a JSON plaintext and the sealed blob around
 * it. To send, encode_chunk or encode_chunk_of_parts builds the plaintext, chain_hash digests it
 * for the next chunk and seal_chunk encrypts it. To receive, open_chunk authenticates the blob,
 * then check_chunk parses the plaintext and compares it with the expected position. Transfer id,
 * index and final flag are bound both in the associated data and in the plaintext. Each chunk
 * names the hash of the one before, so chunks have to be checked in order.
 */
#include "venlox/engine/history_transfer/chunk_format.hpp"

#include <array>

#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"
#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::engine::history_transfer {

namespace {

using api::field;
using api::UnknownKeys;
using api::WireField;
using api::WireForms;
using api::WireRecord;

constexpr std::string_view kChunkAadLabel = "venlox-history-transfer-chunk-v1";
// The sealed layout is a version byte, a final flag byte, the nonce and then the ciphertext with
// its tag. With the 24-byte XChaCha nonce the ciphertext starts at offset 26.
constexpr std::size_t kHeaderLength = 2;
constexpr std::size_t kNonceOffset = 2;
constexpr std::size_t kCiphertextOffset = kNonceOffset + crypto::kXChaChaNonceLength;

// The chunk records accept only their own keys: a sender that adds one is not speaking this
// format, and what it meant by the key would be lost.
constexpr WireField<WireRow> kWireRowFields[] = {
    field<&WireRow::id>("id"),
    field<&WireRow::conversation_id>("conversation_id"),
    field<&WireRow::sender_id>("sender_id"),
    field<&WireRow::content>("content"),
    field<&WireRow::reply_to_id>("reply_to_id"),
    field<&WireRow::thread_id>("thread_id"),
    field<&WireRow::sent_at>("sent_at"),
    field<&WireRow::received_at>("received_at"),
    field<&WireRow::edited_at>("edited_at"),
    field<&WireRow::deleted_at>("deleted_at")};
constexpr WireRecord<WireRow> kWireRow{"struct WireRow", kWireRowFields, WireForms::object_or_array,
                                       UnknownKeys::refuse};

constexpr WireField<WireReceipt> kWireReceiptFields[] = {
    field<&WireReceipt::message_id>("message_id"), field<&WireReceipt::reader_id>("reader_id"),
    field<&WireReceipt::kind>("kind"), field<&WireReceipt::at>("at")};
constexpr WireRecord<WireReceipt> kWireReceipt{"struct WireReceipt", kWireReceiptFields, WireForms::object_or_array,
                                               UnknownKeys::refuse};

constexpr WireField<FinalInfo> kFinalInfoFields[] = {
    field<&FinalInfo::total_chunks>("total_chunks"), field<&FinalInfo::total_rows>("total_rows"),
    field<&FinalInfo::source_skipped>("source_skipped"), field<&FinalInfo::deferred>("deferred")};
constexpr WireRecord<FinalInfo> kFinalInfo{"struct FinalInfo", kFinalInfoFields, WireForms::object_or_array,
                                           UnknownKeys::refuse};

// The order matters to encode_chunk_of_parts: it searches the written text for rows directly
// followed by receipts, with a key before them and another after. Moving one of these fields away
// makes it fail with "chunk lists not found".
constexpr WireField<ChunkPlain> kChunkPlainFields[] = {
    field<&ChunkPlain::v>("v"),
    field<&ChunkPlain::transfer_id>("transfer_id"),
    field<&ChunkPlain::index>("index"),
    field<&ChunkPlain::prev_hash>("prev_hash"),
    field<&ChunkPlain::rows>("rows"),
    field<&ChunkPlain::receipts>("receipts"),
    field<&ChunkPlain::final>("final"),
    field<&ChunkPlain::estimated_total>("estimated_total")};
constexpr WireRecord<ChunkPlain> kChunkPlain{"struct ChunkPlain", kChunkPlainFields, WireForms::object_or_array,
                                             UnknownKeys::refuse};

template <class T>
core::CoreResult<crypto::Bytes> encode_record(const T& record) {
  // The bytes are exactly the JSON text, with no terminator or length, which is what lets encoded
  // rows and receipts be joined into a chunk later.
  auto text = api::to_wire_text(record);
  if (!text) return std::unexpected(core::CoreError::serialization(text.error().text()));
  return crypto::Bytes(text->begin(), text->end());
}

}  // namespace

const WireRecord<WireReceipt>& wire_record(std::type_identity<WireReceipt>) { return kWireReceipt; }
const WireRecord<FinalInfo>& wire_record(std::type_identity<FinalInfo>) { return kFinalInfo; }
const WireRecord<ChunkPlain>& wire_record(std::type_identity<ChunkPlain>) { return kChunkPlain; }

// The switch has no default label, so a compiler can warn about an enumerator that was added
// without a text. The return after it serves values outside the enumeration.
std::string_view chunk_error_text(ChunkError error) {
  switch (error) {
    case ChunkError::TooLarge: return "chunk too large";
    case ChunkError::Unparsable: return "chunk does not parse";
    case ChunkError::UnknownVersion: return "unknown chunk version";
    case ChunkError::OtherTransfer: return "chunk names another transfer";
    case ChunkError::OutOfOrder: return "chunk out of order";
    case ChunkError::BrokenChain: return "chunk does not follow the previous one";
    case ChunkError::TooManyItems: return "too many rows or receipts";
    case ChunkError::FinalMismatch: return "final flag and final totals disagree";
  }
  return "chunk does not parse";
}

core::CoreResult<crypto::Bytes> encode_chunk(const ChunkPlain& chunk) { return encode_record(chunk); }
core::CoreResult<crypto::Bytes> encode_wire_row(const WireRow& row) { return encode_record(row); }
core::CoreResult<crypto::Bytes> encode_wire_receipt(const WireReceipt& receipt) { return encode_record(receipt); }

// Writes the frame with empty lists and splices the encoded parts into their place, so rows are
// not encoded a second time. Any rows or receipts in frame itself are ignored. The parts are
// copied without being parsed, so each must be one complete JSON value as encode_wire_row or
// encode_wire_receipt gives it.
core::CoreResult<crypto::Bytes> encode_chunk_of_parts(const ChunkPlain& frame, std::span<const crypto::Bytes> rows,
                                                      std::span<const crypto::Bytes> receipts) {
  ChunkPlain empty_lists{.v = frame.v,
                         .transfer_id = frame.transfer_id,
                         .index = frame.index,
                         .prev_hash = frame.prev_hash,
                         .final = frame.final,
                         .estimated_total = frame.estimated_total};
  auto framed = api::to_wire_text(empty_lists);
  if (!framed) return std::unexpected(core::CoreError::serialization(framed.error().text()));
  // The two lists are written one after the other, after the texts before them; a quote in
  // those texts is escaped, so the first place this key sequence appears is theirs.
  constexpr std::string_view kEmptyLists = R"(,"rows":[],"receipts":[],)";
  const std::size_t lists = framed->find(kEmptyLists);
  if (lists == std::string::npos) return std::unexpected(core::CoreError::serialization("chunk lists not found"));
  // One byte per part covers the commas: three rows need two. The brackets are already counted in
  // the framed text.
  std::size_t size = framed->size() + rows.size() + receipts.size();
  for (const auto& part : rows) size += part.size();
  for (const auto& part : receipts) size += part.size();
  crypto::Bytes out;
  out.reserve(size);
  auto append_text = [&](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
  // No part gives [], one part a gives [a], and two parts give [a,b] without a trailing comma.
  auto append_list = [&](std::span<const crypto::Bytes> parts) {
    out.push_back('[');
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.insert(out.end(), parts[i].begin(), parts[i].end());
    }
    out.push_back(']');
  };
  const std::string_view text(*framed);
  append_text(text.substr(0, lists));
  append_text(R"(,"rows":)");
  append_list(rows);
  append_text(R"(,"receipts":)");
  append_list(receipts);
  // Resumes one character before the end of the matched sequence, so its closing comma is kept and
  // separates the receipts from the next key.
  append_text(text.substr(lists + kEmptyLists.size() - 1));
  return out;
}

// The hash covers the plaintext and not the sealed bytes, which differ on every sealing because of
// the random nonce.
crypto::Bytes chain_hash(crypto::ByteView plaintext) { return crypto::hash(crypto::HashAlg::Sha256, plaintext); }

std::string chain_hash_text(crypto::ByteView chain_value) { return api::hex_encode(chain_value); }

// GCC 12 inlines the growth of the vector reserved here and reports the insert as writing into
// a region of size 0, a false report of that compiler.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
// Builds the associated data that ties a sealed chunk to its place. seal_chunk and open_chunk must
// produce the same bytes, so any change here makes chunks already sealed impossible to open. The
// label and the last five bytes have fixed lengths, so the id between them needs no length of its
// own.
crypto::Bytes chunk_aad(std::string_view transfer_id, std::uint32_t index, bool final) {
  crypto::Bytes aad;
  aad.reserve(kChunkAadLabel.size() + transfer_id.size() + 5);
  aad.insert(aad.end(), kChunkAadLabel.begin(), kChunkAadLabel.end());
  aad.insert(aad.end(), transfer_id.begin(), transfer_id.end());
  // Four bytes, highest first: index 258 gives 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(index >> shift));
  aad.push_back(final ? 0x01 : 0x00);
  return aad;
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

core::CoreResult<crypto::Bytes> seal_chunk(crypto::ByteView transfer_key, std::string_view transfer_id,
                                           std::uint32_t index, bool final, crypto::ByteView plaintext) {
  std::array<std::uint8_t, crypto::kXChaChaNonceLength> nonce{};
  // A fresh nonce for each call is what the cipher requires under one key, so a failed draw ends
  // the sealing and the zeroed array is never used.
  if (auto drawn = crypto::random_fill(nonce); !drawn) {
    return std::unexpected(core::CoreError::crypto("no random bytes for a chunk nonce"));
  }
  const crypto::SecretBytes key(transfer_key);
  auto sealed_text = crypto::xchacha20poly1305_seal(key.view(), nonce, chunk_aad(transfer_id, index, final), plaintext);
  if (!sealed_text) return std::unexpected(core::CoreError::crypto("the transfer key is not 32 bytes"));
  crypto::Bytes out;
  out.reserve(kHeaderLength + nonce.size() + sealed_text->size());
  out.push_back(kSealedLayoutVersion);
  // The flag also stands in the clear because the opener needs it to rebuild the associated data
  // before it can decrypt.
  out.push_back(final ? 0x01 : 0x00);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed_text->begin(), sealed_text->end());
  return out;
}

crypto::TransferResult<OpenedChunk> open_chunk(crypto::ByteView transfer_key, std::string_view transfer_id,
                                               std::uint32_t index, crypto::ByteView sealed) {
  using crypto::TransferCryptoError;
  // The length check has to come first, since the header bytes and the nonce are read by position
  // below.
  if (sealed.size() < kSealedOverhead) return std::unexpected(TransferCryptoError::Open);
  if (sealed[0] != kSealedLayoutVersion) return std::unexpected(TransferCryptoError::Version);
  // Without this check a flag byte of 0x02 would be read as not final and would open just like
  // 0x00, giving one chunk two accepted forms.
  if (sealed[1] > 0x01) return std::unexpected(TransferCryptoError::Open);
  const bool final = sealed[1] == 0x01;
  const crypto::SecretBytes key(transfer_key);
  auto plain = crypto::xchacha20poly1305_open(key.view(), sealed.subspan(kNonceOffset, crypto::kXChaChaNonceLength),
                                              chunk_aad(transfer_id, index, final),
                                              sealed.subspan(kCiphertextOffset));
  // A wrong key, transfer id, index or flag and altered bytes all fail the same authentication, so
  // they share one error.
  if (!plain) return std::unexpected(TransferCryptoError::Open);
  return OpenedChunk{.plaintext = std::move(*plain), .final = final};
}

// Checks run from the outside in, and the first that fails names the error. expected_chain is the
// raw hash; the chunk carries it as hex text, so it is converted before the comparison. For the
// first chunk both sides must start from the same chain value.
std::expected<ChunkPlain, ChunkError> check_chunk(crypto::ByteView plaintext, std::string_view expected_transfer_id,
                                                  std::uint32_t expected_index, crypto::ByteView expected_chain,
                                                  bool final_flag) {
  // The size is limited before parsing, so an oversized plaintext costs no parsing work.
  if (plaintext.size() > kMaxChunkPlaintext) return std::unexpected(ChunkError::TooLarge);
  auto read = api::read_wire_text<ChunkPlain>(
      std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  if (!read) return std::unexpected(ChunkError::Unparsable);
  const ChunkPlain& chunk = *read;
  if (chunk.v != 1) return std::unexpected(ChunkError::UnknownVersion);
  if (chunk.transfer_id != expected_transfer_id) return std::unexpected(ChunkError::OtherTransfer);
  if (chunk.index != expected_index) return std::unexpected(ChunkError::OutOfOrder);
  if (chunk.prev_hash != chain_hash_text(expected_chain)) return std::unexpected(ChunkError::BrokenChain);
  if (chunk.rows.size() > kMaxChunkRows || chunk.receipts.size() > kMaxChunkReceipts) {
    return std::unexpected(ChunkError::TooManyItems);
  }
  // The authenticated flag and the final record must agree in both directions: a flag without
  // totals and totals without a flag are both refused.
  if (!chunk.final) {
    if (final_flag) return std::unexpected(ChunkError::FinalMismatch);
  } else {
    // The last index has no successor count in 32 bits; its comparison value stays at the top.
    const std::uint32_t expected_total =
        chunk.index == UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(chunk.index + 1);
    // At index 4 the totals must say 5 chunks. The row totals are not compared here; they go back
    // to the caller inside the chunk.
    if (!final_flag || chunk.final->total_chunks != expected_total ||
        chunk.final->deferred.size() > kMaxFinalDeferred) {
      return std::unexpected(ChunkError::FinalMismatch);
    }
  }
  // The reference chunk points into this value, so the move has to be the last use of it.
  return std::move(*read);
}

}  // namespace venlox::engine::history_transfer

namespace venlox::engine::message_store {
// This overload stands in message_store, apart from the other three, because argument-dependent
// lookup on std::type_identity<CopiedMessage> searches the namespace of CopiedMessage. The record
// it returns has internal linkage, so the function has to stay in the same source as kWireRow.
const api::WireRecord<CopiedMessage>& wire_record(std::type_identity<CopiedMessage>) {
  return history_transfer::kWireRow;
}
}  // namespace venlox::engine::message_store
