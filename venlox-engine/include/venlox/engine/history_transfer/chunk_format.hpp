#pragma once
// One chunk of a history copy: its plaintext record (the message and receipt rows it carries,
// the totals on the last one), the hash chain that ties each chunk to the one before it, and
// the sealed form the delivery service relays and the source keeps until it is acknowledged:
//
//   0x01 | final flag | 24-byte nonce | XChaCha20-Poly1305(plaintext) with its 16-byte tag
//
// The associated data binds the transfer id, the index and the final flag, so a chunk moved to
// another index, another transfer or another final flag does not open.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/hybrid_kem.hpp"
#include "venlox/engine/stores/message_store/copied_rows.hpp"

namespace venlox::engine::message_store {
const api::WireRecord<CopiedMessage>& wire_record(std::type_identity<CopiedMessage>);
}  // namespace venlox::engine::message_store

namespace venlox::engine::history_transfer {

inline constexpr std::uint8_t kSealedLayoutVersion = 0x01;
inline constexpr std::size_t kSealedOverhead = 42;  // header 2, nonce 24, tag 16
inline constexpr std::size_t kMaxChunkPlaintext = 1'048'512;
inline constexpr std::size_t kMaxChunkRows = 4'000;
inline constexpr std::size_t kMaxChunkReceipts = 16'000;
inline constexpr std::size_t kMaxFinalDeferred = 8'192;
inline constexpr std::size_t kChainHashLength = 32;

// A row of the message table, its texts as stored: the message store's record of a copied
// row, whose chunk form is declared with the chunk's other records.
using WireRow = message_store::CopiedMessage;

// A row of the receipt table.
struct WireReceipt {
  std::string message_id;
  std::string reader_id;
  std::string kind;  // "delivered" or "read"
  std::string at;
  friend bool operator==(const WireReceipt&, const WireReceipt&) = default;
};

// The totals of the whole transfer, on its last chunk.
struct FinalInfo {
  std::uint32_t total_chunks = 0;
  std::uint64_t total_rows = 0;
  std::uint64_t source_skipped = 0;
  std::vector<std::string> deferred;
  friend bool operator==(const FinalInfo&, const FinalInfo&) = default;
};

struct ChunkPlain {
  std::uint8_t v = 1;
  std::string transfer_id;
  std::uint32_t index = 0;
  std::string prev_hash;  // 64 lowercase hexadecimal digits of the chain value
  std::vector<WireRow> rows;
  std::vector<WireReceipt> receipts;
  std::optional<FinalInfo> final;
  std::optional<std::uint64_t> estimated_total;  // chunk 0 only
  friend bool operator==(const ChunkPlain&, const ChunkPlain&) = default;
};

const api::WireRecord<WireReceipt>& wire_record(std::type_identity<WireReceipt>);
const api::WireRecord<FinalInfo>& wire_record(std::type_identity<FinalInfo>);
const api::WireRecord<ChunkPlain>& wire_record(std::type_identity<ChunkPlain>);

// The receiver's refusals of an opened plaintext, in this order.
enum class ChunkError : std::uint8_t {
  TooLarge,
  Unparsable,
  UnknownVersion,
  OtherTransfer,
  OutOfOrder,
  BrokenChain,
  TooManyItems,
  FinalMismatch,
};
// "chunk too large", "chunk does not parse", ...
std::string_view chunk_error_text(ChunkError error);

// Compact JSON, every key written in declared order (an absent value as null). Fails only
// with the JSON writer's error, as the core's serialization error.
core::CoreResult<crypto::Bytes> encode_chunk(const ChunkPlain& chunk);
core::CoreResult<crypto::Bytes> encode_wire_row(const WireRow& row);
core::CoreResult<crypto::Bytes> encode_wire_receipt(const WireReceipt& receipt);
// The bytes encode_chunk writes for `frame` holding these rows and receipts, from their
// encodings (encode_wire_row, encode_wire_receipt) as the export already made them to measure
// each row: every other field comes from `frame`, whose own rows and receipts are not read.
core::CoreResult<crypto::Bytes> encode_chunk_of_parts(const ChunkPlain& frame, std::span<const crypto::Bytes> rows,
                                                      std::span<const crypto::Bytes> receipts);

// The chain value the next chunk names: SHA-256 of this chunk's plaintext bytes.
crypto::Bytes chain_hash(crypto::ByteView plaintext);
// Its text form in a chunk: 64 lowercase hexadecimal digits.
std::string chain_hash_text(crypto::ByteView chain_value);

// "venlox-history-transfer-chunk-v1" || transfer id || index (u32 big-endian) || final flag.
crypto::Bytes chunk_aad(std::string_view transfer_id, std::uint32_t index, bool final);

// The sealed chunk, under a fresh random nonce; plaintext length + 42 bytes. Fails only when
// the system's random source gives no nonce (a Crypto error): a chunk is never sealed under a
// nonce that is not fresh.
core::CoreResult<crypto::Bytes> seal_chunk(crypto::ByteView transfer_key, std::string_view transfer_id, std::uint32_t index, bool final,
                         crypto::ByteView plaintext);

struct OpenedChunk {
  crypto::Bytes plaintext;
  bool final = false;
};
// "chunk does not open" for a short chunk, a bad flag byte or a tag that does not verify;
// "unknown sealed-chunk version" for a first byte other than 0x01.
crypto::TransferResult<OpenedChunk> open_chunk(crypto::ByteView transfer_key, std::string_view transfer_id,
                                               std::uint32_t index, crypto::ByteView sealed);

// The record of an opened plaintext that is the chunk expected next: the transfer, the index
// and the chain value the receiver's row holds, and the flag open_chunk gave.
std::expected<ChunkPlain, ChunkError> check_chunk(crypto::ByteView plaintext, std::string_view expected_transfer_id,
                                                  std::uint32_t expected_index, crypto::ByteView expected_chain,
                                                  bool final_flag);

}  // namespace venlox::engine::history_transfer
