#pragma once
// The account session's camera record: the helper a device listing left waiting, the helper,
// writing side, track, source and reading task of the published camera, the preview's own
// helper and task, the height ceiling the published camera follows, the generation that tells
// a superseded start or a late failure from the current camera, and the event sink. Fields
// are moved under the slot's asynchronous lock, which is never held across helper I/O, a
// kill, the room or the sink (except the one hand-over of "local_started").
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/realtime/room_connection.hpp"
#include "venlox/engine/screenshare/helper_launch.hpp"
#include "venlox/engine/screenshare/locked_slot.hpp"
#include "venlox/engine/screenshare/share_state.hpp"
#include "venlox/livekit/media.hpp"

namespace venlox::engine::camera {

using screenshare::HelperChild;
using screenshare::HelperSession;
using screenshare::HelperWriter;

using CameraEvent = std::variant<screenshare::LocalStarted, screenshare::LocalStopped, screenshare::LocalError>;
api::ordered_json camera_event_json(const CameraEvent& event);
using CameraEventSink = std::function<void(const CameraEvent&)>;

struct CameraState {
  std::optional<HelperSession> pending_helper;
  std::shared_ptr<HelperChild> helper_process;
  std::unique_ptr<HelperWriter> helper_writer;
  std::shared_ptr<HelperChild> preview_process;
  std::unique_ptr<HelperWriter> preview_writer;
  std::shared_ptr<std::atomic<std::uint32_t>> height_ceiling = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<const CameraEventSink> camera_event_sink;
  // The published track's id (the track itself lives in the room).
  std::optional<std::string> camera_track;
  std::shared_ptr<livekit::LocalVideoSource> camera_source;
  std::optional<realtime::AbortableTask> stream_task;
  std::optional<realtime::AbortableTask> preview_task;
  std::uint64_t camera_generation = 0;
};

using CameraSlot = screenshare::LockedSlot<CameraState>;
std::shared_ptr<CameraSlot> camera_slot(core::AppState& state);

}  // namespace venlox::engine::camera
