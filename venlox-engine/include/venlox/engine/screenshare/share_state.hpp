#pragma once
// The account session's screen-share record: the running share (helper, its socket's writing
// side, the published track, the session task), the generation that tells a superseded start
// or a late failure report from the current share, the per-track video wants the interface
// sets, the remote video tasks, the shared height ceiling, and the event sink. Every field is
// touched under the slot's asynchronous lock, which is never held across a wait on the helper
// or the room.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/local/stream_protocol.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/realtime/room_connection.hpp"
#include "venlox/engine/screenshare/locked_slot.hpp"
#include "venlox/livekit/media.hpp"
#include "venlox/livekit/room.hpp"

namespace venlox::engine::screenshare {

// ---- video wants -------------------------------------------------------------------------

// What the interface asks of one video track: the largest tile's size and the highest rate
// (0: no limit).
struct VideoWants {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool operator==(const VideoWants&) const = default;
};

// The interface's record: an object with the three members, each an unsigned 32-bit integer;
// the error is the argument's reason.
std::expected<VideoWants, std::string> read_video_wants(const api::JsonValue& value);

enum class WantsCode : std::uint32_t { Unset = 0, Want = 1, Hidden = 2 };

struct WantsState {
  WantsCode code = WantsCode::Unset;
  VideoWants wants;
  static WantsState want(VideoWants wants) { return {WantsCode::Want, wants}; }
  static WantsState hidden() { return {WantsCode::Hidden, {}}; }
  bool operator==(const WantsState&) const = default;
};

// One track's latest-value slot: the registry keeps the writer, each forwarder a reader. A
// write always advances the version; the slot is closed once its writer goes.
struct VideoSlotCell {
  mutable std::mutex mutex;
  WantsState value;
  std::uint64_t version = 0;
  bool closed = false;
};

class VideoSlotReader {
 public:
  VideoSlotReader() = default;
  explicit VideoSlotReader(std::shared_ptr<VideoSlotCell> cell);
  WantsState current() const;
  // Whether a write came since this reader last looked (and marks it seen).
  bool take_change();
  bool closed() const;

 private:
  std::shared_ptr<VideoSlotCell> cell_;
  std::uint64_t seen_ = 0;
};

class VideoSlotWriter {
 public:
  VideoSlotWriter() : cell_(std::make_shared<VideoSlotCell>()) {}
  VideoSlotWriter(VideoSlotWriter&&) = default;
  VideoSlotWriter& operator=(VideoSlotWriter&&) = default;
  ~VideoSlotWriter();
  void write(WantsState value);
  VideoSlotReader reader() const { return VideoSlotReader(cell_); }

 private:
  std::shared_ptr<VideoSlotCell> cell_;
};

// ---- events ------------------------------------------------------------------------------

struct LocalStarted {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct LocalStopped {};
struct LocalError {
  std::string message;
};
struct LocalUnsupported {
  std::string message;
};
struct RemoteStarted {
  std::string track_key;
  std::string identity;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool camera = false;
};
struct RemoteStopped {
  std::string track_key;
};
struct LocalAudioStarted {};
struct LocalAudioUnavailable {
  std::string message;
};
using ScreenShareEvent = std::variant<LocalStarted, LocalStopped, LocalError, LocalUnsupported, RemoteStarted,
                                      RemoteStopped, LocalAudioStarted, LocalAudioUnavailable>;
api::ordered_json share_event_json(const ScreenShareEvent& event);

// Serialises and sends; never locks the share state nor waits on the runtime.
using ShareEventSink = std::function<void(const ScreenShareEvent&)>;

// The installed sink. The remote video forwarders share the cell and read it at each
// announcement, without the share lock, so a listener that subscribes later (the interface
// after a reload) hears of them too; a replaced sink gets nothing more from anyone.
class ShareEventSinkCell {
 public:
  std::shared_ptr<const ShareEventSink> get() const;
  void set(std::shared_ptr<const ShareEventSink> sink);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ShareEventSink> sink_;
};

// What one remote video last told the interface. Its forwarder writes the size as it
// announces; a new subscription reads it back for the new listener. The mutex orders the two,
// so the listener's last word on a track is always its current size.
struct RemoteVideoAnnouncement {
  std::string track_key;
  std::string identity;
  bool camera = false;
  std::mutex mutex;
  bool announced = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// ---- the record --------------------------------------------------------------------------

using HelperSocket = boost::asio::local::stream_protocol::socket;
class HelperChild;

// The writing side of a helper connection: releasing it shuts the socket's sending direction.
class HelperWriter {
 public:
  explicit HelperWriter(std::shared_ptr<HelperSocket> socket) : socket_(std::move(socket)) {}
  ~HelperWriter();
  HelperWriter(const HelperWriter&) = delete;
  HelperWriter& operator=(const HelperWriter&) = delete;
  HelperSocket& socket() { return *socket_; }

 private:
  std::shared_ptr<HelperSocket> socket_;
};

// A subscribed remote video track, as `set_video_wants` steers it at the room server.
struct RemoteVideoPublication {
  std::weak_ptr<livekit::Room> room;
  std::string track_sid;
};

struct ScreenShareState {
  // The share's sound (published by the shared-audio path, which this build does not run).
  std::shared_ptr<livekit::LocalAudioSource> shared_audio_source;
  std::optional<livekit::LocalTrackPublication> shared_audio_publication;
  std::shared_ptr<HelperChild> helper;
  std::unique_ptr<HelperWriter> helper_writer;
  std::map<std::string, VideoSlotWriter, std::less<>> video_wants;
  std::map<std::string, RemoteVideoPublication, std::less<>> remote_videos;
  std::map<std::string, realtime::AbortableTask, std::less<>> remote_video_tasks;
  std::map<std::string, std::shared_ptr<RemoteVideoAnnouncement>, std::less<>> remote_announcements;
  std::shared_ptr<std::atomic<std::uint32_t>> height_ceiling = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<ShareEventSinkCell> share_event_sink = std::make_shared<ShareEventSinkCell>();
  std::optional<livekit::LocalTrackPublication> screen_publication;
  std::shared_ptr<livekit::LocalVideoSource> screen_source;
  std::optional<realtime::AbortableTask> pump_task;
  std::uint64_t share_generation = 0;
};

using ScreenShareSlot = LockedSlot<ScreenShareState>;
std::shared_ptr<ScreenShareSlot> screen_share_slot(core::AppState& state);

inline constexpr const char* kLocalPreviewKey = "__local_preview__";
inline constexpr const char* kLocalCameraPreviewKey = "__local_camera_preview__";

// A reader of the key's slot, registering an unset one when the key has none. The caller
// holds the share lock.
VideoSlotReader video_slot_for_track(ScreenShareState& state, std::string_view track_key);

// Sends through the installed sink (looked up under the lock, called outside it).
boost::asio::awaitable<void> emit_share_event(std::shared_ptr<core::AppState> state, ScreenShareEvent event);

// The text after a leading "audio:" with surrounding white space removed, when not empty.
std::optional<std::string> strip_audio_prefix(std::string_view text);

}  // namespace venlox::engine::screenshare
