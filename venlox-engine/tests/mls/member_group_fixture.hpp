#pragma once
// The member fixture with conversation "c1" on both users' roster and the member's group
// for it (certified signing key, epoch 0).
#include "../support/welcome_member_fixture.hpp"

namespace venlox::engine::testing {

class MemberGroupTest : public WelcomeMemberTest {
 protected:
  void SetUp() override {
    WelcomeMemberTest::SetUp();
    if (HasFatalFailure()) return;
    seed_conversation("c1");
    group_ = member_group("c1");
  }

  grovekit::MlsGroup group_;
};

}  // namespace venlox::engine::testing
