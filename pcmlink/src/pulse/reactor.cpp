#include "reactor.hpp"

#include <pthread.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pcmlink::detail {

ReactorShared::ReactorShared() : waker(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReactorShared::~ReactorShared() {
  if (waker >= 0) ::close(waker);
}

std::expected<void, PulseClientError> ReactorShared::wake() {
  std::uint64_t one = 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::write(waker, &one, sizeof one) == sizeof one) return {};
    if (errno != EAGAIN) break;
    // The counter is full: reset it once, the reactor still sees it readable.
    std::uint64_t drained = 0;
    [[maybe_unused]] auto ignored = ::read(waker, &drained, sizeof drained);
  }
  return std::unexpected(PulseClientError::io(std::strerror(errno)));
}

std::expected<void, PulseClientError> ReactorShared::submit(std::shared_ptr<ReplySlotBase> slot, Command command) {
  {
    std::lock_guard lock(mutex);
    if (ended || closed) return std::unexpected(PulseClientError::disconnected());
    pending[slot->sequence] = std::move(slot);
    queue.push_back(std::move(command));
  }
  return wake();
}

bool ReactorShared::post(Command command) {
  {
    std::lock_guard lock(mutex);
    if (ended) return false;
    queue.push_back(std::move(command));
  }
  return wake().has_value();
}

std::shared_ptr<ReplySlotBase> ReactorShared::take(std::uint32_t sequence) {
  std::lock_guard lock(mutex);
  auto it = pending.find(sequence);
  if (it == pending.end()) return nullptr;
  auto slot = std::move(it->second);
  pending.erase(it);
  return slot;
}

std::shared_ptr<ReplySlotBase> ReactorShared::find(std::uint32_t sequence) {
  std::lock_guard lock(mutex);
  auto it = pending.find(sequence);
  return it == pending.end() ? nullptr : it->second;
}

ClientCore::~ClientCore() {
  {
    std::lock_guard lock(shared->mutex);
    shared->closed = true;
  }
  (void)shared->wake();
  if (!reactor.joinable()) return;
  if (reactor.get_id() == std::this_thread::get_id()) {
    // The reactor's own work let go of the last handle (a data callback holding one): a thread
    // cannot wait for itself. It is at its end already: back in its loop it sees the close,
    // shuts down what it owns and returns, touching nothing of this core.
    reactor.detach();
    return;
  }
  reactor.join();
}

void on_waker_readable(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
  auto& reactor = *static_cast<Reactor*>(userdata);
  std::uint64_t count = 0;
  [[maybe_unused]] auto ignored = ::read(fd, &count, sizeof count);
  std::deque<Command> commands;
  {
    std::lock_guard lock(reactor.shared->mutex);
    if (reactor.shared->closed) reactor.stop = true;
    // A connection that failed in this same round has already dropped its streams; what is
    // queued stays for the shutdown, which answers it Disconnected.
    if (reactor.stop || !reactor.context_usable()) return;
    commands.swap(reactor.shared->queue);
  }
  for (auto& command : commands) command(reactor);
}

Reactor::~Reactor() { shut_down(); }

void Reactor::run() {
  ::pthread_setname_np(::pthread_self(), "pcmlink-pulse");
  shared->reactor_thread.store(std::this_thread::get_id());
  while (!stop) {
    if (pa_mainloop_iterate(mainloop, 1, nullptr) < 0) break;
    doomed.clear();
  }
  shut_down();
}

StreamEntry* Reactor::find(bool playback, std::uint32_t channel) {
  for (auto& entry : entries) {
    if (entry->is_playback == playback && entry->channel == channel && !entry->create_slot) return entry.get();
  }
  return nullptr;
}

StreamEntry* Reactor::add_entry(std::unique_ptr<StreamEntry> entry) {
  entry->reactor = this;
  entries.push_back(std::move(entry));
  return entries.back().get();
}

void Reactor::drop_entry(StreamEntry* entry, EntryEnd end) {
  auto it = std::find_if(entries.begin(), entries.end(), [entry](auto& held) { return held.get() == entry; });
  if (it == entries.end()) return;
  std::unique_ptr<StreamEntry> held = std::move(*it);
  entries.erase(it);
  if (held->stream) {
    pa_stream_set_state_callback(held->stream, nullptr, nullptr);
    pa_stream_set_write_callback(held->stream, nullptr, nullptr);
    pa_stream_set_read_callback(held->stream, nullptr, nullptr);
    pa_stream_unref(held->stream);
    held->stream = nullptr;
  }
  // A stream the server removed keeps its notices pending, as a server that says nothing more
  // about it would: its timing poller learns of it from the next request.
  if (held->notice && end != EntryEnd::Killed) held->notice->fail();
  PulseClientError answer = end == EntryEnd::ConnectionLost ? PulseClientError::disconnected()
                                                            : PulseClientError::server_error(PA_ERR_NOENTITY);
  if (held->create_slot) {
    if (auto slot = shared->take(held->create_slot->sequence)) slot->fail(answer);
  }
  // libpulse cancels a stream's operations when it lets go of the stream, right after this, so
  // their callbacks never come to take the slots out of the pending table: take them here.
  for (auto& slot : held->in_flight) {
    if (auto stored = shared->take(slot->sequence)) stored->fail(answer);
  }
  held->in_flight.clear();
  doomed.push_back(std::move(held));
}

void Reactor::shut_down() {
  if (!mainloop) return;
  std::map<std::uint32_t, std::shared_ptr<ReplySlotBase>> orphaned;
  {
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
    shared->queue.clear();
    orphaned.swap(shared->pending);
  }
  while (!entries.empty()) drop_entry(entries.back().get(), EntryEnd::ConnectionLost);
  if (waker_event) {
    pa_mainloop_get_api(mainloop)->io_free(waker_event);
    waker_event = nullptr;
  }
  if (context) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }
  pa_mainloop_free(mainloop);
  mainloop = nullptr;
  // libpulse has let go of every operation: no callback can reach these slots any more.
  for (auto& [sequence, slot] : orphaned) slot->fail(PulseClientError::disconnected());
  if (connect_slot) connect_slot->fail(PulseClientError::disconnected());
  doomed.clear();
}

bool Reactor::context_usable() const {
  return !context || PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
}

PulseClientError Reactor::context_error() const {
  int code = context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
  return PulseClientError::server_error(static_cast<std::uint32_t>(code ? code : PA_ERR_UNKNOWN));
}

StreamEntry* stream_for_request(Reactor& reactor, bool playback, std::uint32_t channel, ReplySlotBase& slot) {
  StreamEntry* entry = reactor.find(playback, channel);
  if (!entry || entry->deleting) {
    if (auto held = reactor.shared->take(slot.sequence)) held->fail(PulseClientError::server_error(PA_ERR_NOENTITY));
    return nullptr;
  }
  if (auto held = reactor.shared->find(slot.sequence)) {
    // Answered requests leave the list as new ones come.
    std::erase_if(entry->in_flight, [&](auto& old) { return !reactor.shared->find(old->sequence); });
    entry->in_flight.push_back(std::move(held));
  }
  return entry;
}

PulseSampleSpec sample_spec_from(const pa_sample_spec& spec) {
  return PulseSampleSpec{static_cast<std::uint8_t>(spec.format), spec.channels, spec.rate};
}

ChannelMap channel_map_from(const pa_channel_map& map) {
  ChannelMap out;
  out.count = std::min<std::uint8_t>(map.channels, 32);
  for (std::uint8_t i = 0; i < out.count; ++i) out.positions[i] = static_cast<std::uint8_t>(map.map[i]);
  return out;
}

pa_sample_spec to_pa(const PulseSampleSpec& spec) {
  pa_sample_spec out{};
  out.format = static_cast<pa_sample_format_t>(spec.format);
  out.channels = spec.channels;
  out.rate = spec.rate;
  return out;
}

pa_channel_map to_pa(const ChannelMap& map) {
  pa_channel_map out{};
  out.channels = map.count;
  for (std::uint8_t i = 0; i < map.count; ++i) out.map[i] = static_cast<pa_channel_position_t>(map.positions[i]);
  return out;
}

}  // namespace pcmlink::detail
