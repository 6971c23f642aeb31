/*
 * Decides which log keys and which tree head a verifier relies on. Pinned keys come from a
 * built-in value plus an optional variable, and served keys are kept when they match a pinned or
 * authorised one. Separately, verify_bundle_head picks the largest head of a bundle, tests its
 * signature and gathers the proofs made for that size, which check_inclusion then uses leaf by
 * leaf.
 */
#include "brindle/trust.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "brindle/fetch.hpp"
#include "brindle/signatures.hpp"

namespace brindle {
namespace {

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Candidate {
  std::string key_id;
  VerifyingKey key;
};

}  // namespace

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Splits on separators and drops empty pieces: "a, b" gives "a" and "b", with nothing for the gap
// between comma and space.
std::vector<std::string> pinned_key_pieces(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The index runs one past the last character so that a final piece without a separator after it
  // is still stored.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || is_separator(value[i])) {
      if (i > start) out.emplace_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The built-in key stays in the list whatever the variable holds. A variable that is not valid
// UTF-8 is ignored as a whole.
std::vector<std::string> pinned_log_keys(std::string_view built_in, std::optional<std::string_view> variable) {
  std::vector<std::string> out{std::string(built_in)};
  if (variable && !utf8_problem(*variable)) {
    for (auto& piece : pinned_key_pieces(*variable)) out.push_back(std::move(piece));
  }
  return out;
}

std::expected<TrustedServedKeys, std::string> trusted_served_keys(const PublicKeyDoc& doc, std::uint64_t now_ms,
                                                                  const std::vector<std::string>& pinned,
                                                                  const std::vector<std::string>& authorised) {
  // Keys are matched by the hash of their decoded bytes, not by their text or by the id a served
  // entry claims. Texts that do not parse are skipped.
  std::set<std::string, std::less<>> trusted;
  for (const auto* list : {&pinned, &authorised}) {
    for (const auto& text : *list) {
      if (auto key = parse_public_key_hex(text)) trusted.insert(key_id_of(*key));
    }
  }
  TrustedServedKeys out;
  for (const auto& entry : effective_keys(doc, now_ms)) {
    auto key = parse_public_key_hex(entry.public_key);
    if (key && trusted.contains(key_id_of(*key))) out.keys.push_back(entry);
  }
  if (out.keys.empty()) return std::unexpected(std::string(kUntrustedServedKey));
  // The primary is the first surviving key in the order effective_keys gave.
  out.primary = out.keys.front().public_key;
  return out;
}

void note_unattributed_key_set(const std::optional<std::string>& outcome, bool& verified,
                               std::vector<std::string>& warnings) {
  if (!outcome) return;
  // This can withdraw a verified result but not grant one; without an outcome both arguments stay
  // as they were. The warning goes in front of those already collected.
  verified = false;
  warnings.insert(warnings.begin(),
                  fmt::format("the log serves a key set this verifier cannot attribute to its pinned root ({}); "
                              "refusing to treat the log as verified",
                              *outcome));
}

bool VerifiedHead::check_inclusion(const std::vector<Entry>& entries, std::uint64_t leaf_index) const {
  const auto proof = proofs.find(leaf_index);
  // A missing proof, an index beyond the entries or a bundle without heads all count as not
  // included.
  if (proof == proofs.end() || leaf_index >= entries.size() || !head) return false;
  return verify_inclusion(entries[leaf_index], proof->second, *head);
}

VerifiedHead verify_bundle_head(const LogBundle& bundle, std::uint64_t now_ms, std::string_view label) {
  std::vector<Candidate> candidates;
  if (auto primary = parse_public_key_hex(bundle.public_key)) {
    // The id is taken before the key is moved into the candidate.
    std::string id = key_id_of(*primary);
    candidates.push_back({std::move(id), std::move(*primary)});
  }
  for (const auto& entry : bundle.keys) {
    if (entry.not_after && *entry.not_after < now_ms) continue;
    if (auto key = parse_public_key_hex(entry.public_key)) candidates.push_back({entry.key_id, std::move(*key)});
  }

  VerifiedHead out;
  const Sth* chosen = nullptr;
  for (const auto& head : bundle.heads) {
    // Among heads of equal size the later one wins, because the comparison includes equality.
    if (!chosen || head.tree_size >= chosen->tree_size) chosen = &head;
  }
  if (!chosen) return out;
  out.head = *chosen;
  out.root_hex = chosen->root_hash;
  out.tree_size = chosen->tree_size;

  // This points into candidates, so nothing may be added to that vector from here on.
  const Candidate* named = nullptr;
  if (chosen->key_id) {
    for (const auto& candidate : candidates) {
      if (candidate.key_id == *chosen->key_id) {
        named = &candidate;
        break;
      }
    }
  }
  if (named && verify_sth_signature(*chosen, named->key, label)) {
    out.signature_valid = true;
  } else {
    // The head's key_id is a hint about what to try first. If it is absent, unknown or its key
    // fails, the candidates are tried in order.
    for (const auto& candidate : candidates) {
      if (verify_sth_signature(*chosen, candidate.key, label)) {
        out.signature_valid = true;
        break;
      }
    }
  }
  for (const auto& proved : bundle.proved) {
    // A proof for another tree size leads to another root, so it is left out. Head and proofs are
    // filled in even when signature_valid stays false, so callers must look at both.
    if (proved.proof.tree_size == chosen->tree_size) out.proofs.insert_or_assign(proved.proof.leaf_index, proved.proof);
  }
  return out;
}

}  // namespace brindle
