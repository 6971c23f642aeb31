#pragma once
// What the stand-in bot host keeps of each bot it runs, in DIR/world.db (SQLite, owner-only):
// the pairing it opened (ids, code, poll secret), the keys it made for it, what the service
// made of it (the bot's user and group), the approvals it accepted and the messages it has
// answered. Each record is written whole as soon as it changes, so a restart (or a kill -9)
// resumes every bot where it stood.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::bothost {

// Where a pairing stands, as the host last learnt it from the service.
enum class PairingStage : std::uint8_t { open, created, host_approved, expired, refused };
std::string_view stage_name(PairingStage stage);
std::optional<PairingStage> stage_from_name(std::string_view name);

// The host's last word to the service about the App it runs.
struct HostReport {
  std::string state;   // "running", "awaiting_approval" or "refused"
  std::string reason;  // a refusal code ("" while running)
  std::string detail;
  friend bool operator==(const HostReport&, const HostReport&) = default;
};

struct BotRecord {
  std::string request_id;
  std::string device_id;
  std::string device_name;
  std::string app;                   // the App folder's name under testdata/bots/
  std::optional<std::string> target_bot;  // a further host of this bot; none: a new bot
  bool development = false;
  // Secrets, standard base64. The account seed only for a new bot or a bot this host runs.
  std::string account_seed;
  std::string account_id_pub;
  std::string signer;           // the device's ML-DSA-44 pair in its stored form
  std::string ephemeral_pub;
  std::string db_key;
  std::string poll_secret;
  std::string code;
  std::int64_t expires_at = 0;

  PairingStage stage = PairingStage::open;
  std::optional<std::string> bot_user_id;
  std::optional<std::string> group_id;
  std::optional<std::string> served_host_approval;  // as the service served it, not yet checked
  std::optional<std::string> host_approval;  // the signed approval, once accepted
  std::optional<std::string> host_approval_refusal;
  std::int64_t accepted_seq = 0;             // the highest App approval this host ran under
  std::optional<std::string> offered_manifest;  // a build offered in place of the App's own
  bool withhold_key_packages = false;
  bool joined = false;
  std::int64_t messages_handled = 0;
  std::optional<HostReport> report;
  friend bool operator==(const BotRecord&, const BotRecord&) = default;
};

nlohmann::json record_json(const BotRecord& record);
// None when a required member is missing or of the wrong type; members it does not know (as an
// older host wrote) are passed over.
std::optional<BotRecord> record_from_json(const nlohmann::json& value);

// The host's database. Opening makes the folder owner-only and the tables when missing.
class HostWorld {
 public:
  static core::CoreResult<HostWorld> open(const std::filesystem::path& state_dir);

  core::CoreResult<std::vector<BotRecord>> load_all();
  core::CoreResult<void> save(const BotRecord& record);
  // The messages a bot answered: marked once its answer went out, so an answer cut short by
  // a crash is given again rather than never.
  core::CoreResult<std::set<std::string>> answered_ids(std::string_view request_id);
  // A message looked at and left without an answer (not the bot's, or refused for good).
  core::CoreResult<void> mark_answered(std::string_view request_id, std::string_view message_id);
  // An answer that went out: the mark and the bot's record (its count) in one transaction, so
  // a crash never leaves one without the other.
  core::CoreResult<void> record_answer(const BotRecord& record, std::string_view message_id);
  // The bridge App's Discord messages posted but not yet confirmed to the relay: by link, the
  // highest number posted. Kept right after each post, so a host restarted before its next pull
  // confirms them then instead of posting them again.
  core::CoreResult<std::map<std::string, std::int64_t>> relay_acks(std::string_view request_id);
  core::CoreResult<void> keep_relay_ack(std::string_view request_id, std::string_view link_id, std::int64_t seq);
  // The relay took these: each link's row goes unless a later post was kept meanwhile.
  core::CoreResult<void> drop_relay_acks(std::string_view request_id, const std::map<std::string, std::int64_t>& told);

 private:
  explicit HostWorld(core::db::Connection db) : db_(std::move(db)) {}
  core::db::Connection db_;
};

}  // namespace venlox::bothost
