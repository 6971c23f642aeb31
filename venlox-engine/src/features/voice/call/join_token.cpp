// The join's token: the prefetch registry a prepared connection fills, the prepared connection
// taken over when it is still fresh for this join, or a token minted under the join's limits;
// the subject a token names recorded for the caller's identity.
#include <map>
#include <mutex>

#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"
#include "venlox/core/ds/room_calls.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/realtime/identity.hpp"
#include "venlox/engine/voice/call/voice_join_errors.hpp"
#include "venlox/engine/voice/call/voice_prepare.hpp"
#include "features/voice/call/join_steps.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;
using core::VoiceJoinCode;
using Clock = std::chrono::steady_clock;

namespace {

// A token's payload is a few hundred bytes; anything far larger is not believed.
constexpr std::size_t kTokenPayloadLimit = 16 * 1024;

// One entry per channel whose prefetch is still running, keyed by channel id. The flag is shared
// because a join may still be waiting on it after the entry is gone.
struct TokenPrefetchRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<WakeFlag>> entries;
};

}  // namespace

// Reads the second dot-separated segment, so both "a.b.c" and "a.b" give "b"; the signature
// segment is not looked at. A missing dot, an empty or oversized segment, a failed decode or a
// root that is not an object gives nullopt, as does a payload without the claim.
std::optional<std::string> jwt_subject(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto rest = token.substr(first + 1);
  const auto segment = rest.substr(0, rest.find('.'));
  if (segment.empty() || segment.size() > kTokenPayloadLimit) return std::nullopt;
  auto bytes = api::base64url_decode_unpadded(segment);
  if (!bytes) return std::nullopt;
  auto doc = api::parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!doc) return std::nullopt;
  const api::JsonValue root = doc->root();
  if (root.kind() != api::JsonKind::object) return std::nullopt;
  std::optional<std::string> subject;
  // The walk goes on after the first match, because only then is a second "sub" entry noticed.
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root.key(i) != "sub") continue;
    const api::JsonValue value = root.entry(i);
    // A repeated claim is not believed either way.
    if (subject || value.kind() != api::JsonKind::string) return std::nullopt;
    subject = std::string(value.as_string());
  }
  return subject;
}

bool prepared_usable(const PreparedVoiceConnection& prepared, const VoiceJoinArgs& args, Clock::time_point now) {
  return prepared_fresh(prepared, args.channel_id, args.user_id, args.display_name, now);
}

// Runs in three steps: wait for a prefetch of the same channel, take the prepared connection, and
// mint only if that gave no token. The arguments are references held across suspension points, so
// the caller must keep them alive until the awaitable finishes.
asio::awaitable<core::CoreResult<JoinToken>> obtain_join_token(std::shared_ptr<core::AppState> state,
                                                               const VoiceJoinArgs& args, const JoinControl& control,
                                                               const std::string& identity) {
  auto slot = voice_session_slot(*state);
  if (auto prefetch = token_prefetch_in_flight(*state, args.channel_id)) {
    // The wait has its own limit, kPrefetchWait, and running out of it is no failure: the join
    // goes on with whatever is prepared by then. Only a cancel or the join's own deadline, checked
    // just below, ends it here.
    auto wait_step = bounded_step<bool>(control.clock, control.cancel, control.clock.now() + kPrefetchWait,
                                        [prefetch]() -> asio::awaitable<bool> {
                                          co_await prefetch->wait();
                                          co_return true;
                                        });
    auto waited = co_await std::move(wait_step);
    if (waited.end == StepEnd::Cancelled) co_return std::unexpected(join_failure(VoiceJoinCode::Cancelled));
    if (control.clock.now() >= control.deadline) co_return std::unexpected(join_failure(VoiceJoinCode::Deadline, "token"));
  }
  std::optional<JoinToken> token;
  {
    auto guard = co_await slot->lock.lock();
    // Taken out under the slot's lock whether or not it proves usable, so two joins cannot share
    // one prepared connection. The reset leaves the slot empty whatever the move left behind.
    auto prepared = std::move(slot->session.prepared);
    slot->session.prepared.reset();
    if (prepared) {
      // The probe is stopped before freshness is judged, so a stale connection does not leave one
      // running either.
      if (prepared->abort_probe) prepared->abort_probe();
      if (prepared_usable(*prepared, args, control.clock.now()))
        token = JoinToken{.token = prepared->token, .url = prepared->url, .mint_ms = 0};
    }
  }
  if (!token) {
    const auto asked = control.clock.now();
    using Access = core::CoreResult<core::RoomAccess>;
    // The room id is copied into the closure, which therefore does not depend on args.
    auto mint = join_step<Access>(control, [state, room = args.channel_id] {
      return core::fetch_livekit_token(state, room, "voice");
    });
    auto minted = co_await std::move(mint);
    // Two layers of failure: the step may not have finished, and a finished step may still carry
    // an error from the fetch.
    if (minted.end != StepEnd::Done) co_return std::unexpected(join_interrupted(minted.end, "token"));
    if (!*minted.value) co_return std::unexpected(core::CoreError::voice_join(voice_join_error_from_core(minted.value->error())));
    token = JoinToken{.token = (*minted.value)->token, .url = (*minted.value)->url,
                  .mint_ms = whole_ms(asked, control.clock.now())};
  }
  // Checked for both sources, so an empty URL from a prepared connection fails the join just as a
  // minted one does.
  if (token->url.empty()) co_return std::unexpected(join_failure(VoiceJoinCode::NotConfigured));
  // A token without a readable subject still joins; only the recording is skipped.
  if (auto subject = jwt_subject(token->token))
    realtime::record_token_identity(*state, args.channel_id, *subject, identity, args.display_name);
  co_return std::move(*token);
}

// Erases the entry before raising the flag, so a woken join that looks again does not find the
// finished prefetch. The raise happens outside the registry's mutex. A guard without state has
// nothing to release.
TokenPrefetchGuard::~TokenPrefetchGuard() {
  if (!state_) return;
  auto registry = core::session_slots_of<TokenPrefetchRegistry>(*state_);
  {
    std::lock_guard guard(registry->mutex);
    registry->entries.erase(channel_id_);
  }
  waiters_->raise();
}

// Gives nullopt while the channel already has a prefetch, so the second caller backs off. Lookup
// and insert share one lock, which keeps two callers from both registering. The entry lives as
// long as the returned guard.
std::optional<TokenPrefetchGuard> register_token_prefetch(std::shared_ptr<core::AppState> state,
                                                          const std::string& channel_id) {
  auto registry = core::session_slots_of<TokenPrefetchRegistry>(*state);
  std::lock_guard guard(registry->mutex);
  if (registry->entries.contains(channel_id)) return std::nullopt;
  auto waiters = std::make_shared<WakeFlag>();
  registry->entries.emplace(channel_id, waiters);
  return TokenPrefetchGuard(std::move(state), channel_id, std::move(waiters));
}

// Returns a shared flag, or null when nothing is running, so the caller can wait after the
// registry lock is released.
std::shared_ptr<WakeFlag> token_prefetch_in_flight(core::AppState& state, const std::string& channel_id) {
  auto registry = core::session_slots_of<TokenPrefetchRegistry>(state);
  std::lock_guard guard(registry->mutex);
  auto found = registry->entries.find(channel_id);
  return found == registry->entries.end() ? nullptr : found->second;
}

}  // namespace venlox::engine::voice
