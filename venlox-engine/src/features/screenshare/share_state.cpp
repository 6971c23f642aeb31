/*
 * Holds the small shared parts of the screen share's state and turns its events into JSON for the
 * interface. Wanted sizes pass through a cell per track: a `VideoSlotWriter` kept in the state
 * raises a version with each write, and a `VideoSlotReader` compares it with the version it last
 * saw. Events leave through one replaceable sink, which `emit_share_event` fetches under the
 * slot's lock and calls after releasing it. For the JSON, `share_event_json` finds the event's
 * name by its place in the variant and writes it beside the event's own fields.
 */
#include "venlox/engine/screenshare/share_state.hpp"

#include <sys/socket.h>

#include <utility>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/session_slots.hpp"

namespace venlox::engine::screenshare {

namespace asio = boost::asio;

namespace {
constexpr api::WireField<VideoWants> kVideoWantsFields[] = {api::field<&VideoWants::width>("width"),
                                                           api::field<&VideoWants::height>("height"),
                                                           api::field<&VideoWants::fps>("fps")};
constexpr api::WireRecord<VideoWants> kVideoWants{"struct VideoWants", kVideoWantsFields, api::WireForms::object};
}  // namespace

const api::WireRecord<VideoWants>& wire_record(std::type_identity<VideoWants>) { return kVideoWants; }

// Reduces a failed read to its message, so callers get either complete wants or a text to show.
std::expected<VideoWants, std::string> read_video_wants(const api::JsonValue& value) {
  auto wants = api::read_wire<VideoWants>(value);
  if (!wants) return std::unexpected(wants.error().message);
  return *wants;
}

// Starts from the cell's present version, so a value written earlier does not count as a change; a
// new reader gets it from `current`. The cell must not be null here, while the other methods
// accept a reader without one.
VideoSlotReader::VideoSlotReader(std::shared_ptr<VideoSlotCell> cell) : cell_(std::move(cell)) {
  std::lock_guard guard(cell_->mutex);
  seen_ = cell_->version;
}

WantsState VideoSlotReader::current() const {
  if (!cell_) return {};
  std::lock_guard guard(cell_->mutex);
  return cell_->value;
}

// Several writes between two calls count as one change: with 3 seen and the version now 5, the
// first call gives true and the next gives false. Writing an equal value still counts, because
// versions are compared and not values.
bool VideoSlotReader::take_change() {
  if (!cell_) return false;
  std::lock_guard guard(cell_->mutex);
  const bool changed = cell_->version != seen_;
  seen_ = cell_->version;
  return changed;
}

// A reader without a cell counts as closed, so a loop that waits for the close does not run
// forever on an empty one.
bool VideoSlotReader::closed() const {
  if (!cell_) return true;
  std::lock_guard guard(cell_->mutex);
  return cell_->closed;
}

// Removing a writer from the state's map is what tells its readers that no more values will come.
// The last value stays readable, since the readers share the cell.
VideoSlotWriter::~VideoSlotWriter() {
  if (!cell_) return;
  std::lock_guard guard(cell_->mutex);
  cell_->closed = true;
}

// Value and version change under one lock. A write that lands between a reader's `take_change` and
// `current` is read at once, and the next `take_change` reports it again, so no write is missed.
void VideoSlotWriter::write(WantsState value) {
  std::lock_guard guard(cell_->mutex);
  cell_->value = value;
  ++cell_->version;
}

std::shared_ptr<const ShareEventSink> ShareEventSinkCell::get() const {
  std::lock_guard guard(mutex_);
  return sink_;
}

void ShareEventSinkCell::set(std::shared_ptr<const ShareEventSink> sink) {
  // Declared outside the guarded block, so a sink whose destructor comes back to this cell does
  // not meet a mutex its own thread still holds.
  std::shared_ptr<const ShareEventSink> previous;
  {
    std::lock_guard guard(mutex_);
    previous = std::exchange(sink_, std::move(sink));
  }
  // The previous sink (and its channel) is released outside the cell's mutex.
}

// Only the sending side is shut, so the helper sees the end of its input while messages it has
// already sent can still be read. An error is ignored because the helper may be gone by then.
HelperWriter::~HelperWriter() {
  if (!socket_) return;
  boost::system::error_code ignored;
  socket_->shutdown(HelperSocket::shutdown_send, ignored);
}

// The events the interface reads, each declared once: the kind under "type", then the
// event's own fields in this order.
namespace {

// Puts the name beside the event's fields in one flat object, such as type "local_started" with
// width 1920 and height 1080, with no nested event.
template <class E>
struct TaggedEvent {
  std::string type;
  E event;
};

template <class E>
const api::WireRecord<TaggedEvent<E>>& wire_record(std::type_identity<TaggedEvent<E>>) {
  static constexpr api::WireField<TaggedEvent<E>> kFields[] = {api::field<&TaggedEvent<E>::type>("type"),
                                                               api::flatten<&TaggedEvent<E>::event>()};
  static constexpr api::WireRecord<TaggedEvent<E>> kRecord{"struct ScreenShareEvent", kFields, api::WireForms::object};
  return kRecord;
}

template <class E>
const api::WireRecord<E>& fieldless_event() {
  static constexpr api::WireRecord<E> kRecord{"unit struct", {}, api::WireForms::object};
  return kRecord;
}

// Serves the events whose one field is `message`; an event type without that member does not
// compile here.
template <class E>
const api::WireRecord<E>& message_event() {
  static constexpr api::WireField<E> kFields[] = {api::field<&E::message>("message")};
  static constexpr api::WireRecord<E> kRecord{"struct", kFields, api::WireForms::object};
  return kRecord;
}

// A remote video names its source rather than a flag.
void read_video_source(const api::ValueReader& value, bool& camera) {
  // `variant` gives the place of the name in this list, so "camera" has to stay at index 1.
  // `write_video_source` uses the same two names, and both must change together.
  static constexpr std::string_view kSources[] = {"screen", "camera"};
  camera = value.variant(kSources) == 1;
}
api::ordered_json write_video_source(const bool& camera) { return camera ? "camera" : "screen"; }

constexpr api::WireField<LocalStarted> kLocalStartedFields[] = {api::field<&LocalStarted::width>("width"),
                                                                api::field<&LocalStarted::height>("height")};
constexpr api::WireRecord<LocalStarted> kLocalStarted{"struct LocalStarted", kLocalStartedFields, api::WireForms::object};
constexpr api::WireField<RemoteStarted> kRemoteStartedFields[] = {
    api::field<&RemoteStarted::track_key>("track_key"), api::field<&RemoteStarted::identity>("identity"),
    api::field<&RemoteStarted::width>("width"), api::field<&RemoteStarted::height>("height"),
    api::field_with<&RemoteStarted::camera, &read_video_source, &write_video_source>("source")};
constexpr api::WireRecord<RemoteStarted> kRemoteStarted{"struct RemoteStarted", kRemoteStartedFields,
                                                        api::WireForms::object};
constexpr api::WireField<RemoteStopped> kRemoteStoppedFields[] = {api::field<&RemoteStopped::track_key>("track_key")};
constexpr api::WireRecord<RemoteStopped> kRemoteStopped{"struct RemoteStopped", kRemoteStoppedFields,
                                                        api::WireForms::object};

// The kinds, in the order of the variant's alternatives.
constexpr std::string_view kShareEventTypes[] = {"local_started",  "local_stopped",       "local_error",
                                                 "local_unsupported", "remote_started",  "remote_stopped",
                                                 "local_audio_started", "local_audio_unavailable"};
// Catches a kind added on one side only. It compares counts, not order, so two swapped names would
// still compile and label events wrongly.
static_assert(std::size(kShareEventTypes) == std::variant_size_v<ScreenShareEvent>);

}  // namespace

const api::WireRecord<LocalStarted>& wire_record(std::type_identity<LocalStarted>) { return kLocalStarted; }
const api::WireRecord<LocalStopped>& wire_record(std::type_identity<LocalStopped>) {
  return fieldless_event<LocalStopped>();
}
const api::WireRecord<LocalError>& wire_record(std::type_identity<LocalError>) { return message_event<LocalError>(); }
const api::WireRecord<LocalUnsupported>& wire_record(std::type_identity<LocalUnsupported>) {
  return message_event<LocalUnsupported>();
}
const api::WireRecord<RemoteStarted>& wire_record(std::type_identity<RemoteStarted>) { return kRemoteStarted; }
const api::WireRecord<RemoteStopped>& wire_record(std::type_identity<RemoteStopped>) { return kRemoteStopped; }
const api::WireRecord<LocalAudioStarted>& wire_record(std::type_identity<LocalAudioStarted>) {
  return fieldless_event<LocalAudioStarted>();
}
const api::WireRecord<LocalAudioUnavailable>& wire_record(std::type_identity<LocalAudioUnavailable>) {
  return message_event<LocalAudioUnavailable>();
}

api::ordered_json share_event_json(const ScreenShareEvent& event) {
  // The variant's index picks the name: an event at index 1 is written as "local_stopped".
  const std::string type(kShareEventTypes[event.index()]);
  return std::visit(
      [&type]<class E>(const E& e) { return api::to_wire_json(TaggedEvent<E>{.type = type, .event = e}); }, event);
}

std::shared_ptr<ScreenShareSlot> screen_share_slot(core::AppState& state) {
  return core::session_slots_of<ScreenShareSlot>(state);
}

// Creates the slot on first use, so a reader may exist before anyone has written wants for the
// track. It changes the state's map, so the caller holds the slot's lock. Each call gives a
// separate reader with its own seen version.
VideoSlotReader video_slot_for_track(ScreenShareState& state, std::string_view track_key) {
  auto found = state.video_wants.find(track_key);
  if (found == state.video_wants.end()) found = state.video_wants.emplace(std::string(track_key), VideoSlotWriter{}).first;
  return found->second.reader();
}

// Takes the slot's lock itself, so it is called with that lock free. The sink runs after the
// release and does not hold up other users of the state.
asio::awaitable<void> emit_share_event(std::shared_ptr<core::AppState> state, ScreenShareEvent event) {
  auto slot = screen_share_slot(*state);
  std::shared_ptr<const ShareEventSink> sink;
  {
    auto guard = co_await slot->lock.lock();
    sink = slot->state.share_event_sink->get();
  }
  if (sink) (*sink)(event);
}

// Gives the reason from an audio error: "audio: no device" becomes "no device". Nothing comes back
// without the exact lowercase prefix, or when only blanks follow it, and the callers then treat
// the text as an error of the whole capture.
std::optional<std::string> strip_audio_prefix(std::string_view text) {
  constexpr std::string_view prefix = "audio:";
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string_view rest = text.substr(prefix.size());
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace venlox::engine::screenshare
