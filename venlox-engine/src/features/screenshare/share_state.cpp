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

std::expected<VideoWants, std::string> read_video_wants(const api::JsonValue& value) {
  auto wants = api::read_wire<VideoWants>(value);
  if (!wants) return std::unexpected(wants.error().message);
  return *wants;
}

VideoSlotReader::VideoSlotReader(std::shared_ptr<VideoSlotCell> cell) : cell_(std::move(cell)) {
  std::lock_guard guard(cell_->mutex);
  seen_ = cell_->version;
}

WantsState VideoSlotReader::current() const {
  if (!cell_) return {};
  std::lock_guard guard(cell_->mutex);
  return cell_->value;
}

bool VideoSlotReader::take_change() {
  if (!cell_) return false;
  std::lock_guard guard(cell_->mutex);
  const bool changed = cell_->version != seen_;
  seen_ = cell_->version;
  return changed;
}

bool VideoSlotReader::closed() const {
  if (!cell_) return true;
  std::lock_guard guard(cell_->mutex);
  return cell_->closed;
}

VideoSlotWriter::~VideoSlotWriter() {
  if (!cell_) return;
  std::lock_guard guard(cell_->mutex);
  cell_->closed = true;
}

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
  std::shared_ptr<const ShareEventSink> previous;
  {
    std::lock_guard guard(mutex_);
    previous = std::exchange(sink_, std::move(sink));
  }
  // The previous sink (and its channel) is released outside the cell's mutex.
}

HelperWriter::~HelperWriter() {
  if (!socket_) return;
  boost::system::error_code ignored;
  socket_->shutdown(HelperSocket::shutdown_send, ignored);
}

namespace {

struct EventWriter {
  api::ordered_json operator()(const LocalStarted& e) const {
    api::ordered_json out{{"type", "local_started"}};
    out["width"] = e.width;
    out["height"] = e.height;
    return out;
  }
  api::ordered_json operator()(const LocalStopped&) const { return {{"type", "local_stopped"}}; }
  api::ordered_json operator()(const LocalError& e) const { return with_message("local_error", e.message); }
  api::ordered_json operator()(const LocalUnsupported& e) const { return with_message("local_unsupported", e.message); }
  api::ordered_json operator()(const RemoteStarted& e) const {
    api::ordered_json out{{"type", "remote_started"}};
    out["track_key"] = e.track_key;
    out["identity"] = e.identity;
    out["width"] = e.width;
    out["height"] = e.height;
    out["source"] = e.camera ? "camera" : "screen";
    return out;
  }
  api::ordered_json operator()(const RemoteStopped& e) const {
    api::ordered_json out{{"type", "remote_stopped"}};
    out["track_key"] = e.track_key;
    return out;
  }
  api::ordered_json operator()(const LocalAudioStarted&) const { return {{"type", "local_audio_started"}}; }
  api::ordered_json operator()(const LocalAudioUnavailable& e) const {
    return with_message("local_audio_unavailable", e.message);
  }
  static api::ordered_json with_message(const char* type, const std::string& message) {
    api::ordered_json out{{"type", type}};
    out["message"] = message;
    return out;
  }
};

}  // namespace

api::ordered_json share_event_json(const ScreenShareEvent& event) { return std::visit(EventWriter{}, event); }

std::shared_ptr<ScreenShareSlot> screen_share_slot(core::AppState& state) {
  return core::session_slots_of<ScreenShareSlot>(state);
}

VideoSlotReader video_slot_for_track(ScreenShareState& state, std::string_view track_key) {
  auto found = state.video_wants.find(track_key);
  if (found == state.video_wants.end()) found = state.video_wants.emplace(std::string(track_key), VideoSlotWriter{}).first;
  return found->second.reader();
}

asio::awaitable<void> emit_share_event(std::shared_ptr<core::AppState> state, ScreenShareEvent event) {
  auto slot = screen_share_slot(*state);
  std::shared_ptr<const ShareEventSink> sink;
  {
    auto guard = co_await slot->lock.lock();
    sink = slot->state.share_event_sink->get();
  }
  if (sink) (*sink)(event);
}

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
