// The chunk of a history copy: its sealed layout and associated data, the opening checks in
// their order, and the receiver's checks of the plaintext against what it expects next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history_test_values.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/engine/history_transfer/chunk_format.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace history_transfer::test_values;

using crypto::TransferCryptoError;

// The chain value a receiver holds before chunk 0. Its hex text is the 64 zeros that only_chunk
// writes as prev_hash, so the two have to change together.
const crypto::Bytes kZeroChain(32, 0x00);
// The same id is spelled out inside the expected JSON, in chunk_text and in the array form further
// down, so a change here must reach those literals too.
constexpr std::string_view kTransfer = "01HZXTRANSFER";


// Equal numbers give equal rows and different numbers give a different id and content. The reply,
// thread, edit and deletion fields stay unset, which the encoder writes as null.
WireRow row(int n) {
  return WireRow{.id = "m" + std::to_string(n),
                 .conversation_id = "c1",
                 .sender_id = "u1",
                 .content = "hello " + std::to_string(n),
                 .sent_at = "2026-01-01T00:00:00.000Z",
                 .received_at = "2026-01-01T00:00:01.000Z"};
}

// The smallest chunk that check_chunk accepts: total_chunks has to be the index plus one, here 0 +
// 1. Tests that add rows leave total_rows at 0, since check_chunk does not compare it with the
// rows present.
ChunkPlain only_chunk() {
  return ChunkPlain{.transfer_id = std::string(kTransfer),
                    .index = 0,
                    .prev_hash = std::string(64, '0'),
                    .final = FinalInfo{.total_chunks = 1}};
}

// A failed encoding is recorded without ending the test, and the caller goes on with empty bytes,
// so a later mismatch may only be a consequence of the failure reported here.
crypto::Bytes encoded(const ChunkPlain& chunk) {
  auto bytes = encode_chunk(chunk);
  EXPECT_TRUE(bytes) << bytes.error().display();
  return bytes ? *bytes : crypto::Bytes{};
}

TEST(history_chunk_format, AnEmptyTransferIsOneFinalChunkThatSealsOpensAndChecks) {
  const ChunkPlain chunk = only_chunk();
  const crypto::Bytes plain = encoded(chunk);
  // The whole text is compared because the chain hash runs over exactly these bytes: another key
  // order, or leaving out the null estimated_total, would give the next chunk a different
  // prev_hash.
  EXPECT_EQ(text_of(plain),
            "{\"v\":1,\"transfer_id\":\"01HZXTRANSFER\",\"index\":0,\"prev_hash\":\"" + std::string(64, '0') +
                "\",\"rows\":[],\"receipts\":[],\"final\":{\"total_chunks\":1,\"total_rows\":0,\"source_skipped\":0,"
                "\"deferred\":[]},\"estimated_total\":null}");
  auto sealed = seal_chunk(kKey, kTransfer, 0, true, plain);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), plain.size() + kSealedOverhead);
  // Byte 0 is the layout version and byte 1 the final flag, which is set because the sealing above
  // passed true. Both stand outside the ciphertext, so the refusal test below can change them
  // directly.
  EXPECT_EQ((*sealed)[0], 0x01);
  EXPECT_EQ((*sealed)[1], 0x01);
  // The final flag is not an argument here. It is read from the sealed bytes and handed back in
  // the result, and check_chunk then holds it against the final record inside the plaintext.
  auto opened = open_chunk(kKey, kTransfer, 0, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->final);
  EXPECT_EQ(opened->plaintext, plain);
  auto checked = check_chunk(opened->plaintext, kTransfer, 0, kZeroChain, opened->final);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, chunk);
  // Two sealings of one plaintext differ in their nonces.
  EXPECT_NE(*seal_chunk(kKey, kTransfer, 0, true, plain), *sealed);
}

TEST(history_chunk_format, TheAssociatedDataBindsLabelIdIndexAndFlag) {
  const crypto::Bytes aad = chunk_aad("ab", 5, true);
  // 32 bytes of label, 2 of the id "ab", 4 of the index and 1 of the flag make 39. Label, index
  // and flag have fixed widths, so an id of another length cannot be confused with its neighbours.
  ASSERT_EQ(aad.size(), 39u);
  EXPECT_EQ(std::string(aad.begin(), aad.begin() + 32), "venlox-history-transfer-chunk-v1");
  // After the label come 6162 for "ab", 00000005 for the index with its highest byte first, and 01
  // for the set flag.
  EXPECT_EQ(api::hex_encode(crypto::ByteView(aad).subspan(32)), "61620000000501");
  EXPECT_EQ(chunk_aad("ab", 5, false).back(), 0x00);
}

TEST(history_chunk_format, OpeningRefusesInItsOrder) {
  const crypto::Bytes plain = encoded(only_chunk());
  // Sealed for index 3 with the flag clear, although the plaintext names index 0 and carries a
  // final record. Opening does not look into the plaintext, so this still opens at the end of the
  // test; such disagreements are left to check_chunk.
  const crypto::Bytes sealed = *seal_chunk(kKey, kTransfer, 3, false, plain);
  // A case carries every argument of open_chunk, so that it can differ from the sealing above in a
  // single one of them.
  struct Case {
    const char* name;
    crypto::Bytes sealed;
    std::string_view transfer;
    std::uint32_t index;
    crypto::Bytes key;
    TransferCryptoError expected;
  };
  // Works on a copy, which keeps the original sealing intact for the later cases and for the
  // successful opening that closes the test.
  auto changed = [&](std::size_t at, std::uint8_t value) {
    crypto::Bytes out = sealed;
    out[at] = value;
    return out;
  };
  // Flipping one bit gives a key of the same length that is certain to differ, whatever value the
  // test key has.
  crypto::Bytes other_key = kKey;
  other_key[0] ^= 1;
  // 41 bytes are one short of an empty chunk's 42 and do not open. At 42 bytes the layout byte is
  // judged before any decryption, hence Version for bytes that could not decrypt either. A changed
  // flag, index or transfer id gives Open, because all three are part of the associated data. The
  // XOR with 0x80 changes byte 30 whatever it held.
  const std::vector<Case> cases = {
      {"41 bytes", crypto::Bytes(41, 0x01), kTransfer, 3, kKey, TransferCryptoError::Open},
      {"layout byte 0x02", changed(0, 0x02), kTransfer, 3, kKey, TransferCryptoError::Version},
      {"42 bytes with layout byte 0x02", [] { crypto::Bytes b(42, 0); b[0] = 0x02; return b; }(), kTransfer, 3, kKey,
       TransferCryptoError::Version},
      {"flag byte 0x02", changed(1, 0x02), kTransfer, 3, kKey, TransferCryptoError::Open},
      {"flag turned final", changed(1, 0x01), kTransfer, 3, kKey, TransferCryptoError::Open},
      {"moved to the next index", sealed, kTransfer, 4, kKey, TransferCryptoError::Open},
      {"another transfer", sealed, "01HZXOTHER", 3, kKey, TransferCryptoError::Open},
      {"another key", sealed, kTransfer, 3, other_key, TransferCryptoError::Open},
      {"a changed ciphertext byte", changed(30, sealed[30] ^ 0x80), kTransfer, 3, kKey, TransferCryptoError::Open},
  };
  for (const auto& c : cases) {
    auto opened = open_chunk(c.key, c.transfer, c.index, c.sealed);
    // Asserted before the error is read, since a chunk that opened has no error to compare.
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.expected) << c.name;
  }
  EXPECT_EQ(crypto::fmt_transfer_crypto_error(TransferCryptoError::Open), "chunk does not open");
  EXPECT_EQ(crypto::fmt_transfer_crypto_error(TransferCryptoError::Version), "unknown sealed-chunk version");
  // The untouched chunk opens with the same key, id and index, so the refusals above come from the
  // changes and not from a sealing that was bad from the start.
  ASSERT_TRUE(open_chunk(kKey, kTransfer, 3, sealed));
}

TEST(history_chunk_format, AnEmptyPlaintextOpensButDoesNotParse) {
  // With no plaintext the sealed size is the bare overhead of 42 bytes, the smallest input that
  // can open. The seal holds for it, and the refusal comes one step later, when the empty text is
  // parsed.
  const crypto::Bytes sealed = *seal_chunk(kKey, kTransfer, 0, false, {});
  ASSERT_EQ(sealed.size(), 42u);
  auto opened = open_chunk(kKey, kTransfer, 0, sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->plaintext.empty());
  EXPECT_EQ(check_chunk(opened->plaintext, kTransfer, 0, kZeroChain, false).error(), ChunkError::Unparsable);
  EXPECT_EQ(chunk_error_text(ChunkError::Unparsable), "chunk does not parse");
}

// A plaintext written by hand, so that each case differs from a valid chunk in one place.
std::string chunk_text(std::string_view fields) {
  // The argument goes in just before the closing brace, so it must start with a comma and supply v
  // and prev_hash itself. The index is fixed at 4. These keys stand in another order than the
  // encoder's, which the reader accepts.
  return "{\"transfer_id\":\"01HZXTRANSFER\",\"index\":4,\"rows\":[],\"receipts\":[]" + std::string(fields) + "}";
}

TEST(history_chunk_format, CheckingRefusesEachFaultWithItsCase) {
  // The chain value the receiver holds, and its text as a valid chunk names it.
  const crypto::Bytes chain = chain_hash(bytes_of("the chunk before"));
  // Written in lower case. The receiver compares this text as it stands, so the same digits in
  // upper case count as a broken chain.
  const std::string hash = chain_hash_text(chain);
  std::string upper = hash;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // If the hash happened to hold no letter, the upper-case text would equal the valid one and its
  // case below would test nothing.
  ASSERT_NE(upper, hash);
  const std::string good = ",\"v\":1,\"prev_hash\":\"" + hash + "\"";
  const std::string final4 = ",\"final\":{\"total_chunks\":5,\"total_rows\":0,\"source_skipped\":0,\"deferred\":[]}";
  struct Case {
    const char* name;
    std::string text;
    bool flag;
    std::optional<ChunkError> expected;
  };
  // Version 256 is past what one byte holds and fails as a parse error, while 2 parses and is
  // refused as a version. For index 4 the only total_chunks that fits is 5, so 4 and 6 are both
  // refused. A final record and a set flag must come together: either one without the other is
  // FinalMismatch.
  const std::vector<Case> cases = {
      {"valid, trailing space and newline", chunk_text(good) + " \n", false, std::nullopt},
      {"valid final", chunk_text(good + final4), true, std::nullopt},
      {"estimated_total absent and null alike", chunk_text(good + ",\"estimated_total\":null"), false, std::nullopt},
      {"one key more", chunk_text(good + ",\"extra\":1"), false, ChunkError::Unparsable},
      {"a key twice", chunk_text(good + ",\"index\":4"), false, ChunkError::Unparsable},
      {"v 256", chunk_text(",\"v\":256,\"prev_hash\":\"" + hash + "\""), false, ChunkError::Unparsable},
      {"text after it", chunk_text(good) + "x", false, ChunkError::Unparsable},
      {"a fraction", chunk_text(good + ",\"estimated_total\":1.5"), false, ChunkError::Unparsable},
      {"v 2", chunk_text(",\"v\":2,\"prev_hash\":\"" + hash + "\""), false, ChunkError::UnknownVersion},
      {"upper-case chain", chunk_text(",\"v\":1,\"prev_hash\":\"" + upper + "\""), false, ChunkError::BrokenChain},
      {"final with flag clear", chunk_text(good + final4), false, ChunkError::FinalMismatch},
      {"no final with flag set", chunk_text(good), true, ChunkError::FinalMismatch},
      {"total_chunks 4 at index 4",
       chunk_text(good + ",\"final\":{\"total_chunks\":4,\"total_rows\":0,\"source_skipped\":0,\"deferred\":[]}"), true,
       ChunkError::FinalMismatch},
      {"total_chunks 6 at index 4",
       chunk_text(good + ",\"final\":{\"total_chunks\":6,\"total_rows\":0,\"source_skipped\":0,\"deferred\":[]}"), true,
       ChunkError::FinalMismatch},
  };
  for (const auto& c : cases) {
    auto checked = check_chunk(bytes_of(c.text), kTransfer, 4, chain, c.flag);
    // No expected error means that the chunk has to be accepted.
    if (!c.expected) {
      EXPECT_TRUE(checked) << c.name << ": " << chunk_error_text(checked.error());
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), *c.expected) << c.name << ": " << chunk_error_text(checked.error());
    }
  }
  // From here the text stays valid and the receiver's expectation changes instead, one argument at
  // a time: another transfer id, index 5 where the chunk says 4, and a chain value it does not
  // name.
  EXPECT_EQ(check_chunk(bytes_of(chunk_text(good)), "01HZXOTHER", 4, chain, false).error(), ChunkError::OtherTransfer);
  EXPECT_EQ(check_chunk(bytes_of(chunk_text(good)), kTransfer, 5, chain, false).error(), ChunkError::OutOfOrder);
  EXPECT_EQ(check_chunk(bytes_of(chunk_text(good)), kTransfer, 4, kZeroChain, false).error(), ChunkError::BrokenChain);
}

TEST(history_chunk_format, TheItemLimitsAndTheSizeLimit) {
  struct Case {
    std::size_t rows;
    std::size_t receipts;
    std::size_t deferred;
    bool accepted;
    ChunkError refusal;
  };
  // The limits are inclusive: 4000 rows, 16000 receipts and 8192 deferred ids pass, one more of
  // each does not. Deferred ids belong to the final record, so their excess is reported as
  // FinalMismatch and not as TooManyItems. The empty refusal of an accepted case is never
  // compared.
  const std::vector<Case> cases = {{4000, 0, 0, true, {}},
                                   {4001, 0, 0, false, ChunkError::TooManyItems},
                                   {0, 16000, 0, true, {}},
                                   {0, 16001, 0, false, ChunkError::TooManyItems},
                                   {0, 0, 8192, true, {}},
                                   {0, 0, 8193, false, ChunkError::FinalMismatch}};
  for (const auto& c : cases) {
    ChunkPlain chunk = only_chunk();
    // An id alone is enough here. check_chunk wants the fields to be present but does not judge
    // their values, so the empty times and senders pass; the import applies the rules for rows.
    for (std::size_t i = 0; i < c.rows; ++i) chunk.rows.push_back(WireRow{.id = "m" + std::to_string(i)});
    for (std::size_t i = 0; i < c.receipts; ++i) chunk.receipts.push_back(WireReceipt{.message_id = "m"});
    for (std::size_t i = 0; i < c.deferred; ++i) chunk.final->deferred.push_back("c");
    auto checked = check_chunk(encoded(chunk), kTransfer, 0, kZeroChain, true);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.rows << " rows, " << c.receipts << " receipts, " << c.deferred;
    // A wrong verdict has already been reported by the line above; the error is compared only
    // where a refusal was both expected and given.
    if (!checked && !c.accepted) { EXPECT_EQ(checked.error(), c.refusal) << c.rows << " " << c.receipts; }
  }
  // One byte over the limit, and nothing but spaces, which would not parse either. Getting
  // TooLarge shows that the size is checked before the parser sees the bytes.
  const crypto::Bytes too_large(kMaxChunkPlaintext + 1, ' ');
  EXPECT_EQ(check_chunk(too_large, kTransfer, 0, kZeroChain, false).error(), ChunkError::TooLarge);
}

TEST(history_chunk_format, RowsKeepTheirStoredTextsAndTheWriterEscapesAsDeclared) {
  WireRow deleted = row(1);
  deleted.content = std::nullopt;
  deleted.deleted_at = "2026-01-02T00:00:00Z";
  auto text = encode_wire_row(deleted);
  ASSERT_TRUE(text);
  EXPECT_EQ(text_of(*text),
            "{\"id\":\"m1\",\"conversation_id\":\"c1\",\"sender_id\":\"u1\",\"content\":null,\"reply_to_id\":null,"
            "\"thread_id\":null,\"sent_at\":\"2026-01-01T00:00:00.000Z\",\"received_at\":\"2026-01-01T00:00:01.000Z\","
            "\"edited_at\":null,\"deleted_at\":\"2026-01-02T00:00:00Z\"}");
  WireRow odd = row(2);
  // The explicit length of 16 counts the bytes after the C++ escapes are resolved, with é taking
  // two of them. It has to follow any change to the literal.
  odd.content = std::string("q\"b\\ \b\t\n\f\r \x01\x1f \xc3\xa9", 16);
  auto odd_text = encode_wire_row(odd);
  ASSERT_TRUE(odd_text);
  EXPECT_NE(text_of(*odd_text).find(R"("content":"q\"b\\ \b\t\n\f\r \u0001\u001f é")"), std::string::npos)
      << text_of(*odd_text);
  auto receipt = encode_wire_receipt(WireReceipt{.message_id = "m1", .reader_id = "u2", .kind = "read", .at = "t"});
  ASSERT_TRUE(receipt);
  EXPECT_EQ(text_of(*receipt), R"({"message_id":"m1","reader_id":"u2","kind":"read","at":"t"})");

  // A row without sent_at makes its chunk unparsable; the array form of a record is read too.
  ChunkPlain chunk = only_chunk();
  chunk.rows = {deleted, odd};
  std::string chunk_bytes = text_of(encoded(chunk));
  auto checked = check_chunk(bytes_of(chunk_bytes), kTransfer, 0, kZeroChain, true);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->rows, chunk.rows);
  // The search stops at the first match, which belongs to the deleted row. The second row keeps
  // its sent_at, so one incomplete row is enough to refuse the whole chunk. Removing the leading
  // comma as well leaves valid JSON, and the missing key is the only fault.
  const auto at = chunk_bytes.find(",\"sent_at\":\"2026-01-01T00:00:00.000Z\"");
  ASSERT_NE(at, std::string::npos);
  std::string without_sent_at = chunk_bytes;
  without_sent_at.erase(at, std::string_view(",\"sent_at\":\"2026-01-01T00:00:00.000Z\"").size());
  EXPECT_EQ(check_chunk(bytes_of(without_sent_at), kTransfer, 0, kZeroChain, true).error(), ChunkError::Unparsable);
  // The values stand in the encoder's key order: v, transfer_id, index, prev_hash, rows, receipts,
  // final, estimated_total. The final record is an array as well, with one chunk, no rows, none
  // skipped and nothing deferred.
  const std::string as_array = "[1,\"01HZXTRANSFER\",0,\"" + std::string(64, '0') +
                               "\",[],[],[1,0,0,[]],null]";
  EXPECT_TRUE(check_chunk(bytes_of(as_array), kTransfer, 0, kZeroChain, true));
}

TEST(history_chunk_format, TheChainRunsOverTheExactPlaintextBytes) {
  ChunkPlain first = only_chunk();
  first.final.reset();
  first.rows = {row(1)};
  first.estimated_total = 2;
  const crypto::Bytes first_bytes = encoded(first);
  // The link between the two: prev_hash is taken from the bytes of the first chunk as encoded, not
  // from its fields. Index 1 as the last chunk makes total_chunks 2.
  ChunkPlain second{.transfer_id = std::string(kTransfer),
                    .index = 1,
                    .prev_hash = chain_hash_text(chain_hash(first_bytes)),
                    .rows = {row(2)},
                    .final = FinalInfo{.total_chunks = 2, .total_rows = 2}};
  const crypto::Bytes second_bytes = encoded(second);
  EXPECT_TRUE(check_chunk(second_bytes, kTransfer, 1, chain_hash(first_bytes), true));
  crypto::Bytes other = first_bytes;
  other.push_back(' ');  // the same record, other bytes: the next chunk no longer follows
  EXPECT_EQ(check_chunk(second_bytes, kTransfer, 1, chain_hash(other), true).error(), ChunkError::BrokenChain);
  // The hash of no bytes at all is pinned, so a different hash function, or anything mixed into
  // its input, would show here.
  EXPECT_EQ(api::hex_encode(chain_hash(bytes_of(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}


// The export writes a chunk from the encodings it measured its rows with: the bytes must be
// those of the whole record, whatever its texts hold (a transfer id that spells the lists' own
// keys included) and whether or not the chunk is the last.
TEST(history_chunk_format, AChunkOfEncodedPartsIsTheChunksOwnEncoding) {
  WireRow quoted = row(2);
  quoted.content = R"(a "quote", a \ and ,"rows":[] inside)";
  const WireReceipt read{.message_id = "m1", .reader_id = "u2", .kind = "read", .at = "2026-01-01T00:00:02.000Z"};
  const WireReceipt delivered{.message_id = "m2", .reader_id = "u3", .kind = "delivered", .at = "t"};
  ChunkPlain middle{.transfer_id = R"(id ,"rows":[],"receipts":[], end)",
                    .index = 4,
                    .prev_hash = std::string(64, 'a'),
                    .rows = {row(1), quoted},
                    .receipts = {read, delivered}};
  // Differs from the middle chunk only in index and estimate, so that estimated_total is written
  // once as a number and not just as null.
  ChunkPlain first_with_estimate = middle;
  first_with_estimate.index = 0;
  first_with_estimate.estimated_total = 9;
  ChunkPlain last = middle;
  // total_rows counts the whole transfer, so 12 beside the two rows of this chunk is no
  // contradiction, and the encoder writes it as given.
  last.final = FinalInfo{.total_chunks = 5, .total_rows = 12, .source_skipped = 1, .deferred = {"c9", "c8"}};
  ChunkPlain one_row = only_chunk();
  one_row.rows = {row(3)};
  // Between them the cases cover empty lists, a single item that needs no comma, and two items in
  // both lists, each with and without a final record.
  const ChunkPlain cases[] = {only_chunk(), one_row, middle, first_with_estimate, last};
  for (const ChunkPlain& chunk : cases) {
    std::vector<crypto::Bytes> rows;
    std::vector<crypto::Bytes> receipts;
    for (const auto& item : chunk.rows) rows.push_back(*encode_wire_row(item));
    for (const auto& item : chunk.receipts) receipts.push_back(*encode_wire_receipt(item));
    ChunkPlain frame = chunk;
    frame.rows = {row(99)};  // the frame's own lists are not read
    frame.receipts.clear();
    auto parts = encode_chunk_of_parts(frame, rows, receipts);
    ASSERT_TRUE(parts) << parts.error().display();
    // Row 99 in the frame would show up in this text if the frame's own lists were used. Comparing
    // text instead of bytes makes a difference readable.
    EXPECT_EQ(text_of(*parts), text_of(encoded(chunk))) << chunk.transfer_id << " at " << chunk.index;
  }
}

}  // namespace
}  // namespace venlox::engine::history_transfer
