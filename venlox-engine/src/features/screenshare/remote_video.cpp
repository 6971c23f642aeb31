/*
 * Forwards subscribed remote video to local viewers and tells the installed sink when a video
 * starts, changes size or stops. Each track gets a polling task, stored under "identity-sid"
 * beside its publication and announcement in the share state. The functions that add or remove
 * entries hold the slot's lock while they do so. Each announcement has its own mutex, because the
 * polling task updates it without that lock.
 */
#include "venlox/engine/screenshare/remote_video.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/engine/screenshare/picture_ops.hpp"

namespace venlox::engine::screenshare {

namespace asio = boost::asio;

namespace {

// The room client hands pictures over in a queue without an awaitable wait; a short poll
// keeps a runtime thread free meanwhile.
constexpr std::chrono::milliseconds kPollGap{5};

// The sink is picked up together with the keys, so a caller can report the stops after releasing
// the slot's lock.
struct RemovedVideos {
  std::vector<std::string> keys;
  std::shared_ptr<const ShareEventSink> sink;
};

// Reads fields that announce_size changes, so the caller must hold video.mutex.
RemoteStarted started_event(const RemoteVideoAnnouncement& video) {
  return RemoteStarted{video.track_key, video.identity, video.width, video.height, video.camera};
}

// The first size, and every change of it, goes to the sink installed now.
void announce_size(RemoteVideoAnnouncement& video, const ShareEventSinkCell& sinks, std::uint32_t width,
                   std::uint32_t height) {
  std::lock_guard guard(video.mutex);
  // `announced` makes the first picture count even if its size equals the stored one.
  if (video.announced && width == video.width && height == video.height) return;
  video.announced = true;
  video.width = width;
  video.height = height;
  if (auto sink = sinks.get()) (*sink)(started_event(video));
}

// Takes every key `matches` accepts out of the maps (aborting its task).
template <class Match>
RemovedVideos remove_videos(ScreenShareState& share, Match matches) {
  RemovedVideos removed;
  // Keys are collected first, because erasing from the map while walking it would invalidate the
  // iterator in use.
  for (const auto& [key, task] : share.remote_video_tasks)
    if (matches(key)) removed.keys.push_back(key);
  for (const auto& key : removed.keys) {
    if (auto task = share.remote_video_tasks.find(key); task != share.remote_video_tasks.end()) {
      task->second.abort();
      share.remote_video_tasks.erase(task);
    }
    if (auto publication = share.remote_videos.find(key); publication != share.remote_videos.end())
      share.remote_videos.erase(publication);
    if (auto slot = share.video_wants.find(key); slot != share.video_wants.end()) share.video_wants.erase(slot);
    share.remote_announcements.erase(key);
  }
  removed.sink = share.share_event_sink->get();
  return removed;
}

}  // namespace

// Decides for one picture whether it is dropped, scaled or passed on as it is. `now` comes from
// the caller, and the rate test measures it against the last picture sent to the hub.
void forward_remote_frame(RemoteVideoForwarder& forwarder, const livekit::I420Picture& picture, Clock::time_point now) {
  const WantsState wants = forwarder.wants.current();
  if (wants.code == WantsCode::Hidden) return;
  if (wants.code == WantsCode::Want && !wants_rate_allows(wants.wants.fps, forwarder.last_push, now)) return;
  const auto width = static_cast<std::uint32_t>(picture.width);
  const auto height = static_cast<std::uint32_t>(picture.height);
  // Announced before the subscriber test, so the sink learns the size even when nobody is
  // connected yet. It is the size received, not the scaled one.
  announce_size(*forwarder.announcement, *forwarder.sinks, width, height);
  if (!forwarder.hub || forwarder.hub->subscribers().empty()) return;
  // Set only for a picture that goes out, so skipped ones do not use up the allowed rate.
  forwarder.last_push = now;
  const livekit::I420Picture* out = &picture;
  if (auto target = wants_scale_target(wants, width, height)) {
    // `scaled` lives in the forwarder, so its buffers are reused between pictures.
    scale_i420(picture, static_cast<int>(target->first), static_cast<int>(target->second), forwarder.scaled);
    out = &forwarder.scaled;
  }
  core::publish_frame(*forwarder.hub, pack_video_frame(forwarder.announcement->track_key, *out, picture.timestamp_us));
}

asio::awaitable<void> remote_video_task(RemoteVideoForwarder forwarder,
                                        std::shared_ptr<livekit::RemoteVideoStream> stream) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    while (auto picture = stream->try_pop()) forward_remote_frame(forwarder, *picture, Clock::now());
    // Checked only after the queue has come up empty, so pictures already waiting are forwarded
    // first.
    if (stream->closed()) co_return;
    pause.expires_after(kPollGap);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> remote_video_subscribed(std::shared_ptr<core::AppState> state, std::shared_ptr<livekit::Room> room,
                                              std::string identity, livekit::TrackPublication track) {
  const bool camera = track.source == livekit::TrackSource::camera;
  core::diag_logf("[screenshare] remote video subscribed: {}-{} (source={})", identity, track.sid,
                  camera ? "Camera" : "Screen");
  auto stream = room->remote_video(track.sid);
  if (!stream) co_return;
  auto forwarding = forward_remote_video(state, RemoteVideoPublication{room, track.sid}, std::move(identity), camera,
                                         std::move(stream));
  co_await std::move(forwarding);
}

asio::awaitable<void> forward_remote_video(std::shared_ptr<core::AppState> state, RemoteVideoPublication publication,
                                           std::string identity, bool camera,
                                           std::shared_ptr<livekit::RemoteVideoStream> stream) {
  auto announcement = std::make_shared<RemoteVideoAnnouncement>();
  // Built before the identity is moved away on the next statement; "ann" and "TR1" give "ann-TR1".
  announcement->track_key = identity + "-" + publication.track_sid;
  announcement->identity = std::move(identity);
  announcement->camera = camera;
  const std::string key = announcement->track_key;
  auto slot = screen_share_slot(*state);
  // Held to the end, so a removal cannot run between storing the entries and storing the task.
  auto guard = co_await slot->lock.lock();
  ScreenShareState& share = slot->state;
  share.remote_videos[key] = std::move(publication);
  share.remote_announcements[key] = announcement;
  RemoteVideoForwarder forwarder{.announcement = announcement,
                                 .wants = video_slot_for_track(share, key),
                                 .hub = core::media_server_slots(*state)->video_sinks,
                                 .sinks = share.share_event_sink};
  auto task = realtime::spawn_abortable(state->executor(), [forwarder = std::move(forwarder), stream]() mutable {
    return remote_video_task(std::move(forwarder), stream);
  });
  // A second subscription under the same key replaces the first, whose task would otherwise keep
  // forwarding beside the new one.
  if (auto previous = share.remote_video_tasks.find(key); previous != share.remote_video_tasks.end())
    previous->second.abort();
  share.remote_video_tasks[key] = std::move(task);
}

// Brings a sink up to date with videos already running. One that has shown no picture yet is
// skipped, as its size is unknown; announce_size reports it later. The sink runs under the
// announcement's mutex and must not wait for it.
void replay_remote_videos(const ScreenShareState& share, const ShareEventSink& sink) {
  for (const auto& [key, video] : share.remote_announcements) {
    std::lock_guard guard(video->mutex);
    if (video->announced) sink(started_event(*video));
  }
}

asio::awaitable<void> remote_video_unsubscribed(std::shared_ptr<core::AppState> state, std::string track_key) {
  auto slot = screen_share_slot(*state);
  auto guard = co_await slot->lock.lock();
  // An unknown key sends no event, so a track already removed with its participant is not reported
  // as stopped twice.
  if (!slot->state.remote_video_tasks.contains(track_key) && !slot->state.remote_videos.contains(track_key)) co_return;
  auto removed = remove_videos(slot->state, [&](const std::string& key) { return key == track_key; });
  slot->state.remote_videos.erase(track_key);
  slot->state.video_wants.erase(track_key);
  if (removed.sink) (*removed.sink)(RemoteStopped{track_key});
}

asio::awaitable<void> stop_participant_videos(std::shared_ptr<core::AppState> state, std::string identity) {
  // The dash belongs to the match: "ann-" does not take "anna-TR1".
  const std::string prefix = identity + "-";
  auto slot = screen_share_slot(*state);
  RemovedVideos removed;
  {
    // The inner scope releases the lock before the sink is called below.
    auto guard = co_await slot->lock.lock();
    removed = remove_videos(slot->state, [&](const std::string& key) { return key.starts_with(prefix); });
  }
  if (!removed.sink) co_return;
  for (const auto& key : removed.keys) (*removed.sink)(RemoteStopped{key});
}

// Empties the maps and aborts the tasks without sending RemoteStopped to the sink.
asio::awaitable<void> drop_all_remote_videos(std::shared_ptr<core::AppState> state) {
  auto slot = screen_share_slot(*state);
  auto guard = co_await slot->lock.lock();
  (void)remove_videos(slot->state, [](const std::string&) { return true; });
}

}  // namespace venlox::engine::screenshare
