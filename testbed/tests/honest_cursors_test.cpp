// What the service checks before it moves a device's cursor or marks a welcome handled: a
// catch-up names the head of each envelope log it lists, a cursor past that head is
// refused (400 for the watermark post, not taken when it rides on a catch-up), and only
// the device a welcome was sent to may acknowledge it (403 for any other).
#include <optional>

#include "signing_device.hpp"
#include "testbed_fixture.hpp"
#include "venlox/testbed/ds_world.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

// Builds one log entry whose id, seq and arrival all come from the same number, so envelope(2) is
// "e2" at position 2.
json envelope(int seq) {
  return {{"id", "e" + std::to_string(seq)}, {"conversation_id", "c1"}, {"ciphertext", "0a"},
          {"reply_to_id", nullptr},          {"target_message_id", nullptr}, {"sent_at", "t"},
          {"kind", "message"},               {"seq", seq},                  {"arrival", seq},
          {"generation", 0},                 {"epoch", 1},                  {"delete_token_hash", nullptr},
          {"push_to", json::array()},        {"push_mentions", nullptr}};
}

class honest_cursors : public ::testing::Test {
 protected:
  // Seeds one conversation with both users on its roster, one welcome for each device, and a log
  // of envelopes 1 and 2 whose last_seq of 2 is the head that the cursor checks measure against.
  // No cursor is seeded, so both devices start without one.
  void SetUp() override {
    testbed_.emplace(dir_.path() / "state");
    testbed_->run();
    const json roster = {{{"user_id", "u-ada"}, {"member_since", "2026-01-01T00:00:00+00:00"}},
                         {{"user_id", "u-bo"}, {"member_since", "2026-01-01T00:00:00+00:00"}}};
    const json welcomes = {{{"id", "w-ada"}, {"user_id", "u-ada"}, {"device_id", "d-ada"}, {"welcome", "AA=="}},
                           {{"id", "w-bo"}, {"user_id", "u-bo"}, {"device_id", "d-bo"}, {"welcome", "AA=="}}};
    const auto seeded = post_json(
        testbed_->http_url("/_test/ds/seed"),
        {{"users", {{{"id", "u-ada"}, {"username", "ada"}}, {{"id", "u-bo"}, {"username", "bo"}}}},
         {"devices", {ada_.seed_record(), bo_.seed_record()}},
         {"conversations", {{{"id", "c1"}, {"kind", "group"}, {"roster", roster}, {"welcomes", welcomes}}}},
         {"envelope_logs", {{{"conversation_id", "c1"}, {"last_seq", 2}, {"envelopes", {envelope(1), envelope(2)}}}}}});
    ASSERT_EQ(seeded.status, 200) << seeded.body;
  }
  HttpResult signed_post(const SigningDevice& device, std::string_view path, const json& body) {
    return http_call(device.call(testbed_->http_url(""), path, body, unix_now()));
  }
  // Checks with EXPECT because ASSERT works only in functions returning void; after a failed call
  // the caller gets an empty object. The advance list is left out of the body when there is
  // nothing to carry.
  json catch_up(const SigningDevice& device, json advance = json::array()) {
    json body = {{"conversation_id", "c1"}, {"want_envelopes", true}, {"user_id", device.user_id},
                 {"device_id", device.device_id}};
    if (!advance.empty()) body["advance"] = std::move(advance);
    const auto answer = signed_post(device, "/v1/conversations/catch-up", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json::object();
  }
  // Returns the raw answer without checking it, since the test needs to see refusals as well as
  // successes.
  HttpResult advance(const SigningDevice& device, std::int64_t seq) {
    return signed_post(device, "/v1/watermarks/advance",
                       {{"conversation_id", "c1"}, {"user_id", device.user_id}, {"device_id", device.device_id},
                        {"last_seq", seq}, {"last_fetched_at", "t"}});
  }
  // The device's cursor as the service keeps it (its world is saved after every change).
  std::optional<std::int64_t> cursor(const SigningDevice& device) {
    // Reads the saved world from the state folder instead of asking the service, so the result is
    // what was really stored, not what an answer claimed.
    const auto kept = read_kept_world(dir_.path() / "state");
    // The message is evaluated only when the check fails, so the optional is never dereferenced
    // while empty.
    EXPECT_FALSE(kept.problem) << *kept.problem;
    auto found = kept.world.device_cursors.find(device_cursor_key(device.user_id, device.device_id, "c1"));
    // No cursor at all is told apart from a cursor at 0, which is how the test sees that a refused
    // advance left no trace.
    if (found == kept.world.device_cursors.end()) return std::nullopt;
    return found->second.last_seq;
  }

  TempDir dir_;
  SigningDevice ada_{"u-ada", "d-ada"};
  SigningDevice bo_{"u-bo", "d-bo"};
  // Declared after dir_, so it is destroyed first and the testbed stops while its state folder
  // still exists. It is optional because it can only be built in SetUp, from that folder's path.
  std::optional<InProcessTestbed> testbed_;
};

// The refused attempts come first, while the device has no cursor yet, so anything stored by
// mistake would show. Only then is the cursor moved to the head.
TEST_F(honest_cursors, ACatchUpNamesTheLogsHeadAndNoCursorMovesPastIt) {
  const json answer = catch_up(ada_);
  EXPECT_EQ(answer["seq_heads"], (json{{{"conversation_id", "c1"}, {"seq", 2}}})) << answer.dump();
  EXPECT_EQ(answer["envelopes"].size(), 2u);

  // 3 is the smallest value past the head of 2, so this pins the exact limit.
  const auto past = advance(ada_, 3);
  EXPECT_EQ(past.status, 400) << past.body;
  EXPECT_NE(past.body.find("last_seq 3 is past the head 2 of conversation c1"), std::string::npos) << past.body;
  EXPECT_FALSE(cursor(ada_)) << "a refused advance moves nothing";

  // The same cursor riding on a catch-up is not taken either; one at the head is.
  const json carried = catch_up(ada_, {{{"conversation_id", "c1"}, {"device_id", "d-ada"}, {"last_seq", 9},
                                        {"last_fetched_at", "t"}}});
  // The catch-up itself still succeeds, as catch_up checks for a 200; the bad cursor is only left
  // out of the advanced count, where the watermark post fails outright.
  EXPECT_EQ(carried["advanced"], 0) << carried.dump();
  EXPECT_FALSE(cursor(ada_));
  // The limit includes the head itself: 2 is taken where 3 was not.
  const auto at_head = advance(ada_, 2);
  EXPECT_EQ(at_head.status, 200) << at_head.body;
  EXPECT_EQ(cursor(ada_), 2);
  // Without a cursor the same call returned both envelopes; with the cursor at 2 nothing lies
  // beyond it.
  EXPECT_TRUE(catch_up(ada_)["envelopes"].empty());
}

TEST_F(honest_cursors, OnlyTheDeviceAWelcomeWasSentToMayAcknowledgeIt) {
  // The list mixes a foreign welcome with the caller's own, to show that one wrong id refuses the
  // whole list instead of handling the part that is allowed.
  const auto others = signed_post(bo_, "/v1/welcomes/ack", {{"welcome_ids", {"w-ada", "w-bo"}}, {"user_id", "u-bo"}});
  EXPECT_EQ(others.status, 403) << others.body;
  EXPECT_NE(others.body.find("welcome w-ada is not addressed to this device"), std::string::npos) << others.body;
  // Counts the welcomes still waiting for a device. Fetching does not mark them handled, so it can
  // be called repeatedly between steps. After a failed call it gives 99, which no check below
  // expects.
  const auto pending = [&](const SigningDevice& device) {
    const auto answer = signed_post(device, "/v1/welcomes/fetch",
                                    {{"user_id", device.user_id}, {"device_id", device.device_id},
                                     {"count_key_packages_in_suite", 82}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? json::parse(answer.body)["welcomes"].size() : 99u;
  };
  EXPECT_EQ(pending(ada_), 1u) << "nothing was marked";
  EXPECT_EQ(pending(bo_), 1u) << "not even the caller's own";

  // An id that no welcome has does not cause a refusal, unlike one addressed to another device:
  // w-bo is still acknowledged and the answer is 204.
  const auto own = signed_post(bo_, "/v1/welcomes/ack", {{"welcome_ids", {"w-bo", "w-unknown"}}, {"user_id", "u-bo"}});
  EXPECT_EQ(own.status, 204) << own.body;
  EXPECT_EQ(pending(bo_), 0u);
  EXPECT_EQ(pending(ada_), 1u);
}

}  // namespace
}  // namespace venlox::testbed
