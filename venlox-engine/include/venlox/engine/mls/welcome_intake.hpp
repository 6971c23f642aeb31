#pragma once
// Welcome intake: one run takes every Welcome the delivery service holds for this device,
// finds the conversation of each, replays an old group first, refuses a Welcome whose tree
// holds a leaf its account never certified, joins under the conversation's group lock,
// has the join corroborated, acknowledges what it handled and tells the follow-up step what
// is left to do. A run asked for while one may not start is owed and made up later.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/catch_up_marker.hpp"
#include "venlox/engine/mls/ingest_context.hpp"
#include "venlox/engine/mls/leaf_cert.hpp"

namespace venlox::engine::mls {

// What the running task carries: whether it runs inside a catch-up pass, and whether it
// runs inside a welcome poll. Passed down explicitly to whatever may ask for a poll.
struct WelcomePollContext {
  CatchUpMarker catch_up;
  bool poll_active = false;
};

// The ingest context of work a welcome poll runs: inside a poll or a catch-up pass another
// poll is only marked owed, so the ingest never starts one itself.
IngestContext ingest_context_of(const WelcomePollContext& context);

struct JoinedGroup {
  std::string conversation_id;
  std::int64_t generation = 0;
  friend bool operator==(const JoinedGroup&, const JoinedGroup&) = default;
};

// What a run hands to the follow-up step.
struct WelcomePollOutcome {
  std::optional<std::uint64_t> rotation_generation;  // a key-package rotation for this unlock
  std::vector<JoinedGroup> joined;                    // one entry per conversation, poll order
  std::vector<std::string> rejoin;                    // no duplicates
  bool replenish = false;
  bool has_work() const { return rotation_generation || replenish || !joined.empty() || !rejoin.empty(); }
};

// One pending welcome as received: its bytes, or why its text did not decode.
struct ReceivedWelcome {
  std::string id;
  std::optional<crypto::Bytes> bytes;
  std::string undecodable;  // the base64 error when `bytes` is none
  std::optional<std::string> filed_under;
};

// Whether the stock report that came with the welcomes asks for a top-up.
bool replenish_wanted(const core::FetchWelcomesResponse& fetched);

// Adds (conversation, generation) to the joined list, keeping the higher generation of a
// conversation already listed.
void add_joined(std::vector<JoinedGroup>& joined, JoinedGroup group);
// Adds a conversation once.
void add_unique(std::vector<std::string>& list, const std::string& conversation_id);

// The run itself; the caller holds the state lock. With no open database it answers
// not_signed_in before anything is fetched, so no welcome is acknowledged unopened.
boost::asio::awaitable<core::CoreResult<WelcomePollOutcome>> poll_mls_welcomes(std::shared_ptr<core::AppState> state,
                                                                               std::string user_id,
                                                                               std::string device_id,
                                                                               WelcomePollContext context);

// False (and the poll owed) inside a catch-up pass or a running poll.
bool welcome_poll_may_run(core::AppState& state, const WelcomePollContext& context);

// A run under the state lock, then the follow-up step while the lock is still held.
boost::asio::awaitable<core::CoreResult<void>> welcome_poll_scope(std::shared_ptr<core::AppState> state,
                                                                  std::string user_id, std::string device_id,
                                                                  WelcomePollContext context);
// The same without the follow-up step; the outcome goes back to the caller.
boost::asio::awaitable<core::CoreResult<WelcomePollOutcome>> welcome_poll_scope_for_sign_in(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string device_id, WelcomePollContext context);

// At most two runs: a second one when the first left the poll owed again.
boost::asio::awaitable<core::CoreResult<void>> poll_welcomes_with_rerun(std::shared_ptr<core::AppState> state,
                                                                        std::string user_id, std::string device_id,
                                                                        WelcomePollContext context);

}  // namespace venlox::engine::mls
