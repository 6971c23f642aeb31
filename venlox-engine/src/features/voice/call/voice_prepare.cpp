/*
 * Prepares a voice join ahead of time by minting a token, storing it in the session and testing it
 * against the room server in the background. prepare_voice_connection stops early when a fresh
 * entry exists; otherwise it starts the audio host, mints, spawns voice_warmup_probe and stores
 * the result. When the server rejects the token, the probe clears the stored entry if it still
 * holds that token. The entry is read and written under the slot lock, and an atomic flag lets a
 * replaced entry call off its probe.
 */
#include "venlox/engine/voice/call/voice_prepare.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/room_calls.hpp"
#include "venlox/core/net/http_client.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/engine/voice/call/voice_join.hpp"
#include "venlox/engine/voice/devices/audio_host.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

using ProbeAnswer = std::expected<core::net::BufferedResponse, core::SendError>;

// The probe's own client: the deployment's server trust (the room server presents the
// deployment's certificate) and the probe's 5 s limit on the whole exchange.
std::shared_ptr<const core::net::HttpClient> probe_client(core::AppState& state) {
  core::net::HttpClientOptions options{.verifier = core::net::current_server_trust(state.process().net()),
                                       .connect_timeout = kWarmupProbeLimit,
                                       .request_timeout = kWarmupProbeLimit};
  return std::make_shared<const core::net::HttpClient>(std::move(options));
}

// A client's error text may quote the address it was given; the token never reaches the log.
std::string without_token(std::string text, const std::string& token) {
  // An empty token would match at every position, and the loop below would insert text without
  // end.
  if (token.empty()) return text;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) text.replace(at, token.size(), "…");
  return text;
}

void discard_prepared(VoiceSession& session) {
  // The flag is raised before the reset because the function that reaches the probe is held by the
  // entry itself. The caller holds the slot lock.
  if (session.prepared && session.prepared->abort_probe) session.prepared->abort_probe();
  session.prepared.reset();
}

}  // namespace

std::string warmup_probe_base(std::string_view server_url) {
  // The scheme is swapped for its HTTP counterpart and the rest is kept; 6 and 5 are the lengths
  // of the two prefixes. An address with another scheme passes through unchanged.
  if (server_url.starts_with("wss://")) return "https://" + std::string(server_url.substr(6));
  if (server_url.starts_with("ws://")) return "http://" + std::string(server_url.substr(5));
  return std::string(server_url);
}

std::string warmup_probe_address(std::string_view server_url, std::string_view token) {
  // The result contains the token, so log lines use warmup_probe_base instead.
  return warmup_probe_base(server_url) + "/rtc/validate?access_token=" + std::string(token);
}

bool prepared_fresh(const PreparedVoiceConnection& prepared, std::string_view channel_id, std::string_view user_id,
                    std::string_view display_name, Clock::time_point now) {
  // The token was minted for this channel, user and display name, so a change in one of them makes
  // the entry unusable whatever its age.
  if (prepared.channel_id != channel_id || prepared.user_id != user_id || prepared.display_name != display_name)
    return false;
  // The age is cut to whole seconds first: 9.9 s counts as 9. An age equal to the lifetime is
  // already too old.
  return std::chrono::duration_cast<std::chrono::seconds>(now - prepared.minted_at) < kPreparedLifetime;
}

void warm_audio_host(core::AppState& state) {
  auto audio = voice_audio(state.process());
  {
    // The cache lock ends with this block, before the work is posted, so it is not held while the
    // host is being created.
    auto cache = lock_audio_host_cache(*audio);
    if (cache.cached) return;
  }
  // Creating the host goes to the blocking pool, and the caller goes on with the token without
  // waiting for it.
  asio::post(state.runtime().blocking_pool(), [audio] { (void)default_audio_host(*audio); });
}

asio::awaitable<void> voice_warmup_probe(std::shared_ptr<core::AppState> state, std::string channel_id,
                                         std::string token, std::string server_url,
                                         std::shared_ptr<const std::atomic<bool>> discarded) {
  const std::string base = warmup_probe_base(server_url);
  const auto started = Clock::now();
  auto client = probe_client(*state);
  core::net::HttpRequest request;
  request.method = "GET";
  request.url = warmup_probe_address(server_url, token);
  // perform blocks its thread until the exchange ends, so it runs on the blocking pool while this
  // coroutine is suspended.
  auto probe_call = core::on_blocking_pool(state->runtime().blocking_pool(), [client, request] {
    return std::optional<ProbeAnswer>(client->perform(request));
  });
  auto answered = co_await std::move(probe_call);
  // A probe that was called off neither logs nor touches the session. Without a flag it cannot be
  // called off.
  if (discarded && discarded->load()) co_return;
  const ProbeAnswer& answer = *answered;
  // A failed exchange says nothing about the token, so the prepared entry stays for the join to
  // use.
  if (!answer) {
    core::diag_logf("[voice] warmup probe to {} failed (non-fatal): {}", base,
                    without_token(answer.error().display(), token));
    co_return;
  }
  if (answer->status >= 200 && answer->status <= 299) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    core::diag_logf("[voice] warmup probe to {} validated the token in {}ms", base, ms);
    co_return;
  }
  // A status outside 200 to 299 lands here, so a 500 discards the entry just as a 401 does.
  core::diag_logf("[voice] warmup probe to {} rejected the token ({}); discarding the warm entry", base, answer->status);
  auto slot = voice_session_slot(*state);
  auto guard = co_await slot->lock.lock();
  auto& prepared = slot->session.prepared;
  // A newer token, or another channel's, is not this probe's to clear. The probe is the one
  // running here, so it is not aborted.
  if (prepared && prepared->channel_id == channel_id && prepared->token == token) prepared.reset();
}

asio::awaitable<void> prepare_voice_connection(std::shared_ptr<core::AppState> state, std::string channel_id,
                                               std::string user_id, std::string display_name) {
  if (state->config().livekit_url.empty()) co_return;
  auto slot = voice_session_slot(*state);
  {
    // The lock covers the freshness check alone and is free again during the mint, which may take
    // long.
    auto guard = co_await slot->lock.lock();
    const auto& prepared = slot->session.prepared;
    if (prepared && prepared_fresh(*prepared, channel_id, user_id, display_name, slot->clock.now())) co_return;
  }
  // This local must live until the coroutine ends: waiting joins wake when it is dropped, and by
  // then the prepared connection is stored or the mint has failed. Each co_return below drops it
  // as well, so a failure does not leave them waiting.
  auto entry = register_token_prefetch(state, channel_id);
  if (!entry) co_return;
  warm_audio_host(*state);
  auto mint_call = core::fetch_livekit_token(state, channel_id, "voice");
  auto minted = co_await std::move(mint_call);
  if (!minted) {
    core::diag_logf("[voice] warmup token error (non-fatal): {}", minted.error().display());
    co_return;
  }
  // Discarding the prepared connection ends the probe once its request returns: a request
  // running on the blocking pool is not interrupted.
  auto discarded = std::make_shared<std::atomic<bool>>(false);
  state->spawn([state, channel_id, token = minted->token, url = minted->url, discarded] {
    return voice_warmup_probe(state, channel_id, token, url, discarded);
  });
  {
    auto guard = co_await slot->lock.lock();
    // The earlier entry's probe is called off before the assignment below overwrites its
    // abort_probe.
    discard_prepared(slot->session);
    // minted_at comes from the slot's clock, the same one passed to prepared_fresh above; times
    // from two different clocks could not be compared.
    slot->session.prepared = PreparedVoiceConnection{.channel_id = channel_id,
                                                     .token = minted->token,
                                                     .url = minted->url,
                                                     .user_id = user_id,
                                                     .display_name = display_name,
                                                     .minted_at = slot->clock.now(),
                                                     .abort_probe = [discarded] { discarded->store(true); }};
  }
  // Dropping the entry wakes every join waiting for this channel.
}

}  // namespace venlox::engine::voice
