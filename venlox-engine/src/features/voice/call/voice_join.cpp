#include "venlox/engine/voice/call/voice_join.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/room_calls.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/realtime/identity.hpp"
#include "venlox/engine/realtime/livekit_connector.hpp"
#include "venlox/engine/realtime/participant_names.hpp"
#include "venlox/engine/voice/call/voice_controls.hpp"
#include "venlox/engine/voice/call/voice_join_errors.hpp"
#include "venlox/engine/voice/call/voice_leave.hpp"
#include "venlox/engine/voice/call/voice_participants.hpp"
#include "venlox/engine/voice/call/voice_prepare.hpp"
#include "venlox/engine/voice/call/voice_roster.hpp"
#include "venlox/engine/voice/call/voice_session_task.hpp"
#include "venlox/engine/voice/call/voice_steps.hpp"
#include "venlox/engine/voice/playback/remote_audio.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"
#include "venlox/engine/voice/voice_e2ee.hpp"
#include "venlox/livekit/signal_url.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;
using core::VoiceJoinCode;
using Clock = std::chrono::steady_clock;

namespace {

// A token's payload is a few hundred bytes; anything far larger is not believed.
constexpr std::size_t kTokenPayloadLimit = 16 * 1024;

struct TokenPrefetchRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<WakeFlag>> entries;
};

// The microphone's audio source as the capture thread feeds it.
class SourceFrameSink final : public VoiceFrameSink {
 public:
  explicit SourceFrameSink(std::shared_ptr<livekit::LocalAudioSource> source) : source_(std::move(source)) {}
  FramePush push_frame(std::span<const std::int16_t, kCallFrame> frame) override {
    if (source_->push(frame)) return FrameSent{};
    return FrameFailed{"the audio source refused the frame"};
  }

 private:
  std::shared_ptr<livekit::LocalAudioSource> source_;
};

struct JoinControl {
  std::shared_ptr<WakeFlag> cancel;
  Clock::time_point deadline;
  VoiceClock clock;
};

core::CoreError failed(VoiceJoinCode code, std::string detail = {}) {
  return core::CoreError::voice_join(join_error(code, std::move(detail)));
}

// What an awaited step that did not finish fails with.
core::CoreError interrupted(StepEnd end, const char* phase) {
  if (end == StepEnd::Cancelled) return failed(VoiceJoinCode::Cancelled);
  return failed(VoiceJoinCode::Deadline, phase);
}

template <class T>
asio::awaitable<StepOutcome<T>> awaited(const JoinControl& control, std::function<asio::awaitable<T>()> body,
                                        std::function<void(T)> on_abandoned = {}) {
  auto step = bounded_step<T>(control.clock, control.cancel, control.deadline, std::move(body), std::move(on_abandoned));
  co_return co_await std::move(step);
}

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
struct Concurrent {
  RoomBranch room;
  DeviceBranch devices;
  KeyBranch key;
};

void release_concurrent(std::shared_ptr<core::AppState> state, Concurrent late) {
  if (late.room.session_task) late.room.session_task->task.abort();
  if (late.room.room) close_room_detached(state, *late.room.room);
  if (late.devices.mic) {
    auto stream = std::make_shared<pcmlink::AudioStream>(std::move(late.devices.mic->mic.stream));
    auto& pool = state->runtime().blocking_pool();
    asio::post(pool, [stream]() mutable { stream.reset(); });
  }
}

asio::awaitable<RoomBranch> room_branch(std::shared_ptr<core::AppState> state, std::string url, std::string token,
                                        std::shared_ptr<livekit::KeyProvider> provider,
                                        std::shared_ptr<VoiceCallInfo> info, Clock::time_point start, VoiceClock clock) {
  RoomBranch out;
  auto executor = co_await asio::this_coro::executor;
  auto connect_call = livekit::Room::connect(executor, url, std::move(token), voice_room_options(state, url, provider));
  out.room = co_await std::move(connect_call);
  if (!out.room) co_return out;
  out.connect_ms = whole_ms(start, clock.now());
  auto room = *out.room;
  auto task = realtime::spawn_abortable(state->executor(), [state, room, info] {
    return voice_reconnect_republish(state, room, info);
  });
  state->keep(task.handle);
  out.session_task = SessionTask{std::move(task)};
  co_return out;
}

asio::awaitable<std::expected<OpenedMic, core::CoreError>> open_mic_on_pool(std::shared_ptr<core::AppState> state,
                                                                             std::optional<std::string> device) {
  auto audio = voice_audio(state->process());
  // Carried in an optional: a task's result must have an empty state to start from.
  auto open_call = core::on_blocking_pool(state->runtime().blocking_pool(), [audio, device] {
    return std::optional(open_voice_mic(*audio, device));
  });
  auto opened = co_await std::move(open_call);
  co_return std::move(*opened);
}

asio::awaitable<DeviceBranch> device_branch(std::shared_ptr<core::AppState> state, VoiceJoinArgs args,
                                            std::shared_ptr<VoiceCallInfo> info, Clock::time_point start,
                                            VoiceClock clock) {
  DeviceBranch out;
  using MicResult = std::expected<OpenedMic, core::CoreError>;
  auto open_step = bounded_step<MicResult>(
      clock, nullptr, clock.now() + kMicOpenLimit,
      [state, device = args.input_device] { return open_mic_on_pool(state, device); },
      [state](MicResult late) {
        if (!late) return;
        auto stream = std::make_shared<pcmlink::AudioStream>(std::move(late->mic.stream));
        asio::post(state->runtime().blocking_pool(), [stream]() mutable { stream.reset(); });
      });
  auto opened = co_await std::move(open_step);
  if (opened.end == StepEnd::TimedOut) {
    core::diag_logf("[voice] mic did not open within {}s — joining listen-only", kMicOpenLimit.count());
  } else if (!*opened.value) {
    core::diag_logf("[voice] mic unavailable — joining listen-only: {}", opened.value->error().display());
  } else {
    out.mic = std::move(**opened.value);
    out.mic_ms = whole_ms(start, clock.now());
  }
  // A listen-only call has no processor; one that cannot be made leaves the call without it.
  if (out.mic) {
    auto built = build_voice_apm(args.audio_processing);
    if (built) out.apm = std::move(*built);
    else core::diag_logf("[voice] APM disabled: {}", built.error());
  }
  auto slot = voice_session_slot(*state);
  std::shared_ptr<DenoiserSlot> denoiser;
  {
    auto guard = co_await slot->lock.lock();
    denoiser = slot->session.rnnoise_slot;
    set_mixer_apm(*voice_playback(state->process())->mixer, out.apm ? out.apm->processor : nullptr);
  }
  {
    std::lock_guard guard(denoiser->mutex);
    if (out.mic && args.audio_processing.click_suppression) {
      core::diag_logf("[voice/rnnoise] engaged @ {} Hz", kCallRate);
      denoiser->denoiser = new_rnnoise_denoiser();
    } else {
      denoiser->denoiser.reset();
    }
  }
  auto speaker_call = core::on_blocking_pool(state->runtime().blocking_pool(), [state, device = args.output_device] {
    return std::optional(open_voice_playback(state->process(), device));
  });
  auto opened_speaker = co_await std::move(speaker_call);
  auto& speaker = *opened_speaker;
  if (!speaker) core::diag_logf("[voice] playback init failed (speaker disabled this session): {}", speaker.error().display());
  out.speaker_ok = speaker.has_value();
  info->playback_ready->raise();
  co_return out;
}

asio::awaitable<KeyBranch> key_branch(std::shared_ptr<core::AppState> state, VoiceJoinArgs args, Clock::time_point start,
                                      VoiceClock clock) {
  KeyBranch out;
  auto key_call = voice_key_step(state, args.channel_id, args.user_id, args.counterparty_user_id, args.group_id);
  out.key = co_await std::move(key_call);
  out.key_ms = whole_ms(start, clock.now());
  co_return out;
}

asio::awaitable<Concurrent> concurrent_step(std::shared_ptr<core::AppState> state, VoiceJoinArgs args, std::string url,
                                            std::string token, std::shared_ptr<livekit::KeyProvider> provider,
                                            std::shared_ptr<VoiceCallInfo> info, VoiceClock clock) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = clock.now();
  auto room = room_branch(state, url, std::move(token), provider, info, start, clock);
  auto devices = device_branch(state, args, info, start, clock);
  auto key = key_branch(state, args, start, clock);
  auto branches = std::move(room) && std::move(devices) && std::move(key);
  auto all = co_await std::move(branches);
  co_return Concurrent{std::move(std::get<0>(all)), std::move(std::get<1>(all)), std::move(std::get<2>(all))};
}

// Undoes what a failed join built.
asio::awaitable<void> join_cleanup(std::shared_ptr<core::AppState> state, JoinBuild build) {
  build.capture.reset();
  if (build.session_task) build.session_task->task.abort();
  auto slot = voice_session_slot(*state);
  {
    auto guard = co_await slot->lock.lock();
    std::lock_guard denoiser(slot->session.rnnoise_slot->mutex);
    slot->session.rnnoise_slot->denoiser.reset();
  }
  if (build.room) {
    auto teardown_call = teardown_voice_session(state, build.room, false);
    co_await std::move(teardown_call);
    close_room_detached(state, build.room);
  }
  if (build.mic) {
    auto drop_call = core::on_blocking_pool(state->runtime().blocking_pool(),
                                            [mic = std::make_shared<OpenedMic>(std::move(*build.mic))]() mutable {
                                              mic.reset();
                                            });
    co_await std::move(drop_call);
  }
}

std::uint64_t wall_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

struct Token {
  std::string token;
  std::string url;
  std::uint64_t mint_ms = 0;
};

// Body steps 1 to 7: the identity, a prefetch in flight, a prepared connection or a new token.
asio::awaitable<core::CoreResult<Token>> obtain_token(std::shared_ptr<core::AppState> state, const VoiceJoinArgs& args,
                                                      const JoinControl& control, const std::string& identity) {
  auto slot = voice_session_slot(*state);
  if (auto prefetch = token_prefetch_in_flight(*state, args.channel_id)) {
    auto wait_step = bounded_step<bool>(control.clock, control.cancel, control.clock.now() + kPrefetchWait,
                                        [prefetch]() -> asio::awaitable<bool> {
                                          co_await prefetch->wait();
                                          co_return true;
                                        });
    auto waited = co_await std::move(wait_step);
    if (waited.end == StepEnd::Cancelled) co_return std::unexpected(failed(VoiceJoinCode::Cancelled));
    if (control.clock.now() >= control.deadline) co_return std::unexpected(failed(VoiceJoinCode::Deadline, "token"));
  }
  std::optional<Token> token;
  {
    auto guard = co_await slot->lock.lock();
    auto prepared = std::move(slot->session.prepared);
    slot->session.prepared.reset();
    if (prepared) {
      if (prepared->abort_probe) prepared->abort_probe();
      if (prepared_usable(*prepared, args, control.clock.now()))
        token = Token{.token = prepared->token, .url = prepared->url, .mint_ms = 0};
    }
  }
  if (!token) {
    const auto asked = control.clock.now();
    using Access = core::CoreResult<core::RoomAccess>;
    auto mint = awaited<Access>(control, [state, room = args.channel_id] {
      return core::fetch_livekit_token(state, room, "voice");
    });
    auto minted = co_await std::move(mint);
    if (minted.end != StepEnd::Done) co_return std::unexpected(interrupted(minted.end, "token"));
    if (!*minted.value) co_return std::unexpected(core::CoreError::voice_join(voice_join_error_from_core(minted.value->error())));
    token = Token{.token = (*minted.value)->token, .url = (*minted.value)->url,
                  .mint_ms = whole_ms(asked, control.clock.now())};
  }
  if (token->url.empty()) co_return std::unexpected(failed(VoiceJoinCode::NotConfigured));
  if (auto subject = jwt_subject(token->token))
    realtime::record_token_identity(*state, args.channel_id, *subject, identity, args.display_name);
  co_return std::move(*token);
}

asio::awaitable<core::CoreResult<void>> join_body(std::shared_ptr<core::AppState> state, VoiceJoinArgs args,
                                                  JoinControl control) {
  const auto started = control.clock.now();
  JoinTimings timings{.channel_id = args.channel_id, .join_started_at_ms = wall_ms_now()};
  auto slot = voice_session_slot(*state);
  auto device_call = state->ds().device_id.get();
  const std::optional<std::string> device_id = co_await std::move(device_call);
  const std::string identity = voice_identity(args.user_id, device_id);

  auto token_call = obtain_token(state, args, control, identity);
  auto token = co_await std::move(token_call);
  if (!token) co_return std::unexpected(std::move(token.error()));
  timings.jwt_mint_ms = token->mint_ms;

  {
    auto guard = co_await slot->lock.lock();
    reset_voice_gate(slot->session);
  }
  auto provider = create_voice_key_provider();
  if (!provider) co_return std::unexpected(failed(VoiceJoinCode::Internal, provider.error()));
  auto info = std::make_shared<VoiceCallInfo>();
  info->channel_id = args.channel_id;
  info->user_id = args.user_id;
  info->identity = identity;
  info->display_name = args.display_name;
  info->realtime_room = args.group_id.value_or("");

  core::diag_logf("[voice] {}: connect ‖ mic+speaker ‖ MLS key, all at once", args.channel_id);
  auto concurrent = awaited<Concurrent>(
      control,
      [state, args, url = token->url, jwt = token->token, provider = *provider, info, clock = control.clock] {
        return concurrent_step(state, args, url, jwt, provider, info, clock);
      },
      [state](Concurrent late) { release_concurrent(state, std::move(late)); });
  auto branches = co_await std::move(concurrent);
  if (branches.end != StepEnd::Done) {
    info->playback_ready->raise();
    co_return std::unexpected(interrupted(branches.end, "connect"));
  }
  Concurrent& done = *branches.value;
  JoinBuild build;
  if (done.room.room) build.room = *done.room.room;
  build.session_task = std::move(done.room.session_task);
  build.mic = std::move(done.devices.mic);
  build.apm = std::move(done.devices.apm);
  timings.room_connect_ms = done.room.connect_ms;
  timings.mic_init_ms = done.devices.mic_ms;
  timings.e2ee_ms = done.key.key_ms;
  const bool mic_available = build.mic.has_value();
  const std::uint32_t mic_rate = mic_available ? build.mic->mic.sample_rate : kCallRate;

  // From here a failure gives back what was built.
  auto fail = [&](core::CoreError error) -> asio::awaitable<core::CoreResult<void>> {
    auto cleanup = join_cleanup(state, std::move(build));
    co_await std::move(cleanup);
    co_return std::unexpected(std::move(error));
  };

  if (!done.room.room) {
    auto error = core::CoreError::voice_join(voice_join_error_from_room(done.room.room.error()));
    {
      auto failing = fail(std::move(error));
      co_return co_await std::move(failing);
    }
  }
  if (mic_available) core::diag_logf("[voice] connected to room {}, mic at {} Hz", args.channel_id, mic_rate);
  else core::diag_logf("[voice] connected to room {}, listen-only (no mic)", args.channel_id);
  if (!done.key.key) {
    auto error = core::CoreError::voice_join(voice_join_error_from_core(std::move(done.key.key.error())));
    {
      auto failing = fail(std::move(error));
      co_return co_await std::move(failing);
    }
  }
  const CallKey& key = *done.key.key;
  if (!arm_voice_key(**provider, key.key.key.view(), key.key.slot))
    {
      auto failing = fail(failed(VoiceJoinCode::Internal, "voice key install rejected"));
      co_return co_await std::move(failing);
    }
  core::diag_logf("[voice] e2ee armed for {} (mls_group={}, epoch={}, ring slot={})", args.channel_id,
                  key.conversation_id, key.key.epoch, key.key.slot);

  if (mic_available) {
    build.source = livekit::LocalAudioSource::create();
    core::diag_logf("[voice] publishing track…");
    const auto asked = control.clock.now();
    using Published = std::expected<livekit::LocalTrackPublication, livekit::LivekitError>;
    auto publish = awaited<Published>(control, [room = build.room, source = build.source] {
      return room->publish_audio(source, voice_publish_options());
    });
    auto published = co_await std::move(publish);
    if (published.end != StepEnd::Done) {
      auto failing = fail(interrupted(published.end, "publish"));
      co_return co_await std::move(failing);
    }
    if (!*published.value) {
      {
      auto failing = fail(
          failed(VoiceJoinCode::PublishFailed, fmt::format("publish track: {}", published.value->error().text)));
      co_return co_await std::move(failing);
    }
    }
    build.track = **published.value;
    timings.first_publish_ms = whole_ms(asked, control.clock.now());
    const std::size_t count = set_sender_key_index(*build.room, key.key.slot);
    core::diag_logf("[voice] track published ({} sender cryptor(s) on ring slot {})", count, key.key.slot);

    std::shared_ptr<std::atomic<bool>> gate_closed;
    std::shared_ptr<BandLevelTable> bands;
    std::shared_ptr<const VoiceEventSink> sink;
    std::shared_ptr<DenoiserSlot> denoiser;
    {
      auto guard = co_await slot->lock.lock();
      gate_closed = slot->session.mic_gate_closed;
      bands = slot->session.band_levels;
      sink = slot->session.event_sink;
      denoiser = slot->session.rnnoise_slot;
    }
    MicDspConfig config{.identity = identity,
                        .ring = build.mic->mic.samples,
                        .device_rate = build.mic->mic.sample_rate,
                        .denoiser = std::move(denoiser),
                        .muted = std::move(gate_closed),
                        .band_levels = std::move(bands),
                        .audio_source = audio_source_sink(build.source),
                        .processor = build.apm ? build.apm->processor : nullptr,
                        .event_sink = std::move(sink)};
    auto thread = spawn_mic_dsp_thread(std::move(config));
    if (!thread) {
      auto failing = fail(failed(VoiceJoinCode::Internal, fmt::format("mic DSP thread: {}", thread.error().display())));
      co_return co_await std::move(failing);
    }
    build.capture = std::move(*thread);
  }

  const auto roster_asked = control.clock.now();
  using Roster = std::vector<ParticipantEntry>;
  auto roster_step = awaited<Roster>(control, [state, room = build.room] { return room_participant_list(state, room); });
  auto roster = co_await std::move(roster_step);
  if (roster.end != StepEnd::Done) {
      auto failing = fail(interrupted(roster.end, "roster"));
      co_return co_await std::move(failing);
    }
  timings.roster_ms = whole_ms(roster_asked, control.clock.now());
  {
    std::lock_guard guard(*info->announced_lock);
    for (const auto& entry : *roster.value) info->announced->insert(entry.identity);
  }
  for (const auto& entry : *roster.value) realtime::record_participant_name(*state, entry.identity, entry.name);
  timings.total_join_ms = whole_ms(started, control.clock.now());
  core::diag_logf("[voice/timings] channel={} jwt={}ms e2ee={}ms connect={}ms mic={}ms publish={}ms roster={}ms total={}ms",
                  timings.channel_id, timings.jwt_mint_ms, timings.e2ee_ms, timings.room_connect_ms, timings.mic_init_ms,
                  timings.first_publish_ms, timings.roster_ms, timings.total_join_ms);

  {
    auto guard = co_await slot->lock.lock();
    VoiceSession& session = slot->session;
    if (control.cancel->set.load()) {
      guard.unlock();
      {
      auto failing = fail(failed(VoiceJoinCode::Cancelled));
      co_return co_await std::move(failing);
    }
    }
    if (build.session_task->finished()) {
      guard.unlock();
      {
      auto failing = fail(failed(VoiceJoinCode::LivekitUnreachable, "room closed during join"));
      co_return co_await std::move(failing);
    }
    }
    if (session.session_task) session.session_task->task.abort();
    session.mic_capture.reset();
    session.room = build.room;
    session.mic_track = build.track;
    session.mic_source = build.source;
    if (build.mic) {
      session.mic_stream = std::make_shared<pcmlink::AudioStream>(std::move(build.mic->mic.stream));
      session.input_fallback_label =
          args.input_device && build.mic->device_id != args.input_device ? build.mic->device_id : std::nullopt;
      session.input_generation = build.mic->generation;
      session.input_opened_device = build.mic->device_id;
    }
    session.mic_capture = std::move(build.capture);
    session.session_task = std::move(build.session_task);
    session.input_device = args.input_device;
    session.apm = std::move(build.apm);
    session.e2ee = FrameEncryption{*provider};
    session.mls_group_id = key.conversation_id;
    session.mls_epoch = key.key.epoch;
    session.key_slot = key.key.slot;
    {
      std::lock_guard timings_guard(*session.timings_lock);
      *session.last_join_timings = timings;
    }
    apply_current_gate(*state, session);
    if (session.event_sink) {
      for (const auto& entry : *roster.value) {
        core::diag_logf("[voice] existing participant: {} muted={}", entry.identity, entry.is_muted);
        emit_locked(session, joined_event(entry));
      }
      emit_locked(session, MicAvailability{identity, mic_available});
      if (!done.devices.speaker_ok) emit_locked(session, SpeakerAvailability{identity, false});
    }
  }
  spawn_avatar_lookup(state, *roster.value, service_directory_lookup(state));
  co_return core::CoreResult<void>{};
}

}  // namespace

std::shared_ptr<VoiceFrameSink> audio_source_sink(std::shared_ptr<livekit::LocalAudioSource> source) {
  return std::make_shared<SourceFrameSink>(std::move(source));
}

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

livekit::RoomOptions voice_room_options(std::shared_ptr<core::AppState> state, const std::string& url,
                                        std::shared_ptr<livekit::KeyProvider> provider) {
  livekit::RoomOptions options;
  options.signal.tls_setup = realtime::room_tls_setup(std::move(state));
  // The join's own 20 s deadline bounds the connection; the room client must not give up first.
  options.signal.timeout = kJoinDeadline + std::chrono::seconds(5);
  options.loopback_only = livekit::loopback_address(url);
  options.key_provider = std::move(provider);
  options.dynacast = true;
  return options;
}

livekit::PublishOptions voice_publish_options() {
  livekit::PublishOptions options;
  options.name = "microphone";
  options.source = livekit::TrackSource::microphone;
  options.max_bitrate = 64000;
  return options;
}

asio::awaitable<core::CoreResult<void>> join_voice_channel(std::shared_ptr<core::AppState> state, VoiceJoinArgs args) {
  auto slot = voice_session_slot(*state);
  std::shared_ptr<WakeFlag> cancel;
  std::shared_ptr<std::atomic<bool>> joining;
  {
    auto guard = co_await slot->lock.lock();
    VoiceSession& session = slot->session;
    if (session.room) co_return std::unexpected(failed(VoiceJoinCode::AlreadyJoined));
    if (session.joining->exchange(true)) co_return std::unexpected(failed(VoiceJoinCode::JoinInProgress));
    cancel = std::make_shared<WakeFlag>();
    session.join_cancel = cancel;
    joining = session.joining;
  }
  JoinControl control{.cancel = cancel, .deadline = slot->clock.now() + kJoinDeadline, .clock = slot->clock};
  auto body = join_body(state, std::move(args), std::move(control));
  auto outcome = co_await std::move(body);
  cancel.reset();
  joining->store(false);
  if (!outcome) {
    core::diag_logf("[voice] join failed: {}", outcome.error().display());
    co_return std::unexpected(std::move(outcome.error()));
  }
  co_return core::CoreResult<void>{};
}

asio::awaitable<std::optional<JoinTimings>> last_join_timings(std::shared_ptr<core::AppState> state) {
  auto slot = voice_session_slot(*state);
  auto guard = co_await slot->lock.lock();
  std::lock_guard timings_guard(*slot->session.timings_lock);
  co_return *slot->session.last_join_timings;
}

TokenPrefetchGuard::~TokenPrefetchGuard() {
  if (!state_) return;
  auto registry = core::session_slots_of<TokenPrefetchRegistry>(*state_);
  {
    std::lock_guard guard(registry->mutex);
    registry->entries.erase(channel_id_);
  }
  waiters_->raise();
}

std::optional<TokenPrefetchGuard> register_token_prefetch(std::shared_ptr<core::AppState> state,
                                                          const std::string& channel_id) {
  auto registry = core::session_slots_of<TokenPrefetchRegistry>(*state);
  std::lock_guard guard(registry->mutex);
  if (registry->entries.contains(channel_id)) return std::nullopt;
  auto waiters = std::make_shared<WakeFlag>();
  registry->entries.emplace(channel_id, waiters);
  return TokenPrefetchGuard(std::move(state), channel_id, std::move(waiters));
}

std::shared_ptr<WakeFlag> token_prefetch_in_flight(core::AppState& state, const std::string& channel_id) {
  auto registry = core::session_slots_of<TokenPrefetchRegistry>(state);
  std::lock_guard guard(registry->mutex);
  auto found = registry->entries.find(channel_id);
  return found == registry->entries.end() ? nullptr : found->second;
}

}  // namespace venlox::engine::voice
