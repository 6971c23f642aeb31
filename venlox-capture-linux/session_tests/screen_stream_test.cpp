// The PipeWire screen stream that the portal granted, read from the stand-in's real PipeWire
// source: the sizes it announces, the pixels in every layout the source may pick, the frame
// rate it asks for, and how it ends when the parent goes away.
#include "portal_session.hpp"

#include <gtest/gtest.h>

namespace venlox::capture_helper {
namespace {

using testing::next_of;
using testing::PortalSuite;

// The tests share one session, so a setting that one of them leaves on the source is still there
// for the next.
class ScreenStream : public PortalSuite {
 protected:
  static void SetUpTestSuite() { start_stack(); }

  void TearDown() override {
    // A failed ASSERT leaves a test before its own stall(false), so the stall is lifted here. The
    // check is needed because TearDown also runs after SetUp has skipped the test.
    if (stack_ && !stack_->unavailable()) stack_->stall(false);
  }
};

TEST_F(ScreenStream, AnnouncesEachNewSizeOnce) {
  auto parent = start_helper();
  auto first = next_of<capture::Format>(*parent);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (capture::Format{320, 240}));
  ASSERT_TRUE(next_of<capture::Frame>(*parent));

  ASSERT_TRUE(stack_->resize(400, 300));
  // Frames of the old size may still be queued ahead of the new Format; next_of skips up to 200
  // messages to reach it.
  auto second = next_of<capture::Format>(*parent);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (capture::Format{400, 300}));
  // Messages arrive in order, so the first frame after the second Format must already have the new
  // size.
  auto resized = next_of<capture::Frame>(*parent);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->width, 400u);
  EXPECT_EQ(resized->height, 300u);
  testing::expect_stand_in_picture(*resized);

  // The same size offered again negotiates again but announces nothing.
  ASSERT_TRUE(stack_->resize(400, 300));
  // Plain reads, not next_of, which would silently skip the very Format that must not come.
  for (int i = 0; i < 30; ++i) {
    auto read = parent->read();
    const auto* msg = testing::message_of(read);
    ASSERT_TRUE(msg);
    EXPECT_TRUE(std::holds_alternative<capture::Frame>(*msg)) << capture::debug_text(*msg).substr(0, 100);
  }
  parent->close_connection();
  EXPECT_EQ(parent->wait(), 0);
}

// One way the source may lay out its buffer; `negotiated_format` is the beginning expected of the
// stack's negotiated() text.
struct SourceLayout {
  const char* name;
  bool rgbx_only;
  std::uint32_t chunk_offset;
  const char* negotiated_format;
};

TEST_F(ScreenStream, PixelsArriveInBgrxWhateverTheSourceLayout) {
  const SourceLayout layouts[] = {
      {"BGRx at the start of the buffer", false, 0, "BGRx"},
      {"RGBx, red and blue exchanged", true, 0, "RGBx"},
      {"BGRx placed at an offset in the buffer", false, 4096, "BGRx"},
      {"RGBx at an offset", true, 512, "RGBx"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ASSERT_TRUE(stack_->next_source(320, 240, layout.rgbx_only, layout.chunk_offset));
    auto parent = start_helper();
    ASSERT_TRUE(next_of<capture::Format>(*parent));
    auto frame = next_of<capture::Frame>(*parent);
    ASSERT_TRUE(frame);
    testing::expect_stand_in_picture(*frame);
    // Shows that the round really used its layout: had an RGBx case settled on BGRx, the picture
    // would pass without any exchange of red and blue.
    EXPECT_TRUE(stack_->negotiated().starts_with(layout.negotiated_format)) << stack_->negotiated();
    parent->close_connection();
    EXPECT_EQ(parent->wait(), 0);
  }
}

TEST_F(ScreenStream, AsksForTheFrameRateLimit) {
  // A limit of 0 and no limit at all both end in 60/1. The leading space makes the whole number
  // match, so 130/1 would not pass for 30/1.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--max-fps", "30"}, " 30/1"},
      {{"--max-fps", "0"}, " 60/1"},
      {{}, " 60/1"},
  };
  for (const auto& [args, rate] : cases) {
    SCOPED_TRACE(rate);
    auto parent = start_helper(args);
    // A frame in hand means the negotiation is over, so negotiated() describes this helper's
    // stream.
    ASSERT_TRUE(next_of<capture::Frame>(*parent));
    std::string negotiated = stack_->negotiated();
    EXPECT_TRUE(negotiated.ends_with(rate)) << negotiated;
    parent->close_connection();
    EXPECT_EQ(parent->wait(), 0);
  }
}

TEST_F(ScreenStream, ParentClosingEndsTheHelperEvenWhenTheSourceStalls) {
  for (bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stalled source" : "streaming source");
    auto parent = start_helper();
    ASSERT_TRUE(next_of<capture::Frame>(*parent));
    // Stalled only after a first frame, so the helper has a running stream that goes quiet, not
    // one that never began.
    if (stalled) {
      ASSERT_TRUE(stack_->stall(true));
    }
    parent->close_connection();
    EXPECT_EQ(parent->wait(), 0);
    // The stream's thread was stopped and joined, a stalled one too, before the helper ended.
    const std::string log = parent->stderr_text();
    EXPECT_NE(log.find("[capture/pw] mainloop exited\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[capture/pw] thread exiting\n"), std::string::npos) << log;
    if (stalled) {
      ASSERT_TRUE(stack_->stall(false));
    }
  }
}

}  // namespace
}  // namespace venlox::capture_helper
