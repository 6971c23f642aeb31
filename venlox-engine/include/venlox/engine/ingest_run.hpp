#pragma once
// The guarded ingest of one conversation: passes of one conversation never overlap inside
// the process, a request that a pass started after it already satisfied is merged, a pass
// that asks for its own conversation again on the same task runs directly (no deadlock),
// a device that must first take its welcome runs the owed welcome poll and one more pass,
// and a group joined during the run is ingested again and swept.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/ingest_slots.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/catch_up_pass.hpp"
#include "venlox/engine/mls/ingest_context.hpp"

namespace venlox::engine {

// The ingest guard, news log and channel map of this application state (one set per
// state, made at first use and dropped with it).
core::IngestSlots& ingest_slots(core::AppState& state);

// What a pass that read the delivery service keeps of its answer.
struct IngestSummary {
  std::optional<std::uint64_t> membership_version;
  bool authorized = false;
  std::string kind;
  std::optional<bool> blocked;
  friend bool operator==(const IngestSummary&, const IngestSummary&) = default;
};

struct IngestOutcome {
  std::uint64_t covered_through = 0;
  std::optional<IngestSummary> summary;
};
// The delivery service wants this device to take its welcome or replenish key packages
// first; nothing was ingested.
struct DevicePending {};
using PassResult = core::CoreResult<std::variant<IngestOutcome, DevicePending>>;

struct PassRequest {
  std::string conversation_id;
  std::string user_id;
  std::uint64_t covered_start = 0;
  bool welcome_retry_allowed = false;
  IngestContext context;  // the scope as the pass runs in it
};
using IngestPassFn = std::function<boost::asio::awaitable<PassResult>(std::shared_ptr<core::AppState>, PassRequest)>;

// One pass of the envelope ingest of the conversation (fetch, open epoch by epoch, store,
// deletes, owed cursors, news, deferred posts).
boost::asio::awaitable<PassResult> ingest_pass(std::shared_ptr<core::AppState> state, PassRequest request);

// The owed welcome poll and the sweep of a group joined during a run; replaceable so the
// guard's own rules can be shown without a delivery service.
struct IngestRunHooks {
  IngestPassFn pass;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<core::AppState>, std::string user_id, bool force)>
      welcome_poll;
  std::function<boost::asio::awaitable<core::CoreResult<bool>>(std::shared_ptr<core::AppState>, std::string, std::string)>
      sweep;
};
// The real pass, welcome poll and sweep.
IngestRunHooks default_ingest_hooks();

// None when every pass of the run was merged or ended in DevicePending (a second
// DevicePending is logged with its reason).
boost::asio::awaitable<core::CoreResult<std::optional<IngestOutcome>>> guarded_ingest_run(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id, IngestContext context,
    IngestRunHooks hooks = default_ingest_hooks());

// The guarded run with the caller's context, its success value dropped.
boost::asio::awaitable<core::CoreResult<void>> ingest_conversation_guarded(std::shared_ptr<core::AppState> state,
                                                                           std::string conversation_id,
                                                                           std::string user_id,
                                                                           IngestContext context);

}  // namespace venlox::engine
