// The call speaker's switch on the private sound server, with an opener that plays the mixer
// or misbehaves on purpose, and the reopen decision of the device-change handler on a clock the
// test sets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "venlox/core/runtime.hpp"
#include "venlox/engine/voice/devices/speaker_switch.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice {
namespace {

using testing::count_lines_with;
using testing::eventually;
using venlox::testing::PulseServer;
using std::chrono::milliseconds;

// The two names the slot may report in the table below: kOut is asked for by name, while
// kSwitchDefaultSink is what a request of std::nullopt has to end up on.
const std::string kOut = "pulseaudio:vtest_out";
const std::string kSwitchDefaultSink = std::string("pulseaudio:") + PulseServer::kSinkName;

// What the opener does from its second opening on; the first one plays in every case, so that
// there is a working stream to switch away from.
enum class Opener { Plays, Refuses, EndsTheCall, Throws };

class VoiceSpeakerSwitch : public testing::VoiceSinkTest {
 protected:
  // Runs the switch on the runtime's executor and blocks the test's thread until it ends. An
  // exception leaving the coroutine would be rethrown by get(), so the Throws case also shows that
  // the switch turns it into an error value.
  std::expected<void, core::CoreError> run_switch(VoiceCallState& call, SpeakerSwitchDeps deps,
                                                  std::optional<std::string> requested, bool reopen) {
    auto task = switch_speaker_output(call, std::move(deps), std::move(requested), reopen);
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }

  // Counts its openings; the later ones behave as `behaviour` says.
  SpeakerSwitchDeps deps(VoiceCallState& call, std::atomic<int>& opened, const Opener& behaviour) {
    // The opener holds references, so the call, the counter and the behaviour must outlive the
    // deps that carry it.
    CallSpeakerOpen open = [&call, &opened, &behaviour](const pcmlink::AudioDevice& device,
                                                         std::shared_ptr<MixerShared> mixer,
                                                         std::shared_ptr<const StreamErrorHook> hook)
        -> std::expected<SpeakerStream, core::CoreError> {
      // The count includes this opening: n is 1 for the stream the case starts with and 2 for the
      // one under test, which is the first that may misbehave.
      const int n = ++opened;
      if (n > 1 && behaviour == Opener::Refuses) return std::unexpected(core::CoreError::message("build speaker stream: refused"));
      if (n > 1 && behaviour == Opener::Throws) throw std::runtime_error("boom");
      // The lock is not held while the device opens; the session may end the call meanwhile.
      if (n > 1 && behaviour == Opener::EndsTheCall) call.call_active = false;
      // EndsTheCall comes here too and opens a real stream, so the switch has a new stream to
      // close and not just an old one to drop.
      return open_call_speaker_stream(device, std::move(mixer), std::move(hook));
    };
    return SpeakerSwitchDeps{audio_, &runtime_.blocking_pool(), open};
  }

  core::Runtime runtime_{1, 2};
};

TEST_F(VoiceSpeakerSwitch, EachCaseOpensKeepsOrEmptiesTheSlotAsTheSwitchDecides) {
  struct Case {
    const char* name;
    bool open_first;
    std::optional<std::string> asked;
    bool reopen;
    Opener opener;
    int openings;  // after the first one
    std::optional<std::string> opened_name;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"call start on the device already open", true, kOut, false, Opener::Plays, 0, kOut, {}},
      {"call start on another device", true, std::nullopt, false, Opener::Plays, 1, kSwitchDefaultSink, {}},
      {"reopen with no output", false, kOut, true, Opener::Plays, 0, {}, {}},
      {"reopen with an output", true, kOut, true, Opener::Plays, 1, kOut, {}},
      {"the call ends during a reopen", true, kOut, true, Opener::EndsTheCall, 1, {}, {}},
      {"an opening error", true, std::nullopt, false, Opener::Refuses, 1, {}, "build speaker stream: refused"},
      {"an opening task that ends abnormally", true, kOut, true, Opener::Throws, 1, {}, "speaker init panicked: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoicePlayback playback;
    VoiceCallState call(runtime_.executor(), playback.speaker);
    call.call_active = true;
    std::atomic<int> opened{0};
    // Read before any opening of this case, as the expected generation is worked out from it.
    const std::uint64_t before = audio().stream_generation_counter.load();
    if (c.open_first) {
      ASSERT_TRUE(run_switch(call, deps(call, opened, c.opener), kOut, false));
      ASSERT_EQ(opened.load(), 1);
      // Wait until the server shows the first stream. Otherwise a later count of 0 could mean that
      // the stream had not appeared yet, rather than that it was let go.
      ASSERT_TRUE(eventually([&] { return sink_inputs() == 1; }));
    } else {
      // With no first opening the counter starts as if there had been one. The subtraction below
      // then holds for both kinds of case, and an unexpected opening would count as the second.
      opened = 1;
    }
    auto result = run_switch(call, deps(call, opened, c.opener), c.asked, c.reopen);
    EXPECT_EQ(opened.load() - 1, c.openings);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), *c.error);
    } else {
      // The message is evaluated only when the expectation fails, so error() is not reached on a
      // result that holds a value.
      EXPECT_TRUE(result) << result.error().display();
    }
    SpeakerSlot& slot = *playback.speaker;
    // Held to the end of the iteration so that the fields are compared as one state. Being
    // declared after the call and the playback, the guard is released before they are destroyed.
    std::lock_guard guard(slot.mutex);
    EXPECT_EQ(slot.output.has_value(), c.opened_name.has_value());
    EXPECT_EQ(slot.opened_device_name, c.opened_name);
    if (c.opened_name) {
      // The generation of the last opening, which took the counter's next value.
      const std::uint64_t openings = (c.open_first ? 1 : 0) + c.openings;
      // An opening takes the counter's value and then moves it on. With a first opening and one
      // switch, openings is 2 and the slot holds before + 1; with no switch it is 1 and the slot
      // still holds before.
      EXPECT_EQ(slot.generation, before + openings - 1);
      // The slot keeps the request as it was made, not the name it resolved to: after the switch
      // to the default sink it holds std::nullopt beside the opened name. When nothing was opened,
      // the first request, kOut, stays.
      EXPECT_EQ(slot.requested_device, c.openings > 0 ? c.asked : std::optional<std::string>(kOut));
      EXPECT_EQ(slot.sample_rate, 48000u);
      EXPECT_EQ(slot.channels, 2u);
    } else {
      EXPECT_EQ(slot.generation, 0u);
      EXPECT_FALSE(slot.requested_device);
      EXPECT_EQ(slot.sample_rate, 0u);
    }
    // The old stream was let go in every case that switched, and a closed new one too.
    const long expected_inputs = slot.output ? 1 : 0;
    EXPECT_TRUE(eventually([&] { return sink_inputs() == expected_inputs; })) << sink_inputs();
  }
}

class VoiceReopenDecision : public testing::VoiceTest {};

TEST_F(VoiceReopenDecision, ALostOrMovedDeviceIsReopenedExceptRightAfterItsLastReopen) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::string kind;
    DeviceInUse in_use;
    std::optional<std::string> resolved;
    // A failure counts when the number in in_use is among these: {2, 3} is a loss for stream 3,
    // while {6} says nothing about stream 7.
    std::vector<std::uint64_t> failed;
    std::optional<milliseconds> since_last_reopen;
    bool reopen;
    std::optional<std::string> line;
  };
  const std::string a = "pulseaudio:a", b = "pulseaudio:headset";
  // A device lost again 1500 ms after its reopen is left alone and one lost at 2000 ms is
  // reopened, so the limit lies above the first and no higher than the second. A choice that
  // resolves to another name is not held back, even at 500 ms.
  const std::vector<Case> cases{
      {"lost", "speaker", {a, 7}, a, {7}, {}, true, "[voice] speaker device lost; reopening"},
      {"lost 1.5 s after a reopen", "speaker", {a, 7}, a, {7}, milliseconds(1500), false,
       "[voice] speaker device failed again right after its reopen; leaving it"},
      {"lost 2 s after a reopen", "speaker", {a, 7}, a, {7}, milliseconds(2000), true, "[voice] speaker device lost; reopening"},
      {"lost with nothing resolved", "mic", {a, 3}, {}, {2, 3}, {}, true, "[voice] mic device lost; reopening"},
      {"lost and moved, just after a reopen", "speaker", {a, 7}, b, {7}, milliseconds(500), true,
       "[voice] speaker choice now resolves to another device; reopening"},
      {"the default moved without a failure", "speaker", {a, 7}, b, {}, {}, true,
       "[voice] speaker choice now resolves to another device; reopening"},
      {"nothing opened by name yet", "mic", {{}, 4}, a, {}, {}, true, "[voice] mic choice now resolves to another device; reopening"},
      {"another stream's failure", "speaker", {a, 7}, a, {6}, {}, false, {}},
      {"nothing changed", "speaker", {a, 7}, a, {}, {}, false, {}},
      {"nothing resolved, nothing failed", "speaker", {a, 7}, {}, {}, {}, false, {}},
  };
  const Clock::time_point now = Clock::now();
  // The clock stands still, so the 2000 ms case is exactly 2000 ms old and the time stored by a
  // reopen can be compared for equality.
  const ReopenClock clock = [now] { return now; };
  // The log grows through the whole table, so a case is judged by the lines it adds: one or none.
  std::size_t lines_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Clock::time_point> last;
    if (c.since_last_reopen) last = now - *c.since_last_reopen;
    const auto was = last;
    EXPECT_EQ(should_reopen_device(c.in_use, c.resolved, c.failed, last, c.kind, clock), c.reopen);
    // The time is passed by reference and changes only on a reopen. A refusal leaves the old time,
    // so repeated failures do not push the end of the waiting time further away.
    EXPECT_EQ(last, c.reopen ? std::optional<Clock::time_point>(now) : was);
    auto lines = logged();
    ASSERT_EQ(lines.size(), lines_before + (c.line ? 1 : 0));
    if (c.line) { EXPECT_EQ(lines.back(), *c.line); }
    lines_before = lines.size();
  }
}

TEST(VoicePanicErrors, TheTaskFailureTextGoesInTheMessage) {
  EXPECT_EQ(speaker_init_panic_error("no memory").display(), "speaker init panicked: no memory");
  EXPECT_EQ(audio_init_panic_error("no memory").display(), "audio init panicked: no memory");
}

}  // namespace
}  // namespace venlox::engine::voice
