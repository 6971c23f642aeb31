/*
 * Looks a call up by name in the command table, decodes its arguments, runs the command's body and
 * answers the call. Synchronous commands finish before dispatch returns, while asynchronous ones
 * are spawned on the shell's executor and take ownership of the call. Exceptions from either kind
 * are turned into error replies.
 */
#include "venlox/commands/dispatch.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>

#include "venlox/commands/command_context.hpp"
#include "venlox/commands/command_table.hpp"

namespace venlox::commands {

namespace {

Reply not_available(std::string_view name) {
  return std::unexpected(fmt::format("{}: not available in this build yet", name));
}

Reply run_sync(Shell& shell, const CommandEntry& entry, InvokeCall& call) {
  // Decoding comes before the check for a body, so bad arguments are reported even for a command
  // that has none.
  auto values = decode_params(shell, entry, call);
  if (!values) return std::unexpected(values.error());
  if (entry.sync_body == nullptr) return not_available(entry.name);
  CommandContext context(shell, call, entry, std::move(*values));
  return entry.sync_body(context);
}

boost::asio::awaitable<Reply> run_async(Shell& shell, const CommandEntry& entry, InvokeCall& call) {
  auto values = decode_params(shell, entry, call);
  if (!values) co_return std::unexpected(values.error());
  if (entry.async_body == nullptr) co_return not_available(entry.name);
  CommandContext context(shell, call, entry, std::move(*values));
  co_return co_await entry.async_body(context);
}

// A body that throws has a bug; the call is still answered.
Reply thrown_reply(std::string_view name, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: {}", name, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("{}: unexpected failure", name));
  }
}

}  // namespace

// False means the name is unknown and the call is untouched, so the caller can still answer it.
// After true the call must not be used again, since the asynchronous path has moved it away.
bool dispatch_command(Shell& shell, InvokeCall& call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;
  if (entry->mode == CommandMode::Sync) {
    Reply reply;
    try {
      reply = run_sync(shell, *entry, call);
    } catch (...) {
      reply = thrown_reply(entry->name, std::current_exception());
    }
    call.reply.answer(reply);
    return true;
  }
  // The shell is captured by reference and the table entry by pointer, so both must outlive the
  // coroutine; the call itself travels inside the lambda, which co_spawn keeps alive until it
  // ends.
  boost::asio::co_spawn(
      shell.executor(),
      [&shell, entry, owned = std::move(call)]() mutable -> boost::asio::awaitable<void> {
        Reply reply;
        std::exception_ptr thrown;
        try {
          reply = co_await run_async(shell, *entry, owned);
        } catch (...) {
          thrown = std::current_exception();
        }
        if (thrown) reply = thrown_reply(entry->name, thrown);
        owned.reply.answer(reply);
      },
      boost::asio::detached);
  return true;
}

void invoke_command(Shell& shell, InvokeCall call) {
  if (dispatch_command(shell, call)) return;
  call.reply.fail(ordered_json(fmt::format("Command {} not found", call.name)));
}

}  // namespace venlox::commands
