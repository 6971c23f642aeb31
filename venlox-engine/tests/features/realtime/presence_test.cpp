// Presence and the interface's subscription over rooms that stand in for connected ones: who
// is reported present and active, in which order, to which sink; the activity attribute each
// room carries; and the direct publish into a registered room.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../support/logged_state_fixture.hpp"
#include "realtime_stand_ins.hpp"
#include "venlox/engine/realtime/presence.hpp"
#include "venlox/engine/realtime/registry.hpp"
#include "venlox/engine/realtime/room_publish.hpp"
#include "venlox/engine/realtime/sfu_gate.hpp"
#include "venlox/engine/realtime/subscription.hpp"

namespace venlox::engine::realtime {
namespace {

namespace asio = boost::asio;

using FakeRoom = stand_ins::StandInRoom;
using stand_ins::RecordingSink;

// Expected texts are produced by the program's own writer, so these tests check which reports are
// made and in what order; the exact wording is fixed by the event format tests.
std::string presence(std::string_view user, std::string_view room, bool present, bool active) {
  return realtime_event_text(presence_changed_event(std::string(user), std::string(room), present, active));
}

RemoteParticipant participant(std::string identity, std::optional<std::string> active = std::nullopt) {
  RemoteParticipant p{.identity = std::move(identity), .name = {}, .attributes = {}};
  // Without a value the attribute is absent and not empty, which is how a participant that has set
  // nothing looks.
  if (active) p.attributes["active"] = *active;
  return p;
}

// Answers from a fixed table (identity → client identity); everything else stays unresolved.
struct TableResolver {
  std::map<std::string, std::string> table;
  // Kept so that tests can check both that no question was asked and which identity came last in
  // one.
  std::vector<std::vector<std::string>> asked;

  IdentityResolver resolver() {
    return [this](std::string, std::vector<std::string> identities) -> asio::awaitable<ResolvedIdentityMap> {
      asked.push_back(identities);
      ResolvedIdentityMap out;
      for (const auto& identity : identities) {
        const auto found = table.find(identity);
        // An unknown identity is answered with itself and no name, the same fallback the
        // participant cache gives for identities it could not resolve.
        out[identity] = {found == table.end() ? identity : found->second, ""};
      }
      co_return out;
    };
  }
};

TEST(realtime_presence, ActivityFlagIsFalseOnlyForExactZero) {
  struct Case {
    std::optional<std::string> value;
    bool active;
  };
  // The text is compared as it stands, without trimming or reading it as a number: " 0" and "00"
  // count as active. A missing attribute counts as active as well, so a client that sets nothing
  // is shown as active.
  for (const Case& c : {Case{"0", false}, Case{"1", true}, Case{"", true}, Case{" 0", true}, Case{"00", true},
                        Case{std::nullopt, true}}) {
    EXPECT_EQ(participant_active(participant("x", c.value).attributes), c.active) << c.value.value_or("<absent>");
  }
}

TEST(realtime_presence, PresentUsersCombineDevices) {
  const ResolvedIdentityMap resolved = {{"d-1", {"u2:1", ""}},        {"d-2", {"u2:2", ""}},
                                        {"d-3", {"u3:3", ""}},        {"d-own", {"u1:o", ""}},
                                        {"d-unknown", {"d-unknown", ""}}, {"u4:t", {"u4:t", ""}},
                                        {"venlox-ds", {"venlox-ds", ""}}};
  struct Case {
    std::vector<ParticipantEntry> entries;
    std::map<std::string, bool> users;
  };
  // A user is active when at least one device is: d-1 is inactive and d-2 active, both belong to
  // u2, so u2 is active. The signed-in user u1 is left out, as are resolved texts that name no
  // user, such as "d-unknown" and "venlox-ds". An entry without an answer in the map is skipped.
  const Case cases[] = {
      {{{"d-1", false}, {"d-2", true}}, {{"u2", true}}},
      {{{"d-1", false}, {"d-2", false}}, {{"u2", false}}},
      {{{"d-own", true}, {"d-3", false}}, {{"u3", false}}},
      {{{"d-unknown", true}, {"venlox-ds", true}, {"u4:t", true}}, {{"u4", true}}},
      {{{"d-not-in-answer", true}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(present_users(c.entries, resolved, "u1"), c.users);
}

class realtime_registry_test : public testing::LoggedStateTest {
 protected:
  std::shared_ptr<RealtimeRegistry> registry() { return realtime_registry(*state_); }
  void add_room(const std::string& id, std::shared_ptr<FakeRoom> room) {
    // The lambda takes its values as parameters and captures nothing. Parameters are copied into
    // the coroutine's frame, whereas captures stay in the closure, which may be gone when the
    // coroutine resumes.
    run([](std::shared_ptr<RealtimeRegistry> r, std::string room_id, std::shared_ptr<FakeRoom> handle) -> asio::awaitable<void> {
      auto guard = co_await hold(r->lock);
      // Task and abort are left empty, so nothing runs behind the room and what a sink receives
      // comes from the calls the test makes.
      r->rooms[room_id] = RegisteredRoom{.room = std::move(handle), .task = {}, .abort = {}};
    }(registry(), id, std::move(room)));
  }
  // The own user defaults to "u1"; passing std::nullopt stands for nobody being signed in.
  std::shared_ptr<RecordingSink> subscribe(TableResolver& resolver, std::optional<std::string> own = "u1") {
    auto sink = std::make_shared<RecordingSink>();
    run(subscribe_realtime_with(*registry(), resolver.resolver(), sink, std::move(own)));
    return sink;
  }
};

// The participants are listed out of order so that the ascending result cannot come from their
// position. User a has two devices, both "0", and is reported once as inactive. User c has no
// attribute and counts as active. The own device and the unresolved "d-opaque" give no report.
TEST_F(realtime_registry_test, ReplayReportsOtherUsersInAscendingOrder) {
  auto room = std::make_shared<FakeRoom>();
  room->participants = {participant("d-c"), participant("d-a", "0"), participant("d-b", "1"), participant("d-a2", "0"),
                        participant("d-own", "1"), participant("d-opaque")};
  add_room("g1", room);
  TableResolver resolver{.table = {{"d-c", "c:1"}, {"d-a", "a:1"}, {"d-a2", "a:2"}, {"d-b", "b:1"}, {"d-own", "u1:9"}}};
  const auto sink = subscribe(resolver);
  EXPECT_EQ(sink->texts, (std::vector<std::string>{presence("a", "g1", true, false), presence("b", "g1", true, true),
                                                    presence("c", "g1", true, true)}));
}

TEST_F(realtime_registry_test, SubscribingWithoutRoomsOrUserReplaysNothing) {
  TableResolver resolver;
  const auto sink = subscribe(resolver);
  EXPECT_TRUE(sink->texts.empty());
  EXPECT_TRUE(resolver.asked.empty()) << "no room: no resolution";
  auto room = std::make_shared<FakeRoom>();
  // This identity already names a user, so a replay would have reported u2; the silence below is
  // due to the missing signed-in user.
  room->participants = {participant("u2:t")};
  add_room("g1", room);
  const auto nobody = subscribe(resolver, std::nullopt);
  EXPECT_TRUE(nobody->texts.empty());
  EXPECT_TRUE(resolver.asked.empty()) << "no signed-in user: no replay";
}

// The registry holds one sink at a time, and subscribing again replaces it. The first sink stays
// empty although it still exists.
TEST_F(realtime_registry_test, ASecondSubscriptionTakesEveryLaterEvent) {
  TableResolver resolver;
  const auto first = subscribe(resolver);
  const auto second = subscribe(resolver);
  // The last argument is the activity of a present user. false gives present and inactive;
  // std::nullopt, on the next line, means the user is gone, which is written as present false with
  // active true.
  run(emit_presence_changed(*registry(), "u2", "g1", false));
  run(emit_presence_changed(*registry(), "u3", "g1", std::nullopt));
  EXPECT_TRUE(first->texts.empty());
  EXPECT_EQ(second->texts, (std::vector<std::string>{presence("u2", "g1", true, false), presence("u3", "g1", false, true)}));
}

TEST_F(realtime_registry_test, ParticipantUpdateReportsThatUserOnly) {
  auto room = std::make_shared<FakeRoom>();
  add_room("g1", room);
  TableResolver resolver{.table = {{"d-1", "u2:1"}, {"d-2", "u2:2"}, {"d-own", "u1:2"}, {"d-3", "u3:1"}}};
  const auto sink = subscribe(resolver);
  struct Case {
    std::vector<RemoteParticipant> participants;
    std::string changed;
    std::vector<std::string> events;
  };
  // The report is computed from the whole room and not from the changed device. In the third case
  // d-1 is no longer in the list, yet it is still resolved to u2, which is how a user who has left
  // can be named; no device of u2 remains, so present is false.
  const Case cases[] = {
      // Two devices, one inactive: present and active whichever changed.
      {{participant("d-1", "0"), participant("d-2"), participant("d-3", "0")}, "d-1", {presence("u2", "g1", true, true)}},
      {{participant("d-1", "0"), participant("d-2", "0")}, "d-2", {presence("u2", "g1", true, false)}},
      // The last device left.
      {{participant("d-3")}, "d-1", {presence("u2", "g1", false, true)}},
      // The signed-in user's own device, and an identity nobody resolves: nothing.
      {{participant("d-own")}, "d-own", {}},
      {{participant("d-9")}, "d-9", {}},
  };
  for (const auto& c : cases) {
    room->participants = c.participants;
    // The sink is shared by the cases, so it is emptied to leave just the reports of the current
    // one.
    sink->texts.clear();
    run(publish_participant_presence_with(*registry(), resolver.resolver(), *room, "g1", "u1", c.changed));
    EXPECT_EQ(sink->texts, c.events) << c.changed;
    // Guards the next line, since back() on an empty vector is undefined.
    ASSERT_FALSE(resolver.asked.empty());
    EXPECT_EQ(resolver.asked.back().back(), c.changed) << "the changed identity is asked for last";
  }
}

TEST_F(realtime_registry_test, ActivityFollowsPresenceAndWindow) {
  struct Step {
    bool set_active;  // true: set_presence_active; false: window hidden
    bool value;
    bool changed;
    bool effective;
  };
  // Effective activity is "active and not hidden", and changed tells whether that combination
  // moved, not whether the stored flag did. The steps build on each other and must stay in order:
  // while hidden, storing false and then true reports no change, and showing the window brings
  // activity back because the last stored value was true.
  const Step steps[] = {
      {true, true, false, true},    // repeating the current value
      {true, false, true, false},   //
      {true, true, true, true},     //
      {false, true, true, false},   // hidden to the tray
      {true, false, false, false},  // a change while hidden changes nothing
      {true, true, false, false},   //
      {false, false, true, true},   // shown again
  };
  for (const auto& step : steps) {
    const bool changed = run(step.set_active ? store_presence_active(*registry(), step.value)
                                             : store_window_hidden(*registry(), step.value));
    EXPECT_EQ(changed, step.changed);
    // The combined value is read under the registry's lock, the same way rooms are added, and the
    // registry is passed as a parameter so that the coroutine keeps it alive.
    EXPECT_EQ(run([](std::shared_ptr<RealtimeRegistry> r) -> asio::awaitable<bool> {
                auto guard = co_await hold(r->lock);
                co_return r->effective_activity();
              }(registry())),
              step.effective);
  }
}

TEST_F(realtime_registry_test, ActivityPassWritesEveryRoomAndLogsRefusals) {
  auto g1 = std::make_shared<FakeRoom>();
  auto g2 = std::make_shared<FakeRoom>();
  auto inbox = std::make_shared<FakeRoom>();
  // This room turns its write down. The other two must still get theirs, and the refusal must
  // appear in the log with the room's id.
  g2->refusal = "engine closed";
  add_room("g1", g1);
  add_room("g2", g2);
  add_room("inbox-u1", inbox);
  using Attributes = std::vector<std::map<std::string, std::string>>;

  run(write_room_activity_if_inactive(*registry(), "g1"));
  EXPECT_TRUE(g1->attribute_writes.empty()) << "an active user's new room needs no attribute";

  run(store_presence_active(*registry(), false));
  // Passing std::nullopt means the pass is not limited to one room.
  run(room_activity_pass(*registry(), std::nullopt));
  EXPECT_EQ(g1->attribute_writes, (Attributes{{{"active", "0"}}}));
  EXPECT_EQ(inbox->attribute_writes, (Attributes{{{"active", "0"}}}));
  EXPECT_NE(log_text().find("[realtime] activity for room g2 not written: engine closed"), std::string::npos);

  // Writes again although the inbox already carries the value: the write depends on the current
  // activity and not on what the room was told before.
  run(write_room_activity_if_inactive(*registry(), "inbox-u1"));
  EXPECT_EQ(inbox->attribute_writes, (Attributes{{{"active", "0"}}, {{"active", "0"}}}));
  EXPECT_EQ(g1->attribute_writes.size(), 1u) << "only the named room";
}

TEST_F(realtime_registry_test, SetPresenceActiveWritesRoomsInTheBackground) {
  auto g1 = std::make_shared<FakeRoom>();
  add_room("g1", g1);
  run(set_presence_active(state_, false));
  // The writes run as background tasks. Waiting here keeps the "0" ahead of the later "1" and
  // makes the recorded list complete before it is compared.
  ASSERT_TRUE(state_->wait_for_tasks(std::chrono::seconds(10)));
  run(set_presence_active(state_, false));  // unchanged: nothing started
  ASSERT_TRUE(state_->wait_for_tasks(std::chrono::seconds(10)));
  // The stored flag is already false, so hiding and showing the window leave the effective
  // activity as it was. The next write comes from turning the flag back on, which gives two writes
  // in total.
  run(realtime_set_hidden(state_, true));  // inactive already: nothing started
  run(realtime_set_hidden(state_, false));
  run(set_presence_active(state_, true));
  ASSERT_TRUE(state_->wait_for_tasks(std::chrono::seconds(10)));
  using Attributes = std::vector<std::map<std::string, std::string>>;
  EXPECT_EQ(g1->attribute_writes, (Attributes{{{"active", "0"}}, {{"active", "1"}}}));
}

TEST_F(realtime_registry_test, DirectPublishGoesOnlyIntoARegisteredRoom) {
  auto g1 = std::make_shared<FakeRoom>();
  add_room("g1", g1);
  run([](std::shared_ptr<RealtimeRegistry> r) -> asio::awaitable<void> {
    auto guard = co_await hold(r->lock);
    // Marks g2 as being connected without registering it, the state in which a publish has to
    // treat it as not there.
    r->connecting.emplace("g2", 1);
  }(registry()));
  EXPECT_EQ(run(find_connected_room(*registry(), "g2")), nullptr) << "a room still connecting is not found";
  nlohmann::ordered_json event = {{"group_id", "g1"}, {"type", "membership_changed"}};
  // Publishing into a room that is not registered succeeds without sending; the count of one below
  // shows that this event went nowhere.
  ASSERT_TRUE(run(publish_room_event(state_, "g2", event, "publish_membership_changed")));
  ASSERT_TRUE(run(publish_room_event(state_, "g1", event, "publish_membership_changed")));
  ASSERT_EQ(g1->published.size(), 1u);
  EXPECT_EQ(g1->published[0].payload, R"({"group_id":"g1","type":"membership_changed"})");
  EXPECT_TRUE(g1->published[0].reliable);
  EXPECT_EQ(g1->published[0].topic, std::nullopt);
  EXPECT_TRUE(g1->published[0].destination_identities.empty());
  g1->refusal = "data channel closed";
  // Unlike a missing room, a registered room that refuses is reported to the caller, with the
  // given operation name put before the room's own reason.
  auto refused = run(publish_room_event(state_, "g1", event, "publish_membership_changed"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "publish_membership_changed: data channel closed");
}

TEST_F(realtime_registry_test, SignalsGoIntoConnectedRoomsOnlyAndRefusalsAreSilent) {
  auto g1 = std::make_shared<FakeRoom>();
  add_room("g1", g1);
  // Neither id is given, and both are written as null. The next call gives both, and both are
  // written, so the signal does not insist on exactly one.
  ASSERT_TRUE(run(publish_typing(state_, "g1", std::nullopt, std::nullopt, true)));
  ASSERT_TRUE(run(publish_typing(state_, "g1", "c1", "d1", false)));
  ASSERT_TRUE(run(publish_voice_presence(state_, "g1", "c1", false)));
  ASSERT_TRUE(run(publish_voice_presence(state_, "g1", "v2", true)));
  // The first id names the room and the second the channel. "c1" is not a registered room, so
  // nothing is looked up by channel.
  ASSERT_TRUE(run(publish_typing(state_, "c1", "c1", std::nullopt, true))) << "no such room: success, nothing sent";
  struct Sent {
    std::string payload;
    bool reliable;
  };
  // Typing signals are sent unreliably and voice presence reliably. A lost typing signal is
  // replaced by the next one, while a lost join or leave would leave others with a wrong picture.
  const Sent expected[] = {
      {R"({"channel_id":null,"conversation_id":null,"is_typing":true,"type":"typing"})", false},
      {R"({"channel_id":"c1","conversation_id":"d1","is_typing":false,"type":"typing"})", false},
      {R"({"channel_id":"c1","type":"voice_left"})", true},
      {R"({"channel_id":"v2","type":"voice_joined"})", true},
  };
  // The sizes are compared with an ASSERT because the loop indexes both lists together.
  ASSERT_EQ(g1->published.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(g1->published[i].payload, expected[i].payload);
    EXPECT_EQ(g1->published[i].reliable, expected[i].reliable) << expected[i].payload;
    EXPECT_EQ(g1->published[i].topic, std::nullopt);
    EXPECT_TRUE(g1->published[i].destination_identities.empty());
  }
  g1->refusal = "closed";
  // The same refusal that publish_room_event passes back as an error ends in success here, so a
  // caller cannot learn from the result whether the signal was sent.
  EXPECT_TRUE(run(publish_voice_presence(state_, "g1", "c1", true)));
  EXPECT_EQ(log_text().find("closed"), std::string::npos) << "a refused signal is not logged";
}

TEST_F(realtime_registry_test, GateIsSharedByTheProcessRegistryIsPerAccount) {
  // Built on the same process handle but with its own data directory, which makes it a second
  // account within one process. The state below has its own runtime and process context and so
  // stands for another process.
  auto second_account = core::AppState::create(core::AppConfig{}, state_->process_handle(),
                                               std::make_shared<core::DataPaths>(dir_ / "second", true));
  core::Runtime other_runtime{1, 1};
  auto other_process = core::AppState::create(core::AppConfig{}, std::make_shared<core::ProcessContext>(other_runtime),
                                              std::make_shared<core::DataPaths>(dir_ / "third", true));
  EXPECT_EQ(sfu_gate(*state_), sfu_gate(*second_account)) << "every room and the voice session of a process";
  EXPECT_NE(sfu_gate(*state_), sfu_gate(*other_process));
  EXPECT_EQ(history_transfer_notifier(*state_), history_transfer_notifier(*second_account));
  EXPECT_NE(realtime_registry(*state_), realtime_registry(*second_account)) << "rooms and sink belong to one account";
  // Repeated calls for one account must give the same object; otherwise the rooms and the sink
  // would be split between registries.
  EXPECT_EQ(realtime_registry(*state_), realtime_registry(*state_));
  EXPECT_EQ(participant_identity_cache(*state_), participant_identity_cache(*state_));
  EXPECT_NE(participant_identity_cache(*state_), participant_identity_cache(*second_account));
}

TEST(realtime_registry, ChannelSinkWritesOneJsonTextAndPassesFailuresBack) {
  std::vector<std::string> sent;
  bool closed = false;
  // The sink hands over the finished text and returns the callback's answer. The closed check
  // comes before the text is stored, so the refused "g2" event is not in the list compared at the
  // end.
  ChannelSink sink([&](std::string json) -> std::expected<void, std::string> {
    if (closed) return std::unexpected("channel closed");
    sent.push_back(std::move(json));
    return {};
  });
  EXPECT_TRUE(sink.emit(realtime_reconnected_event("g1")));
  closed = true;
  auto failed = sink.emit(realtime_reconnected_event("g2"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "channel closed");
  EXPECT_EQ(sent, std::vector<std::string>{R"({"type":"realtime_reconnected","room_id":"g1"})"});
}

}  // namespace
}  // namespace venlox::engine::realtime
