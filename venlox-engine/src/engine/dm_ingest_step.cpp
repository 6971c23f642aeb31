/*
 * Ingests a direct conversation while checking its members' account keys at the same time. One
 * branch reads the catch-up answer and passes the other members to the key check; the other runs
 * the ingest. Each result is kept apart, so the caller decides what a failure of either means.
 * run_dm_ingest_step takes the calls as functions, and dm_ingest_step supplies the real ones.
 */
#include "venlox/engine/dm_ingest_step.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/bounded_tasks.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/safety/contact_pins.hpp"

namespace venlox::engine {

namespace asio = boost::asio;

namespace {

// Takes its arguments by reference, so they must outlive every suspension; run_dm_ingest_step
// keeps them in its own frame until both branches are done.
asio::awaitable<core::CoreResult<void>> catch_up_branch(const DmIngestCalls& calls, const std::string& dm_conversation_id,
                                                        const std::string& user_id) {
  auto read_call = calls.catch_up();
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->authorized) co_return core::CoreResult<void>{};
  auto others = dm_members_to_check(*answer, user_id);
  auto check_call = calls.check_keys(std::move(others));
  // A failed key check is logged and the branch still succeeds; only a failed read becomes an
  // error here.
  if (auto checked = co_await std::move(check_call); !checked) {
    core::diag_logf("[ingest] batch_check_and_pin_account_keys for {}: {}", dm_conversation_id,
                    checked.error().display());
  }
  co_return core::CoreResult<void>{};
}

}  // namespace

// An unauthorized answer, or one without direct conversation data, gives an empty list. Members a
// and b seen by user a give just b.
std::vector<std::string> dm_members_to_check(const core::CatchUpResponse& answer, const std::string& user_id) {
  std::vector<std::string> others;
  if (!answer.authorized || !answer.dm) return others;
  for (const auto& member : answer.dm->members) {
    if (member.user_id != user_id) others.push_back(member.user_id);
  }
  return others;
}

asio::awaitable<DmIngestResults> run_dm_ingest_step(DmIngestCalls calls, std::string dm_conversation_id,
                                                    std::string user_id) {
  DmIngestResults results;
  // Both branches on one strand (the bounded runner's), each writing only its own slot.
  auto branches = core::run_bounded(2, 2, [&](std::size_t branch) -> asio::awaitable<void> {
    if (branch == 0) {
      auto read = catch_up_branch(calls, dm_conversation_id, user_id);
      results.catch_up = co_await std::move(read);
    } else {
      auto ingest_call = calls.ingest();
      results.ingest = co_await std::move(ingest_call);
    }
  });
  // The branch function refers to locals of this frame, so both branches have to finish before the
  // results are returned.
  co_await std::move(branches);
  co_return results;
}

asio::awaitable<DmIngestResults> dm_ingest_step(std::shared_ptr<core::AppState> state, std::string dm_conversation_id,
                                                std::string user_id) {
  // The functions hold their own copies of the ids and share ownership of the state, which is why
  // the originals can be moved into the step below.
  DmIngestCalls calls{
      .catch_up = [state, dm_conversation_id] { return mls::fetch_catch_up(state, dm_conversation_id, false, true, false); },
      .check_keys =
          [state](std::vector<std::string> user_ids) {
            return safety::batch_check_and_pin_account_keys(state, std::move(user_ids));
          },
      .ingest = [state, dm_conversation_id, user_id] {
        return ingest_conversation_guarded(state, dm_conversation_id, user_id, IngestContext{});
      }};
  auto step = run_dm_ingest_step(std::move(calls), std::move(dm_conversation_id), std::move(user_id));
  co_return co_await std::move(step);
}

}  // namespace venlox::engine
