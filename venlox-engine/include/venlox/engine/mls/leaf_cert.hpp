#pragma once
// The one check that ties an MLS leaf to its user's account: the leaf's user and device are
// looked up in an identity directory read from the delivery service and pinned to what this
// device trusts, the device's certificate is verified with the account key, and the
// certified key is compared with the leaf's. Certified, Unverifiable (cannot be judged with
// what is known) or Refuted (shown not to be a certified, current device of the account).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "grovekit/codec.hpp"
#include "grovekit/welcome.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

namespace asio = boost::asio;

// The identity rows of a set of users by user id. A directory certifies nothing until it
// was compared with local trust (`pinned`).
struct IdentityDirectory {
  std::unordered_map<std::string, core::AddedIdentity> users;
  bool pinned = false;
};

struct LeafVerdict {
  enum class Kind : std::uint8_t { certified, unverifiable, refuted };
  Kind kind = Kind::unverifiable;
  std::string reason;  // empty when certified

  static LeafVerdict certified() { return {Kind::certified, {}}; }
  static LeafVerdict unverifiable(std::string reason) { return {Kind::unverifiable, std::move(reason)}; }
  static LeafVerdict refuted(std::string reason) { return {Kind::refuted, std::move(reason)}; }
  friend bool operator==(const LeafVerdict&, const LeafVerdict&) = default;
};

// The refuted leaf of a welcome's tree that made this device refuse the welcome.
struct UncertifiedLeaf {
  std::string user_id;
  std::string device_id;
  std::string reason;
};

// Judges one leaf. With `refuse_revoked` a revoked device is Refuted; without it the
// revocation plays no part. Pure.
LeafVerdict verify_leaf_device(const IdentityDirectory& directory, std::string_view user_id,
                               std::string_view device_id, grovekit::ByteView leaf_signature_key,
                               std::uint16_t signature_scheme, bool refuse_revoked);

// One entry per user id (a later row replaces an earlier one); not pinned.
IdentityDirectory identity_directory_from_rows(std::vector<core::AddedIdentity> rows);

// Pins the directory to local trust for `user_id`: this user's account key becomes the one
// held here (when it loads), and a user whose key differs from this device's
// contact-verification pin loses the key (one log line each), so their leaves are
// Unverifiable. Errors: not_signed_in without an open database, the database's error.
asio::awaitable<core::CoreResult<IdentityDirectory>> pin_to_local_trust(std::shared_ptr<core::AppState> state,
                                                                        IdentityDirectory directory,
                                                                        std::string user_id);

// The roster identities of `user_ids` from the delivery service, pinned for `user_id`.
asio::awaitable<core::CoreResult<IdentityDirectory>> load_identity_directory(std::shared_ptr<core::AppState> state,
                                                                             std::string user_id,
                                                                             std::vector<std::string> user_ids);

// Checks the leaves of a welcome's ratchet tree before the welcome is applied: the welcome
// is staged inside a savepoint that is always rolled back, its tree's members are judged
// (revocation not counted) against a directory loaded for them, and the first Refuted leaf
// in tree order is answered. Every failure answers none; only a directory that cannot be
// loaded is logged. Holds the database lock only while staging, never across a request.
asio::awaitable<std::optional<UncertifiedLeaf>> peek_welcome_tree(std::shared_ptr<core::AppState> state,
                                                                  grovekit::Bytes welcome_bytes, std::string user_id);

// Posts the "uncertified_mls_leaf" security event; a failure is logged, never returned.
asio::awaitable<void> report_uncertified_leaf(std::shared_ptr<core::AppState> state, std::string user_id,
                                              std::string device_id, std::string detail);

// The cipher suite of a welcome when it is one of the suites this system names.
std::optional<std::uint16_t> welcome_ciphersuite(const grovekit::Welcome& welcome);
// The signature scheme of a cipher suite's leaves; none for a suite not named.
std::optional<std::uint16_t> signature_scheme_of_suite(std::uint16_t suite);

// Removes consecutive equal texts (a sorted list ends up without duplicates).
void dedup_strings(std::vector<std::string>& texts);

// An unsigned 64-bit decimal number with at most one leading "+"; the error is the
// reader's sentence ("cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type").
std::expected<std::uint64_t, std::string> parse_unsigned_decimal(std::string_view text);

}  // namespace venlox::engine::mls
