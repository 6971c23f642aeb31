#pragma once
// The first step of a direct-message ingest: the catch-up read that carries the DM's
// record (and, when authorized, the account-key check of its other members) beside the
// guarded ingest pass. The two run as branches of one task on one strand: they never run
// at the same instant, and the strand takes whichever branch is ready in turn, so a
// branch that keeps yielding cannot starve the other.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/catch_up_snapshot.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

// The results of the two branches: the catch-up read's (the key check only logs), then the
// ingest pass's.
struct DmIngestResults {
  core::CoreResult<void> catch_up;
  core::CoreResult<void> ingest;
};

// What the step calls out to; `dm_ingest_step` wires the real ones.
struct DmIngestCalls {
  std::function<boost::asio::awaitable<core::CoreResult<core::CatchUpResponse>>()> catch_up;
  std::function<boost::asio::awaitable<core::CoreResult<void>>(std::vector<std::string> user_ids)> check_keys;
  std::function<boost::asio::awaitable<core::CoreResult<void>>()> ingest;
};

// The members of an authorized answer's DM record other than `user_id`; none otherwise.
std::vector<std::string> dm_members_to_check(const core::CatchUpResponse& answer, const std::string& user_id);

boost::asio::awaitable<DmIngestResults> run_dm_ingest_step(DmIngestCalls calls, std::string dm_conversation_id,
                                                           std::string user_id);

boost::asio::awaitable<DmIngestResults> dm_ingest_step(std::shared_ptr<core::AppState> state,
                                                       std::string dm_conversation_id, std::string user_id);

}  // namespace venlox::engine
