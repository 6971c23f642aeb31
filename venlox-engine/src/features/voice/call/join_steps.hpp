#pragma once
// The steps a voice join is made of, shared by the join's sources: the join's deadline and
// cancellation, the token step, the three branches that run at once (the room connection, the
// microphone and speaker, the frame key) and what they built, given back when the join fails.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/voice/call/voice_join.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/call/voice_steps.hpp"
#include "venlox/engine/voice/capture/voice_mic.hpp"
#include "venlox/engine/voice/voice_e2ee.hpp"
#include "venlox/livekit/room.hpp"

namespace venlox::engine::voice {

struct JoinControl {
  std::shared_ptr<WakeFlag> cancel;
  std::chrono::steady_clock::time_point deadline;
  VoiceClock clock;
};

core::CoreError join_failure(core::VoiceJoinCode code, std::string detail = {});
// What an awaited step that did not finish fails with.
core::CoreError join_interrupted(StepEnd end, const char* phase);

// A step bounded by the join's cancellation and deadline.
template <class T>
boost::asio::awaitable<StepOutcome<T>> join_step(const JoinControl& control,
                                                 std::function<boost::asio::awaitable<T>()> body,
                                                 std::function<void(T)> on_abandoned = {}) {
  auto step = bounded_step<T>(control.clock, control.cancel, control.deadline, std::move(body), std::move(on_abandoned));
  co_return co_await std::move(step);
}

struct JoinToken {
  std::string token;
  std::string url;
  std::uint64_t mint_ms = 0;
};

// The identity's token: after a prefetch in flight for the channel, a prepared connection
// still fresh for this join, else a new one; the token's subject recorded for the identity.
boost::asio::awaitable<core::CoreResult<JoinToken>> obtain_join_token(std::shared_ptr<core::AppState> state,
                                                                      const VoiceJoinArgs& args,
                                                                      const JoinControl& control,
                                                                      const std::string& identity);

// The three branches' results.
struct RoomBranch {
  std::expected<std::shared_ptr<livekit::Room>, livekit::LivekitError> room{std::unexpected(livekit::LivekitError{})};
  std::optional<SessionTask> session_task;
  std::uint64_t connect_ms = 0;
};
struct DeviceBranch {
  std::optional<OpenedMic> mic;
  std::optional<VoiceApm> apm;
  std::uint64_t mic_ms = 0;
  bool speaker_ok = false;
};
struct KeyBranch {
  core::CoreResult<CallKey> key{std::unexpected(core::CoreError::not_initialized())};
  std::uint64_t key_ms = 0;
};
struct JoinBranches {
  RoomBranch room;
  DeviceBranch devices;
  KeyBranch key;
};

// The room connected (with its session task), the microphone, processor and speaker opened,
// and the frame key derived, all at once; every branch ends on its own. A join that stops
// waiting (cancelled, past its deadline) hands what the branches build later back.
boost::asio::awaitable<core::CoreResult<JoinBranches>> run_join_branches(std::shared_ptr<core::AppState> state,
                                                                         const VoiceJoinArgs& args,
                                                                         const JoinToken& token,
                                                                         std::shared_ptr<livekit::KeyProvider> provider,
                                                                         std::shared_ptr<VoiceCallInfo> info,
                                                                         const JoinControl& control);

// The room, its session task and what the microphone opened: all of it given back on failure.
struct JoinBuild {
  std::shared_ptr<livekit::Room> room;
  std::optional<SessionTask> session_task;
  std::optional<AudioWorkerHandle> capture;
  std::optional<OpenedMic> mic;
  std::shared_ptr<livekit::LocalAudioSource> source;
  std::optional<livekit::LocalTrackPublication> track;
  std::optional<VoiceApm> apm;
};

// Undoes what a failed join built and answers its error.
boost::asio::awaitable<core::CoreError> give_back_join(std::shared_ptr<core::AppState> state, JoinBuild build,
                                                       core::CoreError error);

}  // namespace venlox::engine::voice
