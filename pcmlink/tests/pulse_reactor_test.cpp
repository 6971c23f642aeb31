// The reactor's bookkeeping when a connection or a stream ends, driven without a server.
#include <gtest/gtest.h>

#include <memory>

#include "pulse/reactor.hpp"

namespace pcmlink::detail {
namespace {

// A reply slot stored as a request stores it, answered "No such entity" by its command, as a
// stream request is once its stream has left the table.
std::shared_ptr<ReplySlot<std::monostate>> queue_stream_request(ReactorShared& shared, bool* ran) {
  auto slot = std::make_shared<ReplySlot<std::monostate>>();
  slot->sequence = shared.next_sequence.fetch_add(1);
  ReplySlot<std::monostate>* raw = slot.get();
  Command command = [raw, ran](Reactor& reactor) {
    *ran = true;
    if (auto held = reactor.answer(raw)) held->fail(PulseClientError::server_error(PA_ERR_NOENTITY));
  };
  EXPECT_TRUE(shared.submit(slot, std::move(command)).has_value());
  return slot;
}

// A reactor whose context has failed to connect, as one whose server just died.
void fail_context(Reactor& reactor) {
  reactor.mainloop = pa_mainloop_new();
  reactor.context = pa_context_new(pa_mainloop_get_api(reactor.mainloop), "pcmlink reactor test");
  (void)pa_context_connect(reactor.context, "unix:/nonexistent/pcmlink/native", PA_CONTEXT_NOAUTOSPAWN, nullptr);
  for (int round = 0; round < 1000 && PA_CONTEXT_IS_GOOD(pa_context_get_state(reactor.context)); ++round) {
    pa_mainloop_iterate(reactor.mainloop, 1, nullptr);
  }
}

TEST(PulseReactor, CommandsQueuedAsTheConnectionFailsAreAnsweredDisconnected) {
  struct Case {
    const char* name;
    bool stop;            // the context-state callback has already ended the loop
    bool failed_context;  // the context has failed, the callback not yet run
  };
  for (const Case& c : {Case{"stopped", true, false}, Case{"failed context", false, true}}) {
    SCOPED_TRACE(c.name);
    Reactor reactor;
    reactor.shared = std::make_shared<ReactorShared>();
    if (c.failed_context) {
      fail_context(reactor);
      ASSERT_FALSE(PA_CONTEXT_IS_GOOD(pa_context_get_state(reactor.context)));
    }
    reactor.stop = c.stop;
    bool ran = false;
    auto slot = queue_stream_request(*reactor.shared, &ran);
    on_waker_readable(nullptr, nullptr, reactor.shared->waker, PA_IO_EVENT_INPUT, &reactor);
    EXPECT_FALSE(ran);
    if (!reactor.mainloop) reactor.mainloop = pa_mainloop_new();
    reactor.shut_down();
    auto answer = slot->wait(std::chrono::seconds(0));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, PulseClientError::Kind::Disconnected);
  }
}

TEST(PulseReactor, CommandsRunOnAWorkingConnection) {
  Reactor reactor;
  reactor.shared = std::make_shared<ReactorShared>();
  bool ran = false;
  auto slot = queue_stream_request(*reactor.shared, &ran);
  on_waker_readable(nullptr, nullptr, reactor.shared->waker, PA_IO_EVENT_INPUT, &reactor);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(reactor.shared->pending.empty());
}

TEST(PulseReactor, ADroppedStreamTakesItsRequestsOutOfThePendingTable) {
  for (auto end : {Reactor::EntryEnd::Deleted, Reactor::EntryEnd::Killed, Reactor::EntryEnd::ConnectionLost}) {
    Reactor reactor;
    reactor.shared = std::make_shared<ReactorShared>();
    auto slot = std::make_shared<ReplySlot<std::monostate>>();
    slot->sequence = reactor.shared->next_sequence.fetch_add(1);
    reactor.shared->pending[slot->sequence] = slot;
    auto entry = std::make_unique<StreamEntry>();
    entry->in_flight.push_back(slot);
    reactor.drop_entry(reactor.add_entry(std::move(entry)), end);
    EXPECT_TRUE(reactor.shared->pending.empty());
    auto answer = slot->wait(std::chrono::seconds(0));
    ASSERT_FALSE(answer.has_value());
    auto expected = end == Reactor::EntryEnd::ConnectionLost ? PulseClientError::Kind::Disconnected
                                                            : PulseClientError::Kind::ServerError;
    EXPECT_EQ(answer.error().kind, expected);
  }
}

}  // namespace
}  // namespace pcmlink::detail
