#pragma once
// The account-key tree as seen for one user, and the two questions asked of it: is the key
// this device pinned for a contact one the log published (peer audit), and is the newest key
// the log publishes for the user exactly the key and version the delivery service lists
// (self audit)? Each run fetches everything anew and writes nothing: no pin, no notice.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brindle/merkle.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/transparency/key_set.hpp"
#include "venlox/engine/transparency/verdicts.hpp"

namespace venlox::engine::transparency {

struct PublishedAccountKey {
  std::uint64_t identity_version = 0;
  std::int64_t seq = 0;
  std::string account_id_pub;  // as the leaf wrote it
  bool included = false;
  friend bool operator==(const PublishedAccountKey&, const PublishedAccountKey&) = default;
};

struct AccountKeyReport {
  std::string user_id;
  bool found = false;
  std::uint64_t sth_tree_size = 0;
  std::string root_hex;
  std::vector<PublishedAccountKey> keys;  // ascending seq
  bool chain_valid = false;
  std::vector<std::string> violations;
  friend bool operator==(const AccountKeyReport&, const AccountKeyReport&) = default;
};

// What one run hands the outcome builders.
struct AccountKeyCheck {
  AccountKeyReport report;
  std::string served_key;  // lower case
  KeySetOutcome key_set;
};

// The pinned key as lower-case hex of its bytes, with its identity version.
struct PeerPin {
  std::string account_id_pub;
  std::int64_t identity_version = 0;
};

struct PeerKeyAudit {
  AuditStatus status = AuditStatus::Unavailable;
  std::optional<AuditReason> reason;
  std::string detail;
  std::string peer_user_id;
  std::optional<std::int64_t> pinned_identity_version;
  bool key_rotated = false;
  std::optional<AccountKeyReport> report;
};

struct SelfKeyAudit {
  AuditStatus status = AuditStatus::Unavailable;
  std::optional<AuditReason> reason;
  std::string detail;
  std::int64_t my_identity_version = 0;
  std::string my_account_id_pub;
  std::optional<AccountKeyReport> report;
};

// Blocking: the tree downloaded and verified for one user with one agent. `pinned` are the
// keys a served key document may name besides the key set's.
std::expected<AccountKeyReport, brindle::VerifierError> verify_account_key_log(
    const std::string& base_url, const std::string& user_id, const std::optional<std::string>& proxy_url,
    const KeySetOutcome& key_set, const std::vector<std::string>& pinned);

// Key set, served key, then the tree on the blocking pool; every failure is one text.
boost::asio::awaitable<std::expected<AccountKeyCheck, std::string>> account_key_log_check(
    std::shared_ptr<core::AppState> state, LogSettings settings, std::string user_id,
    std::shared_ptr<const std::string> route);

PeerKeyAudit peer_audit_outcome(const AccountKeyCheck& check, const std::string& peer_user_id,
                                const std::optional<PeerPin>& pin, const std::vector<PinnedLogKey>& table,
                                std::uint64_t now_ms);
SelfKeyAudit self_audit_outcome(const AccountKeyCheck& check, const std::string& local_key_hex,
                                std::int64_t local_version, const std::vector<PinnedLogKey>& table,
                                std::uint64_t now_ms);

// The pin read under the database slot (no open database: not_signed_in), then the run;
// a run that fails is an "unavailable" answer, not an error.
boost::asio::awaitable<core::CoreResult<PeerKeyAudit>> peer_account_key_audit(std::shared_ptr<core::AppState> state,
                                                                              LogSettings settings,
                                                                              std::string peer_user_id);
// The user's key as the delivery service lists it now, then the run; only that read fails
// the call.
boost::asio::awaitable<core::CoreResult<SelfKeyAudit>> self_account_key_audit(std::shared_ptr<core::AppState> state,
                                                                              LogSettings settings,
                                                                              std::string my_user_id);

nlohmann::ordered_json to_json(const AccountKeyReport& report);
nlohmann::ordered_json to_json(const PeerKeyAudit& audit);
nlohmann::ordered_json to_json(const SelfKeyAudit& audit);

}  // namespace venlox::engine::transparency
