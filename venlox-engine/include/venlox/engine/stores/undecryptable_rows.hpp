#pragma once
// Placeholders that keep what it takes to open their message later: the sealed bytes (in
// the row's ciphertext), the reply target the envelope named, and why the message did not
// open with the group where it stood then. When the group later holds the secrets of the
// message's epoch, the ingest opens it again and the row is healed in place; until then it
// stays undecryptable with its reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/stores/ingest_store.hpp"

namespace venlox::engine::stores {

// Placeholders kept per conversation. Each stands for an envelope the service served that
// did not open here, and nothing bounds what a service serves: past this many, the oldest go,
// so an answer of random bytes under new ids cannot bury a conversation. A real message whose
// placeholder went is still stored when an honest copy of it comes.
inline constexpr std::int64_t kPlaceholdersKept = 500;

struct KeptPlaceholder {
  std::string conversation_id;
  std::string message_id;
  std::string sender_id;
  std::string sent_at;
  std::optional<std::string> reply_to_id;
  crypto::Bytes sealed;
  LossReason loss = LossReason::failed;
  std::optional<OpenFailure> failure;  // none: the message's epoch was never reached here
};
// The placeholder row (an existing row of the id is left alone, but a placeholder written
// without its bytes gains them) and its reason. Failures are logged
// "[loss] could not write placeholder for {}: {}".
void write_kept_placeholder(core::db::Connection& db, const KeptPlaceholder& placeholder);

struct ReopenCandidate {
  std::string message_id;
  std::string conversation_id;
  std::string sender_id;
  std::string sent_at;
  std::optional<std::string> reply_to_id;
  crypto::Bytes sealed;
  std::optional<MlsPosition> tried_at;  // where the group stood at the last attempt
};
// The conversation's placeholders that keep their sealed bytes, oldest first. Errors: none.
std::vector<ReopenCandidate> reopen_candidates(core::db::Connection& db, std::string_view conversation_id);
// Another attempt that failed: its reason replaces the kept one.
void record_reopen_failure(core::db::Connection& db, std::string_view message_id, const OpenFailure& failure);
// The reason a placeholder keeps ("too distant in the past (message at (0, 1), group at
// (0, 10))"); none for a row without one.
std::optional<std::string> undecryptable_reason(core::db::Connection& db, std::string_view message_id);
// Drops the kept reason of a row that opened.
void forget_undecryptable_reason(core::db::Connection& db, std::string_view message_id);
// Drops the conversation's oldest placeholders (by sent time, then id) past
// kPlaceholdersKept, with their kept reasons, in one savepoint; logs one line when any go.
// The number dropped; 0 when the statement fails (logged).
std::int64_t bound_placeholders(core::db::Connection& db, std::string_view conversation_id);
// Drops the sealed bytes a placeholder keeps once its message can never open; the row stays
// a placeholder with its reason. A readable row is left alone.
void forget_sealed_bytes(core::db::Connection& db, std::string_view message_id);

}  // namespace venlox::engine::stores
