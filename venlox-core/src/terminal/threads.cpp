#include "venlox/core/terminal/threads.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "venlox/core/io_error_texts.hpp"

namespace venlox::core::terminal {

namespace {

// Thread names are cut to the system's 15 bytes.
void name_this_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace

void pty_reader_loop(UniqueFd master, UniqueFd stop, std::shared_ptr<OutputQueue> queue) {
  std::vector<std::uint8_t> buffer(kPtyReadChunk);
  for (;;) {
    pollfd watch[2] = {{.fd = master.get(), .events = POLLIN, .revents = 0},
                       {.fd = stop.get(), .events = POLLIN, .revents = 0}};
    if (::poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watch[1].revents != 0) break;
    if (watch[0].revents == 0) continue;
    const ssize_t n = ::read(master.get(), buffer.data(), buffer.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // An input/output error once no process holds the slave any more is the shell's end.
    if (n <= 0) break;
    if (!queue->push(Chunk(buffer.begin(), buffer.begin() + n))) break;
  }
  master.reset();
  queue->close_sender();
}

void pty_aggregator_loop(std::shared_ptr<OutputQueue> queue, std::shared_ptr<TerminalFlow> flow, TerminalOutputSink sink) {
  for (;;) {
    auto first = queue->pop();
    if (!first) break;
    Chunk batch = std::move(*first);
    bool ended = false;
    while (batch.size() < kOutputBatchLimit) {
      auto next = queue->try_pop();
      if (auto* chunk = std::get_if<Chunk>(&next)) {
        batch.insert(batch.end(), chunk->begin(), chunk->end());
        continue;
      }
      ended = std::holds_alternative<OutputQueue::Ended>(next);
      break;
    }
    wait_for_acknowledgements(*flow);
    flow->unacked.fetch_add(batch.size());
    if (!sink(std::move(batch))) break;
    if (ended) break;
  }
  queue->close_receiver();
  queue.reset();
  flow.reset();
  sink = nullptr;
}

CoreResult<void> start_terminal_threads(const std::string& id, UniqueFd master, UniqueFd stop,
                                        std::shared_ptr<OutputQueue> queue, std::shared_ptr<TerminalFlow> flow,
                                        TerminalOutputSink sink) {
  try {
    std::thread reader([name = "pty-rd-" + id, master = std::move(master), stop = std::move(stop), queue]() mutable {
      name_this_thread(name);
      pty_reader_loop(std::move(master), std::move(stop), std::move(queue));
    });
    reader.detach();
  } catch (const std::system_error& e) {
    queue->close_sender();
    return std::unexpected(pty_error(e.code()));
  }
  try {
    std::thread aggregator([name = "pty-agg-" + id, queue, flow = std::move(flow), sink = std::move(sink)]() mutable {
      name_this_thread(name);
      pty_aggregator_loop(std::move(queue), std::move(flow), std::move(sink));
    });
    aggregator.detach();
  } catch (const std::system_error& e) {
    queue->close_receiver();
    return std::unexpected(pty_error(e.code()));
  }
  return {};
}

}  // namespace venlox::core::terminal
