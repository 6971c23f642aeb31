/*
 * Provides what the rest of the voice call builds on: the clock, wake-ups for waiting coroutines,
 * the form of voice identities, access to the session and the sending of events.
 * voice_session_slot hands out the slot, whose lock guards the session. emit_voice_event and
 * voice_session_busy take that lock themselves, while emit_locked leaves it to the caller and
 * would stall a caller of emit_voice_event that already held it. WakeFlag waits through a channel
 * registered in a WakeList.
 */
#include "venlox/engine/voice/call/voice_session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;

VoiceClock steady_voice_clock() {
  return VoiceClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::nanoseconds period) -> asio::awaitable<void> {
        // The lambda captures nothing and period is copied into the coroutine's frame, so a sleep
        // in progress does not depend on the VoiceClock it was started from.
        asio::steady_timer timer(co_await asio::this_coro::executor, period);
        co_await timer.async_wait(asio::use_awaitable);
      },
  };
}

std::uint64_t WakeList::add(std::shared_ptr<Channel> channel) {
  std::lock_guard guard(lock_);
  const std::uint64_t id = ++next_;
  channels_.emplace(id, std::move(channel));
  return id;
}

void WakeList::remove(std::uint64_t id) {
  std::lock_guard guard(lock_);
  channels_.erase(id);
}

void WakeList::wake_all() {
  std::lock_guard guard(lock_);
  // try_send does not block. If a channel is full, a wake-up is already waiting in it and the
  // second one is not needed.
  for (auto& [id, channel] : channels_) channel->try_send(boost::system::error_code{});
}

asio::awaitable<void> WakeFlag::wait() {
  if (set.load()) co_return;
  // Room for one message keeps a wake-up that arrives after the registration but before
  // async_receive.
  auto channel = std::make_shared<WakeList::Channel>(co_await asio::this_coro::executor, 1);
  const auto id = waiters.add(channel);
  // Raised between the first look and the registration: the wake-up went to nobody.
  if (!set.load()) {
    auto receive = channel->async_receive(asio::use_awaitable);
    co_await std::move(receive);
  }
  waiters.remove(id);
}

namespace {
constexpr api::WireField<JoinTimings> kJoinTimingsFields[] = {
    api::field<&JoinTimings::channel_id>("channel_id"),
    api::field<&JoinTimings::jwt_mint_ms>("jwt_mint_ms"),
    api::field<&JoinTimings::e2ee_ms>("e2ee_ms"),
    api::field<&JoinTimings::room_connect_ms>("room_connect_ms"),
    api::field<&JoinTimings::mic_init_ms>("mic_init_ms"),
    api::field<&JoinTimings::first_publish_ms>("first_publish_ms"),
    api::field<&JoinTimings::roster_ms>("roster_ms"),
    api::field<&JoinTimings::total_join_ms>("total_join_ms"),
    api::field<&JoinTimings::join_started_at_ms>("join_started_at_ms")};
constexpr api::WireRecord<JoinTimings> kJoinTimings{"struct JoinTimings", kJoinTimingsFields};
}  // namespace

const api::WireRecord<JoinTimings>& wire_record(std::type_identity<JoinTimings>) { return kJoinTimings; }

api::ordered_json join_timings_json(const JoinTimings& t) { return api::to_wire_json(t); }

std::shared_ptr<BandLevelTable> VoiceSession::fresh_band_table() {
  auto table = std::make_shared<BandLevelTable>();
  table->last_all_zero = true;
  return table;
}

std::shared_ptr<VoiceSessionSlot> voice_session_slot(core::AppState& state) {
  auto slot = core::session_slots_of<VoiceSessionSlot>(state);
  // Linked once per slot: the session then shares the playback's deafened flag, so a store in
  // reset_voice_gate reaches the playback too.
  std::call_once(slot->linked, [&] { slot->session.deafened_flag = voice_playback(state.process())->deafened; });
  return slot;
}

std::string voice_identity(std::string_view user_id, const std::optional<std::string>& device_id) {
  std::string out = "voice-";
  out += user_id;
  // User u1 with device d2 gives "voice-u1:d2"; a missing or empty device gives "voice-u1" without
  // a colon.
  if (device_id && !device_id->empty()) {
    out += ':';
    out += *device_id;
  }
  return out;
}

std::string voice_identity_user_id(std::string_view identity) {
  if (identity.starts_with("voice-")) identity.remove_prefix(6);
  // The reverse of voice_identity: "voice-u1:d2" gives "u1". Without a colon, find returns npos
  // and substr takes the whole rest.
  return std::string(identity.substr(0, identity.find(':')));
}

bool is_hidden_participant(std::string_view identity) {
  return identity.starts_with("w-") || identity.ends_with(":view");
}

void reset_voice_gate(VoiceSession& session) {
  std::lock_guard guard(*session.gate_lock);
  VoiceGate& gate = *session.gate;
  gate.self_muted = false;
  gate.deafened = false;
  gate.ptt_held = false;
  gate.muted_before_deafen = false;
  // The input mode survives the reset, so push-to-talk starts with the microphone gate closed and
  // other modes with it open.
  session.mic_gate_closed->store(gate.mode == InputMode::PushToTalk);
  session.deafened_flag->store(false);
  session.self_muted_flag->store(false);
}

void emit_locked(const VoiceSession& session, VoiceEvent event) {
  if (session.event_sink) (void)(*session.event_sink)(std::move(event));
}

asio::awaitable<void> emit_voice_event(std::shared_ptr<core::AppState> state, VoiceEvent event) {
  auto slot = voice_session_slot(*state);
  auto guard = co_await slot->lock.lock();
  emit_locked(slot->session, std::move(event));
}

asio::awaitable<bool> voice_session_busy(std::shared_ptr<core::AppState> state) {
  auto slot = voice_session_slot(*state);
  auto guard = co_await slot->lock.lock();
  // A join under way counts as busy even before it has stored a room.
  co_return slot->session.room != nullptr || slot->session.joining->load();
}

}  // namespace venlox::engine::voice
