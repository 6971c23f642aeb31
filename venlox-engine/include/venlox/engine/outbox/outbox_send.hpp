#pragma once
// Carrying unsent messages to the delivery service: the send of one stored message (catch
// up, frame, seal, post with re-seals, mark sent, announce), the delivery of one outbox
// message under its own lock (uploads, then the send, then the failure's mark), the outbox
// step that first delivers a conversation's older pending messages under its send line, and
// the immediate send with retries after 2, 5 and 15 s.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/outbox_slots.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/messages/pre_seal_catch_up.hpp"
#include "venlox/engine/outbox/network_probe.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::outbox {

// A behind answer to this many posts ends the send.
inline constexpr int kSendAttempts = 4;

// A run of sends into one conversation that one caller makes back to back (an import's
// batch): the conversation is caught up before the run's first seal, and the later sends
// seal on what that catch-up found instead of asking the service twice more per message. A
// seal the log has moved past meanwhile is still caught up and sealed again when it is posted.
struct SendRun {
  std::optional<messages::PreSealState> pre_seal;
  std::string conversation_id;  // the conversation `pre_seal` was taken for
};

// Sends one stored unsent message whose attachments are uploaded; returns the stored row
// after delivery. Never writes 'failed' or 'rejected'. With a run, its catch-up is used
// (and taken first when it has none for this conversation).
core::asio::awaitable<core::CoreResult<message_store::MessageRow>> send_one_message(std::shared_ptr<core::AppState> state,
                                                                     OutboxMessage message,
                                                                     std::optional<std::string> sender_username,
                                                                     SendRun* run = nullptr);

// Under the database slot: the row delivered; its sent_at. No database: not_signed_in.
core::asio::awaitable<core::CoreResult<std::string>> mark_message_sent(std::shared_ptr<core::AppState> state,
                                                                       std::string message_id);

// A permanent error marks 'rejected'; any other marks 'failed' only when no attempt follows
// (`leave_pending` false); unset counts as true.
core::asio::awaitable<void> record_send_failure(std::shared_ptr<core::AppState> state, std::string message_id,
                                                core::CoreError error, std::optional<bool> leave_pending);

// A fault only tests inject, standing in for the process dying at that point: work it
// interrupts is left exactly as it stood, as after a real crash. Recognised by type only, so
// no text from outside (a server's answer body) can ever pass for it.
class SimulatedProcessDeath final : public core::BoxedError {
 public:
  std::string display() const override { return "the process stopped here (injected fault)"; }
  std::string debug() const override { return "SimulatedProcessDeath"; }
};

// True for SimulatedProcessDeath alone.
bool is_simulated_process_death(const core::CoreError& error);

core::asio::awaitable<core::CoreResult<message_store::MessageRow>> deliver_outbox_message(std::shared_ptr<core::AppState> state,
                                                                           std::string message_id,
                                                                           std::optional<std::string> sender_username,
                                                                           std::optional<bool> leave_pending,
                                                                           SendRun* run = nullptr);

core::asio::awaitable<core::CoreResult<message_store::MessageRow>> outbox_step(std::shared_ptr<core::AppState> state,
                                                                std::string message_id,
                                                                std::optional<std::string> sender_username,
                                                                bool leave_pending, SendRun* run = nullptr);

// What a run's send came to: its first messages delivered, in order, and why the message
// after them was not (none when every one was).
struct RunSendOutcome {
  std::vector<message_store::MessageRow> sent;
  std::optional<core::CoreError> failure;
};

// The outbox step for several stored messages of one conversation, sent back to back in the
// order given (an import's run): the line's older pending messages first as for one, then
// the run's leases in one commit, the seals of each stretch of 25 messages with their ratchet
// state and bytes in one commit before the first of them is posted (the next stretch is
// sealed while one is posted), the posts in order, the delivered marks in one commit and the
// leases let go in one. A failure stops the run at its message: those before it are
// delivered, it and the ones after stay unsent (sealed ones are sealed afresh when sent
// again, so no generation is used twice), and it is marked as one send's failure is. A
// stretch whose seals cannot be committed posts nothing from it on and moves no ratchet
// state of its own; a run of at most 25 is one stretch.
core::asio::awaitable<RunSendOutcome> outbox_run_step(std::shared_ptr<core::AppState> state,
                                                      std::vector<std::string> message_ids, bool leave_pending,
                                                      SendRun* run = nullptr);

struct RetryOptions {
  std::function<NetworkConditions()> probe = [] { return probe_network_conditions(); };
  // Whether the server takes connections now; asked while a send that got no answer waits.
  std::function<core::asio::awaitable<bool>(std::shared_ptr<core::AppState>)> server_reachable =
      core::delivery_service_takes_connections;
};

// While a send that got no answer waits before its next attempt, the server is looked at
// this often; once it has been seen unreachable and then reachable again, the wait ends.
inline constexpr std::chrono::milliseconds kServerBackCheck{250};

// The wait before the next attempt of a send: `delay`, cut short when the attempt got no
// answer (`error`) and the server, seen unreachable during the wait, takes connections again.
core::asio::awaitable<void> wait_before_retry(std::shared_ptr<core::AppState> state, std::chrono::milliseconds delay,
                                              const core::CoreError& error, const RetryOptions& options);

core::asio::awaitable<core::CoreResult<message_store::MessageRow>> send_with_retries(std::shared_ptr<core::AppState> state,
                                                                      std::string message_id,
                                                                      std::optional<std::string> sender_username,
                                                                      RetryOptions options = {});

}  // namespace venlox::engine::outbox
