#pragma once
// Getting a voice join ready before the user clicks: the room token minted ahead of time and
// kept as the session's prepared connection, the audio host chosen in the background, and one
// probe of the room server that throws a token it rejects away so the join mints a fresh one.
// None of it ever fails its caller; problems are logged as non-fatal.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine::voice {

inline constexpr std::chrono::seconds kWarmupProbeLimit{5};

// The probe's base: a leading "wss://" becomes "https://", "ws://" becomes "http://"; any
// other address stays as it is.
std::string warmup_probe_base(std::string_view server_url);
// The base, "/rtc/validate?access_token=" and the token.
std::string warmup_probe_address(std::string_view server_url, std::string_view token);

// A prepared connection for this channel, user and display name, at most 299 whole seconds
// old: the join and a repeated preparation use it as it is.
bool prepared_fresh(const PreparedVoiceConnection& prepared, std::string_view channel_id, std::string_view user_id,
                    std::string_view display_name, std::chrono::steady_clock::time_point now);

// Starts the choice of the audio host on the blocking pool, without waiting, unless it is
// chosen already.
void warm_audio_host(core::AppState& state);

// Asks the room server once whether `token` is valid (5 s at most). A refusal clears the
// session's prepared connection when it still holds this channel and token; a success or a
// transport failure leaves it. The log lines name the base address, never the token. Once
// `discarded` is set (its prepared connection went) the probe ends quietly when its request returns.
boost::asio::awaitable<void> voice_warmup_probe(std::shared_ptr<core::AppState> state, std::string channel_id,
                                                std::string token, std::string server_url,
                                                std::shared_ptr<const std::atomic<bool>> discarded = nullptr);

// The command's work: nothing without a configured room server, nothing while a fresh prepared
// connection or another preparation of the channel exists; otherwise a token, its probe and the
// new prepared connection. A join of the channel waits for it meanwhile.
boost::asio::awaitable<void> prepare_voice_connection(std::shared_ptr<core::AppState> state, std::string channel_id,
                                                      std::string user_id, std::string display_name);

}  // namespace venlox::engine::voice
