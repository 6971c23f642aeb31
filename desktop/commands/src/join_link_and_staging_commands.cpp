/*
 * Hands a waiting join link to the interface, and stages or discards attachments in the store held
 * by the process state.
 */
#include "venlox/commands/managed_slots.hpp"
#include "venlox/commands/shell_commands.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/core/state.hpp"

namespace venlox::commands::shell {

Reply take_join_link(args::take_join_link context) {
  auto link = context.managed<PendingJoinLink>()->take();
  return link ? to_json(*link) : ordered_json(nullptr);
}

Reply discard_staged_attachment(args::discard_staged_attachment context) {
  auto state = context.managed<core::AppState>();
  // The removal's outcome is itself the reply.
  return ordered_json(core::remove_staged_attachment(state->process().staged(), context.stagedId()));
}

boost::asio::awaitable<Reply> stage_attachment(args::stage_attachment context) {
  auto state = context.managed<core::AppState>();
  // The attachment's bytes are the raw request body, not a decoded argument; the reply's id is
  // what discard_staged_attachment later takes.
  auto staged = core::stage_attachment_bytes(state->process().staged(), context.raw_body());
  if (!staged) co_return std::unexpected(core_error_into_invoke_error(staged.error()));
  ordered_json out = ordered_json::object();
  out["id"] = staged->id;
  out["size_bytes"] = staged->size_bytes;
  co_return out;
}

}  // namespace venlox::commands::shell
