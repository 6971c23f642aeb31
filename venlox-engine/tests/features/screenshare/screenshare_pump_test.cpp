// The screen share's sizing and pacing rules and its frame pump, without a helper or a room:
// the height ceiling, the wants' shrinking, the rate gate, the preview's throttle, the frame
// hub message layout, the mailbox, the pictures the pump publishes, and what the remote
// videos tell a listener that subscribes after they started.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../../support/logged_state_fixture.hpp"

#include "venlox/core/runtime.hpp"
#include "venlox/engine/screenshare/frame_pump.hpp"
#include "venlox/engine/screenshare/remote_video.hpp"
#include "venlox/engine/screenshare/share_commands.hpp"

namespace venlox::engine::screenshare {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// Most tests here feed the sizing rules, the rate gate or a single pump step with values and clock
// times they choose, so pacing is checked without sleeping. HubProbe catches what a page would
// receive and PublishedPictures what goes to the call; probe_config() wires both into one pump
// configuration. The packed messages are then read at fixed offsets with pump_u32_at(), which
// joins four bytes, lowest first, and widens the top one before shifting it. The worker test and
// the remote listener tests do run in the background, and so they poll with a time limit.
std::uint32_t pump_u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t(bytes[at + 3]) << 24;
}

// A frame hub with one listening socket's subscription, to see what reaches the page.
struct HubProbe {
  // Declared first because the subscriber below is built from its executor, and members are built
  // in order of declaration and destroyed in reverse.
  core::Runtime runtime{1, 1};
  std::shared_ptr<core::FrameHub> hub = std::make_shared<core::FrameHub>();
  std::shared_ptr<core::FrameSubscriber> page = std::make_shared<core::FrameSubscriber>(runtime.executor());
  HubProbe() { hub->subscribe(page); }
};

struct PublishedPictures {
  std::vector<livekit::I420Picture> pictures;
};

// The configuration refers to the caller's picture list and reads its wants through a reader, so
// both the list and the writer must outlive it. A ceiling of 0 means none, and the gate is set for
// 30 frames a second.
FramePumpConfig probe_config(HubProbe& probe, PublishedPictures& published, VideoSlotWriter& wants,
                             std::uint32_t ceiling = 0) {
  FramePumpConfig config;
  config.sink.wants = wants.reader();
  config.sink.key = kLocalPreviewKey;
  config.sink.publish = [&published](const livekit::I420Picture& p) { published.pictures.push_back(p); };
  config.sink.max_height = std::make_shared<std::atomic<std::uint32_t>>(ceiling);
  config.sink.hub = probe.hub;
  config.gate.min_interval = share_gate_interval(30);
  return config;
}

PumpFrame bgrx_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::uint8_t b, std::uint8_t g,
                     std::uint8_t r, std::int64_t timestamp_us = 7) {
  PumpFrame frame{.form = PumpFrame::Form::Bgrx, .width = width, .height = height, .stride = stride,
                  .timestamp_us = timestamp_us};
  frame.buffer.assign(std::size_t{stride} * height, 0);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &frame.buffer[std::size_t{y} * stride + x * 4];
      p[0] = b;
      p[1] = g;
      p[2] = r;
    }
  return frame;
}

// Builds a grey picture: one full plane of the given luma, then two quarter-size planes at the
// neutral value 128. For 64x64 that is 4096 + 2 x 1024 = 6144 bytes. With a width of 1 the colour
// planes are empty, because the halving is whole-number division.
PumpFrame i420_frame(std::uint32_t width, std::uint32_t height, std::uint8_t luma) {
  PumpFrame frame{.form = PumpFrame::Form::I420, .width = width, .height = height, .timestamp_us = 9};
  const std::size_t y = std::size_t{width} * height;
  const std::size_t c = std::size_t{width / 2} * (height / 2);
  frame.buffer.assign(y + 2 * c, 128);
  std::memset(frame.buffer.data(), luma, y);
  return frame;
}

TEST(frame_pump_sizes, HeightCeiling) {
  struct Case {
    std::uint32_t width, height, ceiling;
    Size expected;
  };
  // No value means the picture keeps its size, which covers a ceiling of 0 and one at or above the
  // height. In the first row the width is 1920 x 720 / 1080 = 1280. A ceiling of 1 would round
  // down to zero, so the result stops at 2x2.
  const std::vector<Case> cases = {
      {1920, 1080, 720, std::pair{1280u, 720u}},
      {1920, 1080, 1, std::pair{2u, 2u}},
      {1920, 1080, 0, std::nullopt},
      {1920, 1080, 1080, std::nullopt},
      {1920, 1080, 1081, std::nullopt},
      {1280, 1024, 721, std::pair{900u, 720u}},  // 721 rounds down to even; (1280·721+512)/1024 = 901.75 → 901 → 900
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ceiling_target(c.width, c.height, c.ceiling), c.expected) << c.width << "x" << c.height << " under " << c.ceiling;
  }
}

TEST(screenshare_wants_scaling, ShrinksOnlyWhatItAtLeastHalves) {
  struct Case {
    WantsState wants;
    std::uint32_t width, height;
    Size expected;
  };
  // The picture is fitted into the wanted box by its tighter side, and the result is rounded down
  // to even numbers. In the first row 1280/3840 is tighter than 720/1600, so the height is 1600 /
  // 3 = 533, then 532. A box of 1000x600 would take 1920 to about 52 percent, which is less than a
  // halving, so nothing changes. A zero side, unset wants and hidden wants don't scale either.
  const std::vector<Case> cases = {
      {WantsState::want({1280, 720, 30}), 3840, 1600, std::pair{1280u, 532u}},
      {WantsState::want({1, 1, 0}), 2560, 1440, std::pair{2u, 2u}},
      {WantsState::want({1000, 600, 0}), 1920, 1080, std::nullopt},
      {WantsState::want({640, 360, 30}), 1920, 1080, std::pair{640u, 360u}},
      {WantsState::want({100, 100, 15}), 1920, 1080, std::pair{100u, 56u}},
      {WantsState::want({1280, 720, 0}), 1920, 1080, std::nullopt},
      {WantsState::want({0, 360, 0}), 1920, 1080, std::nullopt},
      {WantsState{}, 3840, 2160, std::nullopt},
      {WantsState::hidden(), 3840, 2160, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wants_scale_target(c.wants, c.width, c.height), c.expected)
        << c.width << "x" << c.height << " under " << c.wants.wants.width << "x" << c.wants.wants.height;
  }
}

TEST(frame_pump_gate, ThirtyFramesASecondLeaveThirtyOneThousandSixHundredSixtySixMicroseconds) {
  // The interval is 950000 microseconds divided by the rate, which is 5 percent less than a
  // frame's period, so frames that come slightly early still pass. 950000 / 30 = 31666 with the
  // fraction dropped, and a rate of 0 counts as 1.
  EXPECT_EQ(share_gate_interval(30), microseconds(31'666));
  EXPECT_EQ(share_gate_interval(60), microseconds(15'833));
  EXPECT_EQ(share_gate_interval(0), microseconds(950'000));
  FrameRateGate gate{.min_interval = share_gate_interval(30)};
  // A made-up time keeps the test independent of the real clock.
  const auto t0 = Clock::time_point{} + std::chrono::seconds(100);
  EXPECT_TRUE(gate.accept(t0));
  // A refused frame must not move the start: the next line passes because its 31666 microseconds
  // are counted from t0, not from this attempt.
  EXPECT_FALSE(gate.accept(t0 + microseconds(31'000)));
  EXPECT_TRUE(gate.accept(t0 + microseconds(31'666)));
  // A late frame becomes the new start: the next one must wait a whole interval from it.
  const auto late = t0 + microseconds(31'666 + 50'000);
  EXPECT_TRUE(gate.accept(late));
  EXPECT_FALSE(gate.accept(late + microseconds(31'665)));
  // A clock reading before the last accepted frame counts as no time at all.
  EXPECT_FALSE(gate.accept(late - microseconds(5)));
}

TEST(screenshare_limits, RateCeilingSourceAndCodec) {
  struct RateCase {
    std::optional<std::uint32_t> given;
    std::uint32_t rate;
  };
  // A missing rate becomes 30, and a given one is held between 1 and 60.
  for (const auto& c : std::vector<RateCase>{{std::nullopt, 30}, {0, 1}, {120, 60}, {60, 60}, {24, 24}}) {
    EXPECT_EQ(share_limits(c.given, std::nullopt).rate, c.rate) << (c.given ? int(*c.given) : -1);
  }
  // An explicit 0 stays 0, which the sizing rules read as no ceiling.
  EXPECT_EQ(share_limits(std::nullopt, 0).ceiling, 0u);
  EXPECT_EQ(share_limits(std::nullopt, 720).ceiling, 720u);
  struct SourceCase {
    std::uint32_t ceiling, width, height;
  };
  // The first size has the shape 16:9 at the height of the ceiling, but no more than 1920x1080. So
  // 720 gives 1280x720, 2160 gives the full size, 0 gives it as well, and 1 ends at the smallest
  // size, 2x2.
  for (const auto& c : std::vector<SourceCase>{
           {720, 1280, 720}, {1080, 1920, 1080}, {2160, 1920, 1080}, {4000, 1920, 1080}, {1, 2, 2}, {0, 1920, 1080}}) {
    EXPECT_EQ(initial_source_size(c.ceiling), (std::pair{c.width, c.height})) << c.ceiling;
  }
  struct CodecCase {
    std::optional<std::string> value;
    livekit::VideoCodec codec;
  };
  // Names match in any case. An unknown name such as hevc and an empty text both fall back to vp8,
  // just like an unset value.
  for (const auto& c : std::vector<CodecCase>{{std::nullopt, livekit::VideoCodec::vp8},
                                              {"H264", livekit::VideoCodec::h264},
                                              {"vp9", livekit::VideoCodec::vp9},
                                              {"Av1", livekit::VideoCodec::av1},
                                              {"h265", livekit::VideoCodec::h265},
                                              {"hevc", livekit::VideoCodec::vp8},
                                              {"", livekit::VideoCodec::vp8}}) {
    EXPECT_EQ(screenshare_codec(c.value), c.codec) << c.value.value_or("(unset)");
  }
}

TEST(frame_pump_layout, PreviewMessageCarriesKeySizeStridesAndPlanes) {
  // At 4x2 the luma plane has 8 bytes and each colour plane 2 x 1 = 2. The bytes are numbered 1 to
  // 12 across the planes, so a swapped or shifted plane shows up.
  livekit::I420Picture picture = livekit::blank_picture(4, 2);
  picture.y = {1, 2, 3, 4, 5, 6, 7, 8};
  picture.u = {9, 10};
  picture.v = {11, 12};
  const auto message = pack_video_frame(kLocalPreviewKey, picture, 0x0102030405LL);
  const std::vector<std::uint8_t>& bytes = *message;
  // The head is 4 bytes of key length, 17 of key, five numbers of 4 bytes and a timestamp of 8: 4
  // + 17 + 20 + 8 = 49. The planes follow without a gap.
  ASSERT_EQ(bytes.size(), 49u + 8 + 2 + 2);
  EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4)), (std::vector<std::uint8_t>{17, 0, 0, 0}));
  EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 21), "__local_preview__");
  EXPECT_EQ(pump_u32_at(bytes, 21), 4u);  // width
  EXPECT_EQ(pump_u32_at(bytes, 25), 2u);  // height
  EXPECT_EQ(pump_u32_at(bytes, 29), 4u);  // Y stride
  EXPECT_EQ(pump_u32_at(bytes, 33), 2u);  // U stride
  EXPECT_EQ(pump_u32_at(bytes, 37), 2u);  // V stride
  // The timestamp is stored lowest byte first, so these four bytes hold its lower half and the
  // remaining 01 comes next, at offset 45.
  EXPECT_EQ(pump_u32_at(bytes, 41), 0x02030405u);
  EXPECT_EQ(bytes[45], 0x01);
  EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 49, bytes.end())),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(frame_pump_convert, OddBgrxIsConvertedAtTheEvenSizeFromItsOwnStride) {
  HubProbe probe;
  PublishedPictures published;
  VideoSlotWriter wants;
  FramePumpConfig config = probe_config(probe, published, wants);
  PumpScratch scratch;
  // White on the left half, black on the right, with row padding the converter must skip.
  PumpFrame frame = bgrx_frame(1919, 1079, 1919 * 4 + 64, 0, 0, 0);
  for (std::uint32_t y = 0; y < 1079; ++y)
    std::memset(&frame.buffer[std::size_t{y} * frame.stride], 0xFF, 960 * 4);
  ASSERT_TRUE(pump_one(config, frame, Clock::now(), scratch));
  ASSERT_EQ(published.pictures.size(), 1u);
  const auto& picture = published.pictures[0];
  // Both odd sides lose one pixel, since I420 shares one colour sample between two columns and two
  // rows.
  EXPECT_EQ(picture.width, 1918);
  EXPECT_EQ(picture.height, 1078);
  // BT.601 limited range: white is 235, black 16.
  EXPECT_EQ(picture.y[0], 235);
  // The last pixel of the last row, so a wrong stride or a wrong size would be likely to show
  // here.
  EXPECT_EQ(picture.y[std::size_t{1077} * 1918 + 1917], 16);
  // A capture time other than zero is passed on unchanged.
  EXPECT_EQ(picture.timestamp_us, 7);
}

TEST(frame_pump_convert, BadFramesAreDropped) {
  struct Case {
    const char* name;
    PumpFrame frame;
  };
  PumpFrame short_buffer = bgrx_frame(64, 64, 256, 1, 2, 3);
  // Leaves 63 of the 64 rows that the stated height promises.
  short_buffer.buffer.resize(256 * 63);
  std::vector<Case> cases;
  cases.push_back({"BGRX width 1", bgrx_frame(1, 64, 4, 1, 2, 3)});
  cases.push_back({"BGRX height 1", bgrx_frame(64, 1, 256, 1, 2, 3)});
  cases.push_back({"BGRX stride under four bytes a pixel", bgrx_frame(64, 64, 252, 1, 2, 3)});
  cases.push_back({"BGRX buffer short of stride x height", std::move(short_buffer)});
  cases.push_back({"I420 width 1", i420_frame(1, 64, 50)});
  PumpFrame short_planes = i420_frame(64, 64, 50);
  // One byte less than the 6144 that the three planes of a 64x64 picture need.
  short_planes.buffer.pop_back();
  cases.push_back({"I420 planes short by a byte", std::move(short_planes)});
  for (auto& c : cases) {
    // Hub, wants and pump settings are new for every case, so one bad frame can't influence the
    // next case.
    HubProbe probe;
    PublishedPictures published;
    VideoSlotWriter wants;
    FramePumpConfig config = probe_config(probe, published, wants);
    PumpScratch scratch;
    const auto now = Clock::now();
    EXPECT_FALSE(pump_one(config, c.frame, now, scratch)) << c.name;
    EXPECT_TRUE(published.pictures.empty()) << c.name;
    // Wants are unset here, which would allow a preview, so an empty page means the frame was
    // dropped before that step.
    EXPECT_TRUE(probe.page->take_all().empty()) << c.name;
    // The pump carries on with the next good frame.
    PumpFrame good = i420_frame(64, 64, 50);
    // One second later is far beyond the gate's interval, so this frame can't be refused for
    // coming too soon, whether or not the bad one was counted.
    EXPECT_TRUE(pump_one(config, good, now + std::chrono::seconds(1), scratch)) << c.name;
  }
}

TEST(frame_pump_convert, CeilingAndTimestampOfThePublishedPicture) {
  HubProbe probe;
  PublishedPictures published;
  VideoSlotWriter wants;
  // Zero for both sides and the rate means visible without limits, so a smaller preview can come
  // from the ceiling alone.
  wants.write(WantsState::want({0, 0, 0}));
  FramePumpConfig config = probe_config(probe, published, wants, 720);
  PumpScratch scratch;
  PumpFrame frame = i420_frame(1920, 1080, 80);
  frame.timestamp_us = 0;
  // Read before the pump runs, so a time stamped during the step can't be smaller.
  const std::int64_t before = capture::now_us();
  ASSERT_TRUE(pump_one(config, frame, Clock::now(), scratch));
  ASSERT_EQ(published.pictures.size(), 1u);
  EXPECT_EQ(published.pictures[0].width, 1280);
  EXPECT_EQ(published.pictures[0].height, 720);
  // An evenly grey picture must keep its luma when scaled. The index is the start of row 180,
  // since 640 x 360 = 180 x 1280.
  EXPECT_EQ(published.pictures[0].y[640 * 360], 80);
  // No capture time from the helper: the call gets ours, the page keeps the 0.
  EXPECT_GE(published.pictures[0].timestamp_us, before);
  auto sent = probe.page->take_all();
  ASSERT_EQ(sent.size(), 1u);
  // The page gets the picture after the ceiling was applied, not the 1920 that the helper sent.
  EXPECT_EQ(pump_u32_at(*sent[0], 21), 1280u);
  EXPECT_EQ(pump_u32_at(*sent[0], 41), 0u);
  EXPECT_EQ(pump_u32_at(*sent[0], 45), 0u);
  // The ceiling is read per frame: lifted, the next picture keeps its size.
  config.sink.max_height->store(0);
  PumpFrame next = i420_frame(1920, 1080, 80);
  // 40 ms is longer than the gate's 31.666 ms, so the frame passes and the lifted ceiling is what
  // gets tested.
  ASSERT_TRUE(pump_one(config, next, Clock::now() + milliseconds(40), scratch));
  EXPECT_EQ(published.pictures.back().width, 1920);
}

TEST(frame_pump_preview, UnsetWantsThrottleAndShrinkHiddenSendsNothing) {
  HubProbe probe;
  PublishedPictures published;
  VideoSlotWriter wants;
  FramePumpConfig config = probe_config(probe, published, wants);
  // Opens the rate gate fully, because frames below come as little as 1 ms apart and the preview's
  // own throttle is what counts here.
  config.gate.min_interval = microseconds(0);
  PumpScratch scratch;
  const auto t0 = Clock::now();
  struct Step {
    milliseconds at;
    bool previewed;
  };
  // Unset: 640×360, at most one every 180 ms.
  for (const auto& step : std::vector<Step>{{milliseconds(0), true}, {milliseconds(179), false},
                                            {milliseconds(180), true}, {milliseconds(200), false}}) {
    PumpFrame frame = i420_frame(1920, 1080, 60);
    ASSERT_TRUE(pump_one(config, frame, t0 + step.at, scratch));
    auto sent = probe.page->take_all();
    ASSERT_EQ(sent.size(), step.previewed ? 1u : 0u) << step.at.count() << " ms";
    if (step.previewed) {
      EXPECT_EQ(pump_u32_at(*sent[0], 21), 640u);
      EXPECT_EQ(pump_u32_at(*sent[0], 25), 360u);
    }
  }
  // The throttle holds back the preview alone; the call got all four pictures.
  EXPECT_EQ(published.pictures.size(), 4u);
  // Wants of 1280×720 with no rate limit: every frame, at its own size.
  wants.write(WantsState::want({1280, 720, 0}));
  for (int i = 0; i < 2; ++i) {
    PumpFrame frame = i420_frame(1920, 1080, 60);
    // The first of these comes 21 ms after the last preview and the second 1 ms later, so new
    // wants end the old throttle at once. The picture stays 1920 wide because 1280 is more than
    // half of that.
    ASSERT_TRUE(pump_one(config, frame, t0 + milliseconds(201 + i), scratch));
    auto sent = probe.page->take_all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(pump_u32_at(*sent[0], 21), 1920u);
  }
  // Hidden: the call still gets every picture, the page none.
  wants.write(WantsState::hidden());
  for (int i = 0; i < 3; ++i) {
    PumpFrame frame = i420_frame(1920, 1080, 60);
    ASSERT_TRUE(pump_one(config, frame, t0 + milliseconds(1000 * (i + 1)), scratch));
  }
  EXPECT_TRUE(probe.page->take_all().empty());
  // Four unset, two visible and three hidden frames: 4 + 2 + 3 = 9.
  EXPECT_EQ(published.pictures.size(), 9u);
}

TEST(frame_pump_mailbox, TheNewestFrameWinsAndBuffersComeBack) {
  FramePump pump;
  PumpFrame first = i420_frame(64, 64, 1);
  PumpFrame second = i420_frame(64, 64, 2);
  // Moving a vector hands over its storage, so the address stays the same. Comparing it later
  // proves that the buffer itself came back and not a copy.
  const std::uint8_t* first_data = first.buffer.data();
  pump.submit(std::move(first));
  // The mailbox holds one waiting frame. The second pushes the first out, and the buffer of the
  // first becomes a spare.
  pump.submit(std::move(second));
  EXPECT_EQ(pump.spare_count(), 1u);
  auto taken = pump.next();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->buffer[0], 2);
  capture::FramePool slot;
  pump.take_spare(slot);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->data(), first_data);
  EXPECT_EQ(pump.spare_count(), 0u);
  // At most two spares are kept.
  for (int i = 0; i < 4; ++i) pump.recycle(capture::Bytes(16));
  EXPECT_EQ(pump.spare_count(), kMaxSpareBuffers);
  // Two takes use up the two spares. The third finds nothing and must leave the slot empty,
  // although it was filled before.
  pump.take_spare(slot);
  pump.take_spare(slot);
  pump.take_spare(slot);
  EXPECT_FALSE(slot);
  // Closed: the waiting frame goes, the worker is told to end.
  pump.submit(i420_frame(64, 64, 3));
  pump.close();
  EXPECT_FALSE(pump.next());
}

TEST(frame_pump_mailbox, TheWorkerConvertsUntilClosed) {
  HubProbe probe;
  auto published = std::make_shared<PublishedPictures>();
  // The count is atomic and shared because the publish function runs on the worker while this
  // thread polls. The function owns its share, so a late call would still find the counter.
  auto seen = std::make_shared<std::atomic<int>>(0);
  VideoSlotWriter wants;
  FramePumpConfig config;
  config.sink.wants = wants.reader();
  config.sink.key = kLocalPreviewKey;
  config.sink.publish = [seen](const livekit::I420Picture& p) {
    if (p.y[0] == 77) seen->fetch_add(1);
  };
  config.sink.max_height = std::make_shared<std::atomic<std::uint32_t>>(0);
  config.sink.hub = probe.hub;
  auto pump = frame_pump_start(probe.runtime, std::move(config));
  pump->submit(i420_frame(64, 64, 77));
  // Polls for up to 400 x 5 ms = 2 s and stops as soon as the picture arrives, so a slow machine
  // gets time and a fast one loses none.
  for (int i = 0; i < 400 && seen->load() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(seen->load(), 1);
  // Tells the worker to end while the runtime still exists.
  pump->close();
}

TEST(remote_video_forwarding, WantsAnnouncementsAndTheHub) {
  HubProbe probe;
  std::vector<ScreenShareEvent> events;
  auto sink = std::make_shared<const ShareEventSink>([&events](const ScreenShareEvent& e) { events.push_back(e); });
  auto sinks = std::make_shared<ShareEventSinkCell>();
  sinks->set(sink);
  auto video = std::make_shared<RemoteVideoAnnouncement>();
  video->track_key = "alice-TR_1";
  video->identity = "alice";
  VideoSlotWriter wants;
  RemoteVideoForwarder forwarder{.announcement = video, .wants = wants.reader(), .hub = probe.hub, .sinks = sinks};
  const auto t0 = Clock::now();
  // Gives null when the event is of another kind. The pointer leads into the vector, so it must
  // not be kept across the next event.
  auto started = [&](std::size_t at) { return std::get_if<RemoteStarted>(&events.at(at)); };

  // Hidden before the first frame: nothing at all, not even the announcement.
  wants.write(WantsState::hidden());
  // This frame has the same size as the next one. Had it been recorded as announced, the next
  // frame would bring no event.
  forward_remote_frame(forwarder, livekit::blank_picture(1920, 1080), t0);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(probe.page->take_all().empty());

  // Wants 640×360 at 30: shrunk, and frames within 30 ms of the last push dropped.
  wants.write(WantsState::want({640, 360, 30}));
  forward_remote_frame(forwarder, livekit::blank_picture(1920, 1080), t0);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(started(0));
  // The event names the sender's size; the 640 that the page gets is just the shrunk copy.
  EXPECT_EQ(started(0)->width, 1920u);
  EXPECT_EQ(share_event_json(events[0]).dump(),
            R"({"type":"remote_started","track_key":"alice-TR_1","identity":"alice","width":1920,"height":1080,"source":"screen"})");
  auto sent = probe.page->take_all();
  ASSERT_EQ(sent.size(), 1u);
  // The width follows the 4 length bytes and the 10 characters of the key alice-TR_1.
  EXPECT_EQ(pump_u32_at(*sent[0], 4 + 10), 640u);
  // One microsecond short of the limit, which lies a little below the 33333 microseconds between
  // frames at this rate.
  forward_remote_frame(forwarder, livekit::blank_picture(1920, 1080), t0 + microseconds(29'999));
  EXPECT_TRUE(probe.page->take_all().empty());
  forward_remote_frame(forwarder, livekit::blank_picture(1920, 1080), t0 + microseconds(30'000));
  EXPECT_EQ(probe.page->take_all().size(), 1u);
  // The size hasn't changed, so the second picture brings no second announcement.
  EXPECT_EQ(events.size(), 1u);

  // Unset: every frame at its own size; a new size is announced again.
  VideoSlotWriter unset;
  forwarder.wants = unset.reader();
  // Just 1 microsecond after the last push, and it still goes through: unset wants don't throttle
  // a remote video, unlike the local preview.
  forward_remote_frame(forwarder, livekit::blank_picture(1280, 720), t0 + microseconds(30'001));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(started(1)->width, 1280u);
  sent = probe.page->take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(pump_u32_at(*sent[0], 4 + 10), 1280u);

  // No page listening: still announced, nothing packed.
  probe.hub->unsubscribe(probe.page.get());
  forward_remote_frame(forwarder, livekit::blank_picture(640, 480), t0 + microseconds(30'002));
  // The announcement follows the size alone, so a listener still learns of 640x480 while no page
  // is subscribed to the hub.
  EXPECT_EQ(events.size(), 3u);
  EXPECT_TRUE(probe.page->take_all().empty());
}

// A listener that subscribes while remote videos already run (the interface after a reload).
class remote_video_listener : public testing::LoggedStateTest {
 protected:
  // The sink runs in the background while the test polls. seen() returns a copy made under the
  // lock, so the test can examine it while more events arrive.
  struct Listener {
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<std::string> seen() {
      std::lock_guard guard(lock);
      return events;
    }
  };
  void TearDown() override {
    // The forwarding ends first, while the state it belongs to still exists; then the streams are
    // closed, and the base fixture comes last.
    run(drop_all_remote_videos(state_));
    for (auto& stream : streams_) stream->close();
    LoggedStateTest::TearDown();
  }
  // The sink holds a share of the listener, so an event that comes late still has somewhere to go.
  // Events are kept as JSON text, which makes them easy to compare and print.
  std::shared_ptr<Listener> subscribe() {
    auto listener = std::make_shared<Listener>();
    auto sink = std::make_shared<const ShareEventSink>([listener](const ScreenShareEvent& e) {
      std::lock_guard guard(listener->lock);
      listener->events.push_back(share_event_json(e).dump());
    });
    run(subscribe_screen_share_events(state_, std::move(sink)));
    return listener;
  }
  // Starts forwarding a stream that the test fills by hand. The video's key is the identity and
  // the sid joined by a hyphen, such as alice-TR_1, and camera decides the source named in the
  // event. The stream is also kept in streams_, so TearDown can close it.
  std::shared_ptr<livekit::RemoteVideoStream> forward(const std::string& identity, const std::string& sid, bool camera) {
    auto stream = std::make_shared<livekit::RemoteVideoStream>(4);
    streams_.push_back(stream);
    run(forward_remote_video(state_, RemoteVideoPublication{{}, sid}, identity, camera, stream));
    return stream;
  }
  // Waits (at most 10 s) until the listener holds `count` events.
  static std::vector<std::string> events_after(Listener& listener, std::size_t count) {
    // Returns what is there when the time runs out, so callers check the size before they use an
    // index.
    for (int i = 0; i < 1000 && listener.seen().size() < count; ++i) std::this_thread::sleep_for(milliseconds(10));
    return listener.seen();
  }
  static std::string started(const char* key, const char* identity, int width, int height, const char* source) {
    // Doubled braces are how the format library prints a single one.
    return fmt::format(R"({{"type":"remote_started","track_key":"{}","identity":"{}","width":{},"height":{},"source":"{}"}})",
                       key, identity, width, height, source);
  }

  std::vector<std::shared_ptr<livekit::RemoteVideoStream>> streams_;
};

TEST_F(remote_video_listener, ANewListenerHearsOfRunningVideosFirstAndThenAlone) {
  auto first = subscribe();
  auto alice = forward("alice", "TR_1", false);
  auto bob = forward("bob", "TR_2", true);
  auto carol = forward("carol", "TR_3", false);  // no picture yet: nothing to tell
  alice->push(livekit::blank_picture(1280, 720));
  bob->push(livekit::blank_picture(640, 480));
  ASSERT_EQ(events_after(*first, 2).size(), 2u);

  // The replay is done when the subscription answers: the current sizes, in key order.
  auto second = subscribe();
  EXPECT_EQ(second->seen(), (std::vector<std::string>{started("alice-TR_1", "alice", 1280, 720, "screen"),
                                                      started("bob-TR_2", "bob", 640, 480, "camera")}));

  // Later announcements go to the listener installed now, and the replaced one hears nothing.
  alice->push(livekit::blank_picture(640, 360));
  carol->push(livekit::blank_picture(320, 240));
  // Two events from the replay and two announced later make four.
  auto later = events_after(*second, 4);
  ASSERT_EQ(later.size(), 4u);
  // Alice and Carol are forwarded separately, so their order is open. A set compares the two
  // events without it.
  EXPECT_EQ(std::set<std::string>(later.begin() + 2, later.end()),
            (std::set<std::string>{started("alice-TR_1", "alice", 640, 360, "screen"),
                                   started("carol-TR_3", "carol", 320, 240, "screen")}));
  EXPECT_EQ(first->seen().size(), 2u);

  // A video that went is not replayed; the others come with their newest size.
  run(remote_video_unsubscribed(state_, "alice-TR_1"));
  // Read without waiting, so the stop must reach the listener before the call returns.
  EXPECT_EQ(second->seen().back(), R"({"type":"remote_stopped","track_key":"alice-TR_1"})");
  auto third = subscribe();
  EXPECT_EQ(third->seen(), (std::vector<std::string>{started("bob-TR_2", "bob", 640, 480, "camera"),
                                                     started("carol-TR_3", "carol", 320, 240, "screen")}));
}

TEST_F(remote_video_listener, VideosThatWentAreNotReplayed) {
  auto first = subscribe();
  auto alice = forward("alice", "TR_1", false);
  auto bob = forward("bob", "TR_2", true);
  alice->push(livekit::blank_picture(1280, 720));
  bob->push(livekit::blank_picture(640, 480));
  ASSERT_EQ(events_after(*first, 2).size(), 2u);
  // A member who left, then the room replaced in-session.
  run(stop_participant_videos(state_, "bob"));
  // A new subscription serves as the probe: its replay lists the videos that still run. It also
  // replaces the listener before it.
  EXPECT_EQ(subscribe()->seen(), (std::vector<std::string>{started("alice-TR_1", "alice", 1280, 720, "screen")}));
  run(drop_all_remote_videos(state_));
  EXPECT_TRUE(subscribe()->seen().empty());
}

TEST(screenshare_events, JsonOfEveryEvent) {
  struct Case {
    ScreenShareEvent event;
    const char* json;
  };
  // The whole text is compared, so the names, their order and the escaping of quotes and line
  // breaks are all fixed. The last value of RemoteStarted picks the source: true gives camera.
  const std::vector<Case> cases = {
      {LocalStarted{1280, 720}, R"({"type":"local_started","width":1280,"height":720})"},
      {LocalStopped{}, R"({"type":"local_stopped"})"},
      {LocalError{"a \"quote\"\nand a line"}, R"({"type":"local_error","message":"a \"quote\"\nand a line"})"},
      {LocalUnsupported{"no"}, R"({"type":"local_unsupported","message":"no"})"},
      {RemoteStarted{"bob-TR_9", "bob", 640, 360, true},
       R"({"type":"remote_started","track_key":"bob-TR_9","identity":"bob","width":640,"height":360,"source":"camera"})"},
      {RemoteStopped{"bob-TR_9"}, R"({"type":"remote_stopped","track_key":"bob-TR_9"})"},
      {LocalAudioStarted{}, R"({"type":"local_audio_started"})"},
      {LocalAudioUnavailable{"x"}, R"({"type":"local_audio_unavailable","message":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(share_event_json(c.event).dump(), c.json);
}

TEST(screenshare_events, AudioPrefix) {
  struct Case {
    const char* text;
    std::optional<std::string> rest;
  };
  // The prefix counts just at the very start and in small letters. The rest is trimmed on both
  // sides, and a rest that is empty after that gives no value, so the message is not taken for an
  // audio one.
  for (const auto& c : std::vector<Case>{{"audio: x", "x"},
                                         {"audio:  no daemon \n", "no daemon"},
                                         {"audio:   ", std::nullopt},
                                         {"audio:", std::nullopt},
                                         {"Audio: x", std::nullopt},
                                         {"portal: audio: x", std::nullopt}}) {
    EXPECT_EQ(strip_audio_prefix(c.text), c.rest) << c.text;
  }
}

TEST(screenshare_wants_slot, WritesAdvanceTheVersionAndTheWriterClosesIt) {
  ScreenShareState share;
  // Asking for a track's reader creates its slot when there is none yet, with unset wants and
  // nothing to report as changed.
  VideoSlotReader reader = video_slot_for_track(share, "k");
  EXPECT_EQ(reader.current(), WantsState{});
  EXPECT_FALSE(reader.take_change());
  share.video_wants.at("k").write(WantsState::want({1, 2, 3}));
  EXPECT_TRUE(reader.take_change());
  // The same value again still counts as a change.
  share.video_wants.at("k").write(WantsState::want({1, 2, 3}));
  EXPECT_TRUE(reader.take_change());
  // Taking a change uses it up, so a second call without a write in between finds none.
  EXPECT_FALSE(reader.take_change());
  // A second reader shares the slot, positioned at its current version.
  VideoSlotReader later = video_slot_for_track(share, "k");
  EXPECT_EQ(share.video_wants.size(), 1u);
  EXPECT_EQ(later.current(), WantsState::want({1, 2, 3}));
  EXPECT_FALSE(later.take_change());
  EXPECT_FALSE(reader.closed());
  // Erasing the entry destroys the writer. A reader that is still held stays usable and learns
  // from closed() that no more writes will come.
  share.video_wants.erase("k");
  EXPECT_TRUE(reader.closed());
}

}  // namespace
}  // namespace venlox::engine::screenshare
