#pragma once
// The two threads of a terminal: the reader moves what the shell writes from the master into
// the output queue; the aggregator batches the queue, waits while the interface is too far
// behind, and hands each batch to the output sink.
#include <functional>
#include <memory>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/terminal/flow.hpp"

namespace venlox::core::terminal {

// Takes one batch; called only from the aggregator thread. Releasing it (when the aggregator
// ends) is what tells the interface that the output is complete.
using TerminalOutputSink = std::function<CoreResult<void>(Chunk)>;

// Reads the master until it fails, returns nothing or `stop` becomes readable; a read never
// waits past the stop, so a background job still holding the terminal does not keep the
// thread (or the master) alive. Closes its descriptor and the queue's sending end on leaving.
void pty_reader_loop(UniqueFd master, UniqueFd stop, std::shared_ptr<OutputQueue> queue);
// Sends batches of at most kOutputBatchLimit plus one chunk until the queue ends or the sink
// fails; closes the queue's receiving end and releases the sink on leaving.
void pty_aggregator_loop(std::shared_ptr<OutputQueue> queue, std::shared_ptr<TerminalFlow> flow, TerminalOutputSink sink);

// Starts both, detached, named "pty-rd-<id>" and "pty-agg-<id>".
CoreResult<void> start_terminal_threads(const std::string& id, UniqueFd master, UniqueFd stop,
                                        std::shared_ptr<OutputQueue> queue, std::shared_ptr<TerminalFlow> flow,
                                        TerminalOutputSink sink);

}  // namespace venlox::core::terminal
