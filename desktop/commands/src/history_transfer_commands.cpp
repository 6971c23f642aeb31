/*
 * Lets the interface list, request, approve, decline, run and cancel transfers of history between
 * devices, each by one awaited call into the engine's transfer flow. The transfer id ties the
 * steps together: approving, declining, running and cancelling all name the transfer by it.
 * Running one also streams views of its progress over an event channel, while the reply itself
 * waits for the end of the run. Views are written by the same converter in progress messages and
 * in single-view replies, so the page can read both alike.
 */
#include "venlox/commands/history_transfer_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/history_transfer/approval.hpp"
#include "venlox/engine/history_transfer/cancel.hpp"
#include "venlox/engine/history_transfer/pending_requests.hpp"
#include "venlox/engine/history_transfer/sources_and_request.hpp"
#include "venlox/engine/history_transfer/transfer_run.hpp"

namespace venlox::commands::history_transfer {

namespace {

namespace asio = boost::asio;
namespace flow = engine::history_transfer;

// Each view of the run goes to the interface as one message; a channel the interface has
// closed does not stop the run.
flow::ProgressSink channel_sink(EventChannel channel) {
  // The closure takes the channel over by move, so the channel lives as long as some holder keeps
  // the shared sink, even past the function that made it.
  return std::make_shared<std::function<std::expected<void, std::string>(const flow::TransferView&)>>(
      [channel = std::move(channel)](const flow::TransferView& view) -> std::expected<void, std::string> {
        // The lambda is not mutable, so send is called on a const channel. The result returned
        // below is a success each time; this sink never reports an error to the run.
        channel.send(flow::transfer_view_json(view));
        return {};
      });
}

}  // namespace

asio::awaitable<Reply> list_history_transfer_sources(args::list_history_transfer_sources context) {
  auto list_call = flow::list_history_transfer_sources(context.managed<core::AppState>());
  auto sources = co_await std::move(list_call);
  if (!sources) co_return failure(sources.error());
  co_return flow::transfer_sources_json(*sources);
}

asio::awaitable<Reply> request_history_transfer(args::request_history_transfer context) {
  auto request_call =
      flow::request_history_transfer(context.managed<core::AppState>(), context.sourceDeviceId(), context.via());
  auto view = co_await std::move(request_call);
  if (!view) co_return failure(view.error());
  co_return flow::transfer_view_json(*view);
}

asio::awaitable<Reply> list_pending_history_transfer_requests(args::list_pending_history_transfer_requests context) {
  auto list_call = flow::list_pending_history_transfer_requests(context.managed<core::AppState>());
  auto pending = co_await std::move(list_call);
  // A failed lookup is reported as such and does not pass for an empty list of requests.
  if (!pending) co_return failure(pending.error());
  co_return flow::pending_requests_json(*pending);
}

asio::awaitable<Reply> approve_history_transfer(args::approve_history_transfer context) {
  // The context only lends a pointer to the pin, so a clone is made that can be moved into the
  // engine call. With no pin given the pointer is null and the engine receives nullopt, which is
  // distinct from a pin that is present but empty.
  std::optional<core::SecretText> pin;
  if (const core::SecretText* given = context.pin()) pin = given->clone();
  auto approve_call =
      flow::approve_history_transfer(context.managed<core::AppState>(), context.transferId(), std::move(pin));
  auto view = co_await std::move(approve_call);
  if (!view) co_return failure(view.error());
  co_return flow::transfer_view_json(*view);
}

asio::awaitable<Reply> decline_history_transfer(args::decline_history_transfer context) {
  auto decline_call = flow::decline_history_transfer(context.managed<core::AppState>(), context.transferId());
  co_return command_result_to_invoke(co_await std::move(decline_call));
}

asio::awaitable<Reply> run_history_transfer(args::run_history_transfer context) {
  // The sink is built before the run is awaited, so it is in place for the first view.
  auto run_call = flow::run_transfer(context.managed<core::AppState>(), context.transferId(),
                                     channel_sink(context.onProgress()));
  // The handler stays suspended here until the run returns; its last view, or its error, becomes
  // the reply.
  auto view = co_await std::move(run_call);
  if (!view) co_return failure(view.error());
  co_return flow::transfer_view_json(*view);
}

asio::awaitable<Reply> list_history_transfers(args::list_history_transfers context) {
  auto list_call = flow::list_history_transfers(context.managed<core::AppState>());
  auto views = co_await std::move(list_call);
  if (!views) co_return failure(views.error());
  co_return flow::transfer_views_json(*views);
}

asio::awaitable<Reply> cancel_history_transfer(args::cancel_history_transfer context) {
  auto cancel_call = flow::cancel_history_transfer(context.managed<core::AppState>(), context.transferId());
  co_return command_result_to_invoke(co_await std::move(cancel_call));
}

}  // namespace venlox::commands::history_transfer
