#include "venlox/core/terminal/registry.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "venlox/core/io_error_texts.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/core/state.hpp"
#include "venlox/core/terminal/switch.hpp"

namespace venlox::core::terminal {

namespace {

CoreResult<UniqueFd> duplicate_close_on_exec(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(pty_error(std::error_code(errno, std::generic_category())));
  return UniqueFd(copy);
}

// A write's answer, handed from the thread that wrote back to the waiting task.
struct WriteAnswer {
  explicit WriteAnswer(asio::any_io_executor executor) : ready(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
  CoreResult<void> result;
};

}  // namespace

std::shared_ptr<TerminalRegistry> terminal_registry(AppState& state) {
  return process_slots_of<TerminalRegistry>(state.process());
}

asio::awaitable<CoreResult<std::string>> terminal_open(TerminalRegistry& registry, const DataPaths& paths,
                                                       std::uint16_t rows, std::uint16_t cols, TerminalOutputSink sink) {
  if (!is_terminal_enabled(paths)) co_return std::unexpected(CoreError::message(std::string(kTerminalDisabledText)));
  auto started = start_shell(shell_launch_from_environment(), rows, cols);
  if (!started) co_return std::unexpected(started.error());
  // Past this point a failure leaves the shell to lose its terminal once the last master
  // descriptor closes; it is neither killed nor waited for.
  auto reader = duplicate_close_on_exec(started->master.get());
  if (!reader) co_return std::unexpected(reader.error());
  auto writer = duplicate_close_on_exec(started->master.get());
  if (!writer) co_return std::unexpected(writer.error());
  // The reader and a write each wait with poll (beside the stop descriptor), never inside a
  // read or write that only the shell could end.
  const int flags = ::fcntl(started->master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(started->master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    co_return std::unexpected(pty_error(std::error_code(errno, std::generic_category())));
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) co_return std::unexpected(pty_error(std::error_code(errno, std::generic_category())));
  auto reader_stop = duplicate_close_on_exec(stop.get());
  if (!reader_stop) co_return std::unexpected(reader_stop.error());
  auto writer_stop = duplicate_close_on_exec(stop.get());
  if (!writer_stop) co_return std::unexpected(writer_stop.error());

  const std::string id = std::to_string(registry.next_id.fetch_add(1));
  auto flow = std::make_shared<TerminalFlow>();
  auto output = std::make_shared<OutputQueue>();
  if (auto threads = start_terminal_threads(id, std::move(*reader), std::move(*reader_stop), output, flow, std::move(sink));
      !threads)
    co_return std::unexpected(threads.error());

  auto session = std::make_unique<TerminalSession>();
  session->writes = std::make_shared<WriteQueue>(std::make_shared<TerminalWriter>(std::move(*writer), std::move(*writer_stop)));
  session->flow = std::move(flow);
  session->output = std::move(output);
  session->child = started->pid;
  session->master = std::move(started->master);
  session->stop = std::move(stop);
  auto guard = co_await registry.mutex.lock();
  registry.sessions[id] = std::move(session);
  co_return id;
}

asio::awaitable<CoreResult<void>> terminal_write(TerminalRegistry& registry, asio::thread_pool& pool,
                                                 const std::string& id, std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) co_return CoreResult<void>{};
  auto executor = co_await asio::this_coro::executor;
  auto answer = std::make_shared<WriteAnswer>(executor);
  {
    // Queued under the registry's lock, which hands itself on in arrival order, so writes
    // reach the shell in the order they were sent; written outside it, so a shell that does
    // not read its input never holds up an acknowledgement.
    auto guard = co_await registry.mutex.lock();
    const auto it = registry.sessions.find(id);
    if (it == registry.sessions.end()) co_return CoreResult<void>{};
    std::shared_ptr<WriteQueue> writes = it->second->writes;
    WriteQueue::Done done = [answer](CoreResult<void> result) {
      answer->result = std::move(result);
      answer->ready.try_send(boost::system::error_code{});
    };
    if (writes->enqueue(std::move(bytes), std::move(done))) asio::post(pool, [writes] { writes->drain(); });
  }
  auto wait = answer->ready.async_receive(asio::use_awaitable);
  co_await std::move(wait);
  co_return answer->result;
}

asio::awaitable<CoreResult<void>> terminal_resize(TerminalRegistry& registry, const std::string& id,
                                                  std::uint16_t rows, std::uint16_t cols) {
  auto guard = co_await registry.mutex.lock();
  const auto it = registry.sessions.find(id);
  if (it == registry.sessions.end()) co_return CoreResult<void>{};
  co_return set_window_size(it->second->master.get(), rows, cols);
}

asio::awaitable<void> terminal_ack(TerminalRegistry& registry, const std::string& id, std::uint64_t bytes) {
  auto guard = co_await registry.mutex.lock();
  const auto it = registry.sessions.find(id);
  if (it == registry.sessions.end()) co_return;
  acknowledge_output(*it->second->flow, bytes);
}

asio::awaitable<void> terminal_close(TerminalRegistry& registry, const std::string& id) {
  auto guard = co_await registry.mutex.lock();
  std::unique_ptr<TerminalSession> removed;
  if (auto node = registry.sessions.extract(id)) removed = std::move(node.mapped());
  // The session ends here, with the lock held: the shell is killed and reaped first.
  removed.reset();
}

}  // namespace venlox::core::terminal
