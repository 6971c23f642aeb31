#pragma once
// The moment a commit becomes canonical: posting it to the delivery service, asking the
// service afterwards whether the commit it holds for an epoch is byte for byte ours (when
// an answer was lost or the race looked lost), and removing a locally merged external-join
// branch the service did not take.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/ds/commit_submission.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::mls {

// One added device's Welcome as the committer hands it over.
struct WelcomeFor {
  std::string recipient_id;
  std::string recipient_device_id;
  crypto::Bytes welcome;  // the encoded MLS Welcome message
  friend bool operator==(const WelcomeFor&, const WelcomeFor&) = default;
};

// A commit and what goes with it, in raw form.
struct CommitUpload {
  std::string conversation_id;
  std::int64_t generation = 0;
  std::int64_t based_on_epoch = 0;
  // The epoch the commit closes; a migration names the old generation's head here, an
  // external join names none.
  std::optional<std::int64_t> closes_epoch;
  std::string sender_id;
  crypto::Bytes commit;  // the encoded MLS commit message
  std::optional<std::string> added_user_id;
  std::optional<std::string> added_device_ids;
  std::optional<crypto::Bytes> group_info;  // the new epoch's encoded GroupInfo message
  std::vector<WelcomeFor> welcomes;
};

// The body of POST /v1/commits: the texts copied, the commit, GroupInfo and Welcomes in
// standard base64.
core::CommitSubmission commit_submission_body(const CommitUpload& upload);

// POST /v1/commits, device-signed. False: accepted (any 2xx); true: 409, another commit
// already took the epoch (the body is not read). Any other status fails with "delivery
// submit <status>: <body>"; ds_post's own failures come back unchanged.
core::asio::awaitable<core::CoreResult<bool>> submit_commit(std::shared_ptr<core::AppState> state,
                                                           CommitUpload upload);

// Whether the commit the service holds for `epoch` of (conversation, generation) is exactly
// `commit`. Reads the conversation state with `commit_at_epoch` set, so later commits in
// the log do not hide it. An unreadable answer is an error, not a "no": the commit may well
// be in the log. A missing or undecodable commit at that epoch answers false.
core::asio::awaitable<core::CoreResult<bool>> commit_is_ours(std::shared_ptr<core::AppState> state,
                                                            std::string conversation_id, std::int64_t generation,
                                                            std::int64_t epoch, crypto::Bytes commit);

// The same check for callers that cannot wait for proof: every failure answers false.
core::asio::awaitable<bool> commit_is_canonical(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                std::int64_t generation, std::int64_t epoch, crypto::Bytes commit);

// Removes this device's unconfirmed external-join group of (conversation, generation),
// unless a Welcome replaced it meanwhile. Holds the database slot throughout; failures are
// logged and the marker stays whenever the group could not be deleted.
core::asio::awaitable<void> discard_unconfirmed_branch(std::shared_ptr<core::AppState> state,
                                                       std::string conversation_id, std::int64_t generation);

}  // namespace venlox::engine::mls
