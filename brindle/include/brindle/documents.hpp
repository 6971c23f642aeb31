#pragma once
// The documents the log serves for each tree (its key document, the latest signed head, the
// entry list and one inclusion proof per leaf), read leniently into typed values, and the
// bundle a caller gathers them in.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/fetch.hpp"
#include "brindle/merkle.hpp"
#include "venlox/api/wire_record.hpp"

namespace brindle {

using PublicKeyEntry = venlox::api::LogPublicKey;
using PublicKeyDoc = venlox::api::LogPublicKeyDoc;

// One tree's documents as a caller gathered them.
struct ProvedLeaf {
  Entry entry;
  InclusionProof proof;
};
struct LogBundle {
  std::string public_key;
  std::vector<PublicKeyEntry> keys;
  std::vector<Sth> heads;
  std::vector<Entry> entries;
  std::vector<std::string> tenants;
  std::vector<ProvedLeaf> proved;
};

// A whole document text read as its record; the failure is the reader's message with its
// line and column.
std::expected<PublicKeyDoc, std::string> read_public_key_doc(std::string_view text);
std::expected<Sth, std::string> read_sth(std::string_view text);
std::expected<std::vector<Entry>, std::string> read_entries(std::string_view text);
std::expected<InclusionProof, std::string> read_inclusion_proof(std::string_view text);

// Fetched and read; a read failure is the Http kind's "parse <url>: <message>".
std::expected<PublicKeyDoc, VerifierError> fetch_public_key_doc(LogHttpAgent& agent, std::string_view url);
std::expected<Sth, VerifierError> fetch_sth(LogHttpAgent& agent, std::string_view url);
std::expected<std::vector<Entry>, VerifierError> fetch_entries(LogHttpAgent& agent, std::string_view url);
std::expected<InclusionProof, VerifierError> fetch_inclusion_proof(LogHttpAgent& agent, std::string_view url);

// The served keys in force at `now_ms`: the unexpired `keys`, or the primary key alone
// when the document lists none.
std::vector<PublicKeyEntry> effective_keys(const PublicKeyDoc& doc, std::uint64_t now_ms);
// The entries whose key differs from `primary` (ASCII case ignored).
std::vector<PublicKeyEntry> other_keys(const std::vector<PublicKeyEntry>& keys, std::string_view primary);

}  // namespace brindle
