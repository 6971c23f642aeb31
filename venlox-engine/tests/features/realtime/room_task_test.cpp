// The room task over stand-in rooms, streams, tokens and a clock that the streams move: what
// each room event becomes for the interface, and how the task waits, reconnects, takes turns
// at the room server's gate and stops once the room is gone.
#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/logged_state_fixture.hpp"
#include "realtime_stand_ins.hpp"
#include "venlox/engine/realtime/room_task.hpp"

namespace venlox::engine::realtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using stand_ins::RecordingSink;
using stand_ins::StandInRoom;

struct Clock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

// Hands out its events, then moves the clock by its lifetime and ends.
class ScriptedStream final : public RoomEventStream {
 public:
  ScriptedStream(Clock& clock, std::chrono::nanoseconds lifetime, std::deque<RoomEvent> events)
      : clock_(clock), lifetime_(lifetime), events_(std::move(events)) {}
  asio::awaitable<std::optional<RoomEvent>> next() override {
    // The clock stands still while events are handed out, so the whole lifetime is added after the
    // last one. A further call after the end would add it again.
    if (events_.empty()) {
      clock_.now += lifetime_;
      co_return std::nullopt;
    }
    RoomEvent event = std::move(events_.front());
    events_.pop_front();
    co_return event;
  }

 private:
  // Held by reference, so the clock has to outlive the stream; successive streams of a room share
  // one clock.
  Clock& clock_;
  std::chrono::nanoseconds lifetime_;
  std::deque<RoomEvent> events_;
};

// An empty `from` makes a packet without a participant, as the verifications_changed packet below
// is.
RoomEvent data(std::optional<std::string> from, std::string payload) {
  return RoomEvent{.kind = RoomEvent::Kind::data, .participant = std::move(from), .local = false, .payload = std::move(payload)};
}
RoomEvent joined(std::string identity) {
  return RoomEvent{.kind = RoomEvent::Kind::participant_joined, .participant = std::move(identity), .local = false, .payload = {}};
}

// Compared as whole lists, so an extra, missing or reordered sweep fails a test too.
struct Sweep {
  std::string conversation;
  std::string user;
  bool leave;
  friend bool operator==(const Sweep&, const Sweep&) = default;
};

class realtime_room_task : public testing::LoggedStateTest {
 protected:
  void SetUp() override {
    LoggedStateTest::SetUp();
    registry_ = std::make_shared<RealtimeRegistry>();
    sink_ = std::make_shared<RecordingSink>();
    registry_->sink = sink_;
    registry_->rooms["g1"] = RegisteredRoom{.room = first_room_, .task = {}, .abort = {}};
  }

  // Copies the gate, notifier and word-count pointers when called, so a test that swaps gate_ must
  // do it before run_task. The lambdas hold `this`, and several are coroutines that read it
  // through their closure; the closures live in the services of the returned task, and the fixture
  // must outlive the run.
  RoomTask task() {
    RoomTaskServices services;
    services.connect = [this](std::string, std::string token) -> asio::awaitable<std::expected<RoomConnection, ConnectFailure>> {
      tokens_used_.push_back(token);
      // Running out of scripted connections is a server fault (the second field), so it bears on
      // the gate and does not just fail the attempt.
      if (connects_.empty()) co_return std::unexpected(ConnectFailure{"no more rooms", true});
      auto next = std::move(connects_.front());
      connects_.pop_front();
      co_return next;
    };
    services.fetch_token = [this](std::string room) -> asio::awaitable<core::CoreResult<core::RoomAccess>> {
      ++token_requests_;
      // Runs inside the request, with a count that starts at 1, before the answer is picked. A
      // test can remove the room at request n, and the task still receives that request's answer
      // and acts on it before it notices the removal.
      if (on_token) on_token(token_requests_);
      if (tokens_.empty()) co_return std::unexpected(core::CoreError::message("token refused"));
      auto next = tokens_.front();
      tokens_.pop_front();
      // Tests the optional and not the bool inside it: an entry without a value is refused, just
      // as an empty queue is.
      if (!next) co_return std::unexpected(core::CoreError::message("token refused"));
      co_return core::RoomAccess{.token = "token-for-" + room, .url = "wss://sfu"};
    };
    services.resolve = [this](std::string, std::vector<std::string> identities) -> asio::awaitable<ResolvedIdentityMap> {
      ++resolves_;
      ResolvedIdentityMap out;
      for (const auto& identity : identities) {
        const auto found = identities_.find(identity);
        // An unknown identity resolves to itself with an empty name: d-unresolved gives
        // {"d-unresolved", ""}, with no user part before a colon as in u2:bob.
        out[identity] = found == identities_.end() ? CachedIdentity{identity, ""} : found->second;
      }
      co_return out;
    };
    // Records the delay and returns at once, leaving clock_ alone, so back-off shows up in sleeps_
    // and does not lengthen a stream's measured life.
    services.sleep = [this](std::chrono::seconds delay) -> asio::awaitable<void> {
      sleeps_.push_back(static_cast<unsigned>(delay.count()));
      co_return;
    };
    services.now = [this] { return clock_.now; };
    services.start_membership_sweep = [this](std::string conversation, std::string user, bool leave) {
      sweeps_.push_back({std::move(conversation), std::move(user), leave});
    };
    services.history_transfer = history_;
    services.history_transfer_words = words_;
    services.gate = gate_;
    // The wait at the gate runs in real time, unlike the sleeps above. The short limit lets a task
    // get past a gate that nobody opens.
    services.gate_limit = 20ms;
    return RoomTask{.registry = registry_, .services = std::move(services), .own_user_id = "u1", .room_id = "g1"};
  }

  // Ends the task at its next check: the room leaves the registry.
  void remove_room() {
    // Blocks until the room is erased under the registry's lock. When this is called before
    // run_task, the first stream still plays to its end and one wait follows; then the task stops
    // without asking for a token.
    run([](std::shared_ptr<RealtimeRegistry> r) -> asio::awaitable<void> {
      auto guard = co_await hold(r->lock);
      r->rooms.erase("g1");
    }(registry_));
  }

  // Blocks until the task ends. The lifetime picks the first back-off: under 10 s it is 30, from
  // 10 s on it is 5.
  void run_task(std::chrono::nanoseconds first_lifetime, std::deque<RoomEvent> events = {}) {
    auto stream = std::make_shared<ScriptedStream>(clock_, first_lifetime, std::move(events));
    run(room_event_task(task(), RoomConnection{.room = first_room_, .events = stream}));
  }

  Clock clock_;
  std::shared_ptr<RealtimeRegistry> registry_;
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<StandInRoom> first_room_ = std::make_shared<StandInRoom>();
  std::shared_ptr<SfuGate> gate_ = std::make_shared<SfuGate>();
  std::shared_ptr<Notifier> history_ = std::make_shared<Notifier>();
  std::shared_ptr<HistoryTransferWords> words_ = std::make_shared<HistoryTransferWords>();
  // The user id is the part before the colon: packets from d-bob go out as user u2, those from
  // d-me as u1, the task's own user.
  std::map<std::string, CachedIdentity> identities_ = {{"d-bob", {"u2:bob", "Bob"}}, {"d-me", {"u1:me", "Me"}}};
  std::deque<std::optional<bool>> tokens_;  // true: a token; none: refused
  std::deque<std::expected<RoomConnection, ConnectFailure>> connects_;
  std::function<void(int)> on_token;
  int token_requests_ = 0;
  int resolves_ = 0;
  std::vector<std::string> tokens_used_;
  std::vector<unsigned> sleeps_;
  std::vector<Sweep> sweeps_;
};

// Twelve events give ten lines. One of the two profile_changed packets, the unresolved device's
// typing and the local attribute change yield nothing; the resumed event yields two, the
// reconnection and then the presence of Bob, who is in the room. The user_id "evil" in the first
// packet is replaced by u2, taken from the sender's identity.
TEST_F(realtime_room_task, RoomEventsBecomeRealtimeEvents) {
  // The joined event carries no attributes, so the active:false in the expected presence lines
  // comes from the "0" here.
  first_room_->participants = {RemoteParticipant{.identity = "d-bob", .name = "Bob", .attributes = {{"active", "0"}}}};
  std::deque<RoomEvent> events = {
      data("d-bob", R"({"type":"typing","channel_id":"c1","user_id":"evil","is_typing":true})"),
      data("d-bob", R"({"type":"profile_changed","user_id":"u9"})"),
      data("venlox-ds", R"({"type":"profile_changed","user_id":"u9"})"),
      data(std::nullopt, R"({"type":"verifications_changed"})"),
      data("d-me", R"({"type":"voice_joined","channel_id":"v1"})"),
      data("d-unresolved", R"({"type":"typing","channel_id":"c1","is_typing":true})"),
      data("d-bob", R"({"type":"membership_changed","group_id":"g1","kind":"leave"})"),
      data("venlox-ds", R"({"type":"membership_changed","kind":"join"})"),
      data("venlox-ds", R"({"type":"history_transfer","transfer_id":"t1","event":"offer"})"),
      joined("d-bob"),
      RoomEvent{.kind = RoomEvent::Kind::attributes_changed, .participant = "d-me-local", .local = true, .payload = {}},
      RoomEvent{.kind = RoomEvent::Kind::resumed, .participant = std::nullopt, .local = false, .payload = {}},
  };
  // With the room gone from the start, the task reads the stream to its end, sleeps 5 after its 40
  // s and stops: hence one sleep and no token request.
  remove_room();
  // The closure is gone after this statement, so the notifier comes in as a parameter, which the
  // coroutine keeps in its frame. A captured pointer would dangle by the time the coroutine runs.
  auto waiter = [](std::shared_ptr<Notifier> n) -> asio::awaitable<bool> {
    auto wait_call = n->wait_for(300s);
    co_return co_await std::move(wait_call);
  }(history_);
  auto woken = asio::co_spawn(runtime_.executor(), std::move(waiter), asio::use_future);
  // The waiter must be registered first, since a wake-up with nobody waiting is not kept. If the
  // offer came too early, woken.get() would sit out the 300 s and give false.
  for (int spins = 0; history_->waiters() == 0 && spins < 2000; ++spins) std::this_thread::sleep_for(1ms);
  run_task(40s, std::move(events));
  EXPECT_TRUE(woken.get()) << "the history transfer was woken";
  EXPECT_EQ(words_->count("t1", {"offer"}), 1u) << "the word is counted for its copy";
  // Counts are kept per transfer and per word, so the single offer for t1 shows up neither under
  // other words nor under t2.
  EXPECT_EQ(words_->count("t1", {"chunk_acked", "chunk_stored"}), 0u);
  EXPECT_EQ(words_->count("t2", {"offer"}), 0u);
  EXPECT_EQ(sink_->texts,
            (std::vector<std::string>{
                R"({"type":"typing","channel_id":"c1","conversation_id":null,"user_id":"u2","username":"Bob","is_typing":true})",
                R"({"type":"profile_changed","user_id":"u9"})",
                R"({"type":"verifications_changed"})",
                R"({"type":"voice_joined","channel_id":"v1","user_id":"u1","display_name":"Me"})",
                R"({"type":"membership_changed","conversation_id":"g1","kind":"leave","inviter_username":"Bob"})",
                R"({"type":"membership_changed","conversation_id":null,"kind":"join"})",
                R"({"type":"history_transfer","transfer_id":"t1","event":"offer"})",
                R"({"type":"presence_changed","user_id":"u2","room_id":"g1","present":true,"active":false})",
                R"({"type":"realtime_reconnected","room_id":"g1"})",
                R"({"type":"presence_changed","user_id":"u2","room_id":"g1","present":true,"active":false})",
            }));
  // The leave packet came from Bob's device, yet the sweep is started for u1, the task's own user.
  EXPECT_EQ(sweeps_, (std::vector<Sweep>{{"g1", "u1", true}})) << "a notice naming no conversation starts no sweep";
  EXPECT_NE(log_text().find("[realtime] resumed room g1"), std::string::npos);
  EXPECT_NE(log_text().find("[realtime] event stream closed for room g1 (was alive 40s), reconnecting…"), std::string::npos);
  EXPECT_NE(log_text().find("[realtime] room g1 removed, stopping reconnect"), std::string::npos);
  EXPECT_EQ(sleeps_, std::vector<unsigned>{5});
  EXPECT_EQ(token_requests_, 0);
}

// The service's notice of an accepted commit has the group's commits taken in, as a membership
// notice does; a malformed one starts nothing.
TEST_F(realtime_room_task, ACommitNoticeTakesTheGroupsCommitsIn) {
  remove_room();
  // The epoch of -1 makes the g2 notice malformed, so it gives neither a line nor a sweep, while
  // g3 shows that 0 is accepted. Standing between two good notices, it also shows that a bad one
  // does not end the stream.
  run_task(1s, {data("venlox-ds", R"({"type":"roster_changed","conversation_id":"g1","epoch_before":4,"epoch_after":5})"),
                data("venlox-ds", R"({"type":"roster_changed","conversation_id":"g2","epoch_before":-1,"epoch_after":5})"),
                data("venlox-ds", R"({"type":"roster_changed","conversation_id":"g3","epoch_before":0,"epoch_after":1})")});
  EXPECT_EQ(sink_->texts,
            (std::vector<std::string>{
                R"({"type":"roster_changed","conversation_id":"g1","epoch_before":4,"epoch_after":5})",
                R"({"type":"roster_changed","conversation_id":"g3","epoch_before":0,"epoch_after":1})"}));
  EXPECT_EQ(sweeps_, (std::vector<Sweep>{{"g1", "u1", false}, {"g3", "u1", false}}));
}

// The same leave packet starts a sweep in RoomEventsBecomeRealtimeEvents; here the missing sink
// alone makes the difference.
TEST_F(realtime_room_task, WithoutASubscriptionPacketsAreDroppedAndStartNothing) {
  // Clears the registry's pointer only. The fixture keeps sink_, which can therefore still be
  // checked for staying empty.
  registry_->sink.reset();
  remove_room();
  run_task(1s, {data("d-bob", R"({"type":"membership_changed","group_id":"g1","kind":"leave"})")});
  EXPECT_TRUE(sweeps_.empty());
  EXPECT_TRUE(sink_->texts.empty());
  EXPECT_EQ(resolves_, 0) << "nobody listens, so the sender is not looked up";
}

TEST_F(realtime_room_task, TokenFailuresWaitByTheRoomBackoff) {
  // The back-off's own table lives with the gate; this shows the task walks it after a
  // stream that lived long enough, up to the cap.
  const std::vector<unsigned> sleeps = {5, 10, 20, 40, 80, 160, 300, 300};
  // The last refused token comes with the room's removal; one more wait, then the check ends it.
  const int failures = static_cast<int>(sleeps.size()) - 1;
  on_token = [&](int n) {
    if (n == failures) remove_room();
  };
  // tokens_ stays empty, so each request is refused. The 2 min stream starts the waits at 5, and
  // request n follows the nth sleep; 160 doubles to 320 and is cut to 300. Request 7 removes the
  // room, its refusal leads to the eighth sleep, and then the task ends.
  run_task(2min);
  EXPECT_EQ(sleeps_, sleeps);
  EXPECT_EQ(token_requests_, failures);
  EXPECT_NE(log_text().find("[realtime] reconnect token error for room g1: token refused"), std::string::npos);
  EXPECT_FALSE(gate_->is_down()) << "a token failure says nothing about the room server";
}

TEST_F(realtime_room_task, ReconnectionSwapsTheRoomAndTellsTheInterface) {
  auto second_room = std::make_shared<StandInRoom>();
  second_room->participants = {RemoteParticipant{.identity = "d-bob", .name = "Bob", .attributes = {}}};
  // Two tokens for three requests: the third finds the queue empty and is refused, in the same
  // call in which on_token removes the room.
  tokens_ = {true, true};
  connects_.push_back(RoomConnection{.room = second_room, .events = std::make_shared<ScriptedStream>(clock_, 12s, std::deque<RoomEvent>{})});
  connects_.push_back(RoomConnection{.room = second_room, .events = std::make_shared<ScriptedStream>(clock_, 4s, std::deque<RoomEvent>{})});
  // While presence is inactive, the task writes active "0" into the room after a connection, so
  // the two connections make two writes.
  registry_->presence_active = false;
  // Shuts the gate with g1 itself as the prober. The task therefore keeps to its back-off instead
  // of waiting at the gate, and its connection can be seen to open it.
  gate_->report_failure("g1");
  std::shared_ptr<ConnectedRoom> registered_after_first;
  on_token = [&](int n) {
    // The second request falls after the first reconnected stream has ended and before the second
    // connection, so this reads what the first reconnection registered.
    if (n == 2) {
      registered_after_first = run([](std::shared_ptr<RealtimeRegistry> r) -> asio::awaitable<std::shared_ptr<ConnectedRoom>> {
        auto guard = co_await hold(r->lock);
        co_return r->rooms.at("g1").room;
      }(registry_));
    }
    if (n == 3) remove_room();
  };
  run_task(3s);
  EXPECT_EQ(registered_after_first, second_room) << "the registry holds the new room";
  EXPECT_FALSE(gate_->is_down()) << "a connection marks the server up";
  // Two entries for three requests: a refused token ends the attempt before connect is called.
  EXPECT_EQ(tokens_used_, (std::vector<std::string>{"token-for-g1", "token-for-g1"}));
  // 30 after a short first stream; 5 after one of 12 s; doubled after one of 4 s, and again
  // after the refused token that came with the removal.
  EXPECT_EQ(sleeps_, (std::vector<unsigned>{30, 5, 10, 20}));
  const std::string reconnected = R"({"type":"realtime_reconnected","room_id":"g1"})";
  // Bob has no "active" attribute in this room, and a participant without one counts as active.
  const std::string bob = R"({"type":"presence_changed","user_id":"u2","room_id":"g1","present":true,"active":true})";
  EXPECT_EQ(sink_->texts, (std::vector<std::string>{reconnected, bob, reconnected, bob}));
  using Attributes = std::vector<std::map<std::string, std::string>>;
  EXPECT_EQ(second_room->attribute_writes, (Attributes{{{"active", "0"}}, {{"active", "0"}}})) << "inactive: written anew";
  EXPECT_NE(log_text().find("[realtime] reconnected room g1"), std::string::npos);
  EXPECT_NE(log_text().find("[realtime] event stream closed again for room g1 (was alive 12s), reconnecting…"),
            std::string::npos);
}

// Each round makes one failing connection and looks at the gate from the second token request. By
// then the failure has been reported, but the task is still running and has not yet given up the
// prober role.
TEST_F(realtime_room_task, OnlyServerFaultsMarkTheServerDown) {
  struct Case {
    bool server_fault;
    bool down_after;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    // A fresh gate keeps the first round's down state out of the second.
    gate_ = std::make_shared<SfuGate>();
    // The previous round erased the room, and without an entry the task would stop before its
    // first token request.
    registry_->rooms["g1"] = RegisteredRoom{.room = first_room_, .task = {}, .abort = {}};
    tokens_ = {true};
    connects_.push_back(std::unexpected(ConnectFailure{"401 Unauthorized", c.server_fault}));
    std::optional<std::string> prober_seen;
    bool down_seen = false;
    // Without the reset the second round would count from 3, never meet n == 2 and never remove
    // the room, so the task would not end.
    token_requests_ = 0;
    on_token = [&](int n) {
      if (n == 2) {
        down_seen = gate_->is_down();
        prober_seen = gate_->prober();
        remove_room();
      }
    };
    run_task(1min);
    EXPECT_EQ(down_seen, c.down_after) << c.server_fault;
    EXPECT_EQ(prober_seen, c.down_after ? std::optional<std::string>("g1") : std::nullopt);
    EXPECT_EQ(gate_->prober(), std::nullopt) << "the ended task is no prober any more";
  }
  EXPECT_NE(log_text().find("[realtime] reconnect failed for room g1: 401 Unauthorized"), std::string::npos);
}

// "voice" reports first and holds the prober role, so g1 waits out the 20 ms limit and then finds
// its room gone. Without the closed gate, the 3 s stream would have led to a sleep of 30.
TEST_F(realtime_room_task, WaitsAtTheGateWhileAnotherPartyProbes) {
  gate_->report_failure("voice");
  remove_room();
  run_task(3s);
  EXPECT_TRUE(sleeps_.empty()) << "the gate wait stands in for the back-off";
  EXPECT_NE(log_text().find("[realtime] room g1: SFU down, waiting for the probe"), std::string::npos);
  EXPECT_EQ(gate_->prober(), "voice") << "another party's role is left alone";
  EXPECT_TRUE(gate_->is_down());
}

// The room server is away for 40 s (on each room's own scripted clock) and two rooms lose it
// together: the first to fail probes on its back-off, after 5, 10 and 20 s and then 40 s,
// when it gets through; the other waits at the gate from its first failure on and goes in once the
// prober opens it.
TEST_F(realtime_room_task, OneRoomProbesAnOutageWhileTheOtherWaitsAtTheGate) {
  struct RoomScript {
    std::string id;
    std::chrono::seconds elapsed{0};  // of its own sleeps
    std::vector<unsigned> sleeps;
    int failures = 0;
  };
  std::map<std::string, RoomScript> scripts = {{"g1", {.id = "g1"}}, {"inbox", {.id = "inbox"}}};
  // Guards scripts, which both tasks write from the runtime's threads. It is held in blocks that
  // end before any co_await: a coroutine may resume on another thread, and a std::mutex must be
  // unlocked by the thread that locked it.
  std::mutex lock;
  // One clock per room, so the end of one room's stream does not age the other's. The map is
  // complete before the tasks start, and each task touches its own entry only, so no lock is
  // needed.
  std::map<std::string, Clock> clocks = {{"g1", {}}, {"inbox", {}}};
  std::atomic<bool> server_back = false;
  const auto services_for = [&](const std::string& room_id) {
    RoomTaskServices services;
    services.connect = [&, room_id](std::string, std::string) -> asio::awaitable<std::expected<RoomConnection, ConnectFailure>> {
      if (!server_back) {
        const std::lock_guard guard(lock);
        ++scripts.at(room_id).failures;
        co_return std::unexpected(ConnectFailure{"connection refused", true});
      }
      // Back: this room is done once this connection's stream ends.
      auto guard = co_await hold(registry_->lock);
      // Erased before the connection is handed over: the task still reports the reconnection and
      // plays the 1 s stream, then sleeps once more and stops.
      registry_->rooms.erase(room_id);
      co_return RoomConnection{.room = std::make_shared<StandInRoom>(),
                               .events = std::make_shared<ScriptedStream>(clocks.at(room_id), 1s, std::deque<RoomEvent>{})};
    };
    services.fetch_token = [](std::string room) -> asio::awaitable<core::CoreResult<core::RoomAccess>> {
      co_return core::RoomAccess{.token = "token-for-" + room, .url = "wss://sfu"};
    };
    services.resolve = [](std::string, std::vector<std::string> identities) -> asio::awaitable<ResolvedIdentityMap> {
      ResolvedIdentityMap out;
      for (const auto& identity : identities) out[identity] = CachedIdentity{identity, ""};
      co_return out;
    };
    services.sleep = [&, room_id](std::chrono::seconds delay) -> asio::awaitable<void> {
      bool back = false;
      {
        const std::lock_guard guard(lock);
        RoomScript& script = scripts.at(room_id);
        script.sleeps.push_back(static_cast<unsigned>(delay.count()));
        script.elapsed += delay;
        // The prober's total runs 5, 15, 35, 75, so its fourth sleep is the one that brings the
        // server back. The waiting room stops at 5 + 10 = 15 and never gets there.
        back = script.elapsed >= 40s;
      }
      // Both lose the server together: neither tries before the other's first wait began.
      // And the server comes back only once the other room waits at the gate, so that the
      // opening is what lets it in.
      const auto hold_on = [&] {
        const std::lock_guard guard(lock);
        const bool together = std::ranges::all_of(scripts, [](const auto& entry) { return !entry.second.sleeps.empty(); });
        // The !server_back test lets the prober's last sleep of 80 pass. By then the gate is open
        // and nobody needs to wait there, so the loop could otherwise run through all its 5000
        // ticks.
        return !together || (back && !server_back && gate_->waiting() == 0);
      };
      // The timer gives the thread back between checks, so the other room can move on. The cap
      // makes a run that goes wrong fail on its counts instead of hanging.
      for (int spins = 0; hold_on() && spins < 5000; ++spins) {
        asio::steady_timer tick(co_await asio::this_coro::executor, 1ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      if (back) server_back = true;
    };
    services.now = [&clocks, room_id] { return clocks.at(room_id).now; };
    services.gate = gate_;
    // Longer than the 20 s the test allows its tasks, so only an opening of the gate lets the
    // waiting room through in time.
    services.gate_limit = 300s;
    return services;
  };
  // Both rooms are registered before either task starts, so the registry's lock is not needed
  // here.
  for (const std::string id : {"g1", "inbox"}) {
    registry_->rooms[id] = RegisteredRoom{.room = std::make_shared<StandInRoom>(), .task = {}, .abort = {}};
  }
  std::vector<std::future<void>> tasks;
  for (const std::string id : {"g1", "inbox"}) {
    RoomTask task{.registry = registry_, .services = services_for(id), .own_user_id = "u1", .room_id = id};
    auto first = RoomConnection{.room = std::make_shared<StandInRoom>(),
                                .events = std::make_shared<ScriptedStream>(clocks.at(id), 2min, std::deque<RoomEvent>{})};
    tasks.push_back(asio::co_spawn(runtime_.executor(), room_event_task(std::move(task), std::move(first)), asio::use_future));
  }
  for (auto& task : tasks) {
    ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
    task.get();
  }
  const RoomScript& g1 = scripts.at("g1");
  // Which room reports first depends on scheduling, so the roles are read from the failures: 3 for
  // the prober, 1 for the other.
  const RoomScript& prober = g1.failures > 1 ? g1 : scripts.at("inbox");
  const RoomScript& waiter = g1.failures > 1 ? scripts.at("inbox") : g1;
  // Each sleeps its first 5 s; the prober then 10 and 20 after failures, and 40 before it is
  // through (after which its reconnected stream, cut short, doubles it once more).
  EXPECT_EQ(prober.sleeps, (std::vector<unsigned>{5, 10, 20, 40, 80}));
  EXPECT_EQ(prober.failures, 3) << "at 5, 15 and 35 s";
  EXPECT_EQ(waiter.failures, 1) << "the waiting room tries once, then only after the opening";
  // The first 5 precedes the one failure. The wait at the gate then sets the back-off to 5 again
  // without a sleep, and the 1 s stream doubles it to 10.
  EXPECT_EQ(waiter.sleeps, (std::vector<unsigned>{5, 10})) << "no sleep stood in for the gate wait";
  EXPECT_NE(log_text().find("[realtime] room " + waiter.id + ": SFU down, waiting for the probe"), std::string::npos);
  EXPECT_EQ(log_text().find("[realtime] room " + prober.id + ": SFU down"), std::string::npos);
  EXPECT_NE(log_text().find("[realtime] reconnected room g1"), std::string::npos);
  EXPECT_NE(log_text().find("[realtime] reconnected room inbox"), std::string::npos);
  EXPECT_FALSE(gate_->is_down());
  EXPECT_EQ(gate_->prober(), std::nullopt);
}

}  // namespace
}  // namespace venlox::engine::realtime
