#pragma once
// The connection's insides: the state shared between requesters and the reactor thread (command
// queue, reply slots under our own sequence numbers, the waker), and the reactor that owns the
// libpulse main loop, the context and the stream table.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pcmlink/pulse/client.hpp"

namespace pcmlink::detail {

struct Reactor;
using Command = std::function<void(Reactor&)>;

// A requester's one-shot reply. The reactor completes it once; a requester that gave up has
// already left, and the completion is then only dropped.
struct ReplySlotBase {
  virtual ~ReplySlotBase() = default;
  virtual void fail(const PulseClientError& error) = 0;
  std::uint32_t sequence = 0;
  Reactor* reactor = nullptr;  // set when its command runs
};

// Waited on with a condition variable, not a library semaphore: this toolchain's timed
// semaphore wait was seen oversleeping its limit by seconds on a busy machine.
template <typename T>
struct ReplySlot final : ReplySlotBase {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<std::expected<T, PulseClientError>> value;
  T partial{};  // what a reply has gathered so far (reactor thread only)
  bool partial_set = false;

  // False when the slot was already answered, or its requester has given up.
  bool complete(std::expected<T, PulseClientError> result) {
    {
      std::lock_guard lock(mutex);
      if (value) return false;
      value = std::move(result);
    }
    answered.notify_all();
    return true;
  }
  void fail(const PulseClientError& error) override { complete(std::unexpected(error)); }

  std::expected<T, PulseClientError> wait(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex);
    answered.wait_for(lock, limit, [this] { return value.has_value(); });
    // Giving up fills the slot, so a reply that comes later finds it answered.
    if (!value) value = std::unexpected(PulseClientError::timeout());
    return std::move(*value);
  }
};

struct ReactorShared {
  ReactorShared();
  ~ReactorShared();

  std::mutex mutex;
  bool ended = false;   // the reactor has ended: the connection is dead for good
  bool closed = false;  // the last client handle is gone: the reactor is to end
  std::deque<Command> queue;
  std::map<std::uint32_t, std::shared_ptr<ReplySlotBase>> pending;
  std::atomic<std::uint32_t> next_sequence{1024};
  int waker = -1;  // eventfd the reactor watches
  std::atomic<std::thread::id> reactor_thread{};  // the thread that runs the loop

  std::uint16_t protocol_version = 0;
  std::uint16_t server_protocol_version = 0;
  std::string description;

  // Stores the slot and queues its command; Disconnected once the reactor has ended.
  std::expected<void, PulseClientError> submit(std::shared_ptr<ReplySlotBase> slot, Command command);
  // Queues a command no one waits for; false once the reactor has ended.
  bool post(Command command);
  // Removes and gives the slot stored under the sequence number (reactor thread).
  std::shared_ptr<ReplySlotBase> take(std::uint32_t sequence);
  std::shared_ptr<ReplySlotBase> find(std::uint32_t sequence);
  std::expected<void, PulseClientError> wake();
};

// Every PulseClient copy holds this; the last one to go tells the reactor to end and waits for
// its thread "pcmlink-pulse", which the core owns.
struct ClientCore {
  std::shared_ptr<ReactorShared> shared;
  std::thread reactor;
  ~ClientCore();
};

// One server stream in the reactor's table.
struct StreamEntry {
  Reactor* reactor = nullptr;
  pa_stream* stream = nullptr;
  std::uint32_t channel = PA_INVALID_INDEX;  // playback and record streams count apart
  bool is_playback = true;
  std::unique_ptr<PlaybackHandlerState> playback;
  std::unique_ptr<RecordHandlerState> record;
  // Record streams: completed by the first data. Playback streams: the end notice.
  std::shared_ptr<StreamNotice> notice;
  std::shared_ptr<ReplySlot<std::uint32_t>> create_slot;  // until the server stream is ready
  std::vector<std::shared_ptr<ReplySlotBase>> in_flight;  // requests on this stream
  std::vector<std::byte> scratch;  // a playback request larger than one libpulse block
  bool ended = false;              // playback: no more data is asked for
  bool deleting = false;
};

struct Reactor {
  std::shared_ptr<ReactorShared> shared;
  pa_mainloop* mainloop = nullptr;
  pa_context* context = nullptr;
  pa_io_event* waker_event = nullptr;
  pa_context_state_t last_state = PA_CONTEXT_UNCONNECTED;
  bool stop = false;
  std::shared_ptr<ReplySlot<std::monostate>> connect_slot;
  std::vector<std::unique_ptr<StreamEntry>> entries;
  std::vector<std::unique_ptr<StreamEntry>> doomed;  // freed once the loop is out of libpulse

  ~Reactor();
  void run();
  StreamEntry* find(bool playback, std::uint32_t channel);
  StreamEntry* add_entry(std::unique_ptr<StreamEntry> entry);
  // Why a stream's entry leaves the table, which decides what its waiters are told.
  enum class EntryEnd {
    Deleted,         // the server acknowledged our deletion: notices fail, requests "No such entity"
    Killed,          // the server removed the stream: requests "No such entity", notices stay
    ConnectionLost,  // the connection ended: notices fail, requests Disconnected
  };
  void drop_entry(StreamEntry* entry, EntryEnd end);
  void shut_down();
  // The slot of a request whose reply the reactor now holds (nullptr when already answered).
  template <typename T>
  std::shared_ptr<ReplySlot<T>> answer(ReplySlot<T>* slot) {
    return std::static_pointer_cast<ReplySlot<T>>(shared->take(slot->sequence));
  }
  PulseClientError context_error() const;
  // False once the context has failed or ended (true before a context exists).
  bool context_usable() const;
  // Lets an operation run to its callback; one libpulse refused to start is answered at once.
  template <typename T>
  void start_operation(ReplySlot<T>& slot, pa_operation* operation) {
    if (!operation) {
      if (auto held = answer(&slot)) held->complete(std::unexpected(context_error()));
      return;
    }
    pa_operation_unref(operation);
  }
};

// Issues one request and parks the caller until the reply or kServerReplyLimit. `start` runs on
// the reactor thread and must see the slot completed (through Reactor::answer) exactly once.
template <typename T>
std::expected<T, PulseClientError> request(ReactorShared& shared, std::function<void(Reactor&, ReplySlot<T>&)> start) {
  auto slot = std::make_shared<ReplySlot<T>>();
  slot->sequence = shared.next_sequence.fetch_add(1);
  ReplySlot<T>* raw = slot.get();
  Command command = [raw, start = std::move(start)](Reactor& reactor) { start(reactor, *raw); };
  if (auto submitted = shared.submit(slot, std::move(command)); !submitted) {
    return std::unexpected(submitted.error());
  }
  return slot->wait(kServerReplyLimit);
}

// The waker's readiness: runs the queued commands and notices a closed client.
void on_waker_readable(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t flags, void* userdata);

// Moves a libpulse sample spec and channel map into ours and back.
PulseSampleSpec sample_spec_from(const pa_sample_spec& spec);
ChannelMap channel_map_from(const pa_channel_map& map);
pa_sample_spec to_pa(const PulseSampleSpec& spec);
pa_channel_map to_pa(const ChannelMap& map);

// Starts a request on the named stream; answers "No such entity" when it is gone.
StreamEntry* stream_for_request(Reactor& reactor, bool playback, std::uint32_t channel, ReplySlotBase& slot);

}  // namespace pcmlink::detail
