// The realtime notices of a sent message: the room signal and the mention notices.
#include <gtest/gtest.h>

#include "../../support/outbox_fixture.hpp"
#include "venlox/engine/outbox/sent_message_notices.hpp"

namespace venlox::engine::outbox {
namespace {

// Baseline that the tests copy and change by a field or two. As it stands, a group message with
// three members and nobody mentioned, it yields no mention notices.
SentMessagePublish group_message() {
  return SentMessagePublish{.group_id = "g1",
                            .conversation_id = "ch1",
                            .sender_id = "a",
                            .sender_username = "alice",
                            .members = {{"b", "bob"}, {"c", "carol"}, {"d", "dan"}},
                            .mentioned_ids = {},
                            .mention_targets = std::nullopt,
                            .is_group = true,
                            .has_no_origin = true,
                            .mentions_all = false};
}

// Keeps the order in which mention_notices returns its entries, so comparing with a list checks
// the order as well as the rooms.
std::vector<std::pair<std::string, std::string>> rooms_and_types(const SentMessagePublish& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [room, notice] : mention_notices(p)) out.emplace_back(room, notice["type"].get<std::string>());
  return out;
}

TEST(outbox_mention_notices, EachMentionKindReachesTheRightInboxes) {
  using Rooms = std::vector<std::pair<std::string, std::string>>;
  auto none = group_message();
  auto named = group_message();
  // Named out of member order on purpose: the notices follow the mention list (c, then b), while
  // the notices to everyone follow the member list (b, c, d).
  named.mentioned_ids = {"c", "b"};
  named.mention_targets = std::vector<std::string>{"c", "b"};
  auto everyone = group_message();
  everyone.mentions_all = true;
  // A member who is both named and covered by the mention of everyone gets one notice, and the
  // personal kind wins: c receives user_mention and no all_mention.
  everyone.mentioned_ids = {"c"};
  // This copy and the direct one below start from the message that does notify c and b, so the
  // single changed flag accounts for their empty results.
  auto forwarded = named;
  forwarded.has_no_origin = false;
  auto direct = named;
  direct.is_group = false;
  const struct {
    const char* name;
    SentMessagePublish publish;
    Rooms expected;
  } cases[] = {
      {"no mention", none, {}},
      {"by name", named, {{"inbox-c", "user_mention"}, {"inbox-b", "user_mention"}}},
      {"everyone, one also named",
       everyone,
       {{"inbox-b", "all_mention"}, {"inbox-c", "user_mention"}, {"inbox-d", "all_mention"}}},
      {"forwarded", forwarded, {}},
      {"direct conversation", direct, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rooms_and_types(c.publish), c.expected) << c.name;
}

TEST(outbox_mention_notices, ANoticeCarriesTheGroupChannelAndSender) {
  auto p = group_message();
  // Comparing the dumped text pins the key order along with the values.
  EXPECT_EQ(mention_notice("user_mention", p).dump(),
            R"({"type":"user_mention","group_id":"g1","channel_id":"ch1","sender_id":"a","sender_username":"alice"})");
  p.sender_username.reset();
  EXPECT_TRUE(mention_notice("all_mention", p)["sender_username"].is_null());
  // An absent id is written as an explicit null; the key stays in the event.
  EXPECT_EQ(new_message_signal("ch1", std::nullopt).dump(),
            R"({"type":"new_message","channel_id":"ch1","conversation_id":null})");
}

class OutboxPublishTest : public testing::OutboxDatabaseTest {
 protected:
  struct Sent {
    std::string room;
    nlohmann::ordered_json event;
  };
  std::vector<Sent> signals, relayed;
  bool fail_signal = false;

  // Recorders in place of the real publishers. They capture the fixture, and a coroutine lambda
  // reads its captures through the lambda object, so both must live until the publish has
  // finished.
  NoticeSinks sinks() {
    return NoticeSinks{
        .publish_room_event =
            [this](std::shared_ptr<core::AppState>, std::string room, nlohmann::ordered_json event,
                   std::string label) -> core::asio::awaitable<core::CoreResult<void>> {
          // Recorded before the failure is decided, so a failed signal still counts as an attempt.
          signals.push_back({room, event});
          if (fail_signal) co_return std::unexpected(core::CoreError::message(label + ": room went away"));
          co_return core::CoreResult<void>{};
        },
        .spawn_realtime_publish = [this](std::shared_ptr<core::AppState>, std::string room,
                                         nlohmann::ordered_json payload) { relayed.push_back({room, payload}); }};
  }
};
// ctest selects the suites by their lower-case names.
using outbox_publish = OutboxPublishTest;

TEST_F(outbox_publish, AGroupSignalGoesToTheGroupRoomAndAFailedOneStillLetsTheNoticesGo) {
  auto p = group_message();
  p.mentioned_ids = {"b"};
  p.mention_targets = std::vector<std::string>{"b"};
  fail_signal = true;
  // The guard is counted from here, before the task starts, and is moved into the task; the total
  // goes from 1 to 0 when the task ends, even though the signal failed.
  auto guard = activity_guard_enter(state());
  EXPECT_EQ(core::outbox_slots(state()).activities.total(), 1u);
  run(publish_sent_message(handle(), p, std::move(guard), sinks()));
  EXPECT_EQ(core::outbox_slots(state()).activities.total(), 0u) << "the task releases its guard";
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].room, "g1");
  EXPECT_EQ(signals[0].event["channel_id"], "ch1");
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].room, "inbox-b");
  // The logged text is built in layers: the publisher's prefix with the group id, then the label
  // handed to the sink, then the sink's own error.
  EXPECT_EQ(log_count("[realtime] send_message: publish to group g1: publish_new_message: room went away"), 1u)
      << log_text();
}

TEST_F(outbox_publish, ADirectMessageSignalsItsOwnRoomOnly) {
  auto p = group_message();
  p.is_group = false;
  // Mentioning everyone has no effect outside a group, so nothing may be relayed.
  p.mentions_all = true;
  run(publish_sent_message(handle(), p, activity_guard_enter(state()), sinks()));
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].room, "ch1");
  // The same id moves between keys: a group signal carries it as channel_id, a direct one as
  // conversation_id with channel_id null. The room differs too, g1 for the group and ch1 here.
  EXPECT_EQ(signals[0].event.dump(), R"({"type":"new_message","channel_id":null,"conversation_id":"ch1"})");
  EXPECT_TRUE(relayed.empty());
}

}  // namespace
}  // namespace venlox::engine::outbox
