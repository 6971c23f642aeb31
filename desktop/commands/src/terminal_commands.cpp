/*
 * Runs terminals for the interface and keeps the switch that enables them. The terminal commands
 * look up the registry through the state and name their terminal by the id that opening returned.
 * Input comes in as the raw body of a write, while output flows the other way through a sink built
 * around the interface's channel. Acknowledging and closing always answer null once their call
 * completes.
 */
#include "venlox/commands/terminal_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/core/terminal/registry.hpp"
#include "venlox/core/terminal/switch.hpp"

namespace venlox::commands::terminal {

namespace asio = boost::asio;
namespace term = core::terminal;

namespace {

// The switch lives with the active server's data, which the registered state knows; a
// shell without one (never the program's) reads the environment's data folder.
core::DataPaths switch_paths(Shell& shell) {
  if (auto state = shell.managed().get<core::AppState>()) return state->paths();
  return core::DataPaths::from_environment();
}

// Sends each batch of output as one raw-bytes message on the interface's channel.
term::TerminalOutputSink terminal_output_sink(EventChannel channel) {
  // The sink owns the channel, since output can arrive after the command that opened the terminal
  // has replied. The lambda is not mutable, so the captured channel is const and only its const
  // methods can be called.
  return [channel = std::move(channel)](term::Chunk batch) -> core::CoreResult<void> {
    auto sent = channel.send_bytes(std::move(batch));
    // A failed send is returned to the terminal side as an error, with a prefix that tells it
    // apart from errors of the terminal itself.
    if (!sent) return std::unexpected(core::CoreError::message("frame channel: " + sent.error()));
    return {};
  };
}

}  // namespace

asio::awaitable<Reply> get_terminal_enabled(args::get_terminal_enabled context) {
  // The paths are looked up on every call and not kept, so the answer follows the state's current
  // data folder.
  co_return ordered_json(term::is_terminal_enabled(switch_paths(context.shell())));
}

asio::awaitable<Reply> set_terminal_enabled(args::set_terminal_enabled context) {
  co_return command_result_to_invoke(term::set_terminal_enabled(switch_paths(context.shell()), context.enabled()));
}

asio::awaitable<Reply> terminal_open(args::terminal_open context) {
  auto state = context.managed<core::AppState>();
  // The calls get `*registry`, so this local handle has to stay in the frame until the await is
  // over.
  auto registry = term::terminal_registry(*state);
  auto open_call = term::terminal_open(*registry, state->paths(), context.rows(), context.cols(),
                                       terminal_output_sink(context.onOutput()));
  auto opened = co_await std::move(open_call);
  if (!opened) co_return failure(opened.error());
  // This value is what the later write, resize, acknowledge and close calls have to send back.
  co_return ordered_json(*opened);
}

asio::awaitable<Reply> terminal_write(args::terminal_write context) {
  auto state = context.managed<core::AppState>();
  auto registry = term::terminal_registry(*state);
  // The bytes to write are the raw request body and not a JSON argument. The runtime's blocking
  // pool is passed along for the write.
  auto write_call = term::terminal_write(*registry, state->runtime().blocking_pool(), context.terminalId(), context.raw_body());
  co_return command_result_to_invoke(co_await std::move(write_call));
}

asio::awaitable<Reply> terminal_resize(args::terminal_resize context) {
  auto state = context.managed<core::AppState>();
  auto registry = term::terminal_registry(*state);
  auto resize_call = term::terminal_resize(*registry, context.terminalId(), context.rows(), context.cols());
  co_return command_result_to_invoke(co_await std::move(resize_call));
}

asio::awaitable<Reply> terminal_ack(args::terminal_ack context) {
  auto state = context.managed<core::AppState>();
  auto registry = term::terminal_registry(*state);
  auto ack_call = term::terminal_ack(*registry, context.terminalId(), context.bytes());
  // No result is looked at, so this command reports no failure of its own for the id or the byte
  // count.
  co_await std::move(ack_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> terminal_close(args::terminal_close context) {
  auto state = context.managed<core::AppState>();
  auto registry = term::terminal_registry(*state);
  auto close_call = term::terminal_close(*registry, context.terminalId());
  co_await std::move(close_call);
  co_return ordered_json(nullptr);
}

}  // namespace venlox::commands::terminal
