/*
 * Keeps, per device and conversation, the latest group position that the server has confirmed, and
 * holds the request that obtains such a confirmation. confirm_group_head_task drives the flow:
 * probe_commits_since asks for commits after an epoch under a time limit, and only a success
 * status lets record_confirmed_head store the generation and epoch. The map in DsState is shared,
 * so both the writer and the reader hold confirmed_heads_mutex while they touch it.
 */
#include "venlox/core/ds/confirmed_heads.hpp"
#include "venlox/core/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace venlox::core {

namespace {
using api::field;

constexpr api::WireField<CommitsSinceRequest> kCommitsSinceFields[] = {
    field<&CommitsSinceRequest::conversation_id>("conversation_id"),
    field<&CommitsSinceRequest::generation>("generation"),
    field<&CommitsSinceRequest::since>("since"),
    field<&CommitsSinceRequest::user_id>("user_id"),
    field<&CommitsSinceRequest::device_id>("device_id")};
constexpr api::WireRecord<CommitsSinceRequest> kCommitsSince{"struct CommitsSinceRequest", kCommitsSinceFields};
}  // namespace

const api::WireRecord<CommitsSinceRequest>& wire_record(std::type_identity<CommitsSinceRequest>) {
  return kCommitsSince;
}

api::ordered_json to_json(const CommitsSinceRequest& request) { return api::to_wire_json(request); }

asio::awaitable<CoreResult<net::HttpResponse>> ds_fetch_commits_since(std::shared_ptr<AppState> state,
                                                                      CommitsSinceRequest request) {
  // A request that cannot be serialized ends here with its error, before anything is sent.
  auto body = write_request_body(to_json(request), "ds_post");
  if (!body) co_return std::unexpected(std::move(body.error()));
  const std::string path(kCommitsSincePath);
  auto ds_post_call = ds_post(std::move(*body), state, path, RequestClass::Write);
  co_return co_await std::move(ds_post_call);
}

// Returns true when the head was stored, whether as a first entry or a replacement, and false when
// head_at_least turns it down. A refused head leaves the old entry and its timestamp untouched, so
// a probe that finishes late cannot overwrite a newer position.
bool record_confirmed_head(AppState& state, const std::string& device_id, const std::string& conversation_id,
                           std::int64_t generation, std::uint64_t epoch, std::chrono::steady_clock::time_point now) {
  DsState& ds = state.ds();
  std::lock_guard lock(ds.confirmed_heads_mutex);
  // try_emplace leaves an existing entry alone, so the first sighting needs no comparison and one
  // lookup serves both cases.
  auto [entry, inserted] = ds.confirmed_heads.try_emplace({device_id, conversation_id},
                                                           ConfirmedHead{generation, epoch, now});
  if (inserted) return true;
  if (!head_at_least(generation, epoch, entry->second)) return false;
  entry->second = ConfirmedHead{generation, epoch, now};
  return true;
}

std::optional<ConfirmedHead> confirmed_head(AppState& state, const std::string& device_id,
                                            const std::string& conversation_id) {
  DsState& ds = state.ds();
  std::lock_guard lock(ds.confirmed_heads_mutex);
  auto found = ds.confirmed_heads.find({device_id, conversation_id});
  if (found == ds.confirmed_heads.end()) return std::nullopt;
  // Returns a copy, so the caller can use it after the lock is released.
  return found->second;
}

asio::awaitable<bool> probe_commits_since(std::shared_ptr<AppState> state, std::string conversation_id,
                                          std::string user_id, std::int64_t generation, std::uint64_t epoch,
                                          std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto device_id = co_await state->ds().device_id.get();
  // With no device id there is nobody to ask for, which counts as not confirmed.
  if (!device_id) co_return false;
  CommitsSinceRequest request{.conversation_id = std::move(conversation_id),
                              .generation = generation,
                              .since = static_cast<std::int64_t>(epoch),
                              .user_id = std::move(user_id),
                              .device_id = std::move(device_id)};
  // The limit starts running here, before the fetch is started, and does not cover the device id
  // lookup above.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto fetch = ds_fetch_commits_since(state, std::move(request));
  auto expire = timer.async_wait(asio::use_awaitable);
  // The operator yields a variant of whichever side completes first and cancels the other: index 0
  // is the fetch, index 1 the timer.
  auto race = std::move(fetch) || std::move(expire);
  auto race_joined = await_join(std::move(race));
  auto raced = co_await std::move(race_joined);
  if (raced.index() != 0) co_return false;
  const auto& response = std::get<0>(raced);
  // A transport error and a status such as 199 or 300 both give false; the body is not looked at.
  co_return response && response->status >= 200 && response->status <= 299;
}

asio::awaitable<void> confirm_group_head_task(std::shared_ptr<AppState> state, std::string device_id,
                                              std::string conversation_id, std::string user_id,
                                              std::int64_t generation, std::uint64_t epoch,
                                              std::chrono::milliseconds limit) {
  // conversation_id is copied because the record below still needs it, while user_id is moved
  // because this is its last use.
  auto probe_commits_since_call = probe_commits_since(state, conversation_id, std::move(user_id), generation, epoch, limit);
  const bool confirmed = co_await std::move(probe_commits_since_call);
  if (!confirmed) co_return;
  // The time is taken after the probe returns, so it marks the confirmation and not the start of
  // the request.
  record_confirmed_head(*state, device_id, conversation_id, generation, epoch, std::chrono::steady_clock::now());
}

}  // namespace venlox::core
