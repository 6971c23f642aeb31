#pragma once
// Where the transparency log is and which of its keys this build believes, before any tree
// is downloaded: the log's base address, the build's trust table and key-set root, the key
// set the log serves resolved into the log keys the root authorises for one tree (or why it
// could not be tied to the root), and the judgement of the key the log serves for a tree.
// The account-key audits and the release check both start here.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brindle/documents.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/transparency/anchors.hpp"

namespace venlox::engine::transparency {

// One row of the build's trust table.
struct PinnedLogKey {
  std::string key_id;      // 16 lower-case hex digits
  std::string public_key;  // lower-case hex of the 1,312-byte ML-DSA-44 key
  std::optional<std::uint64_t> expires_at_ms;
  friend bool operator==(const PinnedLogKey&, const PinnedLogKey&) = default;
};

// What one check stands on, gathered once at its start.
struct LogSettings {
  std::string base_url;
  std::vector<PinnedLogKey> trust_table;  // the build's key, never the variable's
  std::vector<std::string> roots;         // the key-set roots this build accepts
  // VENLOX_VERIFY_PINNED_KEYS_HEX as it was set: more keys for the served-key check only.
  std::optional<std::string> extra_pinned;
};

// VENLOX_TRANSPARENCY_URL exactly as set (empty included), else the default.
std::string transparency_base_url(std::string_view default_url);
// The anchors (an empty key pins nothing), the address and the variable, read now.
LogSettings settings_from(const BuiltInAnchors& anchors);
LogSettings current_log_settings();

// The keys a served key document may be signed under: the table's, then the variable's.
std::vector<std::string> pinned_keys_of(const LogSettings& settings);

struct KeySetOutcome {
  std::vector<std::string> keys;  // lower-case hex, in statement order
  std::optional<std::string> reason;
  friend bool operator==(const KeySetOutcome&, const KeySetOutcome&) = default;
};

// The served key-set text (none when it could not be fetched) judged under the roots for
// one tree's label at `now_ms`.
KeySetOutcome key_set_outcome(std::optional<std::string_view> served, const std::vector<std::string>& roots,
                              std::string_view label, std::uint64_t now_ms);

// "socks5://<address>" for an overlay route; none without one.
std::optional<std::string> log_proxy_url(const std::shared_ptr<const std::string>& route);

// Blocking: fetches the key set with an agent of its own. Only an agent that cannot be built
// is an error.
std::expected<KeySetOutcome, std::string> fetch_key_set_outcome(const std::string& base_url,
                                                                const std::optional<std::string>& proxy_url,
                                                                std::string_view label,
                                                                const std::vector<std::string>& roots);
// The same on the blocking pool; a task that does not complete is "key-set task failed: …".
boost::asio::awaitable<std::expected<KeySetOutcome, std::string>> resolve_key_set(
    std::shared_ptr<core::AppState> state, LogSettings settings, std::shared_ptr<const std::string> route,
    std::string label);

enum class KeyTrust : std::uint8_t { Trusted, Untrusted, Unpinned };

// Hex texts compared without regard to ASCII case: the key-set keys first, then every
// unexpired table row. Unpinned: neither gave anything to compare with.
KeyTrust served_key_trust(std::string_view served, const std::vector<PinnedLogKey>& table,
                          const std::vector<std::string>& key_set_keys, std::uint64_t now_ms);
std::string untrusted_key_text(std::string_view served, const std::vector<PinnedLogKey>& table);
// More than 12 characters: the first 6, "…", the last 4 (counted in characters).
std::string abbreviate_key(std::string_view text);
bool same_hex(std::string_view a, std::string_view b);

// One GET of a tree's key document with the shared HTTP client for the route.
struct ServedKeyFailure {
  enum class Kind : std::uint8_t { Transport, Status, Unreadable };
  Kind kind = Kind::Transport;
  std::string text;  // the HTTP client's own text, or the reader's
};
boost::asio::awaitable<std::expected<brindle::PublicKeyDoc, ServedKeyFailure>> fetch_served_key_doc(
    std::shared_ptr<core::AppState> state, std::shared_ptr<const std::string> route, std::string url);

// The text of a run's blocking task that threw instead of answering.
std::string task_failure_text(const std::exception_ptr& failure);

}  // namespace venlox::engine::transparency
