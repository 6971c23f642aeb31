/*
 * Decides whether an MLS leaf really belongs to the device it names. A directory of account keys
 * and device certificates is fetched, adjusted to the keys trusted locally, and then used to judge
 * one leaf at a time. A leaf is certified, refuted when the evidence contradicts it, or
 * unverifiable when evidence is lacking. A Welcome's tree can be examined this way without
 * joining, by staging it inside a database savepoint that is rolled back.
 */
#include "venlox/engine/mls/leaf_cert.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_changes.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/tree_members.hpp"
#include "grovekit/framing.hpp"
#include "grovekit/tree_node.hpp"
#include "grovekit/welcome_join.hpp"

namespace venlox::engine::mls {

namespace {

using core::CoreError;
using core::CoreResult;

constexpr std::uint16_t kEd25519 = static_cast<std::uint16_t>(grovekit::SignatureScheme::ED25519);

// Absent text and text that is not base64 both give none, so a caller that must tell them apart
// checks for presence first, as verify_leaf_device does for the cert columns.
std::optional<crypto::Bytes> decoded(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto bytes = api::base64_decode(*text);
  if (!bytes) return std::nullopt;
  return crypto::Bytes(bytes->begin(), bytes->end());
}

const core::DeviceCertRow* device_row(const core::AddedIdentity& identity, std::string_view device_id) {
  for (const auto& row : identity.devices) {
    if (row.device_id == device_id) return &row;
  }
  return nullptr;
}

// (suite, signature scheme) of every suite a welcome may name.
constexpr std::pair<std::uint16_t, std::uint16_t> kSuiteSchemes[] = {
    {0x0001, 0x0807}, {0x0002, 0x0403}, {0x0003, 0x0807}, {0x0004, 0x0808}, {0x0005, 0x0603}, {0x0006, 0x0808},
    {0x0007, 0x0503}, {0x0042, 0x0503}, {0x004D, 0x0807}, {0x004E, 0x0807}, {0x004F, 0x0807}, {0x0050, 0x0403},
    {0x0051, 0x0905}, {0x0052, 0x0904}, {0x0906, 0x0906}, {0x0907, 0x0906}, {0xF042, 0x0807}};

// How a welcome is staged to look at its tree: the tree travels in the GroupInfo, and a
// loaded group widens its sender-ratchet window to 100 out of order and 1000 forward.
grovekit::MlsGroupJoinConfig peek_join_config() {
  grovekit::MlsGroupJoinConfig config;
  config.use_ratchet_tree_extension = true;
  config.sender_ratchet_configuration = {.out_of_order_tolerance = 100, .maximum_forward_distance = 1000};
  return config;
}

std::optional<grovekit::NodeVector> ratchet_tree_of(const grovekit::GroupInfo& info) {
  for (const auto& extension : info.extensions) {
    // The first ratchet-tree extension decides; if it does not parse, later ones are not tried.
    if (extension.extension_type.code != grovekit::ExtensionType::kRatchetTree) continue;
    grovekit::Reader reader(extension.extension_data);
    auto nodes = grovekit::read_node_vector(reader);
    if (!nodes) return std::nullopt;
    return std::move(*nodes);
  }
  return std::nullopt;
}

// The members of the welcome's tree when it stages; nothing of the staging stays in the
// database. None when anything fails.
std::vector<TreeMemberIdentity> staged_tree_members(core::db::Connection& db, const grovekit::Welcome& welcome,
                                                    std::uint16_t scheme) {
  // Staging works on stored key material. The savepoint lets its changes be undone, so a later
  // real join still finds the key package.
  if (!db.exec("SAVEPOINT welcome_tree_peek")) return {};
  std::vector<TreeMemberIdentity> members;
  {
    MlsKvStorage storage(db);
    auto processed = grovekit::process_welcome(storage, peek_join_config(), welcome);
    if (processed) {
      // Copied out before `processed` is moved from, as the tree is read after staging has
      // succeeded.
      const grovekit::GroupInfo info = processed->group_info;
      auto staged = grovekit::stage_welcome(std::move(*processed), storage);
      if (staged) {
        if (auto nodes = ratchet_tree_of(info)) members = tree_member_identities(*nodes, scheme);
      }
    }
  }
  (void)db.exec("ROLLBACK TO welcome_tree_peek; RELEASE welcome_tree_peek");
  return members;
}

}  // namespace

// None means that no leaf was shown to be refuted. That also covers a closed database, a message
// that is not a Welcome, an unknown suite and a directory that did not load, so it is no proof
// that the leaves are certified.
asio::awaitable<std::optional<UncertifiedLeaf>> peek_welcome_tree(std::shared_ptr<core::AppState> state,
                                                                  grovekit::Bytes welcome_bytes, std::string user_id) {
  std::vector<TreeMemberIdentity> members;
  {
    // The guard ends with this block. The directory load below takes the same mutex in
    // pin_to_local_trust, so holding it any longer could leave that call waiting on its own
    // caller.
    auto guard = co_await state->db()->mutex.lock();
    auto& slot = *state->db();
    if (!slot.connection) co_return std::nullopt;
    grovekit::Reader reader(welcome_bytes);
    auto message = grovekit::decode_mls_message(reader);
    if (!message) co_return std::nullopt;
    const auto* welcome = std::get_if<grovekit::Welcome>(&message->body);
    if (!welcome) co_return std::nullopt;
    const auto suite = welcome_ciphersuite(*welcome);
    if (!suite) co_return std::nullopt;
    // welcome_ciphersuite accepts just the suites listed in the table, so this lookup has a value
    // to dereference.
    members = staged_tree_members(*slot.connection, *welcome, *signature_scheme_of_suite(*suite));
  }
  if (members.empty()) co_return std::nullopt;

  std::vector<std::string> users;
  for (const auto& member : members) users.push_back(member.user_id);
  // Sorting comes first because dedup_strings removes equal neighbours, and a user with several
  // devices is listed once per leaf.
  std::sort(users.begin(), users.end());
  dedup_strings(users);
  auto load_call = load_identity_directory(state, std::move(user_id), std::move(users));
  auto directory = co_await std::move(load_call);
  if (!directory) {
    core::diag_logf(
        "[mls] poll_mls_welcomes: cross-signing material for a Welcome's tree could not be loaded ({}) \u2014 its "
        "leaves stay unverifiable",
        directory.error().display());
    co_return std::nullopt;
  }
  for (const auto& member : members) {
    LeafVerdict verdict = verify_leaf_device(*directory, member.user_id, member.device_id, member.signature_key,
                                             member.signature_scheme, false);
    // Unverifiable leaves are passed over; the first refuted one is reported.
    if (verdict.kind == LeafVerdict::Kind::refuted) {
      co_return UncertifiedLeaf{.user_id = member.user_id, .device_id = member.device_id, .reason = verdict.reason};
    }
  }
  co_return std::nullopt;
}

// Accepts decimal digits with one optional leading plus sign: "+42" gives 42, while "", "+", "-1"
// and " 7" are errors.
std::expected<std::uint64_t, std::string> parse_unsigned_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. 18446744073709551615 passes; with a
    // final 6 instead of 5, (UINT64_MAX - 6) / 10 is 1844674407370955160, one less than the value
    // so far, and overflow is set. The loop still goes on, so a bad digit later in the text is
    // reported in preference to the overflow.
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    else value = value * 10 + digit;
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

// Missing evidence gives unverifiable; evidence that is present but wrong gives refuted. The
// difference matters to peek_welcome_tree, which acts on refuted alone.
LeafVerdict verify_leaf_device(const IdentityDirectory& directory, std::string_view user_id,
                               std::string_view device_id, grovekit::ByteView leaf_signature_key,
                               std::uint16_t signature_scheme, bool refuse_revoked) {
  // Before pinning, the account keys are just what the service sent, and a certificate checked
  // with them would prove little.
  if (!directory.pinned) return LeafVerdict::unverifiable("identity directory not pinned to local trust");
  auto user = directory.users.find(std::string(user_id));
  if (user == directory.users.end()) return LeafVerdict::unverifiable("user not in directory");
  const auto account_key = decoded(user->second.account_id_pub);
  if (!account_key) return LeafVerdict::unverifiable("no account_id_pub");
  const core::DeviceCertRow* row = device_row(user->second, device_id);
  if (!row) return LeafVerdict::unverifiable("device not registered");
  // Placed before the certificate checks, so a revoked device is refuted even when its certificate
  // is unpublished.
  if (refuse_revoked && row->revoked_at) return LeafVerdict::refuted(fmt::format("device revoked at {}", *row->revoked_at));
  if (!row->device_cert || !row->cert_issued_at || !row->mls_signature_pub || !row->mls_signature_pub_pq ||
      !row->cert_identity_version) {
    return LeafVerdict::unverifiable("cert not published");
  }
  const auto signature = decoded(row->device_cert);
  const auto ed25519 = decoded(row->mls_signature_pub);
  const auto mldsa = decoded(row->mls_signature_pub_pq);
  // The columns are known to be present here, so none from decoded() means bad base64.
  if (!signature || !ed25519 || !mldsa) return LeafVerdict::refuted("cert columns not base64");
  const auto issued_at = parse_unsigned_decimal(*row->cert_issued_at);
  if (!issued_at) {
    return LeafVerdict::refuted(fmt::format("cert_issued_at unparseable '{}': {}", *row->cert_issued_at, issued_at.error()));
  }
  // Both device keys go into the check, whichever one the leaf uses; the leaf's own key is
  // compared only after the certificate has held.
  auto verified = api::device_cert_v2_verify(*account_key, device_id, *ed25519, *mldsa, *row->cert_identity_version,
                                             *issued_at, *signature);
  if (!verified) return LeafVerdict::refuted(fmt::format("device cert invalid: {}", verified.error().text()));
  // An Ed25519 leaf is compared with the first key; any other scheme value goes to the ML-DSA key.
  const crypto::Bytes& certified = signature_scheme == kEd25519 ? *ed25519 : *mldsa;
  if (!std::ranges::equal(certified, leaf_signature_key)) {
    return LeafVerdict::refuted("leaf signature key is not the certified device key");
  }
  return LeafVerdict::certified();
}

IdentityDirectory identity_directory_from_rows(std::vector<core::AddedIdentity> rows) {
  IdentityDirectory directory;
  for (auto& row : rows) {
    // The id is copied before the row is moved from. A repeated user id replaces the earlier row.
    // Setting `pinned` is left to pin_to_local_trust.
    std::string key = row.user_id;
    directory.users.insert_or_assign(std::move(key), std::move(row));
  }
  return directory;
}

asio::awaitable<CoreResult<IdentityDirectory>> pin_to_local_trust(std::shared_ptr<core::AppState> state,
                                                                  IdentityDirectory directory, std::string user_id) {
  // This device's own account key is the trusted one; while it does not load (locked,
  // say) the service's copy stands.
  auto own_key_call = own_account_key(state, user_id);
  auto own_key = co_await std::move(own_key_call);
  if (own_key) {
    if (auto own = directory.users.find(user_id); own != directory.users.end()) {
      own->second.account_id_pub = api::base64_encode(*own_key);
    }
  }

  auto guard = co_await state->db()->mutex.lock();
  auto& slot = *state->db();
  if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  auto pins = slot.connection->prepare("SELECT peer_user_id, account_id_pub FROM contact_verification");
  if (!pins) co_return std::unexpected(std::move(pins.error()));
  while (true) {
    auto row = pins->step();
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto peer = pins->text(0);
    if (!peer) co_return std::unexpected(std::move(peer.error()));
    auto pinned_key = pins->bytes(1);
    if (!pinned_key) co_return std::unexpected(std::move(pinned_key.error()));
    if (*peer == user_id) continue;
    auto entry = directory.users.find(*peer);
    if (entry == directory.users.end()) continue;
    const auto served_key = decoded(entry->second.account_id_pub);
    // A missing or undecodable served key needs no action, since verify_leaf_device then answers
    // unverifiable by itself.
    if (!served_key || std::ranges::equal(*served_key, *pinned_key)) continue;
    core::diag_logf(
        "[mls] reconcile: account_id_pub for {} differs from the local pin \u2014 treating every leaf of theirs as "
        "unverifiable this pass",
        *peer);
    // With the key gone, every device of this peer gets "no account_id_pub"; neither the served
    // key nor the pinned one is used.
    entry->second.account_id_pub.reset();
  }
  // Reached once the whole pin table has been read. A database error returns earlier, so a
  // half-checked directory is not handed out as pinned.
  directory.pinned = true;
  co_return directory;
}

asio::awaitable<CoreResult<IdentityDirectory>> load_identity_directory(std::shared_ptr<core::AppState> state,
                                                                       std::string user_id,
                                                                       std::vector<std::string> user_ids) {
  auto rows_call = fetch_roster_identities(state, std::move(user_ids));
  auto rows = co_await std::move(rows_call);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto pin_call = pin_to_local_trust(state, identity_directory_from_rows(std::move(*rows)), std::move(user_id));
  co_return co_await std::move(pin_call);
}

// Best effort: a failed post is logged and the caller is not told.
asio::awaitable<void> report_uncertified_leaf(std::shared_ptr<core::AppState> state, std::string user_id,
                                              std::string device_id, std::string detail) {
  core::SecurityEventBody body{.kind = "uncertified_mls_leaf",
                               .device_id = std::move(device_id),
                               .metadata = std::move(detail),
                               .user_id = std::move(user_id)};
  auto post_call = post_security_event(state, std::move(body));
  auto posted = co_await std::move(post_call);
  if (!posted) {
    core::diag_logf("[mls] DS security-event for uncertified leaf failed (non-fatal): {}", posted.error().display());
  }
}

std::optional<std::uint16_t> signature_scheme_of_suite(std::uint16_t suite) {
  for (const auto& [code, scheme] : kSuiteSchemes) {
    if (code == suite) return scheme;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> welcome_ciphersuite(const grovekit::Welcome& welcome) {
  const auto suite = static_cast<std::uint16_t>(welcome.cipher_suite);
  if (!signature_scheme_of_suite(suite)) return std::nullopt;
  return suite;
}

// Removes equal neighbours, so the input has to be sorted for full effect: a, a, b becomes a, b,
// but a, b, a stays as it is.
void dedup_strings(std::vector<std::string>& texts) {
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace venlox::engine::mls
