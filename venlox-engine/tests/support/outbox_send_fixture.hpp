#pragma once
// This device and a member in one group against the in-process testbed, with the outbox's
// clock sped up: sends through the send command, answers of the send route overridden for a
// number of posts, and what the envelope log of "c1" holds.
#include <nlohmann/json.hpp>

#include "joined_group_fixture.hpp"
#include "outbox_fixture.hpp"
#include "venlox/core/outbox_slots.hpp"
#include "venlox/engine/outbox/send_message.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"

namespace venlox::engine::testing {

using message_store::MessageRow;
using outbox::SendMessageRequest;

class OutboxSendTest : public JoinedGroupTest {
 protected:
  void SetUp() override {
    JoinedGroupTest::SetUp();
    if (HasFatalFailure()) return;
    sleep_.install(core::outbox_slots(state()).clock());
  }

  static SendMessageRequest request(std::string content, std::optional<std::string> id = std::nullopt) {
    return SendMessageRequest{.conversation_id = kConversation, .sender_id = kMlsUser, .content = std::move(content),
                              .message_id = std::move(id)};
  }
  core::CoreResult<message_store::MessageRow> send(SendMessageRequest r, outbox::RetryOptions options = {}) {
    return run(outbox::run_send_message(handle(), std::move(r), std::move(options)));
  }
  std::vector<std::string> logged_ids() {
    std::vector<std::string> ids;
    for (const auto& e : logged()) ids.push_back(e.id);
    return ids;
  }
  // The one integer a query answers; -1 (and a failure) when it answers none.
  std::int64_t count(const std::string& sql) {
    auto n = db().query_optional_integer(sql);
    EXPECT_TRUE(n && *n) << sql;
    return n && *n ? **n : -1;
  }
  std::optional<std::string> send_state(const std::string& id) {
    auto r = db().query_optional_text("SELECT ifnull(send_state, 'delivered') FROM message WHERE id = ?1",
                                      {std::string_view(id)});
    return r ? *r : std::nullopt;
  }
  // The group's stored MLS state, every key and value in order.
  std::string group_state() {
    auto text = db().query_optional_text("SELECT ifnull(group_concat(hex(key) || ':' || hex(value), ','), '') FROM "
                                         "(SELECT key, value FROM mls_kv ORDER BY scope, key)");
    EXPECT_TRUE(text && *text);
    return text && *text ? **text : std::string();
  }
  // The retry waits asked of the outbox clock (lease polls and renewals left out).
  std::vector<std::chrono::milliseconds> retry_waits() {
    using namespace std::chrono_literals;
    std::vector<std::chrono::milliseconds> out;
    for (auto d : sleep_.delays())
      if (d == 2s || d == 5s || d == 15s) out.push_back(d);
    return out;
  }

  FastSleep sleep_;
};
}  // namespace venlox::engine::testing
