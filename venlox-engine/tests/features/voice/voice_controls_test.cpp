// The call's controls without a room server: the processor's settings map and the mid-call
// change, the gate's hint to the processor, and the roster tasks (hidden members, the order of
// an arrival whose avatar lookup is slow and a departure, one directory request per user).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "../../support/logged_state_fixture.hpp"
#include "venlox/engine/profiles/user_profiles.hpp"
#include "venlox/engine/realtime/identity.hpp"
#include "venlox/engine/realtime/participant_names.hpp"
#include "venlox/engine/realtime/realtime_event.hpp"
#include "venlox/engine/voice/call/voice_controls.hpp"
#include "venlox/engine/voice/call/voice_roster.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/capture/voice_apm.hpp"

namespace venlox::engine::voice {
namespace {

namespace asio = boost::asio;

// Baseline that the other configurations here start from. Click suppression is off, so a test that
// wants the denoiser has to switch it on. The 6 dB boost corresponds to a gain of 10^(6/20) =
// 1.9952623, the factor in the rows below that leave the boost alone.
ApmConfig everything_on() {
  return ApmConfig{.mic_boost_db = 6, .agc_enabled = true, .agc_target_dbfs = 6, .ns_level = NsLevel::High,
                   .aec_enabled = true, .click_suppression = false};
}

// Counts by searching again one character past the last hit, so overlapping matches count too:
// "aa" is found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(voice_apm_map, SettingsBecomeTheProcessorsConfiguration) {
  using Level = ApmProcessingConfig::NoiseSuppression::Level;
  // One settings record and the processor fields that should follow from it. `factor` is a linear
  // gain, while `headroom` stays in dB.
  struct Case {
    const char* what;
    ApmConfig config;
    bool pre_amp;
    float factor;
    bool agc;
    float headroom;
    bool ns;
    Level level;
    bool aec;
  };
  // Changes a fresh copy of the baseline, so a row differs from it in one setting and a failure
  // points at that setting.
  auto with = [](auto change) {
    ApmConfig config = everything_on();
    change(config);
    return config;
  };
  // Boost turns into a factor of 10^(dB/20): 1 dB gives 1.1220185 and 20 dB gives 10. A request of
  // 200 is held at 20 dB, so its factor is 10 as well. The AGC target becomes the headroom, held
  // between 3 and 15: 0 is raised to 3, 99 is lowered to 15, and 6 passes unchanged.
  const std::vector<Case> cases = {
      {"boost 0 is off", with([](ApmConfig& c) { c.mic_boost_db = 0; }), false, 1.0f, true, 6, true, Level::High, true},
      {"boost 1", with([](ApmConfig& c) { c.mic_boost_db = 1; }), true, 1.1220185f, true, 6, true, Level::High, true},
      {"boost 20", with([](ApmConfig& c) { c.mic_boost_db = 20; }), true, 10.0f, true, 6, true, Level::High, true},
      {"boost 200 acts as 20", with([](ApmConfig& c) { c.mic_boost_db = 200; }), true, 10.0f, true, 6, true, Level::High, true},
      {"target 0 gives 3", with([](ApmConfig& c) { c.agc_target_dbfs = 0; }), true, 1.9952623f, true, 3, true, Level::High, true},
      {"target 99 gives 15", with([](ApmConfig& c) { c.agc_target_dbfs = 99; }), true, 1.9952623f, true, 15, true, Level::High, true},
      {"AGC off", with([](ApmConfig& c) { c.agc_enabled = false; }), true, 1.9952623f, false, 6, true, Level::High, true},
      {"NS off", with([](ApmConfig& c) { c.ns_level = NsLevel::Off; }), true, 1.9952623f, true, 6, false, Level::Moderate, true},
      {"NS low", with([](ApmConfig& c) { c.ns_level = NsLevel::Low; }), true, 1.9952623f, true, 6, true, Level::Low, true},
      {"NS moderate", with([](ApmConfig& c) { c.ns_level = NsLevel::Moderate; }), true, 1.9952623f, true, 6, true, Level::Moderate, true},
      {"AEC off", with([](ApmConfig& c) { c.aec_enabled = false; }), true, 1.9952623f, true, 6, true, Level::High, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ApmProcessingConfig out = apm_processing_config(c.config);
    EXPECT_EQ(out.pre_amplifier.enabled, c.pre_amp);
    // The factor comes out of a power of ten in floating point, so it is compared within a
    // tolerance; the headroom is a small whole number and is compared exactly.
    EXPECT_NEAR(out.pre_amplifier.fixed_gain_factor, c.factor, 1e-5);
    EXPECT_EQ(out.gain_controller2.enabled, c.agc);
    // The controller and its adaptive stage have separate switches, and both have to follow the
    // one AGC setting.
    EXPECT_EQ(out.gain_controller2.adaptive_digital.enabled, c.agc);
    EXPECT_EQ(out.gain_controller2.adaptive_digital.headroom_db, c.headroom);
    EXPECT_EQ(out.noise_suppression.enabled, c.ns);
    // With suppression off the level has no effect and is not compared, so the Moderate in the "NS
    // off" row is just a filler.
    if (c.ns) {
      EXPECT_EQ(out.noise_suppression.level, c.level);
    }
    EXPECT_EQ(out.echo_canceller.enabled, c.aec);
    // What never depends on the settings.
    EXPECT_TRUE(out.high_pass_filter.enabled);
    // From here on the values are the same for each row, which catches a setting that leaks into a
    // field it should not touch.
    EXPECT_TRUE(out.high_pass_filter.apply_in_full_band);
    EXPECT_FALSE(out.echo_canceller.mobile_mode);
    EXPECT_FALSE(out.echo_canceller.enforce_high_pass_filtering);
    EXPECT_FALSE(out.gain_controller1.enabled);
    EXPECT_FALSE(out.gain_controller1.analog_gain_controller.enabled);
    EXPECT_FALSE(out.transient_suppression.enabled);
    EXPECT_FALSE(out.capture_level_adjustment.enabled);
    EXPECT_EQ(out.pipeline.maximum_internal_processing_rate, 48000);
    EXPECT_EQ(out.gain_controller2.adaptive_digital.max_gain_db, 30.0f);
    EXPECT_EQ(out.gain_controller2.adaptive_digital.initial_gain_db, 8.0f);
    EXPECT_EQ(out.gain_controller2.adaptive_digital.max_gain_change_db_per_second, 3.0f);
    EXPECT_EQ(out.gain_controller2.adaptive_digital.max_output_noise_level_dbfs, -50.0f);
    EXPECT_EQ(out.gain_controller2.fixed_digital.gain_db, 0.0f);
  }
}

TEST(voice_apm_map, TheReaderIsStrict) {
  // A boost of 200 fits in a u8, so the reader keeps it as it is; the limit of 20 dB is applied
  // later by apm_processing_config. The unknown key is skipped without an error.
  const api::ordered_json good = {{"mic_boost_db", 200},  {"agc_enabled", true}, {"agc_target_dbfs", 6},
                                  {"ns_level", "moderate"}, {"aec_enabled", false}, {"click_suppression", true},
                                  {"extra", "ignored"}};
  auto read = read_apm_config(good);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (ApmConfig{.mic_boost_db = 200, .agc_enabled = true, .agc_target_dbfs = 6,
                              .ns_level = NsLevel::Moderate, .aec_enabled = false, .click_suppression = true}));
  // One fault put into the good record, and a part of the message that must name it.
  struct Refusal {
    const char* key;
    api::ordered_json value;  // null: the key removed
    const char* error_part;
  };
  // The messages tell a wrong type from a wrong value: 6.5 and "6" are the wrong type for a u8,
  // while -1 and 256 are integers outside 0 to 255. The boolean is just as strict, so 1 does not
  // stand for true.
  const std::vector<Refusal> refusals = {
      {"mic_boost_db", 6.5, "invalid type: floating point `6.5`, expected u8"},
      {"mic_boost_db", -1, "invalid value: integer `-1`, expected u8"},
      {"agc_target_dbfs", 256, "invalid value: integer `256`, expected u8"},
      {"mic_boost_db", "6", "invalid type: string \"6\", expected u8"},
      {"agc_target_dbfs", nullptr, "missing field `agc_target_dbfs`"},
      {"ns_level", "very_high", "unknown variant `very_high`"},
      {"aec_enabled", 1, "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& r : refusals) {
    // Starts again from the good record, so faults do not pile up and the message can concern this
    // row's key alone.
    api::ordered_json record = good;
    if (r.value.is_null()) record.erase(r.key);
    else record[r.key] = r.value;
    auto refused = read_apm_config(record);
    ASSERT_FALSE(refused) << record.dump();
    EXPECT_NE(refused.error().message.find(r.error_part), std::string::npos) << refused.error().message;
  }
}

// Adds nothing to the base fixture; the separate name groups the tests that work on the voice
// session's processor slot.
class voice_apm_call : public ::venlox::engine::testing::LoggedStateTest {};

// Applies the same change twice in each direction. Reconfiguring is repeated on each call, but the
// denoiser is created or dropped just when its setting really changes.
TEST_F(voice_apm_call, MidCallChangesReconfigureAndSwitchRnnoiseOnce) {
  auto handle = state().shared_from_this();
  auto slot = voice_session_slot(state());
  auto built = build_voice_apm(everything_on());
  ASSERT_TRUE(built) << built.error();
  slot->session.apm = std::move(*built);
  // Kept for the comparison below: after the changes the session must still hold this very
  // processor.
  const auto processor = slot->session.apm->processor;

  ApmConfig changed = everything_on();
  changed.mic_boost_db = 200;
  changed.ns_level = NsLevel::Low;
  changed.click_suppression = true;
  run(set_voice_audio_processing(handle, changed));
  ASSERT_TRUE(slot->session.rnnoise_slot->denoiser);
  // The address identifies the denoiser's state. If the second, identical call built a new one,
  // the history gathered from earlier audio would be lost in the middle of a call.
  const DenoiseState* first_state = slot->session.rnnoise_slot->denoiser->state.get();
  run(set_voice_audio_processing(handle, changed));
  EXPECT_EQ(slot->session.rnnoise_slot->denoiser->state.get(), first_state) << "the running state keeps its history";
  EXPECT_EQ(slot->session.apm->processor, processor) << "the processor is reconfigured, not rebuilt";
  EXPECT_EQ(slot->session.apm->config, changed);
  // This copy is taken before click suppression is switched off, so the counts below cover the two
  // enabling calls and nothing later.
  std::string log = log_text();
  EXPECT_EQ(count_of(log, "[voice/rnnoise] enabled mid-call"), 1u) << log;
  // Logged once per call, hence two. The line shows the boost as requested, 200 dB, and not the 20
  // dB that the processor is given.
  EXPECT_EQ(count_of(log, "[voice/apm] reconfigured: boost=200 dB, AGC2=true (headroom=6 dB), NS=Low, AEC=true, RNNoise=true"), 2u)
      << log;
  // This line comes from build_voice_apm and still carries the baseline settings.
  EXPECT_NE(log.find("[voice/apm] engaged @ 48000 Hz: boost=6 dB, AGC2=true (headroom=6 dB), NS=High, AEC=true, RNNoise=false"),
            std::string::npos);

  // The second call finds the denoiser already gone, so the "disabled" line must appear once and
  // not twice.
  changed.click_suppression = false;
  run(set_voice_audio_processing(handle, changed));
  run(set_voice_audio_processing(handle, changed));
  EXPECT_FALSE(slot->session.rnnoise_slot->denoiser);
  EXPECT_EQ(count_of(log_text(), "[voice/rnnoise] disabled mid-call"), 1u);
  // The session belongs to the fixture's state, so the processor is taken out of it while that
  // state is still alive.
  slot->session.apm.reset();
}

// Settings that arrive while the session has no processor are dropped: no processor is built, and
// no denoiser appears even though click suppression is on.
TEST_F(voice_apm_call, WithoutAProcessorNothingIsAppliedOrRemembered) {
  auto handle = state().shared_from_this();
  auto slot = voice_session_slot(state());
  ApmConfig config = everything_on();
  config.click_suppression = true;
  run(set_voice_audio_processing(handle, config));
  EXPECT_FALSE(slot->session.apm);
  EXPECT_FALSE(slot->session.rnnoise_slot->denoiser);
  // Searching for the bare prefix covers both the voice/apm and the voice/rnnoise lines.
  EXPECT_EQ(log_text().find("[voice/"), std::string::npos);
}

TEST_F(voice_apm_call, TheProcessorIsToldWhenTheGateCloses) {
  auto handle = state().shared_from_this();
  auto slot = voice_session_slot(state());
  auto built = build_voice_apm(everything_on());
  ASSERT_TRUE(built);
  slot->session.apm = std::move(*built);
  // A reference into the object that the session holds, to be used no later than the reset at the
  // end of the test.
  AudioProcessor& processor = *slot->session.apm->processor;
  // One change of the gate and what must be visible after it, both to the processor and to the
  // capture side.
  struct Step {
    std::function<void(VoiceGate&)> change;
    bool output_muted;
    bool gate_closed;
  };
  // The steps build on each other, so their order matters. Push-to-talk without the key held
  // closes the gate, holding the key opens it, mute closes it and a second toggle opens it again.
  // Voice activity leaves it open, and deafen closes it at the end.
  const std::vector<Step> steps = {
      {[](VoiceGate& g) { set_gate_input_mode(g, InputMode::PushToTalk); }, true, true},
      {[](VoiceGate& g) { set_gate_ptt_held(g, true); }, false, false},
      {[](VoiceGate& g) { toggle_gate_mute(g); }, true, true},
      {[](VoiceGate& g) { toggle_gate_mute(g); }, false, false},
      {[](VoiceGate& g) { set_gate_input_mode(g, InputMode::VoiceActivity); }, false, false},
      {[](VoiceGate& g) { toggle_gate_deafen(g); }, true, true},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    run(change_voice_gate(handle, steps[i].change));
    // The processor's own flag and the session's shared flag are separate atomics; a change that
    // updated one of them alone would fail here.
    EXPECT_EQ(processor.output_muted.load(), steps[i].output_muted);
    EXPECT_EQ(slot->session.mic_gate_closed->load(), steps[i].gate_closed);
  }
  // The mute was toggled back off in the fourth step, so the self-muted flag found here was raised
  // by deafening.
  EXPECT_TRUE(slot->session.deafened_flag->load());
  EXPECT_TRUE(slot->session.self_muted_flag->load());
  slot->session.apm.reset();
}

// Volumes as the command hands them over: the nearest float, then normalised.
TEST(voice_volume_rule, RequestedGainsAreNormalised) {
  // The gain arrives as a double and is stored as a float; the narrowing comes first and the rules
  // are applied to its result.
  struct Case {
    double requested;
    float stored;
  };
  // Finite gains are held between 0 and 2, so 2.5 becomes 2 and -0.3 becomes 0. 1e39 is beyond the
  // largest float, about 3.4e38, and turns infinite; infinities and NaN give the neutral 1, not
  // the nearer limit. 0.99999997 lies just below the midpoint of two neighbouring floats and so
  // lands on 0.99999994, not on 1.
  const std::vector<Case> cases = {
      {1.0, 1.0f},         {0.99999997, 0.99999994f}, {2.5, 2.0f},  {-0.3, 0.0f},  {1e39, 1.0f},
      {-1e39, 1.0f},       {std::nan(""), 1.0f},      {0.5, 0.5f},  {2.0, 2.0f},   {0.0, 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(normalised_user_volume(c.requested), c.stored) << c.requested;
}

// A directory that counts its requests, optionally waiting until released.
struct FakeDirectory {
  // Guards `requests`, which tasks append to while a test polls the count. The other members are
  // set by the tests while no task is running, and are read without the lock.
  std::mutex mutex;
  // One entry per call in the order of arrival, so both the number of requests and the ids in each
  // can be checked.
  std::vector<std::vector<std::string>> requests;
  std::vector<core::UserWire> users;
  bool fails = false;
  // Null means the directory answers at once. Otherwise a lookup stays suspended until the test
  // raises the flag.
  std::shared_ptr<WakeFlag> hold;

  // The callable refers to this object, so the directory must outlive the tasks that use it. The
  // coroutine reads its captures through the callable, which therefore also has to stay alive
  // until the lookup has finished.
  DirectoryLookup lookup() {
    return [this](std::vector<std::string> ids) -> asio::awaitable<core::CoreResult<std::vector<core::UserWire>>> {
      {
        // The inner block ends the lock before the coroutine can suspend. Held across the wait, it
        // would block request_count(), which a test calls while the lookup is being held up.
        std::lock_guard guard(mutex);
        requests.push_back(ids);
      }
      // The request is recorded before the wait, so a test can see that a lookup has begun
      // although it has not been answered.
      if (hold) co_await hold->wait();
      if (fails) co_return std::unexpected(core::CoreError::network("directory down"));
      co_return users;
    };
  }
  std::size_t request_count() {
    std::lock_guard guard(mutex);
    return requests.size();
  }
};

// Events in the order the sink received them. Tests read through copy(), because a task may be
// appending at that moment.
struct RecordedEvents {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> copy() {
    std::lock_guard guard(mutex);
    return lines;
  }
};

// Puts a recording sink into the session and supplies a call record and a fake directory, so a
// roster task can run without a room.
class voice_roster : public ::venlox::engine::testing::LoggedStateTest {
 protected:
  void SetUp() override {
    ::venlox::engine::testing::LoggedStateTest::SetUp();
    // The slot hangs on the state, which exists once the base SetUp has run.
    auto slot = voice_session_slot(state());
    slot->session.event_sink = std::make_shared<const VoiceEventSink>(
        [events = events_](VoiceEvent event) -> std::expected<void, std::string> {
          std::lock_guard guard(events->mutex);
          // Stored as JSON text, so the comparisons also pin the order of the keys and whether an
          // optional key is present.
          events->lines.push_back(voice_event_json(event).dump());
          return {};
        });
    // The same channel as in the roster changes and the token identities recorded by the tests.
    info_->channel_id = "v1";
  }
  void TearDown() override {
    // Removed before the base TearDown, while state() can still be used.
    voice_session_slot(state())->session.event_sink.reset();
    ::venlox::engine::testing::LoggedStateTest::TearDown();
  }
  // An unmuted track is present in both forms. The muted form puts a muted track before it, and
  // such a member is expected to be announced as muted despite the open second track.
  livekit::Participant member(std::string identity, bool muted = false) {
    livekit::Participant p;
    p.identity = std::move(identity);
    if (muted) p.tracks.push_back(livekit::TrackPublication{.sid = "TR_a", .muted = true});
    p.tracks.push_back(livekit::TrackPublication{.sid = "TR_b", .muted = false});
    return p;
  }
  // Runs a single change to its end before returning, so consecutive calls cannot overlap. Tests
  // about overlapping changes use spawn_voice_roster_task instead.
  void run_change(livekit::Participant p, bool joined) {
    run(voice_roster_task(state().shared_from_this(), info_, RosterChange{"v1", std::move(p), joined}, directory_.lookup()));
  }
  // Waits (a bounded while) until the sink has `count` events.
  bool wait_for_events(std::size_t count) {
    // 400 rounds of 5 ms bound the wait at roughly two seconds, so a lost event fails the test
    // instead of hanging it.
    for (int i = 0; i < 400 && events_->copy().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return events_->copy().size() >= count;
  }

  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
  // The task and the test share this record, so the test can fill or inspect its set of announced
  // identities.
  std::shared_ptr<VoiceCallInfo> info_ = std::make_shared<VoiceCallInfo>();
  FakeDirectory directory_;
};

TEST_F(voice_roster, HiddenMembersComeAndGoUnseen) {
  // A raw identity the room server knows by its token subject, resolved to a hidden one.
  realtime::record_token_identity(state(), "v1", "subject-7", "w-viewer", "Viewer");
  // The counterpart: also known by a token subject, but resolved to an ordinary member, who must
  // be announced.
  realtime::record_token_identity(state(), "v1", "subject-8", "voice-u5:d1", "Eve");
  // The first two are hidden by their own form; the third looks ordinary and is hidden just
  // because it resolves to "w-viewer". Testing the raw identity alone would let it through.
  for (const char* raw : {"w-abc", "voice-u2:view", "subject-7"}) {
    run_change(member(raw), true);
    run_change(member(raw), false);
  }
  EXPECT_TRUE(events_->copy().empty());
  // Hidden members are sorted out before the directory is asked, so they cost no request either.
  EXPECT_EQ(directory_.request_count(), 0u);
  EXPECT_EQ(log_text().find("[voice] participant"), std::string::npos);
  // The resolved identity is the one announced.
  directory_.users = {core::UserWire{.id = "u5", .username = "eve", .avatar_url = "https://a/e.png"}};
  // The event takes its name from the token ("Eve"), not from the directory's username ("eve");
  // the directory contributes the avatar.
  run_change(member("subject-8"), true);
  ASSERT_EQ(events_->copy().size(), 1u);
  EXPECT_EQ(events_->copy()[0],
            R"({"type":"participant_joined","identity":"voice-u5:d1","name":"Eve","is_muted":false,"avatar_url":"https://a/e.png"})");
  // The set holds resolved identities, so later checks against it must resolve the raw one first.
  EXPECT_TRUE(info_->announced->contains("voice-u5:d1"));
}

TEST_F(voice_roster, ArrivalsCarryMuteAndAvatarAndDeparturesLeaveTheSet) {
  realtime::record_token_identity(state(), "v1", "s-bob", "voice-u2:d1", "Bob");
  // A service identity carries no user id, so it is announced without a directory lookup.
  realtime::record_token_identity(state(), "v1", "s-svc", "venlox-backend", "Service");
  // This user has no avatar, so the event below leaves the avatar_url key out altogether.
  directory_.users = {core::UserWire{.id = "u2", .username = "bob"}};
  run_change(member("s-bob", true), true);
  run_change(member("s-svc"), true);
  EXPECT_EQ(directory_.request_count(), 1u) << "no user id, no request";
  EXPECT_EQ(directory_.requests[0], std::vector<std::string>{"u2"});
  // The departure comes with the raw identity too and has to resolve to the same name that the
  // arrival was announced under.
  run_change(member("s-bob"), false);
  const std::vector<std::string> expected = {
      R"({"type":"participant_joined","identity":"voice-u2:d1","name":"Bob","is_muted":true})",
      R"({"type":"participant_joined","identity":"venlox-backend","name":"Service","is_muted":false})",
      R"({"type":"participant_left","identity":"voice-u2:d1"})",
  };
  EXPECT_EQ(events_->copy(), expected);
  // Bob's departure removed his entry alone; the service member is still in the call and stays in
  // the set.
  EXPECT_EQ(*info_->announced, std::set<std::string>{"venlox-backend"});
  const std::string log = log_text();
  EXPECT_NE(log.find("[voice] participant joined: voice-u2:d1"), std::string::npos);
  EXPECT_NE(log.find("[voice] participant left: voice-u2:d1"), std::string::npos);
}

// The room's own event and the roster a join or reconnect read can both bring one arrival:
// the interface hears of it once, and again only after the participant left.
TEST_F(voice_roster, AnArrivalIsAnnouncedOnceUntilTheParticipantLeaves) {
  realtime::record_token_identity(state(), "v1", "s-bob", "voice-u2:d1", "Bob");
  realtime::record_token_identity(state(), "v1", "s-carol", "voice-u3:d1", "Carol");
  directory_.users = {core::UserWire{.id = "u2", .username = "bob"}, core::UserWire{.id = "u3", .username = "carol"}};
  // Carol was in the roster the join read and announced.
  info_->announced->insert("voice-u3:d1");
  // Carol is in the set already, so this gives no event. Bob's first arrival is announced, his
  // second is dropped, his departure clears the entry, and his return is announced again, now as
  // muted.
  run_change(member("s-carol"), true);
  run_change(member("s-bob"), true);
  run_change(member("s-bob"), true);
  run_change(member("s-bob"), false);
  run_change(member("s-bob", true), true);
  const std::vector<std::string> expected = {
      R"({"type":"participant_joined","identity":"voice-u2:d1","name":"Bob","is_muted":false})",
      R"({"type":"participant_left","identity":"voice-u2:d1"})",
      R"({"type":"participant_joined","identity":"voice-u2:d1","name":"Bob","is_muted":true})",
  };
  EXPECT_EQ(events_->copy(), expected);
  EXPECT_EQ(*info_->announced, (std::set<std::string>{"voice-u2:d1", "voice-u3:d1"}));
  // One request for Bob's first arrival and one for his return. Carol's arrival and Bob's
  // duplicate stop at the set before the directory is reached.
  EXPECT_EQ(directory_.request_count(), 2u) << "an arrival already announced asks nothing";
}

TEST_F(voice_roster, ADepartureWaitsForTheArrivalWhoseAvatarIsStillLookedUp) {
  realtime::record_token_identity(state(), "v1", "s-carol", "voice-u3:d1", "Carol");
  directory_.users = {core::UserWire{.id = "u3", .username = "carol", .avatar_url = "https://a/c.png"}};
  // Holds the arrival inside its directory lookup, which opens the gap that a departure could slip
  // through.
  directory_.hold = std::make_shared<WakeFlag>();
  auto handle = state().shared_from_this();
  // Both tasks are started without waiting for either, arrival first; the events must keep that
  // order.
  spawn_voice_roster_task(handle, info_, RosterChange{"v1", member("s-carol"), true}, directory_.lookup());
  spawn_voice_roster_task(handle, info_, RosterChange{"v1", member("s-carol"), false}, directory_.lookup());
  // Waits until the arrival has really reached the directory, since before that an empty event
  // list would prove nothing.
  for (int i = 0; i < 400 && directory_.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(directory_.request_count(), 1u);
  // Gives the departure time to run ahead if nothing kept it back. If it did, the interface would
  // hear of a leave first and then show a member who is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(events_->copy().empty()) << "the departure did not overtake the arrival";
  directory_.hold->raise();
  ASSERT_TRUE(wait_for_events(2));
  const std::vector<std::string> expected = {
      R"({"type":"participant_joined","identity":"voice-u3:d1","name":"Carol","is_muted":false,"avatar_url":"https://a/c.png"})",
      R"({"type":"participant_left","identity":"voice-u3:d1"})",
  };
  EXPECT_EQ(events_->copy(), expected);
  // The arrival added the identity and the departure took it out again; in the reverse order it
  // would have stayed behind.
  EXPECT_TRUE(info_->announced->empty());
}

TEST_F(voice_roster, OneRequestForEveryDistinctUserThenTheAvatarsInOrder) {
  directory_.users = {core::UserWire{.id = "u2", .username = "bob", .avatar_url = "https://a/b.png"},
                      core::UserWire{.id = "u4", .username = "dan"}};
  // Two devices of u2, one of u4 and a service member, deliberately not sorted by user.
  const std::vector<ParticipantEntry> entries = {
      {.identity = "voice-u4:d1", .name = "Dan", .is_muted = false},
      {.identity = "voice-u2:laptop", .name = "Bob", .is_muted = true},
      {.identity = "venlox-backend", .name = "Service", .is_muted = false},
      {.identity = "voice-u2:phone", .name = "Bob", .is_muted = false},
  };
  run(batched_avatar_lookup(state().shared_from_this(), entries, directory_.lookup()));
  ASSERT_EQ(directory_.request_count(), 1u);
  // Four entries shrink to two ids: u2 is asked for once, the service member not at all, and the
  // ids come sorted and not in the order of the entries.
  EXPECT_EQ(directory_.requests[0], (std::vector<std::string>{"u2", "u4"}));
  // Members whose user has an avatar are announced again with it, in the order of the entries.
  // Both of Bob's devices get theirs; Dan has no avatar and so gets no event.
  const std::vector<std::string> expected = {
      R"({"type":"participant_joined","identity":"voice-u2:laptop","name":"Bob","is_muted":true,"avatar_url":"https://a/b.png"})",
      R"({"type":"participant_joined","identity":"voice-u2:phone","name":"Bob","is_muted":false,"avatar_url":"https://a/b.png"})",
  };
  EXPECT_EQ(events_->copy(), expected);

  // Only service members: no request at all. A failing directory: its line and no events.
  run(batched_avatar_lookup(state().shared_from_this(), {{.identity = "venlox-backend", .name = "Service"}}, directory_.lookup()));
  EXPECT_EQ(directory_.request_count(), 1u);
  directory_.fails = true;
  run(batched_avatar_lookup(state().shared_from_this(), entries, directory_.lookup()));
  EXPECT_EQ(directory_.request_count(), 2u);
  // Still the two events of the first run; neither the service member nor the failed lookup added
  // one.
  EXPECT_EQ(events_->copy().size(), 2u);
  EXPECT_NE(log_text().find("[voice] batched avatar lookup failed: "), std::string::npos);
}


class voice_participant_names : public ::venlox::engine::testing::LoggedStateTest {};

// Names are kept per identity while a profile belongs to a user, so one fetched profile has to
// reach each device of that user.
TEST_F(voice_participant_names, AFetchedProfileRenamesEveryIdentityOfItsUser) {
  // "w-u2" contains the user id but is not a voice identity of u2, so it must keep its old name,
  // as must the other user and the server.
  for (const char* identity : {"voice-u2:laptop", "voice-u2:phone", "voice-u3:d1", "w-u2", "server"}) {
    realtime::record_participant_name(state(), identity, "old");
  }
  run(profiles::apply_fetched_profiles(state().shared_from_this(), {core::UserWire{.id = "u2", .username = "bobby"}}));
  // Comparing the whole map also shows that no entry was added or lost.
  const std::map<std::string, std::string> expected = {
      {"server", "old"}, {"voice-u2:laptop", "bobby"}, {"voice-u2:phone", "bobby"}, {"voice-u3:d1", "old"}, {"w-u2", "old"}};
  EXPECT_EQ(realtime::participant_names(state())->names, expected);
}

TEST_F(voice_roster, AnArrivalRecordsTheNameShown) {
  realtime::record_token_identity(state(), "v1", "s-bob", "voice-u2:d1", "Bob");
  // The directory has no users here, so the recorded name can come from the token alone.
  run_change(member("s-bob"), true);
  EXPECT_EQ(realtime::participant_name(state(), "voice-u2:d1"), "Bob");
}

TEST(voice_gate_state, IsWrittenWithItsModesNameAndEveryFlag) {
  struct Case {
    VoiceGateState state;
    std::string text;
  };
  // The second row moves each field off its default, so a flag written as a constant would fail
  // one of the two rows.
  const Case cases[] = {
      {VoiceGateState{},
       R"({"mode":"voice_activity","self_muted":false,"deafened":false,"ptt_held":false,"transmitting":true})"},
      {VoiceGateState{.mode = InputMode::PushToTalk, .self_muted = true, .deafened = true, .ptt_held = true,
                      .transmitting = false},
       R"({"mode":"push_to_talk","self_muted":true,"deafened":true,"ptt_held":true,"transmitting":false})"},
  };
  // Comparing the dumped text fixes the order of the keys as well as their values.
  for (const Case& c : cases) EXPECT_EQ(voice_gate_state_json(c.state).dump(), c.text);
  EXPECT_EQ(input_mode_from_name("push_to_talk"), InputMode::PushToTalk);
  EXPECT_EQ(input_mode_from_name("voice_activity"), InputMode::VoiceActivity);
  // A name must match in full; a mere beginning gives no mode instead of a default one.
  EXPECT_FALSE(input_mode_from_name("push"));
}

// The notice a change of the call's roster sends to the room, read back by a member as it was.
TEST(voice_roster_notice, IsTheRosterNoticeAMemberReads) {
  const std::string text = voice_roster_notice("c1").dump();
  EXPECT_EQ(text, R"({"type":"voice_roster_changed","channel_id":"c1"})");
  // Sends the notice through the decoder used for room packets, so writer and reader cannot drift
  // apart unnoticed.
  const auto read = realtime::decode_realtime_packet(text, std::nullopt);
  ASSERT_TRUE(read);
  EXPECT_EQ(realtime::realtime_event_text(*read), text);
}

}  // namespace
}  // namespace venlox::engine::voice
