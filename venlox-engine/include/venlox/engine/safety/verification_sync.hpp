#pragma once
// The user's verification decisions shared between the account's own devices. The delivery
// service keeps one sealed blob of every decision; a sync pulls it, merges it into the local
// table (the later decision wins, "not verified" wins a tie), derives the pins' verified
// marks again, and pushes the merged table back whenever this device holds a record the
// blob lacks. A blob that will not open is replaced. One sync runs at a time in the
// process, whoever started it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/core/transient_mutex.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/account/account_blob.hpp"
#include "venlox/engine/safety/contact_pins.hpp"

namespace venlox::engine::safety {

inline constexpr std::string_view kVerificationSyncLabel = "venlox-verification-sync-v1";

// Held by a sync from its first step to its last: one per process context, so every
// account session of the run shares it.
struct VerificationSyncLock {
  core::TransientAsyncMutex verification_sync_lock;
};

// Gives every pin marked verified without a record one, decided when the pin was last
// updated (now when that time does not read), for the key pinned.
core::CoreResult<void> backfill_verification_records(core::db::Connection& db);

// Merges the remote records in order: a malformed one is skipped; one later than the local
// record (by text), or equal to a local "verified" while saying "not verified", replaces
// it. Each peer's pin is derived again; the peers whose mark changed, in merge order.
core::CoreResult<std::vector<std::string>> merge_remote_verifications(core::db::Connection& db,
                                                                      const std::vector<VerificationRecord>& remote);

// Whether some local record has no identical twin among the remote ones (a peer named twice
// remotely is compared with its later record).
bool verification_push_needed(const std::vector<VerificationRecord>& local,
                              const std::vector<VerificationRecord>& remote);

// The records as a compact JSON array, sealed under the account's key.
core::CoreResult<account::SealedAccountBlob> seal_verification_blob(crypto::ByteView account_key,
                                                                    std::string_view user_id,
                                                                    const std::vector<VerificationRecord>& records);
// The records of a blob; "parse verifications: <reason>" when the body is no such array.
core::CoreResult<std::vector<VerificationRecord>> open_verification_blob(crypto::ByteView account_key,
                                                                         std::string_view user_id,
                                                                         crypto::ByteView nonce,
                                                                         crypto::ByteView ciphertext);

// One sync: the peers whose pin's verified mark changed, in merge order (repeats kept).
boost::asio::awaitable<core::CoreResult<std::vector<std::string>>> sync_verifications(
    std::shared_ptr<core::AppState> state, std::string user_id);

// The background sync after a decision: runs one sync and logs a failure ("[verification-
// sync] push failed (will retry on the next sync): <error>"); the next sync is the retry.
boost::asio::awaitable<void> run_verification_sync_task(std::shared_ptr<core::AppState> state, std::string user_id);

}  // namespace venlox::engine::safety
