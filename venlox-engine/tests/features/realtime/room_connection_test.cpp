// Joining and leaving rooms over a stand-in connector: which rooms get a token and a connect
// task, what a connected room hands the interface first, how a left room's task stops, and
// that a room dropped while it connected is left instead of registered.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../support/logged_state_fixture.hpp"
#include "realtime_stand_ins.hpp"
#include "venlox/engine/realtime/room_connection.hpp"

namespace venlox::engine::realtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using stand_ins::RecordingSink;
using stand_ins::StandInRoom;

// Hands out its events, then stays open until its task is stopped (or ends, when told to).
class OpenStream final : public RoomEventStream {
 public:
  // With ends left false the stream stays open after its last event. With true, the call after the
  // last event returns nullopt, which is how a stream reports its end to the reader.
  explicit OpenStream(std::deque<RoomEvent> events, bool ends = false) : events_(std::move(events)), ends_(ends) {}
  // Queued events go out front first, one per call, and only an empty queue reaches the choice
  // between ending and waiting. A task reading an open stream therefore stays suspended inside
  // this call until it is aborted.
  asio::awaitable<std::optional<RoomEvent>> next() override {
    if (!events_.empty()) {
      RoomEvent event = std::move(events_.front());
      events_.pop_front();
      co_return event;
    }
    if (ends_) co_return std::nullopt;
    const auto executor = co_await asio::this_coro::executor;
    // The timer runs on the calling coroutine's own executor, and 24 hours outlasts any test.
    // Cancelling it makes the co_await throw, so an aborted reader does not reach the nullopt
    // below and does not mistake the abort for the end of the stream.
    asio::steady_timer forever(executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }

 private:
  std::deque<RoomEvent> events_;
  bool ends_;
};

// Waits until the gate is notified (at most 10 s).
asio::awaitable<void> wait_at(std::shared_ptr<Notifier> gate) {
  // The gate is taken by value, so the coroutine frame keeps it alive while suspended. Subscribing
  // comes first because the wait belongs to the ticket; tests read the gate's waiters() to learn
  // that a call has arrived before they notify it.
  auto ticket_call = gate->subscribe();
  auto ticket = co_await std::move(ticket_call);
  auto wait_call = ticket.wait(10s);
  co_await std::move(wait_call);
}

// Polls on the test thread and returns as soon as done() holds. The 5000 sleeps of 1 ms give it at
// least 5 s before it reports false, which is less than the 10 s of wait_at, so a test that
// forgets to open a gate fails here first.
bool settles(const std::function<bool()>& done) {
  for (int spins = 0; spins < 5000; ++spins) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One more check after the last sleep, so a condition met during that final millisecond still
  // counts.
  return done();
}

// Each test sets the switches, calls connect() with the list of wanted rooms and then polls with
// settles(), because connecting goes on in background tasks. Those tasks use the fixture through
// captured this pointers, so a test has to see them finished before it returns.
class realtime_room_connection : public testing::LoggedStateTest {
 protected:
  void SetUp() override {
    LoggedStateTest::SetUp();
    registry_->sink = sink_;
  }

  // Builds a fresh set of services for every connect() call, including a new SfuGate. What must
  // last from one call to the next, such as counters, refusals and task handles, lives in the
  // fixture, and the lambdas read it when they run, not when they are built.
  RoomConnectServices services() {
    RoomTaskServices room;
    room.connect = [this](std::string url, std::string token) -> asio::awaitable<std::expected<RoomConnection, ConnectFailure>> {
      // The connector gets no room id, so it is read back from the token that fetch_token made:
      // "token-for-g1" loses its 10-character prefix and leaves "g1". A token shorter than the
      // prefix would make substr throw.
      const std::string room_id = token.substr(std::string("token-for-").size());
      // The number is taken before any waiting, so it gives the order in which the calls arrived,
      // from 1, and not the order in which they finish.
      const int call = ++connect_calls_;
      // Both holds come before the refusals below, so a connect that is going to fail can also be
      // kept pending and released at a chosen moment. This one gives every call its own gate;
      // hold_connects makes all calls share one.
      if (gate_each_connect) {
        auto wait_call = wait_at(call_gate(call));
        co_await std::move(wait_call);
      }
      if (hold_connects) {
        auto wait_call = wait_at(connect_gate_);
        co_await std::move(wait_call);
      }
      if (url != "wss://sfu") co_return std::unexpected(ConnectFailure{"wrong server " + url, true});
      // Refusing by room id hits every attempt for that room. Refusing by call number can fail the
      // first attempt for a room and let the second one through.
      if (refused_connects.contains(room_id) || refused_connect_calls.contains(call)) co_return std::unexpected(ConnectFailure{"refused by the server", true});
      auto room = std::make_shared<StandInRoom>();
      room->participants = {RemoteParticipant{.identity = "d-bob", .name = "Bob", .attributes = {{"active", "0"}}}};
      // Held to the end of the lambda, which has no co_await after this point, so the mutex is not
      // kept across a suspension.
      const std::lock_guard guard(lock_);
      // A later connect for the same id replaces the entry, so the map shows the room made last.
      rooms_made_[room_id] = room;
      co_return RoomConnection{.room = room,
                               .events = std::make_shared<OpenStream>(std::deque<RoomEvent>{RoomEvent{
                                   .kind = RoomEvent::Kind::data,
                                   .participant = "d-bob",
                                   .local = false,
                                   .payload = R"({"type":"typing","channel_id":")" + room_id + R"(","is_typing":true})"}},
                                   ending_streams.contains(room_id))};
    };
    // The request is recorded before the refusal is checked, so a refused room still appears in
    // token_requests_. The inner block releases the lock before the answer is built.
    room.fetch_token = [this](std::string room_id) -> asio::awaitable<core::CoreResult<core::RoomAccess>> {
      {
        const std::lock_guard guard(lock_);
        token_requests_.push_back(room_id);
      }
      if (refused_tokens.contains(room_id)) co_return std::unexpected(core::CoreError::message("403 not a member"));
      co_return core::RoomAccess{.token = "token-for-" + room_id, .url = "wss://sfu"};
    };
    // Every identity asked for gets an answer: "d-bob" becomes "u2:bob" and others map to
    // themselves. That is why the expected events name user u2 although the room reports d-bob.
    room.resolve = [this](std::string, std::vector<std::string> identities) -> asio::awaitable<ResolvedIdentityMap> {
      if (hold_resolves) {
        auto wait_call = wait_at(resolve_gate_);
        co_await std::move(wait_call);
      }
      ResolvedIdentityMap out;
      for (const auto& identity : identities) out[identity] = {identity == "d-bob" ? "u2:bob" : identity, "Bob"};
      co_return out;
    };
    // By default a back-off takes no time, so reconnecting does not slow a test. With
    // sleep_for_real the count goes up before the wait starts, so a test can see that a task has
    // entered its back-off.
    room.sleep = [this](std::chrono::seconds delay) -> asio::awaitable<void> {
      if (!sleep_for_real) co_return;
      ++sleeps_begun_;
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    };
    room.now = [] { return std::chrono::steady_clock::now(); };
    room.gate = std::make_shared<SfuGate>();
    return RoomConnectServices{
        .room = std::move(room),
        .spawn_detached =
            [this](TaskBody task) {
              // The task may start running inside spawn_task, so no lock is held over it.
              core::TaskHandle handle = core::spawn_task(runtime_.executor(), std::move(task));
              const std::lock_guard guard(lock_);
              connect_tasks_.push_back(std::move(handle));
            },
        .spawn_room_task =
            [this](TaskBody task) {
              // As with the connect tasks, the lock is taken after the spawn. The fixture keeps
              // just the handle, to see when the task ends; the returned AbortableTask gives the
              // caller the means to stop it.
              AbortableTask started = spawn_abortable(runtime_.executor(), std::move(task));
              const std::lock_guard guard(lock_);
              room_tasks_.push_back(started.handle);
              return started;
            },
    };
  }

  // Takes the complete list of wanted rooms: new ids start connecting, and rooms missing from the
  // list are left. It returns while connects may still be pending, so results must be waited for
  // with connects_done().
  void connect(std::vector<std::string> room_ids) {
    run(connect_rooms_with(registry_, services(), std::move(room_ids), "u1"));
  }

  // The gate that the numbered connect call waits at (from 1, in the order of the calls).
  std::shared_ptr<Notifier> call_gate(int call) {
    // The gate is created by whoever asks first, the connect task or the test, and the lock makes
    // sure both get the same one. Since lock_ is not recursive, call_gate() must not be called
    // with it held.
    const std::lock_guard guard(lock_);
    auto& gate = call_gates_[call];
    if (!gate) gate = std::make_shared<Notifier>();
    return gate;
  }

  // Covers the tasks of all connect() calls so far, since handles are not removed. It is also true
  // when there are none, so it tells something only once connect() has returned.
  bool connects_done() {
    const std::lock_guard guard(lock_);
    return std::ranges::all_of(connect_tasks_, [](const core::TaskHandle& t) { return t.is_finished(); });
  }
  // Includes the tasks of rooms already left, which is how tests see that leaving stopped them.
  // With no task started it is true at once.
  bool room_tasks_done() {
    const std::lock_guard guard(lock_);
    return std::ranges::all_of(room_tasks_, [](const core::TaskHandle& t) { return t.is_finished(); });
  }

  // The registry's lock is awaited, so the read runs as a coroutine through run(). The registry is
  // passed as a parameter and thus held by the coroutine frame. Only ids are copied out, so
  // looking does not keep a room alive.
  std::set<std::string> registered() {
    return run([](std::shared_ptr<RealtimeRegistry> r) -> asio::awaitable<std::set<std::string>> {
      auto guard = co_await hold(r->lock);
      std::set<std::string> ids;
      for (const auto& [id, entry] : r->rooms) ids.insert(id);
      co_return ids;
    }(registry_));
  }
  // Ids of attempts still under way. An id leaves this map when its room is registered, fails or
  // is dropped, so an empty result after the connects are done means no attempt was left behind.
  std::set<std::string> connecting() {
    return run([](std::shared_ptr<RealtimeRegistry> r) -> asio::awaitable<std::set<std::string>> {
      auto guard = co_await hold(r->lock);
      std::set<std::string> ids;
      for (const auto& [id, attempt] : r->connecting) ids.insert(id);
      co_return ids;
    }(registry_));
  }
  std::vector<std::string> sink_texts() {
    EXPECT_TRUE(settles([&] { return connects_done(); }));
    return sink_->texts;
  }

  std::shared_ptr<RealtimeRegistry> registry_ = std::make_shared<RealtimeRegistry>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<Notifier> connect_gate_ = std::make_shared<Notifier>();
  std::shared_ptr<Notifier> resolve_gate_ = std::make_shared<Notifier>();
  // The switches and refusal sets are read by the tasks without lock_. Set them before the
  // connect() that should see them, and change them again only when the earlier connect tasks have
  // finished.
  bool hold_connects = false;
  bool gate_each_connect = false;
  bool hold_resolves = false;
  std::atomic<int> connect_calls_ = 0;
  std::map<int, std::shared_ptr<Notifier>> call_gates_;
  std::set<int> refused_connect_calls;
  bool sleep_for_real = false;
  std::atomic<int> sleeps_begun_ = 0;
  std::set<std::string> ending_streams;
  std::set<std::string> refused_tokens;
  std::set<std::string> refused_connects;
  // Guards call_gates_, token_requests_, rooms_made_ and both lists of task handles against the
  // tasks that add to them. connects_done() and room_tasks_done() lock it themselves, so do not
  // call them while holding it.
  std::mutex lock_;
  std::vector<std::string> token_requests_;
  // Weak pointers, so that this record does not keep a room alive and expired() shows whether the
  // registry and the tasks have let it go.
  std::map<std::string, std::weak_ptr<StandInRoom>> rooms_made_;
  std::vector<core::TaskHandle> connect_tasks_;
  std::vector<core::TaskHandle> room_tasks_;
};

// Goes through the same text function as the sink, so whole strings can be compared.
std::string bob_present(const std::string& room, bool active) {
  return realtime_event_text(presence_changed_event("u2", room, true, active));
}
// Written out by hand, so it fixes the field order and the translation: the payload's sender d-bob
// comes out as user u2 named Bob, and the conversation id it lacks comes out as null.
std::string bob_typing(const std::string& room) {
  return R"({"type":"typing","channel_id":")" + room +
         R"(","conversation_id":null,"user_id":"u2","username":"Bob","is_typing":true})";
}

TEST_F(realtime_room_connection, JoinsEachNamedRoomOnceAndLeavesTheUnnamed) {
  connect({"g1", "inbox-u1", "g1"});
  ASSERT_TRUE(settles([&] { return connects_done(); }));
  // Two rooms with one presence and one typing event each make 4 texts. Finished connects are not
  // enough here, because a room's own events may still be on their way from its task.
  ASSERT_TRUE(settles([&] { return sink_->texts.size() == 4; })) << sink_->texts.size();
  EXPECT_EQ(token_requests_, (std::vector<std::string>{"g1", "inbox-u1"})) << "a repeated id joins once";
  EXPECT_EQ(registered(), (std::set<std::string>{"g1", "inbox-u1"}));
  EXPECT_TRUE(connecting().empty());
  for (const std::string room : {"g1", "inbox-u1"}) {
    // Both iterators point into the same vector, so comparing them compares positions. The two
    // asserts must come first, since a missing text would give end(). Nothing is required of the
    // order between the two rooms.
    const auto presence_at = std::ranges::find(sink_->texts, bob_present(room, false));
    const auto typing_at = std::ranges::find(sink_->texts, bob_typing(room));
    ASSERT_NE(presence_at, sink_->texts.end()) << room;
    ASSERT_NE(typing_at, sink_->texts.end()) << room;
    EXPECT_LT(presence_at, typing_at) << "the replay comes before the room's own events: " << room;
  }
  EXPECT_NE(log_text().find("[realtime] connecting room g1"), std::string::npos);
  EXPECT_NE(log_text().find("[realtime] connected room inbox-u1"), std::string::npos);

  // The same ids in another order: the list counts as a set of wanted rooms, so no room is asked
  // for or left.
  connect({"inbox-u1", "g1"});
  EXPECT_EQ(token_requests_.size(), 2U) << "an unchanged list asks for nothing";

  connect({"inbox-u1"});
  EXPECT_EQ(registered(), (std::set<std::string>{"inbox-u1"}));
  EXPECT_NE(log_text().find("[realtime] disconnected room g1"), std::string::npos);
  connect({});
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(settles([&] { return room_tasks_done(); })) << "a left room's task stops";
  // Polled, because the last owner may release the room slightly after its task counts as
  // finished.
  EXPECT_TRUE(settles([&] {
    const std::lock_guard guard(lock_);
    return rooms_made_.at("g1").expired() && rooms_made_.at("inbox-u1").expired();
  })) << "nothing holds a left room any more";
  EXPECT_EQ(log_text().find("unexpected failure"), std::string::npos) << "a stopped task logs nothing more";
  EXPECT_EQ(log_text().find("reconnecting"), std::string::npos) << "a stopped task does not reconnect";
}

TEST_F(realtime_room_connection, FailuresDropOnlyTheirRoom) {
  // The two failures happen at different steps, g2 at its token and g3 at its connect, with good
  // rooms before and after them in the list.
  refused_tokens = {"g2"};
  refused_connects = {"g3"};
  connect({"g1", "g2", "g3", "g4"});
  ASSERT_TRUE(settles([&] { return connects_done(); }));
  EXPECT_EQ(token_requests_, (std::vector<std::string>{"g1", "g2", "g3", "g4"}));
  EXPECT_EQ(registered(), (std::set<std::string>{"g1", "g4"}));
  EXPECT_TRUE(connecting().empty()) << "failed rooms are not left connecting";
  EXPECT_NE(log_text().find("[realtime] token error for room g2: 403 not a member"), std::string::npos);
  EXPECT_NE(log_text().find("[realtime] failed to connect room g3: refused by the server"), std::string::npos);
  // The "connecting" line is not written for a room without a token, so its absence shows that g2
  // stopped before the connector was called.
  EXPECT_EQ(log_text().find("[realtime] connecting room g2"), std::string::npos);

  // The next list naming them tries again.
  refused_tokens.clear();
  refused_connects.clear();
  connect({"g1", "g2", "g3", "g4"});
  ASSERT_TRUE(settles([&] { return connects_done(); }));
  EXPECT_EQ(registered(), (std::set<std::string>{"g1", "g2", "g3", "g4"}));
  connect({});
  EXPECT_TRUE(settles([&] { return room_tasks_done(); }));
}

TEST_F(realtime_room_connection, RoomDroppedWhileConnectingIsLeftNotRegistered) {
  hold_connects = true;
  connect({"g1"});
  // Waiting for the waiter makes sure the connect is really under way when the list changes, and
  // that the later notify_all has someone to wake.
  ASSERT_TRUE(settles([&] { return connect_gate_->waiters() == 1; }));
  connect({"g1"});
  EXPECT_EQ(token_requests_.size(), 1U) << "a room still connecting is not asked for again";
  EXPECT_EQ(connecting(), (std::set<std::string>{"g1"}));

  connect({});
  EXPECT_TRUE(connecting().empty());
  connect_gate_->notify_all();
  ASSERT_TRUE(settles([&] { return connects_done(); }));
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(room_tasks_.empty()) << "no task was started for it";
  EXPECT_TRUE(rooms_made_.at("g1").expired()) << "the connected room was let go";
  EXPECT_TRUE(sink_->texts.empty()) << "nothing of the dropped room reached the interface";
  EXPECT_NE(log_text().find("[realtime] room g1 connected after it was dropped; left it"), std::string::npos);
  EXPECT_EQ(log_text().find("[realtime] connected room g1"), std::string::npos);
}

TEST_F(realtime_room_connection, RoomNamedAgainWhileConnectingEndsRegisteredOnce) {
  // Named, dropped and named again before the first connection ends: two connections run;
  // one room is registered with one task, the other connection is left.
  hold_connects = true;
  connect({"g1"});
  ASSERT_TRUE(settles([&] { return connect_gate_->waiters() == 1; }));
  connect({});
  connect({"g1"});
  // Both attempts now wait at the shared gate and are released together. Either may finish first,
  // so the checks below look at the outcome and not at which attempt won.
  ASSERT_TRUE(settles([&] { return connect_gate_->waiters() == 2; }));
  connect_gate_->notify_all();
  ASSERT_TRUE(settles([&] { return connects_done(); }));
  EXPECT_EQ(registered(), (std::set<std::string>{"g1"}));
  EXPECT_EQ(room_tasks_.size(), 1U);
  EXPECT_TRUE(connecting().empty());
  connect({});
  EXPECT_TRUE(settles([&] { return room_tasks_done(); }));
}

TEST_F(realtime_room_connection, AnOlderAttemptEndingLateLeavesTheNewerOneAlone) {
  // g1 is named (attempt 1), dropped and named again (attempt 2); attempt 1 then fails. The
  // failure is attempt 1's own: attempt 2 is still connecting and, once connected, registered.
  gate_each_connect = true;
  refused_connect_calls = {1};
  connect({"g1"});
  // The second attempt may start only after the first is seen at gate 1. Otherwise the call
  // numbers could fall the other way round and the refusal would hit the newer attempt.
  ASSERT_TRUE(settles([&] { return call_gate(1)->waiters() == 1; }));
  connect({});
  connect({"g1"});
  ASSERT_TRUE(settles([&] { return call_gate(2)->waiters() == 1; }));
  call_gate(1)->notify_all();
  // connects_done() would not do here, as attempt 2 is still held at its gate. Handles are stored
  // in the order of the connects, so index 0 is attempt 1.
  ASSERT_TRUE(settles([&] {
    const std::lock_guard guard(lock_);
    return connect_tasks_.size() == 2 && connect_tasks_[0].is_finished();
  }));
  EXPECT_EQ(connecting(), (std::set<std::string>{"g1"})) << "the late failure did not forget the newer attempt";

  call_gate(2)->notify_all();
  ASSERT_TRUE(settles([&] { return connects_done(); }));
  EXPECT_EQ(registered(), (std::set<std::string>{"g1"}));
  EXPECT_TRUE(connecting().empty());
  EXPECT_EQ(log_text().find("connected after it was dropped"), std::string::npos);
  connect({});
  EXPECT_TRUE(settles([&] { return room_tasks_done(); }));
}

TEST_F(realtime_room_connection, RoomDroppedDuringItsFirstPresenceReplayHandsNothingOver) {
  // The replay is waiting for the room's identities when the room is dropped.
  hold_resolves = true;
  connect({"g1"});
  ASSERT_TRUE(settles([&] { return resolve_gate_->waiters() == 1; }));
  connect({});
  resolve_gate_->notify_all();
  ASSERT_TRUE(settles([&] { return connects_done(); }));
  EXPECT_TRUE(sink_->texts.empty()) << "no presence of a room that is no longer wanted";
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(room_tasks_.empty());
  EXPECT_NE(log_text().find("[realtime] room g1 connected after it was dropped; left it"), std::string::npos);
}

TEST_F(realtime_room_connection, InactiveUserWritesTheAttributeOfANewRoom) {
  struct Case {
    bool presence_active;
    bool window_hidden;
    std::vector<std::map<std::string, std::string>> writes;
  };
  // An active user with a visible window writes nothing. Either an inactive presence or a hidden
  // window is enough for one write of active = "0", as the third case shows with presence still
  // active.
  const std::vector<Case> cases = {
      {true, false, {}},
      {false, false, {{{"active", "0"}}}},
      {true, true, {{{"active", "0"}}}},
  };
  for (const Case& c : cases) {
    registry_->presence_active = c.presence_active;
    registry_->window_hidden = c.window_hidden;
    connect({"g1"});
    ASSERT_TRUE(settles([&] { return connects_done(); }));
    // Locked while the room is registered, because after it is left the weak pointer may have
    // expired.
    const auto room = rooms_made_.at("g1").lock();
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->attribute_writes, c.writes) << c.presence_active << c.window_hidden;
    // Leaving g1 makes the next round connect a new room with no writes. If it stayed registered,
    // naming it again would change nothing and the next case would look at the old room.
    connect({});
    ASSERT_TRUE(settles([&] { return room_tasks_done(); }));
  }
}

TEST_F(realtime_room_connection, AbortStopsAWaitingTaskQuietly) {
  std::atomic<bool> passed_wait = false;
  // The task refers to a local of this test, so the test must see it finished before returning.
  // Aborting cancels the timer, the co_await throws, and passed_wait stays false.
  AbortableTask task = spawn_abortable(runtime_.executor(), [&passed_wait]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer forever(executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
    passed_wait = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.handle.is_finished());
  task.abort();
  EXPECT_TRUE(settles([&] { return task.handle.is_finished(); }));
  EXPECT_FALSE(passed_wait);
  task.abort();  // after the end: nothing happens
  EXPECT_EQ(log_text().find("unexpected failure"), std::string::npos);

  AbortableTask failing = spawn_abortable(runtime_.executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("broken");
    // Not reached, but it makes the lambda a coroutine. Without it the exception would be thrown
    // by the call itself and not from inside the running task.
    co_return;
  });
  EXPECT_TRUE(settles([&] { return failing.handle.is_finished(); }));
  EXPECT_NE(log_text().find("background task ended with an unexpected failure: broken"), std::string::npos)
      << "a failure that is no abort is still logged";
}

TEST_F(realtime_room_connection, LeavingAllRoomsEndsTheirTasksEvenInABackoff) {
  // g1 streams on; g2's stream ends at once, so its task sleeps out a 30 s back-off.
  sleep_for_real = true;
  ending_streams = {"g2"};
  connect({"g1", "g2"});
  // A started sleep proves that g2's task has read its one event, met the end of the stream and
  // entered the back-off. g1's stream stays open, so the count stays at 1.
  ASSERT_TRUE(settles([&] { return connects_done() && sleeps_begun_.load() == 1; }));
  EXPECT_EQ(registered(), (std::set<std::string>{"g1", "g2"}));
  EXPECT_FALSE(room_tasks_done());
  run(leave_all_rooms(registry_));
  // settles() gives up after roughly 5 s, well short of the 30 s back-off, so passing means the
  // sleep was cut short.
  EXPECT_TRUE(settles([&] { return room_tasks_done(); })) << "no task waits out its back-off";
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(connecting().empty());
  EXPECT_EQ(sleeps_begun_.load(), 1) << "the aborted task never tried again";
  EXPECT_NE(log_text().find("[realtime] disconnected room g1"), std::string::npos);
  EXPECT_NE(log_text().find("[realtime] disconnected room g2"), std::string::npos);
  EXPECT_EQ(log_text().find("[realtime] room g2 removed"), std::string::npos) << "an abort logs nothing more";
}

TEST_F(realtime_room_connection, ExitClosesEveryRoomAndLogsTheOneThatHadEnded) {
  connect({"g1", "g2", "g3"});
  ASSERT_TRUE(settles([&] { return connects_done() && registered().size() == 3; }));
  // Strong pointers keep the rooms alive after the registry lets them go, so that their close
  // counts can still be read.
  std::map<std::string, std::shared_ptr<StandInRoom>> rooms;
  {
    const std::lock_guard guard(lock_);
    for (const auto& [id, weak] : rooms_made_) rooms[id] = weak.lock();
  }
  ASSERT_EQ(rooms.size(), 3u);
  for (const auto& [id, room] : rooms) ASSERT_TRUE(room) << id;
  rooms["g2"]->already_closed = true;

  run(close_rooms_at_exit(registry_));

  EXPECT_TRUE(registered().empty()) << "the registry is taken out whole";
  EXPECT_TRUE(connecting().empty());
  EXPECT_TRUE(settles([&] { return room_tasks_done(); })) << "no room task keeps reconnecting";
  for (const auto& [id, room] : rooms) EXPECT_EQ(room->closes.load(), 1) << id << " is closed once";
  const std::string log = log_text();
  EXPECT_NE(log.find("[shutdown] livekit room g2 close failed: the room is no longer connected"), std::string::npos) << log;
  EXPECT_EQ(log.find("[shutdown] livekit room g1 close failed"), std::string::npos);
  EXPECT_EQ(log.find("[shutdown] livekit room g3 close failed"), std::string::npos);
}

TEST_F(realtime_room_connection, SessionConnectorBlamesAnUnreachableServer) {
  // Nothing listens on port 1: the room server is at fault, so the gate hears of it.
  const RoomConnector connector = session_room_connector(state_);
  auto connected = run(connector(" wss://127.0.0.1:1 ", "token"));
  ASSERT_FALSE(connected);
  EXPECT_FALSE(connected.error().text.empty());
  EXPECT_TRUE(connected.error().server_fault) << connected.error().text;
}

}  // namespace
}  // namespace venlox::engine::realtime
