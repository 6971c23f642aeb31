#pragma once
// Joining the LiveKit room of a voice channel or a one-to-one call: a token (a prefetched one
// when it is still fresh), then the room connection, the microphone and speaker, and the frame
// key from the conversation's MLS group all at once under one 20 s deadline, the microphone
// published, the participants read, and the whole call installed in one step. A join that
// cannot finish undoes what it built.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/livekit/room.hpp"

namespace venlox::engine::voice {

inline constexpr std::chrono::seconds kJoinDeadline{20};
inline constexpr std::chrono::seconds kMicOpenLimit{6};
inline constexpr std::chrono::milliseconds kPrefetchWait{1500};
inline constexpr std::chrono::seconds kPreparedLifetime{300};

struct VoiceJoinArgs {
  std::string channel_id;
  std::string user_id;
  std::string display_name;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  // The microphone's processing settings (RNNoise included).
  ApmConfig audio_processing;
  std::optional<std::string> counterparty_user_id;
  std::optional<std::string> group_id;
};

// The token's "sub" claim, read from its payload with the strict JSON reader; none for
// anything that is not a small well-formed token payload with a text subject.
std::optional<std::string> jwt_subject(std::string_view token);

// Whether a prepared connection may stand in for the join's token.
bool prepared_usable(const PreparedVoiceConnection& prepared, const VoiceJoinArgs& args,
                     std::chrono::steady_clock::time_point now);

// The room settings of a call (also the reconnect's): frame encryption under the call's key
// ring, dynacast on, the deployment's server trust.
livekit::RoomOptions voice_room_options(std::shared_ptr<core::AppState> state, const std::string& url,
                                        std::shared_ptr<livekit::KeyProvider> provider);
// What the capture thread hands its frames to: the published microphone's audio source.
std::shared_ptr<VoiceFrameSink> audio_source_sink(std::shared_ptr<livekit::LocalAudioSource> source);
// The microphone track: "microphone", at most 64 kbit/s.
livekit::PublishOptions voice_publish_options();

boost::asio::awaitable<core::CoreResult<void>> join_voice_channel(std::shared_ptr<core::AppState> state,
                                                                  VoiceJoinArgs args);

// The last successful join's timings, none before the first.
boost::asio::awaitable<std::optional<JoinTimings>> last_join_timings(std::shared_ptr<core::AppState> state);

// The registry of tokens minted ahead of a join: a join for a channel in it waits a little for
// the mint instead of asking for a second token. Dropping the guard ends the entry and wakes
// the waiters.
class TokenPrefetchGuard {
 public:
  TokenPrefetchGuard(std::shared_ptr<core::AppState> state, std::string channel_id, std::shared_ptr<WakeFlag> waiters)
      : state_(std::move(state)), channel_id_(std::move(channel_id)), waiters_(std::move(waiters)) {}
  TokenPrefetchGuard(TokenPrefetchGuard&&) = default;
  TokenPrefetchGuard& operator=(TokenPrefetchGuard&&) = delete;
  ~TokenPrefetchGuard();

 private:
  std::shared_ptr<core::AppState> state_;
  std::string channel_id_;
  std::shared_ptr<WakeFlag> waiters_;
};
// None when the channel is already registered.
std::optional<TokenPrefetchGuard> register_token_prefetch(std::shared_ptr<core::AppState> state,
                                                          const std::string& channel_id);
std::shared_ptr<WakeFlag> token_prefetch_in_flight(core::AppState& state, const std::string& channel_id);

}  // namespace venlox::engine::voice
