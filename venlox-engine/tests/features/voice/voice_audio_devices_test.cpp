/*
 * Checks how audio devices are listed, how saved device ids are resolved, and how the background
 * watch thread is started once. Listing passes can be replaced by the test, which lets it play a
 * server that answers with nothing and count how often it is asked. The listing tests and the
 * watch tests meet in the audio_watch_running flag: the former set it beforehand to keep the watch
 * out of the way, the latter check how ensure_audio_watch_thread sets it and leaves it clear after
 * a failed start.
 */
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <thread>

#include "venlox/engine/voice/devices/audio_device_lookup.hpp"
#include "venlox/engine/voice/devices/audio_host.hpp"
#include "../../support/voice_harness.hpp"

// A namespace of its own: the test sources are compiled together in units.
namespace venlox::engine::voice::device_lookup_test {
namespace {

using testing::count_lines_with;

using testing::kNullSourceId;
using testing::kPipeSourceId;
using testing::kSinkId;
const std::string kMonitorId = "pulseaudio:" + testing::kMonitorName;
// Has to match the logged text, since the tests count the lines containing it.
const char* const kReconnectLine = "audio server listed no device; reconnecting";

// Kind and id are joined so that one comparison covers the order, the kinds and the ids.
std::vector<std::string> ids_and_kinds(const std::vector<AudioDeviceEntry>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.kind + " " + d.id);
  return out;
}

// The threads of this process that carry the watch's name.
std::size_t watch_threads() {
  std::size_t n = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (auto* entry = ::readdir(tasks)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (entry->d_name[0] == '.') continue;
    // A thread may end between the directory read and this open. The name then stays empty and is
    // not counted.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps at most 15 characters of a thread name, so the comparison needs a watch name
    // that fits.
    n += name == kWatchThreadName;
  }
  ::closedir(tasks);
  return n;
}

class AudioDeviceListing : public testing::VoiceServerTest {
 protected:
  // The watch is not what these tests look at: started once here, never again.
  void SetUp() override {
    VoiceServerTest::SetUp();
    *audio().audio_watch_running = true;
  }
};

TEST_F(AudioDeviceListing, InputsComeFirstMonitorsIncludedThenOutputs) {
  const auto devices = list_audio_devices_blocking(audio());
  // In the server's order: the sink's monitor came with the sink, before the sources.
  EXPECT_EQ(ids_and_kinds(devices), (std::vector<std::string>{"input " + kMonitorId, "input " + kNullSourceId,
                                                              "input " + kPipeSourceId, "output " + kSinkId}));
  for (const auto& d : devices) EXPECT_FALSE(d.name.empty()) << d.id;
  // Compared as text with ordered_json, so the order of the keys is checked too.
  EXPECT_EQ(audio_devices_json({devices.back()}).dump(),
            nlohmann::ordered_json::array({{{"id", kSinkId}, {"name", devices.back().name}, {"kind", "output"}}}).dump());
  EXPECT_EQ(count_lines_with(logged(), kReconnectLine), 0u);
}

TEST_F(AudioDeviceListing, AnEmptyServerListIsAskedAgainOnceOnANewConnection) {
  struct Case {
    const char* name;
    int empty_passes;
    std::size_t listed;
  } const cases[] = {{"momentarily empty", 1, 4}, {"still empty", 2, 0}};
  for (const auto& c : cases) {
    // Drops the connection left by the previous case, so each case starts afresh.
    forget_audio_host(audio());
    // The log grows across the cases, so each one counts only the lines it adds.
    const std::size_t lines_before = count_lines_with(logged(), kReconnectLine);
    int passes = 0;
    auto devices = list_audio_devices_blocking(audio(), [&](const pcmlink::AudioHost& host) {
      // With empty_passes 1 the first pass is empty and the second lists the real host; with 2
      // both are empty.
      return ++passes <= c.empty_passes ? std::vector<AudioDeviceEntry>{} : list_host_audio_devices(host);
    });
    EXPECT_EQ(devices.size(), c.listed) << c.name;
    // A second empty answer is final: no third pass follows.
    EXPECT_EQ(passes, 2) << c.name;
    EXPECT_EQ(count_lines_with(logged(), kReconnectLine) - lines_before, 1u) << c.name;
  }
}

TEST_F(AudioDeviceListing, TheLookupFindsSavedDevicesAndAlwaysTheDefaultOutput) {
  struct Case {
    const char* name;
    AudioDeviceRequest request;
    AudioDeviceResolution found;
  };
  // A request gives the input's saved id and whether an input is wanted, then the same for the
  // output. A missing or vanished id falls back to the default, and an unwanted side stays empty,
  // while the default output is filled in every row.
  const std::vector<Case> cases = {
      {"nothing wanted", {}, {.default_output = kSinkId}},
      {"saved names", {kPipeSourceId, true, kSinkId, true}, {kPipeSourceId, kSinkId, kSinkId}},
      {"no saved names", {std::nullopt, true, std::nullopt, true}, {kNullSourceId, kSinkId, kSinkId}},
      {"a name that is gone", {"pulseaudio:unplugged", true, std::nullopt, false}, {kNullSourceId, std::nullopt, kSinkId}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_audio_devices_blocking(audio(), c.request), c.found) << c.name;
}

class AudioDeviceListingAlsa : public testing::VoiceTest {};

TEST_F(AudioDeviceListingAlsa, AnEmptyAlsaListIsTheAnswerAtOnce) {
  // No sound server is reachable under this directory, so the listing uses ALSA, which the pass
  // below confirms.
  env_.set("XDG_RUNTIME_DIR", (log_dir_ / "no-runtime").string());
  *audio().audio_watch_running = true;
  int passes = 0;
  auto devices = list_audio_devices_blocking(audio(), [&](const pcmlink::AudioHost& host) {
    EXPECT_EQ(host.kind(), pcmlink::AudioHostKind::ALSA);
    ++passes;
    return std::vector<AudioDeviceEntry>{};
  });
  EXPECT_TRUE(devices.empty());
  // An empty ALSA list is not asked for again, unlike a server's, which takes two passes.
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(count_lines_with(logged(), kReconnectLine), 0u);
}

class AudioWatchThread : public testing::VoiceTest {};

TEST_F(AudioWatchThread, ConcurrentFirstCallsStartOneThread) {
  const std::size_t before = watch_threads();
  // A watch that runs until the test lets it go.
  std::atomic<bool> released{false};
  // Blocks for as long as the flag is false. It holds a reference to a local, so the thread must
  // be gone before the test returns; the last check waits for that.
  const std::function<void()> watch = [&released] { released.wait(false); };
  // Starts are counted as they are asked for: a start the test does not see cannot happen later.
  std::atomic<int> starts{0};
  const WatchThreadStarter counting = [&starts](VoiceAudio& owner, std::function<void()> body) {
    ++starts;
    return start_named_watch_thread(owner, std::move(body));
  };
  // Holds both threads until each has arrived, so their calls compete for the first start.
  std::barrier start_together(2);
  auto call = [&] {
    start_together.arrive_and_wait();
    ensure_audio_watch_thread(audio(), counting, watch);
  };
  std::thread first(call), second(call);
  first.join();
  second.join();
  EXPECT_EQ(starts, 1);
  ASSERT_TRUE(testing::eventually([&] { return watch_threads() == before + 1; })) << watch_threads() - before;
  ensure_audio_watch_thread(audio(), counting, watch);
  EXPECT_EQ(starts, 1) << "a running watch is not started again";
  EXPECT_EQ(watch_threads(), before + 1);
  EXPECT_TRUE(*audio().audio_watch_running);
  // The value changes before the notification, because a woken wait() looks at it again and would
  // go on blocking on false.
  released = true;
  released.notify_all();
  EXPECT_TRUE(testing::eventually([&] { return watch_threads() == before; }));
}

TEST_F(AudioWatchThread, AFailedStartIsRetriedByTheNextCall) {
  int attempts = 0;
  // Reports that no thread was started, which must leave the flag clear for the next call.
  const WatchThreadStarter failing = [&](VoiceAudio&, std::function<void()>) {
    ++attempts;
    return false;
  };
  ensure_audio_watch_thread(audio(), failing, [] {});
  EXPECT_FALSE(*audio().audio_watch_running);
  std::atomic<int> ran{0};
  // Runs the body on the calling thread, so `ran` is settled when the call returns.
  const WatchThreadStarter inline_start = [&](VoiceAudio&, std::function<void()> body) {
    ++attempts;
    body();
    return true;
  };
  ensure_audio_watch_thread(audio(), inline_start, [&] { ++ran; });
  ensure_audio_watch_thread(audio(), inline_start, [&] { ++ran; });
  // One failed attempt and one successful; the third call finds the flag set and asks for no
  // start, even though the body has already returned.
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(*audio().audio_watch_running);
}

}  // namespace
}  // namespace venlox::engine::voice::device_lookup_test
