/*
 * Turns JSON text into the log's typed documents, either from a string or straight from a URL, and
 * picks usable keys out of a served key document. The read and fetch functions are thin, typed
 * fronts for two templates, so parsing and error wording stay the same for every document type.
 */
#include "brindle/documents.hpp"

#include <fmt/format.h>

namespace brindle {
namespace {

namespace api = venlox::api;

template <class R>
std::expected<R, std::string> read_document(std::string_view text) {
  auto value = api::read_wire_text<R>(text);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

template <class R>
std::expected<R, VerifierError> fetch_document(LogHttpAgent& agent, std::string_view url) {
  auto text = fetch_text(agent, url);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = read_document<R>(*text);
  // A fetch error passes through unchanged, while a parse error becomes an HTTP error that names
  // the URL.
  if (!value) return std::unexpected(VerifierError::http(fmt::format("parse {}: {}", url, value.error())));
  return std::move(*value);
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<PublicKeyDoc, std::string> read_public_key_doc(std::string_view text) {
  return read_document<PublicKeyDoc>(text);
}
std::expected<Sth, std::string> read_sth(std::string_view text) { return read_document<Sth>(text); }
std::expected<std::vector<Entry>, std::string> read_entries(std::string_view text) {
  return read_document<std::vector<Entry>>(text);
}
std::expected<InclusionProof, std::string> read_inclusion_proof(std::string_view text) {
  return read_document<InclusionProof>(text);
}

std::expected<PublicKeyDoc, VerifierError> fetch_public_key_doc(LogHttpAgent& agent, std::string_view url) {
  return fetch_document<PublicKeyDoc>(agent, url);
}
std::expected<Sth, VerifierError> fetch_sth(LogHttpAgent& agent, std::string_view url) {
  return fetch_document<Sth>(agent, url);
}
std::expected<std::vector<Entry>, VerifierError> fetch_entries(LogHttpAgent& agent, std::string_view url) {
  return fetch_document<std::vector<Entry>>(agent, url);
}
std::expected<InclusionProof, VerifierError> fetch_inclusion_proof(LogHttpAgent& agent, std::string_view url) {
  return fetch_document<InclusionProof>(agent, url);
}

// A document without a key list yields its single public_key, with no id and no expiry. With a
// list, not_after is inclusive: a key ending at 1000 counts at 1000 and is gone at 1001. If all
// listed keys have expired the result is empty; public_key is not a fallback then.
std::vector<PublicKeyEntry> effective_keys(const PublicKeyDoc& doc, std::uint64_t now_ms) {
  std::vector<PublicKeyEntry> out;
  if (doc.keys.empty()) {
    out.push_back({.key_id = "", .algorithm = "ML-DSA-44", .public_key = doc.public_key, .not_after = std::nullopt});
    return out;
  }
  for (const auto& key : doc.keys) {
    if (!key.not_after || *key.not_after >= now_ms) out.push_back(key);
  }
  return out;
}

// Hexadecimal keys may differ in letter case, so the primary is matched without regard to it; the
// rest keep their order.
std::vector<PublicKeyEntry> other_keys(const std::vector<PublicKeyEntry>& keys, std::string_view primary) {
  std::vector<PublicKeyEntry> out;
  for (const auto& key : keys) {
    if (!same_ignoring_ascii_case(key.public_key, primary)) out.push_back(key);
  }
  return out;
}

}  // namespace brindle
