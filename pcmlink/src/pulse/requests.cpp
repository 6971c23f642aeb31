// The requests of a connection: device lists and lookups, and what is asked of a server stream.
#include <sys/time.h>

#include <thread>

#include "reactor.hpp"

namespace pcmlink {

using detail::Reactor;
using detail::ReplySlot;
using detail::StreamEntry;

namespace {

// The info struct and its strings belong to libpulse and last only for the callback, so everything
// needed later is copied into an owned record here. A null string becomes an empty one, because
// building a std::string from null is undefined.
PulseSinkInfo sink_record(const pa_sink_info& info) {
  PulseSinkInfo out;
  out.index = info.index;
  out.name = info.name ? info.name : "";
  out.description = info.description ? info.description : "";
  out.sample_spec = detail::sample_spec_from(info.sample_spec);
  out.channel_map = detail::channel_map_from(info.channel_map);
  out.monitor_source = info.monitor_source;
  out.monitor_source_name = info.monitor_source_name ? info.monitor_source_name : "";
  return out;
}

PulseSourceInfo source_record(const pa_source_info& info) {
  PulseSourceInfo out;
  out.index = info.index;
  out.name = info.name ? info.name : "";
  out.description = info.description ? info.description : "";
  out.sample_spec = detail::sample_spec_from(info.sample_spec);
  out.channel_map = detail::channel_map_from(info.channel_map);
  out.monitor_of_sink = info.monitor_of_sink;
  return out;
}

// One callback shape for the four lookups: gather records until the end, or fail with the
// context's error.
template <typename Record, typename Info, Record (*convert)(const Info&)>
struct Gather {
  // libpulse calls this once per record with eol at 0, then a last time with eol positive at the
  // end or negative on failure. With two sinks there are three calls: two append to partial and
  // the third completes the request with both records. A server without devices goes straight to
  // the last call, and the answer is an empty vector, not an error.
  static void many(pa_context* context, const Info* info, int eol, void* userdata) {
    auto* slot = static_cast<ReplySlot<std::vector<Record>>*>(userdata);
    if (eol == 0 && info) {
      slot->partial.push_back(convert(*info));
      return;
    }
    finish(context, eol, *slot, [&] { return std::move(slot->partial); });
  }
  // A lookup by name follows the same protocol but holds one record. partial_set tells a record
  // that arrived from the default-constructed one already in the slot, which finish() could not
  // otherwise distinguish.
  static void one(pa_context* context, const Info* info, int eol, void* userdata) {
    auto* slot = static_cast<ReplySlot<Record>*>(userdata);
    if (eol == 0 && info) {
      slot->partial = convert(*info);
      slot->partial_set = true;
      return;
    }
    finish(context, eol, *slot, [&] { return std::move(slot->partial); });
  }
  template <typename T, typename Take>
  static void finish(pa_context* context, int eol, ReplySlot<T>& slot, Take take) {
    auto* reactor = slot.reactor;
    // An empty result means there is no request left to answer, so the callback leaves without
    // completing anything. Each reply callback here makes this check before it does so.
    auto held = reactor->answer(&slot);
    if (!held) return;
    // Records gathered before the failure are not handed over; the caller gets either the whole
    // list or the error.
    if (eol < 0) {
      held->complete(std::unexpected(reactor->context_error()));
    } else if constexpr (std::is_same_v<T, Record>) {
      // The end came without a record, so the single lookup reports that no such entity exists.
      // The list form skips this test, since zero devices is a valid list.
      if (!slot.partial_set) {
        held->complete(std::unexpected(PulseClientError::server_error(PA_ERR_NOENTITY)));
      } else {
        held->complete(take());
      }
    } else {
      held->complete(take());
    }
    (void)context;
  }
};

using SinkGather = Gather<PulseSinkInfo, pa_sink_info, sink_record>;
using SourceGather = Gather<PulseSourceInfo, pa_source_info, source_record>;

// Completes a request whose answer is only success or the context's error.
void on_success(pa_stream*, int success, void* userdata) {
  // Cork and drain requests pass their slot as userdata, so the cast must match the std::monostate
  // type they were started with; the compiler cannot check it through the void pointer.
  auto* slot = static_cast<ReplySlot<std::monostate>*>(userdata);
  auto* reactor = slot->reactor;
  auto held = reactor->answer(slot);
  if (!held) return;
  if (success) {
    held->complete(std::monostate{});
  } else {
    held->complete(std::unexpected(reactor->context_error()));
  }
}

void on_timing(pa_stream* stream, int success, void* userdata) {
  auto* slot = static_cast<ReplySlot<LatencyReply>*>(userdata);
  auto* reactor = slot->reactor;
  auto held = reactor->answer(slot);
  if (!held) return;
  // libpulse can also return null here when it holds no timing data for the stream, so both that
  // and a failed update end in the error branch. The struct belongs to the stream, hence the field
  // by field copy into the reply.
  const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream) : nullptr;
  if (!timing) {
    held->complete(std::unexpected(reactor->context_error()));
    return;
  }
  LatencyReply reply;
  reply.sink_latency_us = timing->sink_usec;
  reply.source_latency_us = timing->source_usec;
  reply.playing = timing->playing != 0;
  reply.local_time_sec = timing->timestamp.tv_sec;
  reply.local_time_usec = timing->timestamp.tv_usec;
  reply.write_index = timing->write_index;
  reply.read_index = timing->read_index;
  // since_underrun is signed. Clamping first keeps a negative value from wrapping: -1 would
  // otherwise turn into 18446744073709551615.
  reply.underrun_for = timing->since_underrun > 0 ? static_cast<std::uint64_t>(timing->since_underrun) : 0;
  held->complete(reply);
}

// A request on one server stream: `start` gets the stream when it is still in the table.
template <typename T, typename Start>
std::expected<T, PulseClientError> stream_request(const PulseClient& client, bool playback, std::uint32_t channel,
                                                 Start start) {
  // The lambda carries the direction and channel number rather than a stream pointer, and looks
  // the entry up only when it runs on the reactor, as the stream may have been dropped in between.
  // start is therefore called only with a live entry and needs no null check of its own.
  return detail::request<T>(client.reactor(), [playback, channel, start](Reactor& reactor, ReplySlot<T>& slot) {
    slot.reactor = &reactor;
    StreamEntry* entry = detail::stream_for_request(reactor, playback, channel, slot);
    if (!entry) return;
    reactor.start_operation(slot, start(*entry, slot));
  });
}

// Requests need a value type to complete with, so std::monostate stands for plain success. This
// strips it again and passes the error through unchanged.
std::expected<void, PulseClientError> as_void(std::expected<std::monostate, PulseClientError> result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<void, PulseClientError> cork_stream(const PulseClient& client, bool playback, std::uint32_t channel,
                                                  bool cork) {
  return as_void(stream_request<std::monostate>(client, playback, channel, [cork](StreamEntry& entry, ReplySlot<std::monostate>& slot) {
    // libpulse takes 1 to pause the stream and 0 to resume it. The slot's address goes along as
    // userdata, and on_success finds its way back to the request through it.
    return pa_stream_cork(entry.stream, cork ? 1 : 0, on_success, &slot);
  }));
}

std::expected<LatencyReply, PulseClientError> query_latency(const PulseClient& client, bool playback,
                                                           std::uint32_t channel) {
  return stream_request<LatencyReply>(client, playback, channel, [](StreamEntry& entry, ReplySlot<LatencyReply>& slot) {
    // This asks the server for fresh figures; on_timing reads them from the stream once the update
    // has arrived.
    return pa_stream_update_timing_info(entry.stream, on_timing, &slot);
  });
}

// Disconnecting is libpulse's delete request; the entry goes when the server has acknowledged it.
// From here on the write and read callbacks leave the data path alone.
void start_deletion(Reactor& reactor, bool playback, std::uint32_t channel) {
  StreamEntry* entry = reactor.find(playback, channel);
  // Deletion may be asked for more than once, for example by release_playback_stream and later by
  // the handle's destructor. The flag lets only the first request disconnect, and an entry already
  // gone is ignored.
  if (!entry || entry->deleting) return;
  entry->deleting = true;
  // When the disconnect cannot even be sent, no acknowledgement will follow to remove the entry,
  // so it is dropped at once.
  if (pa_stream_disconnect(entry->stream) < 0) reactor.drop_entry(entry, Reactor::EntryEnd::Deleted);
}

void delete_stream(const PulseClient& client, bool playback, std::uint32_t channel) {
  // This returns without waiting for the deletion. The lambda holds copies only, so the handle
  // whose destructor posted it may be gone by the time it runs.
  client.reactor().post([playback, channel](Reactor& reactor) { start_deletion(reactor, playback, channel); });
}

// Answered as soon as the reactor has run it: the reactor runs one thing at a time, so no data
// callback of the stream is running then, and none starts afterwards.
void release_stream(const PulseClient& client, bool playback, std::uint32_t channel) {
  detail::ReactorShared& shared = client.reactor();
  if (shared.reactor_thread.load() == std::this_thread::get_id()) {
    // Called from one of the stream's own callbacks: the reactor cannot wait for itself.
    delete_stream(client, playback, channel);
    return;
  }
  (void)detail::request<std::monostate>(shared, [playback, channel](Reactor& reactor, ReplySlot<std::monostate>& slot) {
    // The deletion must start before the answer: the caller wakes on the answer and may then free
    // what the data callbacks use. The answer does not wait for the server to acknowledge the
    // disconnect.
    start_deletion(reactor, playback, channel);
    if (auto held = reactor.answer(&slot)) held->complete(std::monostate{});
  });
}

}  // namespace

std::expected<std::vector<PulseSinkInfo>, PulseClientError> list_sinks(const PulseClient& client) {
  return detail::request<std::vector<PulseSinkInfo>>(
      client.reactor(), [](Reactor& reactor, ReplySlot<std::vector<PulseSinkInfo>>& slot) {
        // The reactor must be in the slot before the operation starts, because the callbacks
        // receive only the slot and reach the reactor through it. The same holds for the other
        // lookups below.
        slot.reactor = &reactor;
        reactor.start_operation(slot, pa_context_get_sink_info_list(reactor.context, SinkGather::many, &slot));
      });
}

std::expected<std::vector<PulseSourceInfo>, PulseClientError> list_sources(const PulseClient& client) {
  return detail::request<std::vector<PulseSourceInfo>>(
      client.reactor(), [](Reactor& reactor, ReplySlot<std::vector<PulseSourceInfo>>& slot) {
        slot.reactor = &reactor;
        reactor.start_operation(slot, pa_context_get_source_info_list(reactor.context, SourceGather::many, &slot));
      });
}

std::expected<PulseSinkInfo, PulseClientError> sink_by_name(const PulseClient& client, const std::string& name) {
  // The name is captured by value, so c_str() points into the lambda's own copy while it runs on
  // the reactor. An unknown name comes back as an error, never as an empty record.
  return detail::request<PulseSinkInfo>(client.reactor(), [name](Reactor& reactor, ReplySlot<PulseSinkInfo>& slot) {
    slot.reactor = &reactor;
    reactor.start_operation(slot,
                            pa_context_get_sink_info_by_name(reactor.context, name.c_str(), SinkGather::one, &slot));
  });
}

std::expected<PulseSourceInfo, PulseClientError> source_by_name(const PulseClient& client, const std::string& name) {
  return detail::request<PulseSourceInfo>(client.reactor(), [name](Reactor& reactor, ReplySlot<PulseSourceInfo>& slot) {
    slot.reactor = &reactor;
    reactor.start_operation(
        slot, pa_context_get_source_info_by_name(reactor.context, name.c_str(), SourceGather::one, &slot));
  });
}

std::expected<void, PulseClientError> cork_playback_stream(const PulsePlaybackStream& stream, bool cork) {
  return cork_stream(stream.client, true, stream.channel, cork);
}

std::expected<void, PulseClientError> cork_record_stream(const PulseRecordStream& stream, bool cork) {
  return cork_stream(stream.client, false, stream.channel, cork);
}

std::expected<void, PulseClientError> wait_record_start(const PulseRecordStream& stream) {
  // The wait is bounded by kServerReplyLimit. A failed notice is reported as a lost connection,
  // and one still pending when the limit runs out falls through to the timeout below.
  switch (stream.start_notice->wait_for(kServerReplyLimit)) {
    case StreamNotice::State::Done: return {};
    case StreamNotice::State::Failed: return std::unexpected(PulseClientError::disconnected());
    case StreamNotice::State::Pending: break;
  }
  return std::unexpected(PulseClientError::timeout());
}

std::expected<LatencyReply, PulseClientError> query_playback_latency(const PulsePlaybackStream& stream) {
  return query_latency(stream.client, true, stream.channel);
}

std::expected<LatencyReply, PulseClientError> query_record_latency(const PulseRecordStream& stream) {
  return query_latency(stream.client, false, stream.channel);
}

std::expected<void, PulseClientError> drain_playback_stream(const PulsePlaybackStream& stream) {
  return as_void(stream_request<std::monostate>(stream.client, true, stream.channel, [](StreamEntry& entry, ReplySlot<std::monostate>& slot) {
    // The server acknowledges a drain only after it has played what is buffered, so this reply can
    // take as long as the remaining audio.
    return pa_stream_drain(entry.stream, on_success, &slot);
  }));
}

std::expected<void, PulseClientError> play_to_end(const PulsePlaybackStream& stream) {
  // This wait has no time limit: it lasts until the notice is marked done or failed. The
  // destructor of PulseAudioStream fails the notice itself, which frees a thread blocked here.
  if (stream.end_notice->wait() != StreamNotice::State::Done) {
    return std::unexpected(PulseClientError::disconnected());
  }
  std::uint32_t channel = stream.channel;
  // The entry is marked on the reactor thread, where the table is used, and the mark is posted
  // ahead of the drain request. If the entry has gone meanwhile, nothing is marked.
  stream.client.reactor().post([channel](Reactor& reactor) {
    if (StreamEntry* entry = reactor.find(true, channel)) entry->ended = true;
  });
  return drain_playback_stream(stream);
}

void delete_playback_stream(const PulsePlaybackStream& stream) { delete_stream(stream.client, true, stream.channel); }

void release_playback_stream(const PulsePlaybackStream& stream) { release_stream(stream.client, true, stream.channel); }

void release_record_stream(const PulseRecordStream& stream) { release_stream(stream.client, false, stream.channel); }

// Only posts the deletion, so dropping the last handle on the reactor thread does not block it.
// After an explicit release the posted call finds the entry marked or gone and does nothing.
PulsePlaybackStream::~PulsePlaybackStream() { delete_stream(client, true, channel); }

PulseRecordStream::~PulseRecordStream() { delete_stream(client, false, channel); }

ChannelMap default_channel_map(std::uint16_t channels) {
  enum : std::uint8_t { Mono = 0, FL = 1, FR = 2, FC = 3, RC = 4, RL = 5, RR = 6, LFE = 7, SL = 10, SR = 11,
                        Aux0 = 12, TFL = 45, TFR = 46, TRL = 48, TRR = 49 };
  std::vector<std::uint8_t> layout;
  switch (channels) {
    case 0: break;
    case 1: layout = {Mono}; break;
    case 2: layout = {FL, FR}; break;
    case 3: layout = {FL, FR, FC}; break;
    case 4: layout = {FL, FR, RL, RR}; break;
    case 5: layout = {FL, FR, FC, RL, RR}; break;
    case 6: layout = {FL, FR, FC, LFE, RL, RR}; break;
    case 7: layout = {FL, FR, FC, LFE, RL, RR, RC}; break;
    case 8: layout = {FL, FR, FC, LFE, RL, RR, SL, SR}; break;
    case 10: layout = {FL, FR, FC, LFE, RL, RR, SL, SR, TFL, TFR}; break;
    case 12: layout = {FL, FR, FC, LFE, RL, RR, SL, SR, TFL, TFR, TRL, TRR}; break;
    default:
      // Counts without a fixed layout, such as 9, 11 or 16, get consecutive auxiliary positions: 9
      // channels give the codes 12 to 20. The cap of 32 bounds both the copy below and the count,
      // so 40 channels yield a map of 32 with the codes 12 to 43.
      for (std::uint16_t i = 0; i < std::min<std::uint16_t>(channels, 32); ++i) {
        layout.push_back(static_cast<std::uint8_t>(Aux0 + i));
      }
  }
  ChannelMap map;
  // The count comes from the layout, not from the argument, so it matches the positions really
  // written. Zero channels give a map with count 0.
  map.count = static_cast<std::uint8_t>(layout.size());
  std::copy(layout.begin(), layout.end(), map.positions.begin());
  return map;
}

}  // namespace pcmlink
