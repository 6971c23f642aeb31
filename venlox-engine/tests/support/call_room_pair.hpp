#pragma once
// Two members in one call on the stand-in room server, added to a test fixture: alice, whose
// room the account's voice session holds as a joined call would, and bob, who watches what she
// publishes. `Base` is the fixture (LoggedStateTest or one built on it).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "logged_state_fixture.hpp"
#include "sfu_process.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine::testing {

template <class Base>
class InCallRoom : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    auto options = livekit::RoomOptions{.signal = sfu_.signal_options(), .loopback_only = true};
    auto alice = this->run(livekit::Room::connect(this->state().executor(), sfu_.url(), sfu_.token("call", "alice", "voice"), options));
    ASSERT_TRUE(alice) << alice.error().text;
    auto bob = this->run(livekit::Room::connect(this->state().executor(), sfu_.url(), sfu_.token("call", "bob", "voice"), options));
    ASSERT_TRUE(bob) << bob.error().text;
    alice_ = *alice;
    bob_ = *bob;
    voice::voice_session_slot(this->state())->session.room = alice_;
  }
  // A test's own tear-down stops what it started first, while the call is still there.
  void TearDown() override {
    voice::voice_session_slot(this->state())->session.room.reset();
    if (alice_) this->run(alice_->leave());
    if (bob_) this->run(bob_->leave());
    Base::TearDown();
  }
  // Whether bob's view of the call lists a track of that id.
  bool bob_sees(const std::string& sid) {
    for (const auto& participant : bob_->remote_participants())
      for (const auto& track : participant.tracks)
        if (track.sid == sid) return true;
    return false;
  }

  livekit::testing::SfuProcess sfu_;
  std::shared_ptr<livekit::Room> alice_;
  std::shared_ptr<livekit::Room> bob_;
};

}  // namespace venlox::engine::testing
