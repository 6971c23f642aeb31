// The voice session's own rules, without a room server: the join error's forms and the two
// classifications, every event's JSON, the frame key ring and its retirement on a driven
// clock, the join's guards, the drain's speech detection, the participant list and the
// teardown's room filter.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../support/logged_state_fixture.hpp"
#include "condition_wait.hpp"
#include "voice_driven_clock.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/engine/voice/call/voice_join.hpp"
#include "venlox/engine/voice/call/voice_join_errors.hpp"
#include "venlox/engine/voice/call/voice_leave.hpp"
#include "venlox/engine/voice/call/voice_participants.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/call/voice_session_task.hpp"
#include "venlox/engine/voice/playback/remote_audio.hpp"
#include "venlox/engine/voice/voice_e2ee.hpp"

namespace venlox::engine::voice {
namespace {

namespace asio = boost::asio;
using core::VoiceJoinCode;
using core::VoiceJoinError;

// Each error has two written forms: the prefixed text that a command returns and the debug form
// that goes with its variant name. Both are compared whole, since a change in either wording or
// punctuation counts as a change.
TEST(VoiceJoinErrorForms, TextAndDebugOfEveryVariant) {
  struct Case {
    VoiceJoinError error;
    const char* text;
    const char* debug;
  };
  // Variants without a detail print just their name, and Deadline calls its value "phase" where
  // the others say "detail". The last case separates the two forms: a line break becomes a space
  // in the text but an escaped \n in the debug form, where quotes and backslashes are escaped as
  // well.
  const std::vector<Case> cases = {
      {{VoiceJoinCode::AlreadyJoined, ""}, "voice_join:already_joined", "AlreadyJoined"},
      {{VoiceJoinCode::JoinInProgress, ""}, "voice_join:join_in_progress", "JoinInProgress"},
      {{VoiceJoinCode::NotConfigured, ""}, "voice_join:not_configured", "NotConfigured"},
      {{VoiceJoinCode::DsUnreachable, "down"}, "voice_join:ds_unreachable: down", "DsUnreachable { detail: \"down\" }"},
      {{VoiceJoinCode::NotMember, "403"}, "voice_join:not_member: 403", "NotMember { detail: \"403\" }"},
      {{VoiceJoinCode::NoMlsGroup, "none"}, "voice_join:no_mls_group: none", "NoMlsGroup { detail: \"none\" }"},
      {{VoiceJoinCode::TokenRejected, "t"}, "voice_join:token_rejected: t", "TokenRejected { detail: \"t\" }"},
      {{VoiceJoinCode::LivekitUnreachable, "room closed during join"},
       "voice_join:livekit_unreachable: room closed during join",
       "LivekitUnreachable { detail: \"room closed during join\" }"},
      {{VoiceJoinCode::PublishFailed, "publish track: x"}, "voice_join:publish_failed: publish track: x",
       "PublishFailed { detail: \"publish track: x\" }"},
      {{VoiceJoinCode::Deadline, "connect"}, "voice_join:deadline: connect", "Deadline { phase: \"connect\" }"},
      {{VoiceJoinCode::Cancelled, ""}, "voice_join:cancelled", "Cancelled"},
      {{VoiceJoinCode::Internal, "two\nlines \"q\" \\"}, "voice_join:internal: two lines \"q\" \\",
       "Internal { detail: \"two\\nlines \\\"q\\\" \\\\\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::voice_join_text(c.error), c.text);
    EXPECT_EQ(core::CoreError::voice_join(c.error).display(), c.text) << "the command's error text is the text form";
    EXPECT_EQ(voice_join_debug(c.error), c.debug);
  }
}

// Sorts failures of the token request and the key step into join codes. The refusals are built
// with the same helper for both statuses, so only the status can explain their different codes.
TEST(VoiceJoinClassification, DeliveryServiceAndKeyStepFailures) {
  struct Case {
    core::CoreError error;
    VoiceJoinCode code;
    std::string detail;
  };
  const auto refused_403 = core::ds_http_error("livekit_token", "/v1/livekit/token", 403, "not a member");
  const auto refused_500 = core::ds_http_error("livekit_token", "/v1/livekit/token", 500, "boom");
  // Status 403 means not a member, while 500 and network errors mean the service is unreachable.
  // Plain messages carry no code and are told apart by their wording, so rewording one of them
  // where it is raised can turn NoMlsGroup or DsUnreachable into Internal. An error that already
  // is a join error keeps its code and its bare detail, "token", without a second prefix.
  const std::vector<Case> cases = {
      {refused_403, VoiceJoinCode::NotMember, refused_403.display()},
      {refused_500, VoiceJoinCode::DsUnreachable, refused_500.display()},
      {core::CoreError::network("connect refused"), VoiceJoinCode::DsUnreachable,
       core::CoreError::network("connect refused").display()},
      {core::CoreError::message("no 1:1 DM channel exists between a and b — cannot derive voice key for call call-1"),
       VoiceJoinCode::NoMlsGroup, "no 1:1 DM channel exists between a and b — cannot derive voice key for call call-1"},
      {core::CoreError::message("MLS group not found for voice channel c"), VoiceJoinCode::NoMlsGroup,
       "MLS group not found for voice channel c"},
      {core::CoreError::message("request timed out"), VoiceJoinCode::DsUnreachable, "request timed out"},
      {core::CoreError::message("voice call room call-x requires a counterparty user id"), VoiceJoinCode::Internal,
       "voice call room call-x requires a counterparty user id"},
      {core::CoreError::voice_join({VoiceJoinCode::Deadline, "token"}), VoiceJoinCode::Deadline, "token"},
      {core::CoreError::database("disk I/O error"), VoiceJoinCode::Internal,
       core::CoreError::database("disk I/O error").display()},
  };
  for (const auto& c : cases) {
    const auto classified = voice_join_error_from_core(c.error);
    EXPECT_EQ(classified.code, c.code) << c.error.display();
    EXPECT_EQ(classified.detail, c.detail);
  }
  EXPECT_NE(refused_403.display().find("403"), std::string::npos) << "the detail names the status";
}

TEST(VoiceJoinClassification, RoomConnectFailures) {
  using Kind = livekit::LivekitError::Kind;
  struct Case {
    livekit::LivekitError error;
    VoiceJoinCode code;
  };
  // Among HTTP failures the status decides: 401 and 403 blame the token, 503 the server. The kinds
  // without a status follow their kind alone, and a bad request or a closed room counts as
  // internal, not as an unreachable server.
  const std::vector<Case> cases = {
      {{Kind::http_status, "refused", 401}, VoiceJoinCode::TokenRejected},
      {{Kind::http_status, "refused", 403}, VoiceJoinCode::TokenRejected},
      {{Kind::http_status, "server error", 503}, VoiceJoinCode::LivekitUnreachable},
      {{Kind::connection, "connection refused", std::nullopt}, VoiceJoinCode::LivekitUnreachable},
      {{Kind::timeout, "join timed out", std::nullopt}, VoiceJoinCode::LivekitUnreachable},
      {{Kind::signalling, "leave", std::nullopt}, VoiceJoinCode::LivekitUnreachable},
      {{Kind::request, "bad address", std::nullopt}, VoiceJoinCode::Internal},
      {{Kind::closed, "closed", std::nullopt}, VoiceJoinCode::Internal},
  };
  for (const auto& c : cases) {
    const auto classified = voice_join_error_from_room(c.error);
    EXPECT_EQ(classified.code, c.code) << c.error.text;
    // The prefix names the step that failed, and the room's own text follows it unchanged.
    EXPECT_EQ(classified.detail, "LiveKit connect: " + c.error.text);
  }
}

// Compares the exact text, so key names, key order and number format are all fixed here, not just
// the values.
TEST(VoiceEventJson, EveryEventAsTheInterfaceReadsIt) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    VoiceEvent event;
    const char* json;
  };
  // Optional fields are left out when empty, not written as null: avatar_url in the first case,
  // error in the plain disconnect. Bands do the opposite, because their position carries meaning:
  // NaN and infinity, which JSON cannot express, become null and the third value stays third. 0.3f
  // is written as 0.3, without the extra digits it would show if widened to double.
  const std::vector<Case> cases = {
      {ParticipantJoined{"voice-u1:d1", "Ann", false, std::nullopt},
       R"({"type":"participant_joined","identity":"voice-u1:d1","name":"Ann","is_muted":false})"},
      {ParticipantJoined{"voice-u1", "Ann", true, "https://a/p.png"},
       R"({"type":"participant_joined","identity":"voice-u1","name":"Ann","is_muted":true,"avatar_url":"https://a/p.png"})"},
      {ParticipantLeft{"i"}, R"({"type":"participant_left","identity":"i"})"},
      {Muted{"i"}, R"({"type":"muted","identity":"i"})"},
      {Unmuted{"i"}, R"({"type":"unmuted","identity":"i"})"},
      {MicAvailability{"i", false}, R"({"type":"mic_availability","identity":"i","available":false})"},
      {SpeakingStarted{"i"}, R"({"type":"speaking_started","identity":"i"})"},
      {SpeakingStopped{"i"}, R"({"type":"speaking_stopped","identity":"i"})"},
      {AudioBandsEvent{{{"a", {0.3f, 0.0f, 1.0f}}, {"b", {nan, inf, 0.25f}}}},
       R"({"type":"audio_bands","levels":[{"identity":"a","bands":[0.3,0.0,1.0]},{"identity":"b","bands":[null,null,0.25]}]})"},
      {ConnectionQualityChanged{"i", "poor"}, R"({"type":"connection_quality_changed","identity":"i","quality":"poor"})"},
      {VoiceKeyRotated{6, 22, "g1"}, R"({"type":"voice_e2ee_key_rotated","key_index":6,"epoch":22,"mls_group_id":"g1"})"},
      {SpeakerAvailability{"i", false}, R"({"type":"speaker_availability","identity":"i","available":false})"},
      {Reconnecting{3}, R"({"type":"reconnecting","attempt":3})"},
      {Reconnected{}, R"({"type":"reconnected"})"},
      {AudioDevicesChanged{}, R"({"type":"audio_devices_changed"})"},
      {Disconnected{}, R"({"type":"disconnected"})"},
      {Disconnected{VoiceJoinError{VoiceJoinCode::Internal, "disconnected: RoomDeleted"}},
       R"({"type":"disconnected","error":{"kind":"internal","detail":"disconnected: RoomDeleted"}})"},
      {Disconnected{VoiceJoinError{VoiceJoinCode::Deadline, "connect"}},
       R"({"type":"disconnected","error":{"kind":"deadline","phase":"connect"}})"},
      {Disconnected{VoiceJoinError{VoiceJoinCode::Cancelled, ""}}, R"({"type":"disconnected","error":{"kind":"cancelled"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_event_text(c.event), c.json);
}

// Reads the "sub" claim from the middle part of a token, and gives nothing when that part is
// malformed, instead of an error.
TEST(VoiceJoinToken, SubjectOfTheTokenPayload) {
  // Only the payload varies; the header is fixed and the last part is a plain word, so the reading
  // cannot depend on a valid signature.
  const auto token_with = [](std::string_view payload) {
    const auto bytes = std::vector<std::uint8_t>(payload.begin(), payload.end());
    return "eyJhbGciOiJIUzI1NiJ9." + api::base64url_encode_unpadded(bytes) + ".sig";
  };
  struct Case {
    std::string token;
    std::optional<std::string> subject;
  };
  // The subject must be a string in a JSON object. A repeated "sub" gives nothing instead of
  // picking "a" or "b", and text after the closing brace spoils the whole payload even though the
  // object before it is complete.
  const std::vector<Case> cases = {
      {token_with(R"({"sub":"d-0123","name":"Ann"})"), "d-0123"},
      {token_with(R"({"sub":7})"), std::nullopt},
      {token_with(R"({"name":"Ann"})"), std::nullopt},
      {token_with(R"(["sub"])"), std::nullopt},
      {token_with(R"({"sub":"a","sub":"b"})"), std::nullopt},
      {token_with(R"({"sub":"a"} trailing)"), std::nullopt},
      {"no-dots-at-all", std::nullopt},
      {"head.!!!not-base64.sig", std::nullopt},
      {"head." + std::string(20000, 'A') + ".sig", std::nullopt},
  };
  // The message shows just the first 80 characters, as one case is over 20000 long.
  for (const auto& c : cases) EXPECT_EQ(jwt_subject(c.token), c.subject) << c.token.substr(0, 80);
}

// A connection prepared ahead may replace the token request only if it is under 300 s old and
// channel, user and display name all match the join.
TEST(VoiceJoinToken, APreparedConnectionIsUsedOnlyFreshAndForTheSameJoin) {
  const auto now = std::chrono::steady_clock::now();
  const VoiceJoinArgs args{.channel_id = "c1", .user_id = "u1", .display_name = "Ann"};
  struct Case {
    std::string channel, user, name;
    std::chrono::seconds age;
    bool used;
  };
  // The age limit is exclusive: 299 s passes and 300 s does not. The mismatches are only 1 s old,
  // so their refusal can come from nothing but the field that differs.
  const std::vector<Case> cases = {
      {"c1", "u1", "Ann", std::chrono::seconds(299), true},
      {"c1", "u1", "Ann", std::chrono::seconds(300), false},
      {"c1", "u1", "Anne", std::chrono::seconds(1), false},
      {"c2", "u1", "Ann", std::chrono::seconds(1), false},
      {"c1", "u2", "Ann", std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) {
    PreparedVoiceConnection prepared{.channel_id = c.channel, .token = "t", .url = "wss://x", .user_id = c.user,
                                     .display_name = c.name, .minted_at = now - c.age};
    // `now` is passed in and also used for minted_at, so the ages are exact and the 300 s edge
    // cannot drift with the machine's speed.
    EXPECT_EQ(prepared_usable(prepared, args, now), c.used) << c.channel << " " << c.user << " " << c.name;
  }
}

// A new provider starts with a random key in slot 0. Arming puts the call's key in its slot and
// must leave no trace of the start key, whichever slot is used.
TEST(VoiceKeyRing, ArmingWipesTheStartKeyUnlessTheKeyGoesThere) {
  // Slot 0 overwrites the start key with the call's key itself; slot 3 leaves slot 0 to be wiped
  // as a separate step.
  for (std::uint32_t slot : {0u, 3u}) {
    auto provider = create_voice_key_provider();
    ASSERT_TRUE(provider) << provider.error();
    // Cloned before arming, because the comparison below needs the old bytes after the slot has
    // been overwritten.
    const auto placeholder = (*provider)->shared_key(0)->clone();
    const crypto::SecretBytes key(crypto::Bytes(32, 0x5a));
    ASSERT_TRUE(arm_voice_key(**provider, key.view(), slot));
    EXPECT_TRUE(std::ranges::equal((*provider)->shared_key(static_cast<int>(slot))->view(), key.view()));
    // The latest index must name the armed slot, even though slot 0 is written as well when the
    // key goes to slot 3.
    EXPECT_EQ((*provider)->latest_index(), static_cast<int>(slot));
    const auto zero = (*provider)->shared_key(0)->clone();
    EXPECT_FALSE(std::ranges::equal(zero.view(), placeholder.view())) << "the random start key is gone (slot " << slot << ")";
    if (slot != 0) {
      EXPECT_FALSE(std::ranges::equal(zero.view(), key.view())) << "slot 0 holds fresh noise, not the key";
    }
  }
}

// Scrubbing writes to a slot as installing does, but it must not move the latest index: with the
// key in slot 6, wiping slot 5 has to leave 6 as the index, or new senders would start on noise.
TEST(VoiceKeyRing, AWipeLeavesNewSendersOnTheCurrentKey) {
  auto provider = create_voice_key_provider();
  ASSERT_TRUE(provider);
  const crypto::SecretBytes key(crypto::Bytes(32, 7));
  ASSERT_TRUE(install_voice_key(**provider, key.view(), 6));
  scrub_key_slot(**provider, 5);
  EXPECT_EQ((*provider)->latest_index(), 6);
  EXPECT_TRUE(std::ranges::equal((*provider)->shared_key(6)->view(), key.view()));
}

// Epochs map onto 16 ring slots by remainder, so a rotation usually leaves a slot behind, but a
// jump by a multiple of 16 lands on the same one.
TEST(VoiceKeyRing, RotationsLeaveTheOldSlotOnlyWhenTheSlotChanges) {
  struct Case {
    std::uint64_t from, to;
    std::optional<std::uint32_t> left;
  };
  // From 5 to 21 both epochs use slot 5, which now belongs to the new key, so there is nothing to
  // retire. From 15 to 16 the ring wraps from slot 15 to slot 0 and slot 15 is left. From 16 to 32
  // both are slot 0.
  for (const Case& c : {Case{5, 6, 5u}, Case{5, 21, std::nullopt}, Case{15, 16, 15u}, Case{16, 32, std::nullopt}}) {
    EXPECT_EQ(slot_left_by_rotation(c.from, c.to), c.left) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(mls::voice_ring_slot(5), 5u);
  EXPECT_EQ(mls::voice_ring_slot(21), 5u);
  EXPECT_EQ(mls::voice_ring_slot(16), 0u);
}

// Runs one key retirement against a clock that the test moves by hand, so the 10 s grace period
// passes without real waiting and its last millisecond can be checked.
class VoiceKeyRetirement : public ::venlox::engine::testing::LoggedStateTest {
 protected:
  // A call keyed by g1 at `epoch`, whose slot 5 holds the old epoch's key; after the grace
  // period on the driven clock, whether slot 5 still holds that key.
  bool old_key_kept_at(std::uint64_t call_epoch_at_grace_end) {
    auto slot = voice_session_slot(state());
    slot->clock = clock_.voice_clock();
    auto provider = *create_voice_key_provider();
    const crypto::SecretBytes old_key(crypto::Bytes(32, 5));
    install_voice_key(*provider, old_key.view(), 5);
    slot->session.e2ee = FrameEncryption{provider};
    slot->session.mls_group_id = "g1";
    slot->session.mls_epoch = 6;
    auto handle = state().shared_from_this();
    // Runs on the state's executor while the test thread moves the clock; the future reports both
    // its end and any exception.
    auto done = asio::co_spawn(state().executor(), retire_key_slot(handle, "g1", provider, 5, 5, 6), asio::use_future);
    // The epoch and the clock are touched only once the retirement sleeps, so its grace period is
    // sure to have started at 0 ms.
    EXPECT_TRUE(venlox::testing::wait_until([&] { return clock_.sleepers.load() == 1; })) << "the retirement waits";
    // Changed during the wait: the decision has to rest on the call's epoch when the grace ends,
    // not on the 6 it had when the retirement began.
    slot->session.mls_epoch = call_epoch_at_grace_end;
    // One millisecond short of the grace period.
    clock_.ms.store(9999);
    // The retirement must have seen 9999 ms before the next check; otherwise a still pending
    // future would only show that it had not looked yet.
    EXPECT_TRUE(clock_.looked_since(clock_.looks.load())) << "the retirement looks at the clock";
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "it waits the whole 10 s";
    clock_.ms.store(10000);
    // Waits for the wipe, or the decision against it, before the slot is read, and rethrows what
    // the coroutine threw.
    done.get();
    return std::ranges::equal(provider->shared_key(5)->view(), old_key.view());
  }
  testing::DrivenVoiceClock clock_;
};

// Covers both ends of the grace period: an old key that is still in its slot must go, while a slot
// that a later epoch has reused must be left alone.
TEST_F(VoiceKeyRetirement, TheOldSlotIsWipedAfterTheGraceUnlessANewerEpochTookIt) {
  struct Case {
    std::uint64_t epoch_at_grace_end;
    bool kept;
  };
  // The retired key belongs to epoch 5 in slot 5, which the ring reaches again at epoch 21 (5 +
  // 16). At 6 and 7 the slot is still the old key's and is wiped. At 21 it is the current one.
  // Epoch 30 sits in slot 14 but has passed 21, so slot 5 counts as retaken then too; comparing
  // current slots alone would miss that.
  for (const Case& c : {Case{6, false}, Case{7, false}, Case{21, true}, Case{30, true}}) {
    // The clock outlives each case and ends at 10000 ms, so it must go back to zero before the
    // next retirement starts counting.
    clock_.ms.store(0);
    EXPECT_EQ(old_key_kept_at(c.epoch_at_grace_end), c.kept) << "call at epoch " << c.epoch_at_grace_end;
  }
  EXPECT_NE(log_text().find("[voice-e2ee] retired ring slot 5 (epoch 5) after grace period"), std::string::npos);
}

// A rotation of g1 arrives twice: first with no call at all, then with a call keyed by g2. Neither
// may change a key or an epoch.
TEST_F(VoiceKeyRetirement, ARotationWithoutACallOfThatConversationDoesNothing) {
  auto handle = state().shared_from_this();
  run(rekey_voice_session(handle, "g1"));
  auto slot = voice_session_slot(state());
  slot->session.e2ee = FrameEncryption{*create_voice_key_provider()};
  slot->session.mls_group_id = "g2";
  slot->session.mls_epoch = 4;
  run(rekey_voice_session(handle, "g1"));
  EXPECT_EQ(slot->session.mls_epoch, 4u);
  // The tag is searched for without any message, so a single line from the key code in either
  // round fails the test.
  EXPECT_EQ(log_text().find("[voice-e2ee]"), std::string::npos) << log_text();
}

class VoiceJoinGuards : public ::venlox::engine::testing::LoggedStateTest {};

// The refused join has to leave by a path that skips the usual clean-up and failure log, since the
// flag and the cancellation handle it finds belong to the other join.
TEST_F(VoiceJoinGuards, ASecondJoinWhileOneRunsFailsAndLogsNothing) {
  auto slot = voice_session_slot(state());
  // Setting the flag by hand plays the part of a running join; no second task is needed.
  slot->session.joining->store(true);
  const auto earlier_cancel = std::make_shared<WakeFlag>();
  slot->session.join_cancel = earlier_cancel;
  auto handle = state().shared_from_this();
  // The guard answers first: the arguments name a channel and a user, but no server stands behind
  // them.
  const auto joined = run(join_voice_channel(handle, VoiceJoinArgs{.channel_id = "c1", .user_id = "u1"}));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().display(), "voice_join:join_in_progress");
  // Were the flag cleared here, a third join could start beside the first.
  EXPECT_TRUE(slot->session.joining->load()) << "the running join keeps its flag";
  // The same pointer must remain, or a later cancel would wake a handle that the running join does
  // not watch.
  EXPECT_EQ(slot->session.join_cancel, earlier_cancel) << "and its cancellation handle";
  EXPECT_EQ(log_text().find("[voice] join failed"), std::string::npos);
}

// Speech is decided in two steps: a frame is loud by its highest peak, and runs of loud or quiet
// frames then start or end speaking.
TEST(VoiceDrainSpeech, PeaksAndRunsDecideWhoSpeaks) {
  struct Peak {
    std::int16_t peak;
    bool loud;
  };
  // The threshold of 1000 is itself still quiet, in both directions. -32768 is there because its
  // magnitude, 32768, does not fit in 16 bits, so the sign has to be dropped in a wider type.
  for (const Peak& p : {Peak{1000, false}, Peak{-1000, false}, Peak{1001, true}, Peak{-1001, true}, Peak{-32768, true}}) {
    std::vector<std::int16_t> frame(480, 0);
    // One sample among 480 is enough, which rules out an average over the frame.
    frame[17] = p.peak;
    EXPECT_EQ(frame_is_loud(frame), p.loud) << p.peak;
  }
  // An empty frame is quiet and must not be read for a peak.
  EXPECT_FALSE(frame_is_loud({}));

  // (frames: loud?) and when speaking changes.
  SpeakingTracker tracker;
  // A step returns a value only when speaking changes. Here loud, quiet, loud gives nothing, as
  // the quiet frame breaks the run, and it takes the next loud frame to make two in a row.
  EXPECT_EQ(tracker.step(true), std::nullopt) << "a single loud frame says nothing";
  EXPECT_EQ(tracker.step(false), std::nullopt);
  EXPECT_EQ(tracker.step(true), std::nullopt);
  EXPECT_EQ(tracker.step(true), std::optional<bool>(true)) << "two loud frames in a row start speech";
  EXPECT_EQ(tracker.step(true), std::nullopt);
  // Eleven quiet frames keep speech going, so short pauses between words do not make the indicator
  // flicker; the twelfth ends it, and further quiet frames report nothing new.
  for (int quiet = 1; quiet < 12; ++quiet) EXPECT_EQ(tracker.step(false), std::nullopt) << "quiet frame " << quiet;
  EXPECT_EQ(tracker.step(false), std::optional<bool>(false)) << "the twelfth quiet frame ends it";
  EXPECT_EQ(tracker.step(false), std::nullopt);
}

// Runs the drain without a task or a track: frames go straight into a pass, and the sink and the
// ring are lambdas that record what reaches them.
TEST(VoiceDrainSpeech, ADrainPassSendsSpeechAndCountsWhatTheRingRefused) {
  std::vector<std::string> sent;
  DrainInputs inputs;
  inputs.identity = "voice-u2:d";
  inputs.band_table = VoiceSession::fresh_band_table();
  inputs.event_sink = std::make_shared<const VoiceEventSink>([&sent](VoiceEvent event) -> std::expected<void, std::string> {
    // Band levels are filtered out, so the list below holds only the speaking events.
    if (!std::holds_alternative<AudioBandsEvent>(event)) sent.push_back(voice_event_text(event));
    return {};
  });
  // Space for 700 samples against the 960 of two frames: the first 480 fit, the second finds 220
  // places, and 260 are refused.
  std::size_t room = 700;
  std::vector<float> written;
  // The ring answers with the number of samples it took, and the pass has to count the rest as
  // dropped.
  inputs.ring = [&](std::span<const float> samples) {
    const std::size_t n = std::min(room, samples.size());
    written.insert(written.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    room -= n;
    return n;
  };
  DrainPass pass(inputs);
  std::vector<std::int16_t> loud(480, 0);
  loud[0] = -32768;
  loud[1] = 16384;
  const auto now = std::chrono::steady_clock::now();
  pass.frame(loud, now);
  pass.frame(loud, now);
  EXPECT_EQ(sent, std::vector<std::string>{R"({"type":"speaking_started","identity":"voice-u2:d"})"});
  EXPECT_EQ(inputs.dropped->load(), 960u - 700u);
  ASSERT_GE(written.size(), 2u);
  // Samples are divided by 32768: -32768 becomes exactly -1.0 and 16384 becomes 0.5.
  EXPECT_EQ(written[0], -1.0f);
  EXPECT_EQ(written[1], 0.5f);

  // The copy shares the band table and the sink with the first pass, so anything the second one
  // reported would show up in `sent` or in the table.
  DrainInputs shared = inputs;
  shared.shared_audio = true;
  shared.identity = "voice-u3:d";
  sent.clear();
  DrainPass shared_pass(shared);
  shared_pass.frame(loud, now);
  shared_pass.frame(loud, now);
  EXPECT_TRUE(sent.empty()) << "shared screen audio is played, not analysed";
  // The table is guarded by its own mutex, which a reader has to hold while walking the entries.
  std::lock_guard guard(inputs.band_table->mutex);
  for (const auto& entry : inputs.band_table->entries) EXPECT_NE(entry.identity, "voice-u3:d");
}

// The track wakes its drain task: a frame pushed is in the ring as soon as the handlers that are
// ready have run, with no timer to wait out, and the close ends the task the same way.
TEST(VoiceDrainSpeech, TheTrackWakesItsDrainTask) {
  // The test drives this context itself. poll() runs the handlers that are ready and returns
  // without waiting, so a drain that slept on a timer between looks would miss the checks below.
  asio::io_context io;
  DrainInputs inputs;
  inputs.identity = "voice-u4:d";
  inputs.band_table = VoiceSession::fresh_band_table();
  inputs.track = std::make_shared<livekit::RemoteAudioStream>(livekit::kRemoteAudioQueueFrames);
  std::size_t written = 0;
  inputs.ring = [&written](std::span<const float> samples) {
    written += samples.size();
    return samples.size();
  };
  // Kept aside because `inputs` is moved into the task, and the test still has to push to the
  // track and close it.
  auto track = inputs.track;
  bool ended = false;
  asio::co_spawn(io, remote_audio_drain_task(std::move(inputs)), [&ended](std::exception_ptr) { ended = true; });
  // Takes the task up to its first wait, so the push below has to wake it.
  io.poll();
  ASSERT_FALSE(ended);
  track->push(livekit::AudioFrame{std::vector<std::int16_t>(480, 0)});
  io.poll();
  EXPECT_EQ(written, 480u);
  track->close();
  io.poll();
  EXPECT_TRUE(ended);
}

// Turns a room's participants into the list shown to the user, then compares that list with the
// identities announced earlier to find those who left.
TEST(VoiceParticipants, HiddenMutedAndUnresolvedParticipants) {
  using livekit::Participant;
  using livekit::TrackPublication;
  // Each entry is one rule: PA_1 has no tracks and counts as unmuted, PA_2 is a watcher and stays
  // hidden, and PA_3 is muted because one of its two tracks is.
  const std::vector<Participant> room = {
      Participant{.sid = "PA_1", .identity = "d-aaa", .name = "", .attributes = {}, .tracks = {}},
      Participant{.sid = "PA_2", .identity = "w-watcher", .name = "", .attributes = {}, .tracks = {}},
      Participant{.sid = "PA_3", .identity = "d-bbb", .name = "", .attributes = {},
                  .tracks = {TrackPublication{.sid = "TR_1", .muted = false}, TrackPublication{.sid = "TR_2", .muted = true}}},
      Participant{.sid = "PA_4", .identity = "d-ccc", .name = "", .attributes = {}, .tracks = {}},
  };
  realtime::ResolvedIdentityMap resolved;
  resolved["d-aaa"] = {.client_identity = "voice-u1:x", .name = "Ann"};
  resolved["d-bbb"] = {.client_identity = "voice-u2:y", .name = "Bob"};
  // The raw identity of PA_4 looks ordinary; it is dropped for the ":view" ending of the identity
  // it resolves to, so hiding has to be checked after resolving too.
  resolved["d-ccc"] = {.client_identity = "u3:z:view", .name = "Cat"};
  const auto entries = participant_entries(room, resolved);
  const std::vector<ParticipantEntry> expected = {
      {.identity = "voice-u1:x", .name = "Ann", .avatar_url = std::nullopt, .is_muted = false},
      {.identity = "voice-u2:y", .name = "Bob", .avatar_url = std::nullopt, .is_muted = true},
  };
  EXPECT_EQ(entries, expected);
  // Without a resolved entry the participant is kept under its raw identity and an empty name, not
  // left out.
  const std::vector<ParticipantEntry> unresolved = participant_entries({room[0]}, {});
  ASSERT_EQ(unresolved.size(), 1u);
  EXPECT_EQ(unresolved[0].identity, "d-aaa");
  EXPECT_EQ(unresolved[0].name, "");

  VoiceCallInfo info;
  info.announced->insert({"voice-u1:x", "voice-gone"});
  // Returns the announced identities that are no longer present and stores the new set in the same
  // step: voice-gone is reported, voice-u1:x stays and voice-u2:y is added.
  EXPECT_EQ(replace_announced(info, entries), std::vector<std::string>{"voice-gone"});
  EXPECT_EQ(*info.announced, (std::set<std::string>{"voice-u1:x", "voice-u2:y"}));
}

// Decides whether a lost link is worth retrying, and how long to wait before each attempt. After a
// terminal reason, such as a deleted room or a duplicate identity, reconnecting is pointless.
TEST(VoiceReconnectRules, TerminalReasonsAndBackOff) {
  using R = livekit::DisconnectReason;
  for (R reason : {R::DuplicateIdentity, R::ParticipantRemoved, R::RoomDeleted, R::RoomClosed, R::UserUnavailable,
                   R::UserRejected, R::SipTrunkFailure, R::AgentError})
    EXPECT_TRUE(terminal_disconnect(reason)) << livekit::disconnect_reason_name(reason);
  for (R reason : {R::UnknownReason, R::ClientInitiated, R::ServerShutdown, R::StateMismatch, R::JoinFailure,
                   R::Migration, R::SignalClose, R::ConnectionTimeout, R::MediaFailure})
    EXPECT_FALSE(terminal_disconnect(reason)) << livekit::disconnect_reason_name(reason);
  // The wait doubles from 500 ms and is capped at 8000: attempt 5 gives 500 * 16 = 8000, and
  // attempt 9 would give 128000 without the cap. Attempts count from 1.
  const std::vector<std::pair<std::uint32_t, int>> waits = {{1, 500}, {2, 1000}, {3, 2000}, {4, 4000}, {5, 8000}, {9, 8000}};
  for (const auto& [attempt, ms] : waits) EXPECT_EQ(reconnect_backoff(attempt).count(), ms) << "attempt " << attempt;
}

class VoiceTeardown : public ::venlox::engine::testing::LoggedStateTest {};

// A teardown may name the room it is meant for. If the session holds a different one by then, it
// must leave the newer call as it is, down to the mute flags.
TEST_F(VoiceTeardown, AForeignRoomFilterChangesNothing) {
  auto slot = voice_session_slot(state());
  VoiceSession& session = slot->session;
  // Rooms are compared by handle only; these two are never entered.
  auto holder = std::make_shared<int>(0);
  // Both handles share the ownership of `holder` but point at different addresses, so they compare
  // unequal while no Room is ever built.
  auto current = std::shared_ptr<livekit::Room>(holder, reinterpret_cast<livekit::Room*>(holder.get()));
  auto other = std::shared_ptr<livekit::Room>(holder, reinterpret_cast<livekit::Room*>(holder.get() + 1));
  session.room = current;
  session.mls_group_id = "g1";
  session.mls_epoch = 9;
  session.key_slot = 9;
  session.gate->self_muted = true;
  session.self_muted_flag->store(true);
  auto handle = state().shared_from_this();
  // A null result says that no room was taken out of the session.
  EXPECT_EQ(run(teardown_voice_session(handle, other, false)), nullptr);
  EXPECT_EQ(session.room, current);
  EXPECT_EQ(session.mls_group_id, "g1");
  EXPECT_EQ(session.mls_epoch, 9u);
  EXPECT_EQ(session.key_slot, 9u);
  EXPECT_TRUE(session.gate->self_muted);
  EXPECT_TRUE(session.self_muted_flag->load());
  // The pointer does not lead to a real room, so it is removed before later clean-up could treat
  // it as one.
  session.room.reset();
}

// Separates what belongs to a call from what outlasts it: mute and deafen are cleared, while the
// input mode, the gains per user and the last join's timings stay.
TEST_F(VoiceTeardown, LeavingWithoutACallResetsTheGateAndKeepsWhatLasts) {
  auto slot = voice_session_slot(state());
  VoiceSession& session = slot->session;
  session.gate->mode = InputMode::PushToTalk;
  session.gate->self_muted = true;
  session.gate->deafened = true;
  session.deafened_flag->store(true);
  session.playback->user_gains["u2"] = 0.5f;
  *session.last_join_timings = JoinTimings{.channel_id = "c1", .total_join_ms = 120};
  auto handle = state().shared_from_this();
  run(leave_voice_channel(handle));
  // The second leave shows that repeating it is harmless and that the lasting values survive that
  // too.
  run(leave_voice_channel(handle));
  EXPECT_FALSE(session.gate->self_muted);
  EXPECT_FALSE(session.gate->deafened);
  EXPECT_FALSE(session.deafened_flag->load());
  // The gate is worked out again from the mode that was kept, not simply opened: in push-to-talk
  // with no key held, it is closed.
  EXPECT_TRUE(session.mic_gate_closed->load()) << "push-to-talk: closed until the key is held";
  EXPECT_EQ(session.gate->mode, InputMode::PushToTalk);
  EXPECT_EQ(session.playback->user_gains.at("u2"), 0.5f);
  ASSERT_TRUE(*session.last_join_timings);
  EXPECT_EQ(run(last_join_timings(handle))->total_join_ms, 120u);
}

// The text is compared whole, so the order of the keys is part of the check; each step has its own
// number, and swapping two of them would show.
TEST(JoinTimingsJson, EveryStepIsWrittenInOrder) {
  const JoinTimings timings{.channel_id = "c1",
                            .jwt_mint_ms = 1,
                            .e2ee_ms = 2,
                            .room_connect_ms = 3,
                            .mic_init_ms = 4,
                            .first_publish_ms = 5,
                            .roster_ms = 6,
                            .total_join_ms = 21,
                            .join_started_at_ms = 1700000000000};
  EXPECT_EQ(join_timings_json(timings).dump(),
            R"({"channel_id":"c1","jwt_mint_ms":1,"e2ee_ms":2,"room_connect_ms":3,"mic_init_ms":4,)"
            R"("first_publish_ms":5,"roster_ms":6,"total_join_ms":21,"join_started_at_ms":1700000000000})");
}

}  // namespace
}  // namespace venlox::engine::voice
