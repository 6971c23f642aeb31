#pragma once
// The account session's one voice session record: the call that runs (room, session task,
// microphone pipeline, frame-encryption state), which exists only between a successful join
// and the next leave, and what outlives calls (the gate and its flags, the playback output
// record with the per-user volumes, the band levels, the last join timings, the event sink,
// the join guards). Every voice command and task reaches the call through it, under its
// asynchronous lock; the inner plain mutexes are taken only after that lock and never held
// across a suspension.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/realtime/room_connection.hpp"
#include "venlox/engine/voice/call/band_levels.hpp"
#include "venlox/engine/voice/call/voice_events.hpp"
#include "venlox/engine/voice/capture/mic_dsp.hpp"
#include "venlox/engine/voice/capture/rnnoise_denoiser.hpp"
#include "venlox/engine/voice/capture/voice_apm.hpp"
#include "venlox/engine/voice/capture/voice_mic.hpp"
#include "venlox/livekit/frame_crypt.hpp"
#include "venlox/livekit/media.hpp"
#include "venlox/livekit/room.hpp"

namespace venlox::engine::voice {

// The clock every voice timer runs on (the join's deadline, the device limits, the key grace,
// the reconnect window and back-off). The program keeps the steady clock; tests drive it.
struct VoiceClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};
VoiceClock steady_voice_clock();

// Wakes every registered coroutine at once; a wake-up reaches only those registered before it.
class WakeList {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::uint64_t add(std::shared_ptr<Channel> channel);
  void remove(std::uint64_t id);
  void wake_all();

 private:
  std::mutex lock_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Channel>> channels_;
};

// A one-shot flag with its waiters: the join's cancellation, the call's playback-ready signal.
struct WakeFlag {
  std::atomic<bool> set{false};
  WakeList waiters;
  void raise() {
    set.store(true);
    waiters.wake_all();
  }
  // Returns once the flag is raised (at once when it already is).
  boost::asio::awaitable<void> wait();
};

// The call's first-come-first-served roster lock: a turn is taken when the change is seen (in
// the event loop, in order) and waited for by the task that handles it.
class RosterTurns {
 public:
  struct Turn {
    std::uint64_t number = 0;
    std::shared_ptr<WakeFlag> ready;
  };
  Turn take();
  // Passes the lock to the next turn.
  void finish(const Turn& turn);

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::map<std::uint64_t, std::shared_ptr<WakeFlag>> waiting_;
};

enum class InputMode : std::uint8_t { VoiceActivity, PushToTalk };

struct VoiceGate {
  InputMode mode = InputMode::VoiceActivity;
  bool self_muted = false;
  bool deafened = false;
  bool ptt_held = false;
  bool muted_before_deafen = false;
};

// What the local audio publications should show: muted or not, on which room. A background
// task brings the room there, one request at a time, and picks up any newer wish on the way.
struct PublicationMute {
  std::mutex mutex;
  std::shared_ptr<livekit::Room> room;
  std::vector<std::string> known_sids;  // publications the room may not list yet (the microphone)
  bool muted = false;
  bool running = false;
  // What the room was last brought to.
  std::shared_ptr<livekit::Room> applied_room;
  bool applied_muted = false;
};

// The call's key ring: the frame cryptors' shared key provider (which keeps the latest index).
struct FrameEncryption {
  std::shared_ptr<livekit::KeyProvider> provider;
};

// A remote audio track's drain task, kept under its track label.
struct DrainTask {
  realtime::AbortableTask task;
};

// What the call keeps of its playback: the drain tasks of its remote tracks and the per-user
// gains. The mixer and the speaker stream are the run's (voice_playback.hpp).
struct PlaybackOutput {
  std::mutex mutex;
  std::map<std::string, DrainTask> drain_tasks;
  std::map<std::string, float> user_gains;
};

// The participants the interface was last told about, and the signal the session task waits
// for before it handles room events.
struct VoiceCallInfo {
  std::string channel_id;
  std::string realtime_room;  // the group's realtime room, where the roster notice goes (none for calls)
  std::string user_id;
  std::string identity;
  std::string display_name;
  std::shared_ptr<std::mutex> announced_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<std::string>> announced = std::make_shared<std::set<std::string>>();
  std::shared_ptr<WakeFlag> playback_ready = std::make_shared<WakeFlag>();
  std::shared_ptr<RosterTurns> roster_turns = std::make_shared<RosterTurns>();
};

struct PreparedVoiceConnection {
  std::string channel_id;
  std::string token;
  std::string url;
  std::string user_id;
  std::string display_name;
  std::chrono::steady_clock::time_point minted_at;
  std::function<void()> abort_probe;
};

// The phase durations of the last successful join, in whole milliseconds.
struct JoinTimings {
  std::string channel_id;
  std::uint64_t jwt_mint_ms = 0;
  std::uint64_t e2ee_ms = 0;
  std::uint64_t room_connect_ms = 0;
  std::uint64_t mic_init_ms = 0;
  std::uint64_t first_publish_ms = 0;
  std::uint64_t roster_ms = 0;
  std::uint64_t total_join_ms = 0;
  std::uint64_t join_started_at_ms = 0;
  bool operator==(const JoinTimings&) const = default;
};
api::ordered_json join_timings_json(const JoinTimings& timings);

// The running session task of a call.
struct SessionTask {
  realtime::AbortableTask task;
  bool finished() const { return task.handle.is_finished(); }
};

struct VoiceSession {
  // Per call.
  std::shared_ptr<livekit::LocalAudioSource> mic_source;
  std::optional<livekit::LocalTrackPublication> mic_track;
  std::shared_ptr<pcmlink::AudioStream> mic_stream;
  std::optional<AudioWorkerHandle> mic_capture;
  std::optional<std::string> input_device;
  std::optional<std::string> input_fallback_label;
  std::uint64_t input_generation = 0;
  // What the microphone opened ("<host>:<device>"), which the device-change handler compares
  // with what the choice resolves to now.
  std::optional<std::string> input_opened_device;
  // Lasting.
  std::optional<PreparedVoiceConnection> prepared;
  // Per call.
  std::optional<std::string> mls_group_id;
  std::optional<VoiceApm> apm;
  // Lasting.
  std::shared_ptr<PlaybackOutput> playback = std::make_shared<PlaybackOutput>();
  std::shared_ptr<std::mutex> gate_lock = std::make_shared<std::mutex>();
  std::shared_ptr<VoiceGate> gate = std::make_shared<VoiceGate>();
  std::shared_ptr<std::atomic<bool>> mic_gate_closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> deafened_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> self_muted_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> joining = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DenoiserSlot> rnnoise_slot = std::make_shared<DenoiserSlot>();
  std::shared_ptr<PublicationMute> publication_mute = std::make_shared<PublicationMute>();
  std::shared_ptr<BandLevelTable> band_levels = fresh_band_table();
  std::shared_ptr<std::mutex> timings_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<JoinTimings>> last_join_timings = std::make_shared<std::optional<JoinTimings>>();
  std::shared_ptr<const VoiceEventSink> event_sink;
  // Per call.
  std::shared_ptr<livekit::Room> room;
  std::optional<SessionTask> session_task;
  // Lasting: the handle of the most recent join.
  std::shared_ptr<WakeFlag> join_cancel;
  // Per call.
  std::optional<FrameEncryption> e2ee;
  std::uint64_t mls_epoch = 0;
  std::uint32_t key_slot = 0;

  static std::shared_ptr<BandLevelTable> fresh_band_table();
};

// The session's record behind its lock, with the clock its timers run on.
struct VoiceSessionSlot {
  explicit VoiceSessionSlot(boost::asio::any_io_executor executor) : lock(std::move(executor)) {}
  core::AsyncMutex lock;
  // The deafened flag is the run's playback flag, which the mixer reads; linked on first use.
  std::once_flag linked;
  VoiceSession session;
  VoiceClock clock = steady_voice_clock();
};
std::shared_ptr<VoiceSessionSlot> voice_session_slot(core::AppState& state);

// The voice identity of the local user: "voice-<user>" and ":<device>" when the device is known.
std::string voice_identity(std::string_view user_id, const std::optional<std::string>& device_id);
// The user an identity names: a leading "voice-" dropped, cut at the first ":".
std::string voice_identity_user_id(std::string_view identity);
// Hidden from the participant list: "w-…" and "…:view".
bool is_hidden_participant(std::string_view identity);

// The gate with mute, deafen and push-to-talk cleared and the mode kept; the three flags follow.
void reset_voice_gate(VoiceSession& session);

// Sends through the installed sink, if any, under the session lock; the outcome is ignored.
boost::asio::awaitable<void> emit_voice_event(std::shared_ptr<core::AppState> state, VoiceEvent event);
// The same for a caller that already holds the lock.
void emit_locked(const VoiceSession& session, VoiceEvent event);

// Whether the account is in a call or joining one (the auto-lock waits meanwhile).
boost::asio::awaitable<bool> voice_session_busy(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::voice
