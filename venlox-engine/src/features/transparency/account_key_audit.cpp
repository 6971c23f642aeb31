/*
 * Verifies one user's entries in a published log of account keys and turns the outcome into an
 * audit answer, either for a contact's pinned key or for the user's own key. account_key_log_check
 * gathers the key set and the served log key, then runs the download and verification on a
 * blocking pool. The outcome functions pick one verdict row from that result. The trust rows come
 * first, so keys are compared only when the log key is trusted and the published chain held. A log
 * check that fails becomes an answer with status Unavailable, while a closed database or an
 * unobtainable own key is returned as an error.
 */
#include "venlox/engine/transparency/account_key_audit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brindle/audits.hpp"
#include "brindle/fetch.hpp"
#include "brindle/records.hpp"
#include "brindle/signatures.hpp"
#include "brindle/trust.hpp"
#include "venlox/api/wire_record_partial.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/digest_text.hpp"
#include "venlox/engine/safety/safety_commands.hpp"
#include "venlox/text/ascii_case.hpp"
#include "tree_download.hpp"

namespace venlox::engine::transparency {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

// The first rows of both audits' tables: whether the log may be believed at all, and
// whether the published chain held.
struct AuditRow {
  AuditStatus status;
  // Set on the Alarm and Unavailable rows; Ok and Pending rows carry only the detail text.
  std::optional<AuditReason> reason;
  std::string detail;
};

// Returns the row that ends the audit early, or nullopt when the log's statements may be used. The
// order matters: what the chain says counts for nothing until the key that signs for it has been
// accepted.
std::optional<AuditRow> log_trust_row(const AccountKeyCheck& check, const std::vector<PinnedLogKey>& table,
                                      std::uint64_t now_ms) {
  switch (served_key_trust(check.served_key, table, check.key_set.keys, now_ms)) {
    case KeyTrust::Untrusted:
      return AuditRow{AuditStatus::Alarm, reason(ReasonKind::LogKeyUntrusted),
                      untrusted_key_text(check.served_key, table)};
    // With no pin to compare against there is no evidence either way, so this is Unavailable and
    // not an Alarm.
    case KeyTrust::Unpinned:
      return AuditRow{AuditStatus::Unavailable, reason(ReasonKind::LogKeyUnpinned), std::string(kUnpinnedDetail)};
    case KeyTrust::Trusted: break;
  }
  if (check.key_set.reason) {
    return AuditRow{AuditStatus::Alarm, reason(ReasonKind::LogKeySetUnattributed),
                    unattributed_detail(*check.key_set.reason)};
  }
  if (!check.report.chain_valid) {
    // Only the first violation is shown. verify_account_key_log records a bad head signature
    // before anything else, so that one takes precedence over the entry failures. The fixed text
    // covers an invalid report that lists no violation.
    return AuditRow{AuditStatus::Alarm, reason(ReasonKind::HistoryInvalid),
                    check.report.violations.empty() ? std::string("the published account-key chain failed verification")
                                                    : check.report.violations.front()};
  }
  return std::nullopt;
}

// a < b with a signed and b unsigned, as numbers.
bool signed_below(std::int64_t a, std::uint64_t b) { return a < 0 || static_cast<std::uint64_t>(a) < b; }

// A missing row and a failed read both give nullopt, which peer_audit_outcome handles as a peer
// that is not pinned. The key is converted to lowercase hex, the text form in which the report's
// keys are compared.
std::optional<PeerPin> read_peer_pin(core::db::Connection& db, const std::string& peer_user_id) {
  auto statement = db.prepare("SELECT account_id_pub, identity_version FROM contact_verification WHERE peer_user_id = ?1",
                              {std::string_view(peer_user_id)});
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  auto key = statement->bytes(0);
  auto version = statement->integer(1);
  if (!key || !version) return std::nullopt;
  return PeerPin{.account_id_pub = core::lowercase_hex(*key), .identity_version = *version};
}

}  // namespace

// Runs synchronously, network download included, so it belongs on a blocking thread. The error
// result is returned only when the download step fails. Whatever is wrong with the downloaded data
// is collected in `violations` with `chain_valid` false, so the caller still gets the keys that
// were seen.
std::expected<AccountKeyReport, brindle::VerifierError> verify_account_key_log(
    const std::string& base_url, const std::string& user_id, const std::optional<std::string>& proxy_url,
    const KeySetOutcome& key_set, const std::vector<std::string>& pinned) {
  // One clock reading serves both the download and the check of the head, so the two judge time
  // alike.
  const std::uint64_t now = brindle::unix_time_ms();
  // Gives download_tree the positions of this user's entries. It borrows `user_id`, which outlives
  // the synchronous call.
  auto pick = [&user_id](const std::vector<brindle::Entry>& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& [index, leaf] : brindle::user_leaves(entries, user_id)) out.push_back(index);
    return out;
  };
  auto bundle = download_tree(base_url, brindle::kAccountKeysTree, brindle::kAccountKeyTenant, proxy_url, key_set,
                              pinned, pick, now);
  if (!bundle) return std::unexpected(bundle.error());
  auto leaves = brindle::user_leaves(bundle->entries, user_id);

  AccountKeyReport report{.user_id = user_id};
  const auto verified = brindle::verify_bundle_head(*bundle, now, brindle::kAccountKeysLabel);
  // A bad signature does not stop the work: the entries are still listed and checked, and the flag
  // makes `chain_valid` false at the end.
  if (!verified.signature_valid) {
    report.violations.emplace_back("account STH signature is invalid \u2014 published head is not trustworthy");
  }
  // The chain below must be replayed in sequence order. Each leaf keeps its tree index through the
  // sort, so the inclusion check still looks at the right position, and entries with equal `seq`
  // keep their relative order.
  std::stable_sort(leaves.begin(), leaves.end(), [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
  bool all_included = true;
  for (const auto& [index, leaf] : leaves) {
    const bool included = verified.check_inclusion(bundle->entries, index);
    if (!included) {
      all_included = false;
      report.violations.push_back(fmt::format("key version {} (seq {}) is not provably included in the signed account tree",
                                              leaf.identity_version, leaf.seq));
    }
    report.keys.push_back(PublishedAccountKey{.identity_version = leaf.identity_version,
                                              .seq = leaf.seq,
                                              .account_id_pub = leaf.account_id_pub,
                                              .included = included});
  }
  // Replays this user's entries into a fresh log whose validator judges each one as it is
  // appended. This covers the succession of keys, whereas the inclusion check above only ties each
  // entry to the signed head.
  brindle::EntryLog chain;
  chain.register_validator(std::string(brindle::kAccountKeyTenant), brindle::account_key_validator);
  bool chain_held = true;
  for (const auto& [index, leaf] : leaves) {
    // The loop goes on after a refused entry, so the report can list several violations.
    if (auto appended = chain.append(brindle::account_key_entry(leaf)); !appended) {
      chain_held = false;
      report.violations.push_back(appended.error().text());
    }
  }
  report.found = !leaves.empty();
  report.sth_tree_size = verified.tree_size;
  report.root_hex = verified.root_hex;
  // All three checks must hold. With no entries for the user the last two hold trivially, so only
  // the signature decides; the audits then answer Pending instead of raising an alarm over an
  // empty history.
  report.chain_valid = verified.signature_valid && all_included && chain_held;
  // Has to come after `chain_valid` is assigned, since it is handed that value along with the
  // violations.
  brindle::note_unattributed_key_set(key_set.reason, report.chain_valid, report.violations);
  return report;
}

// Parameters are taken by value so that they stay alive in the coroutine frame across each
// suspension. The error is plain text, which both audits place in their `detail`.
asio::awaitable<std::expected<AccountKeyCheck, std::string>> account_key_log_check(
    std::shared_ptr<core::AppState> state, LogSettings settings, std::string user_id,
    std::shared_ptr<const std::string> route) {
  auto key_set_call = resolve_key_set(state, settings, route, std::string(brindle::kAccountKeysLabel));
  auto key_set = co_await std::move(key_set_call);
  if (!key_set) co_return std::unexpected(std::move(key_set.error()));

  const std::string tree = brindle::tree_base(brindle::log_base(settings.base_url), brindle::kAccountKeysTree);
  auto doc_call = fetch_served_key_doc(state, route, brindle::public_key_url(tree));
  auto doc = co_await std::move(doc_call);
  if (!doc) {
    co_return std::unexpected("could not fetch the log's public key: " +
                              core::core_error_to_string(CoreError::network(doc.error().text)));
  }
  // Reduced to one letter case here, so the later trust lookup and the untrusted-key text work
  // with the same form.
  std::string served = text::ascii_lower(doc->public_key);

  // The closure owns copies of everything it needs because it runs on a pool thread. The key set
  // is copied, not moved, as it is also part of the result returned below.
  auto verify = [base = settings.base_url, user_id, proxy = log_proxy_url(route), outcome = *key_set,
                 pinned = pinned_keys_of(settings)] {
    return verify_account_key_log(base, user_id, proxy, outcome, pinned);
  };
  std::exception_ptr failure;
  // std::expected needs some value before the call; this empty error is a filler that a completed
  // task replaces.
  std::expected<AccountKeyReport, brindle::VerifierError> report = std::unexpected(brindle::VerifierError{});
  try {
    auto verify_call = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(verify));
    report = co_await std::move(verify_call);
  } catch (...) {
    failure = std::current_exception();
  }
  // Must be tested before `report`: after an exception the report still holds the empty filler
  // error, and the real cause would be lost.
  if (failure) co_return std::unexpected("account verifier task failed: " + task_failure_text(failure));
  // Here the task ran to its end and reported an error itself, as opposed to throwing.
  if (!report) co_return std::unexpected("verifying the account-key log failed: " + report.error().text());
  co_return AccountKeyCheck{.report = std::move(*report), .served_key = std::move(served), .key_set = std::move(*key_set)};
}

namespace {

// The peer table past its trust rows; `rotated` is set only by the rotated row.
AuditRow peer_row(const AccountKeyReport& report, const PeerPin& pin, bool& rotated) {
  const auto& keys = report.keys;
  // An empty history is an expected state for a new account, hence Pending. Returning here also
  // guarantees the maximum below a non-empty range.
  if (!report.found || keys.empty()) {
    return {AuditStatus::Pending, std::nullopt, "this peer has no published key history yet \u2014 the log publishes daily"};
  }
  // The pin may match any published version, not just the newest, so a peer who has changed keys
  // since pinning does not raise an alarm.
  const bool published = std::ranges::any_of(keys, [&](const auto& key) { return same_hex(key.account_id_pub, pin.account_id_pub); });
  if (!published) {
    return {AuditStatus::Alarm, reason(ReasonKind::PeerKeyAbsent),
            "the key you pinned for this peer is ABSENT from the published log \u2014 the server showed you a key it never "
            "published"};
  }
  const std::uint64_t greatest = std::ranges::max(keys, {}, &PublishedAccountKey::identity_version).identity_version;
  // With a pin at version 2 and a greatest version of 3 the peer has rotated; with both at 3 the
  // plain Ok below applies. signed_below is needed because a direct comparison would convert a
  // negative version to a huge unsigned number.
  if (signed_below(pin.identity_version, greatest)) {
    rotated = true;
    return {AuditStatus::Ok, std::nullopt,
            fmt::format("the key you pinned is in the published history; the peer has since rotated to a newer version ({})",
                        greatest)};
  }
  return {AuditStatus::Ok, std::nullopt, "the key you pinned for this peer is correctly published"};
}

// The self table past its trust rows.
AuditRow self_row(const AccountKeyReport& report, const std::string& local_key_hex, std::int64_t local_version) {
  const auto& keys = report.keys;
  if (keys.empty()) {
    return {AuditStatus::Pending, std::nullopt,
            "your key history is not in the published log yet \u2014 the log publishes daily, so a recent signup is "
            "invisible until the next publish"};
  }
  // The greatest version; among equals the one listed last.
  const PublishedAccountKey* newest = &keys.front();
  // The report lists keys by ascending `seq`, so among equal versions the last one is also the one
  // with the highest `seq`.
  for (const auto& key : keys) {
    if (key.identity_version >= newest->identity_version) newest = &key;
  }
  const std::uint64_t published = newest->identity_version;
  // Versions are settled before keys are compared. With 3 published, a local 2 is an Alarm, since
  // a key exists that this device does not hold; a local 4 is Pending, since the log may lag
  // behind; a local 3 goes on to the key comparison.
  if (signed_below(local_version, published)) {
    return {AuditStatus::Alarm,
            AuditReason{.kind = ReasonKind::SelfNewerKey, .published = static_cast<std::int64_t>(published), .local = local_version},
            fmt::format("the log publishes a newer key version ({}) than this device holds ({}) \u2014 possible "
                        "unauthorized key rotation",
                        published, local_version)};
  }
  // The cast cannot wrap: a negative local version counts as below any published one and has
  // already returned.
  if (static_cast<std::uint64_t>(local_version) != published) {
    return {AuditStatus::Pending, std::nullopt,
            fmt::format("your current key version {} is not in the published log yet (newest published is version {}) "
                        "\u2014 the log publishes daily",
                        local_version, published)};
  }
  // Both sides now name the same version, so differing keys can no longer be explained by a
  // rotation or a late publish.
  if (same_hex(newest->account_id_pub, local_key_hex)) {
    return {AuditStatus::Ok, std::nullopt, fmt::format("your account key is correctly published at version {}", local_version)};
  }
  return {AuditStatus::Alarm, AuditReason{.kind = ReasonKind::SelfDifferentKey, .version = local_version},
          fmt::format("the log publishes a DIFFERENT key for you at version {} than this device holds \u2014 possible "
                      "selective targeting",
                      local_version)};
}

// Copies a verdict into either audit type; it needs only the three fields they share, and the rest
// of `out` passes through untouched.
template <class Audit>
Audit with_row(Audit out, AuditRow row) {
  out.status = row.status;
  out.reason = std::move(row.reason);
  out.detail = std::move(row.detail);
  return out;
}

}  // namespace

PeerKeyAudit peer_audit_outcome(const AccountKeyCheck& check, const std::string& peer_user_id,
                                const std::optional<PeerPin>& pin, const std::vector<PinnedLogKey>& table,
                                std::uint64_t now_ms) {
  // The status here is a starting value that each path below replaces through with_row. The report
  // is attached whatever the verdict, so an Alarm arrives with its evidence.
  PeerKeyAudit out{.status = AuditStatus::Ok,
                   .reason = std::nullopt,
                   .detail = {},
                   .peer_user_id = peer_user_id,
                   .pinned_identity_version = pin ? std::optional(pin->identity_version) : std::nullopt,
                   .key_rotated = false,
                   .report = check.report};
  // Tested ahead of the pin, so an untrusted log is reported even for a peer who was never pinned.
  if (auto row = log_trust_row(check, table, now_ms)) return with_row(std::move(out), std::move(*row));
  if (!pin) {
    return with_row(std::move(out), {AuditStatus::Pending, std::nullopt,
                                     "you have not pinned this peer's key yet, so there is nothing to audit against"});
  }
  // Kept as a separate statement because peer_row writes `out.key_rotated`. Inside the with_row
  // call the order of argument evaluation is unspecified, so `out` could be moved from before the
  // flag was set.
  auto row = peer_row(check.report, *pin, out.key_rotated);
  return with_row(std::move(out), std::move(row));
}

SelfKeyAudit self_audit_outcome(const AccountKeyCheck& check, const std::string& local_key_hex,
                                std::int64_t local_version, const std::vector<PinnedLogKey>& table,
                                std::uint64_t now_ms) {
  SelfKeyAudit out{.status = AuditStatus::Ok,
                   .reason = std::nullopt,
                   .detail = {},
                   .my_identity_version = local_version,
                   .my_account_id_pub = local_key_hex,
                   .report = check.report};
  if (auto row = log_trust_row(check, table, now_ms)) return with_row(std::move(out), std::move(*row));
  // self_row does not touch `out`, so here the call can stand directly among the arguments.
  return with_row(std::move(out), self_row(check.report, local_key_hex, local_version));
}

asio::awaitable<CoreResult<PeerKeyAudit>> peer_account_key_audit(std::shared_ptr<core::AppState> state,
                                                                 LogSettings settings, std::string peer_user_id) {
  std::optional<PeerPin> pin;
  {
    // The inner scope releases the database lock before the network work starts; otherwise other
    // database users would wait for the whole log check. The pin is copied out, so nothing refers
    // to the connection afterwards.
    core::DatabaseSlot& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    // Checked while the lock is held, so the connection cannot be judged present and then be gone
    // for the read that follows.
    if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
    pin = read_peer_pin(*slot.connection, peer_user_id);
  }
  auto check_call = account_key_log_check(state, settings, peer_user_id, core::overlay_route_address(*state));
  auto check = co_await std::move(check_call);
  if (!check) {
    // The call still succeeds here: the caller gets a normal answer with no report, and the pinned
    // version is kept so it can be shown.
    co_return PeerKeyAudit{.status = AuditStatus::Unavailable,
                           .reason = reason(ReasonKind::LogUnreachable),
                           .detail = std::move(check.error()),
                           .peer_user_id = peer_user_id,
                           .pinned_identity_version = pin ? std::optional(pin->identity_version) : std::nullopt,
                           .key_rotated = false,
                           .report = std::nullopt};
  }
  // The clock is read after the check has finished, so key trust is judged at the time of the
  // answer and not of the request.
  co_return peer_audit_outcome(*check, peer_user_id, pin, settings.trust_table, brindle::unix_time_ms());
}

asio::awaitable<CoreResult<SelfKeyAudit>> self_account_key_audit(std::shared_ptr<core::AppState> state,
                                                                 LogSettings settings, std::string my_user_id) {
  // The user's own key comes through the same call as a peer's, given the user's own id.
  auto key_call = safety::fetch_peer_account_key(state, my_user_id);
  auto mine = co_await std::move(key_call);
  // Without this key there is nothing to compare the log with, so the whole call fails instead of
  // answering Unavailable.
  if (!mine) co_return std::unexpected(std::move(mine.error()));
  const std::string key_hex = core::lowercase_hex(mine->key);
  auto check_call = account_key_log_check(state, settings, my_user_id, core::overlay_route_address(*state));
  auto check = co_await std::move(check_call);
  if (!check) {
    co_return SelfKeyAudit{.status = AuditStatus::Unavailable,
                           .reason = reason(ReasonKind::LogUnreachable),
                           .detail = std::move(check.error()),
                           .my_identity_version = mine->identity_version,
                           .my_account_id_pub = key_hex,
                           .report = std::nullopt};
  }
  co_return self_audit_outcome(*check, key_hex, mine->identity_version, settings.trust_table, brindle::unix_time_ms());
}

namespace {

// Each table ties struct members to their JSON names. The names are part of the wire format, so
// renaming a member leaves the output unchanged as long as its string stays.
constexpr api::WireField<PublishedAccountKey> kPublishedAccountKeyFields[] = {
    api::field<&PublishedAccountKey::identity_version>("identity_version"),
    api::field<&PublishedAccountKey::seq>("seq"),
    api::field<&PublishedAccountKey::account_id_pub>("account_id_pub"),
    api::field<&PublishedAccountKey::included>("included")};
constexpr api::WireRecord<PublishedAccountKey> kPublishedAccountKey{"struct PublishedAccountKey",
                                                                    kPublishedAccountKeyFields, api::WireForms::object};

constexpr api::WireField<AccountKeyReport> kAccountKeyReportFields[] = {
    api::field<&AccountKeyReport::user_id>("user_id"),
    api::field<&AccountKeyReport::found>("found"),
    api::field<&AccountKeyReport::sth_tree_size>("sth_tree_size"),
    api::field<&AccountKeyReport::root_hex>("root_hex"),
    api::field<&AccountKeyReport::keys>("keys"),
    api::field<&AccountKeyReport::chain_valid>("chain_valid"),
    api::field<&AccountKeyReport::violations>("violations")};
constexpr api::WireRecord<AccountKeyReport> kAccountKeyReport{"struct AccountKeyReport", kAccountKeyReportFields,
                                                              api::WireForms::object};

// Each answer starts with its verdict: "status", "detail", and "reason" only when there is one.
constexpr api::WireField<PeerKeyAudit> kPeerKeyAuditFields[] = {
    api::field<&PeerKeyAudit::status>("status"),
    api::field<&PeerKeyAudit::detail>("detail"),
    api::field_left_out_when_default<&PeerKeyAudit::reason>("reason"),
    api::field<&PeerKeyAudit::peer_user_id>("peer_user_id"),
    api::field<&PeerKeyAudit::pinned_identity_version>("pinned_identity_version"),
    api::field<&PeerKeyAudit::key_rotated>("key_rotated"),
    api::field<&PeerKeyAudit::report>("report")};
constexpr api::WireRecord<PeerKeyAudit> kPeerKeyAudit{"struct PeerKeyAudit", kPeerKeyAuditFields, api::WireForms::object};

constexpr api::WireField<SelfKeyAudit> kSelfKeyAuditFields[] = {
    api::field<&SelfKeyAudit::status>("status"),
    api::field<&SelfKeyAudit::detail>("detail"),
    api::field_left_out_when_default<&SelfKeyAudit::reason>("reason"),
    api::field<&SelfKeyAudit::my_identity_version>("my_identity_version"),
    api::field<&SelfKeyAudit::my_account_id_pub>("my_account_id_pub"),
    api::field<&SelfKeyAudit::report>("report")};
constexpr api::WireRecord<SelfKeyAudit> kSelfKeyAudit{"struct SelfKeyAudit", kSelfKeyAuditFields, api::WireForms::object};

}  // namespace

// The std::type_identity argument carries no data; it only selects the overload for the type being
// converted.
const api::WireRecord<PublishedAccountKey>& wire_record(std::type_identity<PublishedAccountKey>) {
  return kPublishedAccountKey;
}
const api::WireRecord<AccountKeyReport>& wire_record(std::type_identity<AccountKeyReport>) { return kAccountKeyReport; }
const api::WireRecord<PeerKeyAudit>& wire_record(std::type_identity<PeerKeyAudit>) { return kPeerKeyAudit; }
const api::WireRecord<SelfKeyAudit>& wire_record(std::type_identity<SelfKeyAudit>) { return kSelfKeyAudit; }

// Written as an object: of the two writers, that one is the one that leaves an absent reason out.
nlohmann::ordered_json to_json(const AccountKeyReport& report) { return api::to_wire_json(report); }

nlohmann::ordered_json to_json(const PeerKeyAudit& audit) { return api::to_wire_json(audit); }

nlohmann::ordered_json to_json(const SelfKeyAudit& audit) { return api::to_wire_json(audit); }

}  // namespace venlox::engine::transparency
