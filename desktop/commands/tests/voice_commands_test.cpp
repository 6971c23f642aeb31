// The voice controls as the interface calls them, with no call running: the gate's answers
// for sequences of commands, refused arguments that leave everything alone, per-user volumes
// reaching every source of the user, and the processing settings' reader.
#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/playback/mixer_shared.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"

namespace venlox::commands {
namespace {

using testing::ShellFixture;

// Answers are compared as dumped text and `ordered_json` keeps insertion order, so the keys must
// be set in the order the command writes them.
ordered_json gate(const char* mode, bool muted, bool deafened, bool held, bool transmitting) {
  ordered_json out = ordered_json::object();
  out["mode"] = mode;
  out["self_muted"] = muted;
  out["deafened"] = deafened;
  out["ptt_held"] = held;
  out["transmitting"] = transmitting;
  return out;
}

struct Call {
  const char* command;
  // Commands without arguments can then be listed by name alone.
  ordered_json args = ordered_json::object();
};

TEST(voice_commands, GateSequencesAnswerTheResultingState) {
  const auto mode = [](const char* name) { return ordered_json{{"mode", name}}; };
  const auto held = [](bool down) { return ordered_json{{"held", down}}; };
  struct Case {
    const char* what;
    std::vector<Call> calls;
    ordered_json last;
  };
  // Each `last` is the answer to the final call of its sequence. Deafening also mutes, and
  // undeafening brings back the mute state from before: mute, deafen, undeafen ends muted, while
  // deafen, undeafen ends unmuted. Toggling mute while deafened clears both instead of adding a
  // mute. In voice activity the held key is recorded but does not open a muted gate.
  const std::vector<Case> cases = {
      {"the initial gate", {{"get_voice_gate_state"}}, gate("voice_activity", false, false, false, true)},
      {"push-to-talk, key up", {{"set_voice_input_mode", mode("push_to_talk")}}, gate("push_to_talk", false, false, false, false)},
      {"push-to-talk, key down",
       {{"set_voice_input_mode", mode("push_to_talk")}, {"set_voice_ptt_held", held(true)}},
       gate("push_to_talk", false, false, true, true)},
      {"push-to-talk, key released",
       {{"set_voice_input_mode", mode("push_to_talk")}, {"set_voice_ptt_held", held(true)}, {"release_voice_ptt"}},
       gate("push_to_talk", false, false, false, false)},
      {"a mode change clears the key, the same mode too",
       {{"set_voice_input_mode", mode("push_to_talk")}, {"set_voice_ptt_held", held(true)},
        {"set_voice_input_mode", mode("push_to_talk")}},
       gate("push_to_talk", false, false, false, false)},
      {"the key in voice activity", {{"set_voice_ptt_held", held(true)}}, gate("voice_activity", false, false, true, true)},
      {"the key while muted",
       {{"toggle_voice_mute"}, {"set_voice_ptt_held", held(true)}},
       gate("voice_activity", true, false, true, false)},
      {"muted, deafen, undeafen: still muted",
       {{"toggle_voice_mute"}, {"toggle_voice_deafen"}, {"toggle_voice_deafen"}},
       gate("voice_activity", true, false, false, false)},
      {"unmuted, deafen, undeafen: unmuted",
       {{"toggle_voice_deafen"}, {"toggle_voice_deafen"}},
       gate("voice_activity", false, false, false, true)},
      {"deafening clears the key",
       {{"set_voice_ptt_held", held(true)}, {"toggle_voice_deafen"}},
       gate("voice_activity", true, true, false, false)},
      {"deafened, then mute: both off",
       {{"toggle_voice_deafen"}, {"toggle_voice_mute"}},
       gate("voice_activity", false, false, false, true)},
      {"mute twice", {{"toggle_voice_mute"}, {"toggle_voice_mute"}}, gate("voice_activity", false, false, false, true)},
      {"deafen, mute (undeafens), deafen, undeafen: unmuted",
       {{"toggle_voice_deafen"}, {"toggle_voice_mute"}, {"toggle_voice_deafen"}, {"toggle_voice_deafen"}},
       gate("voice_activity", false, false, false, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The gate lives in the shell's state, so a new shell for each case gives every sequence the
    // same starting point.
    ShellFixture f;
    testing::Answer answer;
    for (const auto& call : c.calls) {
      answer = f.call(call.command, call.args);
      ASSERT_TRUE(answer.ok) << call.command << ": " << answer.value.dump();
    }
    // Each gate command answers with the full state, so the last answer can be compared whichever
    // command ended the sequence.
    EXPECT_EQ(answer.value.dump(), c.last.dump());
    // The audio side's flags agree with the answer.
    auto slot = engine::voice::voice_session_slot(*f.state);
    // This flag has the opposite sense to the answer: it is set when nothing is transmitted.
    EXPECT_EQ(slot->session.mic_gate_closed->load(), !c.last["transmitting"].get<bool>());
    EXPECT_EQ(slot->session.deafened_flag->load(), c.last["deafened"].get<bool>());
    EXPECT_EQ(slot->session.self_muted_flag->load(), c.last["self_muted"].get<bool>());
    EXPECT_EQ(f.call("get_voice_gate_state").value.dump(), c.last.dump()) << "reading changes nothing";
  }
}

TEST(voice_commands, RefusedGateArgumentsLeaveTheGateAlone) {
  ShellFixture f;
  // Push-to-talk with the key held differs from the initial gate in both fields. It also exposes a
  // refused mode change that still clears the key, as an accepted one does.
  ASSERT_TRUE(f.call("set_voice_input_mode", {{"mode", "push_to_talk"}}).ok);
  ASSERT_TRUE(f.call("set_voice_ptt_held", {{"held", true}}).ok);
  const std::string before = f.call("get_voice_gate_state").value.dump();
  struct Refusal {
    const char* command;
    ordered_json args;
    const char* error_start;
  };
  // Only the first row pins the reason; the others pin the argument and the command it belongs to.
  const std::vector<Refusal> refusals = {
      {"set_voice_input_mode", {{"mode", "talk"}},
       "invalid args `mode` for command `set_voice_input_mode`: unknown variant `talk`, expected `voice_activity` or `push_to_talk`"},
      {"set_voice_input_mode", {{"mode", 1}}, "invalid args `mode` for command `set_voice_input_mode`"},
      {"set_voice_input_mode", ordered_json::object(), "invalid args `mode` for command `set_voice_input_mode`"},
      {"set_voice_ptt_held", {{"held", "true"}}, "invalid args `held` for command `set_voice_ptt_held`"},
  };
  for (const auto& r : refusals) {
    const auto answer = f.call(r.command, r.args);
    ASSERT_FALSE(answer.ok) << r.args.dump();
    // `rfind` from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(answer.error().rfind(r.error_start, 0), 0u) << answer.error();
  }
  EXPECT_EQ(f.call("get_voice_gate_state").value.dump(), before);
}

TEST(voice_commands, VolumesReachEverySourceOfTheUserAndStayForLaterCalls) {
  struct Case {
    ordered_json volume;
    // Concerns the per-user map, whereas `cell` is the value the mixer's sources read.
    std::optional<float> entry;  // none: no entry kept
    float cell;
  };
  // Volumes are held between 0 and 2: 2.5 becomes 2.0 and -0.3 becomes 0.0. A volume of 1 is the
  // default and removes the entry. 0.99999997 rounds to the float 0.99999994, which reaches the
  // sources unchanged yet counts as the default for the map. 1e39 is beyond the range of a float
  // and gives the default 1.0, not the upper limit.
  const std::vector<Case> cases = {
      {1, std::nullopt, 1.0f},          {0.99999997, std::nullopt, 0.99999994f}, {2.5, 2.0f, 2.0f},
      {-0.3, 0.0f, 0.0f},               {1e39, std::nullopt, 1.0f},              {0.5, 0.5f, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume.dump());
    ShellFixture f;
    auto mixer = engine::voice::voice_playback(f.state->process())->mixer;
    // Two sources of one user (two devices) and one of another.
    auto laptop = engine::voice::add_mixer_source(*mixer, "voice-u2:laptop-TR_1", "u2", 1.0f);
    auto phone = engine::voice::add_mixer_source(*mixer, "voice-u2:phone-TR_2", "u2", 1.0f);
    auto other = engine::voice::add_mixer_source(*mixer, "voice-u3:d-TR_3", "u3", 1.0f);
    auto slot = engine::voice::voice_session_slot(*f.state);
    // Without this entry, the cases that expect none would pass even if the command never removed
    // anything.
    slot->session.playback->user_gains["u2"] = 0.25f;  // a volume set earlier
    const auto answer = f.call("set_remote_user_volume", {{"userId", "u2"}, {"volume", c.volume}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_EQ(laptop.volume->load(), c.cell);
    EXPECT_EQ(phone.volume->load(), c.cell);
    // The gain is applied by user, so a source of someone else keeps its volume.
    EXPECT_EQ(other.volume->load(), 1.0f);
    const auto& gains = slot->session.playback->user_gains;
    if (c.entry) {
      ASSERT_TRUE(gains.contains("u2"));
      EXPECT_EQ(gains.at("u2"), *c.entry);
    } else {
      EXPECT_FALSE(gains.contains("u2"));
    }
  }
  ShellFixture f;
  auto slot = engine::voice::voice_session_slot(*f.state);
  // In turn: a volume given as text, a user id given as a number, and no volume at all.
  for (const ordered_json& bad : {ordered_json{{"userId", "u2"}, {"volume", "1.5"}}, ordered_json{{"userId", 2}, {"volume", 1}},
                                  ordered_json{{"userId", "u2"}}}) {
    const auto answer = f.call("set_remote_user_volume", bad);
    ASSERT_FALSE(answer.ok) << bad.dump();
    EXPECT_EQ(answer.error().rfind("invalid args `", 0), 0u) << answer.error();
    EXPECT_NE(answer.error().find("for command `set_remote_user_volume`"), std::string::npos);
  }
  // This shell is new, so any entry here would have come from a refused call.
  EXPECT_TRUE(slot->session.playback->user_gains.empty());
  // No call: the map alone keeps it, and a leave does not clear it.
  ASSERT_TRUE(f.call("set_remote_user_volume", {{"userId", "u9"}, {"volume", 0}}).ok);
  ASSERT_TRUE(f.call("leave_voice_channel").ok);
  // Zero is a chosen volume and is kept as an entry, unlike 1. `at` throws if the entry has gone,
  // which also fails the test.
  EXPECT_EQ(slot->session.playback->user_gains.at("u9"), 0.0f);
}

TEST(voice_commands, ProcessingSettingsAreReadStrictly) {
  ShellFixture f;
  // A complete configuration that is accepted as it stands. Each refusal below changes one key of
  // a copy, so the error can come only from that key.
  const ordered_json good = {{"mic_boost_db", 0},     {"agc_enabled", true},  {"agc_target_dbfs", 6},
                             {"ns_level", "high"},    {"aec_enabled", true},  {"click_suppression", true}};
  const auto accepted = f.call("set_voice_audio_processing", {{"config", good}});
  ASSERT_TRUE(accepted.ok) << accepted.value.dump();
  EXPECT_TRUE(accepted.value.is_null());
  auto slot = engine::voice::voice_session_slot(*f.state);
  EXPECT_FALSE(slot->session.rnnoise_slot->denoiser) << "no call: nothing applied or remembered";
  struct Refusal {
    const char* key;
    ordered_json value;
    const char* error_part;
  };
  // The decibel value must be a whole number from 0 to 255: 256 and -1 fall outside, and 6.5 is
  // refused, not rounded.
  const std::vector<Refusal> refusals = {
      {"mic_boost_db", 6.5, "floating point `6.5`, expected u8"}, {"mic_boost_db", -1, "integer `-1`, expected u8"},
      {"mic_boost_db", 256, "integer `256`, expected u8"},
      {"ns_level", "loud", "unknown variant `loud`"}, {"click_suppression", nullptr, "missing field `click_suppression`"},
  };
  for (const auto& r : refusals) {
    ordered_json config = good;
    // A null in the table means that the key is removed, not that null is sent, hence the "missing
    // field" text expected for `click_suppression`.
    if (r.value.is_null()) config.erase(r.key);
    else config[r.key] = r.value;
    const auto answer = f.call("set_voice_audio_processing", {{"config", config}});
    ASSERT_FALSE(answer.ok) << config.dump();
    EXPECT_EQ(answer.error().rfind("invalid args `config` for command `set_voice_audio_processing`: ", 0), 0u)
        << answer.error();
    // Searched for anywhere in the text, since the table holds only the part that tells the cases
    // apart; the fixed start is checked just above.
    EXPECT_NE(answer.error().find(r.error_part), std::string::npos) << answer.error();
  }
}

}  // namespace
}  // namespace venlox::commands
