// Confirmed group heads: the commit-log probe and the ordering of recorded heads.
#include "ds_fixture.hpp"

#include "venlox/core/ds/confirmed_heads.hpp"

namespace venlox::core::dstest {
namespace {

using namespace std::chrono_literals;

// Runs the commit-log probe against the in-process testbed and reads back the head it leaves in
// the session state. The probe has finished when confirm returns, so head can be asked straight
// afterwards. The ordering test skips the network and records heads directly with chosen clock
// times.
class ConfirmedHeadsTest : public DsFixture {
 protected:
  void confirm(std::int64_t generation, std::uint64_t epoch, std::chrono::milliseconds limit = kHeadProbeLimit) {
    run(confirm_group_head_task(state, kDevice, "conv-1", kUser, generation, epoch, limit));
  }
  std::optional<ConfirmedHead> head() { return confirmed_head(*state, kDevice, "conv-1"); }
};

TEST_F(ConfirmedHeadsTest, ASuccessfulProbeRecordsTheHeadAndSendsTheFieldsInOrder) {
  // The log answers members only.
  seed({{"conversations",
         {{{"id", "conv-1"},
           {"kind", "group"},
           {"roster", {{{"user_id", kUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}}});
  confirm(2, 10);
  auto recorded = head();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->generation, 2);
  EXPECT_EQ(recorded->epoch, 10u);
  EXPECT_EQ(logged("/v1/commits/since")[0]["body"],
            R"({"conversation_id":"conv-1","generation":2,"since":10,"user_id":"u-alice","device_id":"d-laptop"})");
}

TEST_F(ConfirmedHeadsTest, AnOlderHeadNeverReplacesANewerOne) {
  const auto start = std::chrono::steady_clock::now();
  // Generation is compared before epoch. After (2, 10), the head (2, 9) is refused, an equal head
  // is taken again and moves confirmed_at forward, and (3, 0) wins despite its smaller epoch.
  ASSERT_TRUE(record_confirmed_head(*state, kDevice, "conv-1", 2, 10, start));
  EXPECT_FALSE(record_confirmed_head(*state, kDevice, "conv-1", 2, 9, start + 1s));
  EXPECT_EQ(head()->confirmed_at, start);
  EXPECT_TRUE(record_confirmed_head(*state, kDevice, "conv-1", 2, 10, start + 2s));
  EXPECT_EQ(head()->confirmed_at, start + 2s);
  EXPECT_TRUE(record_confirmed_head(*state, kDevice, "conv-1", 3, 0, start + 3s));
  EXPECT_EQ(head()->generation, 3);
  EXPECT_EQ(head()->epoch, 0u);
  EXPECT_FALSE(record_confirmed_head(*state, kDevice, "conv-1", -1, 99, start + 4s));
}

TEST_F(ConfirmedHeadsTest, FailedSlowOrDevicelessProbesRecordNothing) {
  control("override", {{"path", "/v1/commits/since"}, {"status", 404}, {"body", "{}"}});
  confirm(1, 1);
  EXPECT_FALSE(head());

  control("delay", {{"path", "/v1/commits/since"}, {"ms", 1500}});
  // The testbed holds its answer for 1500 ms against a limit of 200 ms, so the probe gives up
  // first.
  confirm(1, 1, 200ms);
  EXPECT_FALSE(head());

  set_device(std::nullopt);
  // Drops the requests of the two earlier probes, so an empty log at the end shows that a probe
  // without a device id sends nothing.
  clear_log();
  confirm(1, 1);
  EXPECT_FALSE(head());
  EXPECT_TRUE(logged("/v1/commits/since").empty());
}

}  // namespace
}  // namespace venlox::core::dstest
