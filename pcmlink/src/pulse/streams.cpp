// Server streams in the reactor: creation, the state, write and read callbacks that drive the
// data path, and the client's stream handles.
#include "reactor.hpp"

namespace pcmlink {

using detail::Reactor;
using detail::ReplySlot;
using detail::StreamEntry;

namespace {

// Connecting only starts the creation, so the requester's answer comes from here, once the stream
// is ready or has failed. The same callback later ends the entry, and it returns right after
// dropping it without touching it again.
void on_stream_state(pa_stream* stream, void* userdata) {
  auto* entry = static_cast<StreamEntry*>(userdata);
  Reactor& reactor = *entry->reactor;
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY: {
      // An empty slot means the creation has been answered. Moving the slot out below keeps a
      // later failure of the same stream from answering twice.
      if (!entry->create_slot) return;
      auto slot = std::move(entry->create_slot);
      // The entry gets its index before the requester can learn it from the answer.
      entry->channel = pa_stream_get_index(stream);
      auto held = reactor.answer(slot.get());
      if (!held || !held->complete(entry->channel)) {
        // Its requester has given up: no handle will ever delete the stream, so do it now.
        entry->deleting = true;
        // With deleting set first, the terminated state that follows a successful disconnect
        // counts as Deleted and not as Killed. If the disconnect fails, the entry is dropped here
        // instead of waiting for that state.
        if (pa_stream_disconnect(stream) < 0) reactor.drop_entry(entry, Reactor::EntryEnd::Deleted);
      }
      return;
    }
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
      // A slot still held here means the stream ended before it was ready, so its requester is
      // waiting and gets the context's error.
      if (auto slot = std::move(entry->create_slot)) {
        if (auto held = reactor.answer(slot.get())) held->complete(std::unexpected(reactor.context_error()));
      }
      Reactor::EntryEnd end = Reactor::EntryEnd::Deleted;
      // The connection is tested first because its loss ends streams of every kind, those being
      // deleted included. With the context still ready, deleting leaves the end as Deleted;
      // without it, the stream ended though this side had not asked, which is Killed.
      if (pa_context_get_state(reactor.context) != PA_CONTEXT_READY) {
        end = Reactor::EntryEnd::ConnectionLost;
      } else if (!entry->deleting) {
        end = Reactor::EntryEnd::Killed;
      }
      reactor.drop_entry(entry, end);
      return;
    }
    default:
      return;
  }
}

// The server asks for bytes: hand exactly that many to the data path once and send them.
void on_writable(pa_stream* stream, std::size_t, void* userdata) {
  auto* entry = static_cast<StreamEntry*>(userdata);
  // Once the data path has ended, later requests from the server go unanswered.
  if (entry->ended || entry->deleting || !entry->playback) return;
  std::size_t wanted = pa_stream_writable_size(stream);
  // libpulse reports a failed size query as the largest size_t, which must not be taken for a byte
  // count.
  if (wanted == 0 || wanted == static_cast<std::size_t>(-1)) return;
  void* block = nullptr;
  std::size_t offered = wanted;
  // libpulse may offer a smaller block than asked for. With 100000 bytes wanted and 65000 offered,
  // the direct way is given up, because the data path is to be called once for the full amount.
  bool direct = pa_stream_begin_write(stream, &block, &offered) == 0 && block && offered >= wanted;
  std::byte* buffer = nullptr;
  if (direct) {
    buffer = static_cast<std::byte*>(block);
  } else {
    // More than one libpulse block: fill our own buffer, which libpulse copies.
    if (block) pa_stream_cancel_write(stream);
    // The buffer only grows, so requests of a steady size allocate once.
    if (entry->scratch.size() < wanted) entry->scratch.resize(wanted);
    buffer = entry->scratch.data();
  }
  std::size_t written = pulse_playback_data(*entry->playback, buffer, wanted, std::chrono::steady_clock::now());
  // Zero bytes mean the data path has no more to give. A block from begin_write has to be
  // cancelled since no write follows it, and the notice is completed so that whoever holds it
  // learns of the end.
  if (written == 0) {
    if (direct) pa_stream_cancel_write(stream);
    entry->ended = true;
    entry->notice->complete();
    return;
  }
  // The count is capped at what was asked for, the size of the buffer. Without a free callback
  // libpulse copies our own buffer, so scratch can be reused at once; a block from begin_write is
  // passed back by its own pointer.
  pa_stream_write(stream, buffer, std::min(written, wanted), nullptr, 0, PA_SEEK_RELATIVE);
}

// Recorded bytes arrived: the first completes the start notice; a hole is dropped unseen.
void on_readable(pa_stream* stream, std::size_t, void* userdata) {
  auto* entry = static_cast<StreamEntry*>(userdata);
  // One call empties the whole queue, and the entry is checked again before each fragment.
  while (entry->record && !entry->deleting) {
    std::size_t readable = pa_stream_readable_size(stream);
    if (readable == 0 || readable == static_cast<std::size_t>(-1)) return;
    const void* data = nullptr;
    std::size_t length = 0;
    // Length 0 means an empty queue, where nothing may be dropped. Null data with a length is a
    // hole: it skips the data path but still has to be dropped, or the next peek would return it
    // again.
    if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
    if (data) {
      entry->notice->complete();
      pulse_record_data(*entry->record, static_cast<const std::byte*>(data), length, std::chrono::steady_clock::now());
    }
    pa_stream_drop(stream);
  }
}

struct CreatePlan {
  std::string name;
  std::string device;  // the device's index as a name: the server resolves it to that index
  pa_sample_spec sample_spec{};
  pa_channel_map channel_map{};
  pa_buffer_attr attributes{};
  pa_stream_flags_t flags = PA_STREAM_NOFLAGS;
  bool playback = true;
};

// The flags are gathered in an unsigned because C++ has no |= for a plain C enum; the cast back
// gives libpulse its own type.
pa_stream_flags_t stream_flags(bool start_corked, bool adjust_latency) {
  unsigned flags = PA_STREAM_NOFLAGS;
  if (start_corked) flags |= PA_STREAM_START_CORKED;
  if (adjust_latency) flags |= PA_STREAM_ADJUST_LATENCY;
  return static_cast<pa_stream_flags_t>(flags);
}

// Creates the server stream and waits until it is ready; gives its channel index.
std::expected<std::uint32_t, PulseClientError> create_stream(const PulseClient& client, const CreatePlan& plan,
                                                             std::shared_ptr<StreamEntry> staged) {
  // The work runs in the reactor, while the staged entry only carries the handler and notice
  // there. The lambda holds it by shared pointer, so it can be copied although the handlers inside
  // have a single owner.
  return detail::request<std::uint32_t>(
      client.reactor(), [plan, staged](Reactor& reactor, ReplySlot<std::uint32_t>& slot) {
        slot.reactor = &reactor;
        pa_stream* stream = pa_stream_new(reactor.context, plan.name.c_str(), &plan.sample_spec, &plan.channel_map);
        if (!stream) {
          if (auto held = reactor.answer(&slot)) held->complete(std::unexpected(reactor.context_error()));
          return;
        }
        auto owned = std::make_unique<StreamEntry>();
        owned->stream = stream;
        owned->is_playback = plan.playback;
        // Moving empties the staged entry, so this step can serve one creation only. The notice is
        // shared instead, because the client's handle is built with the same one.
        owned->playback = std::move(staged->playback);
        owned->record = std::move(staged->record);
        owned->notice = staged->notice;
        // The slot is looked up by its sequence number to get a shared pointer, which keeps it
        // alive in the entry until the state callback answers.
        owned->create_slot = std::static_pointer_cast<ReplySlot<std::uint32_t>>(reactor.shared->find(slot.sequence));
        StreamEntry* entry = reactor.add_entry(std::move(owned));
        // The callbacks are set before connecting, so no change of state and no request for data
        // can come without a receiver.
        pa_stream_set_state_callback(stream, on_stream_state, entry);
        int connected = 0;
        if (plan.playback) {
          pa_stream_set_write_callback(stream, on_writable, entry);
          connected = pa_stream_connect_playback(stream, plan.device.c_str(), &plan.attributes, plan.flags, nullptr,
                                                 nullptr);
        } else {
          pa_stream_set_read_callback(stream, on_readable, entry);
          connected = pa_stream_connect_record(stream, plan.device.c_str(), &plan.attributes, plan.flags);
        }
        if (connected < 0) {
          if (auto held = reactor.answer(&slot)) held->complete(std::unexpected(reactor.context_error()));
          // The requester has its error by now, so the entry gives up the slot before it is
          // dropped.
          entry->create_slot.reset();
          reactor.drop_entry(entry, Reactor::EntryEnd::Deleted);
        }
      });
}

}  // namespace

namespace {

// What both directions' plans share.
CreatePlan plan_for(const char* name, std::uint32_t device_index, const PulseSampleSpec& spec, const ChannelMap& map,
                    bool start_corked, bool adjust_latency, bool playback) {
  CreatePlan plan;
  plan.name = name;
  plan.device = std::to_string(device_index);
  plan.sample_spec = detail::to_pa(spec);
  plan.channel_map = detail::to_pa(map);
  plan.flags = stream_flags(start_corked, adjust_latency);
  plan.playback = playback;
  // Every length starts as the server's default, and each direction then overrides only its own:
  // fragsize keeps the default for playback, and tlength, prebuf and minreq keep it for recording.
  plan.attributes = pa_buffer_attr{kServerDefaultLength, kServerDefaultLength, kServerDefaultLength,
                                   kServerDefaultLength, kServerDefaultLength};
  return plan;
}

}  // namespace

std::expected<std::shared_ptr<PulsePlaybackStream>, PulseClientError> create_playback_stream(
    const PulseClient& client, const PlaybackStreamRequest& request, std::unique_ptr<PlaybackHandlerState> handler) {
  CreatePlan plan = plan_for("pcmlink playback", request.sink_index, request.sample_spec, request.channel_map,
                             request.start_corked, request.adjust_latency, true);
  plan.attributes.maxlength = request.max_length;
  plan.attributes.tlength = request.target_length;
  plan.attributes.prebuf = request.prebuffer;
  plan.attributes.minreq = request.min_request;
  auto staged = std::make_shared<StreamEntry>();
  staged->playback = std::move(handler);
  staged->notice = std::make_shared<StreamNotice>();
  // This waits for the server. After a failure no handle is made, and the error goes to the
  // caller.
  auto channel = create_stream(client, plan, staged);
  if (!channel) return std::unexpected(channel.error());
  return std::shared_ptr<PulsePlaybackStream>(new PulsePlaybackStream{client, *channel, plan.name, staged->notice});
}

std::expected<std::shared_ptr<PulseRecordStream>, PulseClientError> create_record_stream(
    const PulseClient& client, const RecordStreamRequest& request, std::unique_ptr<RecordHandlerState> handler) {
  CreatePlan plan = plan_for("pcmlink record", request.source_index, request.sample_spec, request.channel_map,
                             request.start_corked, request.adjust_latency, false);
  plan.attributes.maxlength = request.max_length;
  // Recording is sized by the fragment, the amount the server delivers at a time.
  plan.attributes.fragsize = request.fragment_size;
  auto staged = std::make_shared<StreamEntry>();
  staged->record = std::move(handler);
  staged->notice = std::make_shared<StreamNotice>();
  auto channel = create_stream(client, plan, staged);
  if (!channel) return std::unexpected(channel.error());
  return std::shared_ptr<PulseRecordStream>(new PulseRecordStream{client, *channel, plan.name, staged->notice});
}

}  // namespace pcmlink
