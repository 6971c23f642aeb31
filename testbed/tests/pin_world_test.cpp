// The testbed's pinned messages: which pin keystate writes it takes over what it stores,
// and the keystate, the pins and the write log that a restart keeps.
#include <gtest/gtest.h>

#include "venlox/testbed/ds_world.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {
namespace {

core::StoredPinKeystate pin_keystate_at(std::int64_t generation, std::int64_t epoch) {
  return core::StoredPinKeystate{.wrapped_kpin = "AAAA", .nonce = "AAAA", .generation = generation, .epoch = epoch};
}

TEST(pinned_messages_testbed, AKeystateWriteIsTakenOnlyAsAFirstMintOrANewerWrap) {
  const auto stored = pin_keystate_at(1, 5);
  struct Case {
    std::string name;
    std::optional<core::StoredPinKeystate> stored;
    bool mint;
    core::StoredPinKeystate incoming;
    bool taken;
  };
  const Case cases[] = {
      {"a first mint", std::nullopt, true, pin_keystate_at(0, 0), true},
      {"a second mint", stored, true, pin_keystate_at(1, 9), false},
      {"a re-wrap at a newer epoch", stored, false, pin_keystate_at(1, 6), true},
      {"a re-wrap at a later generation", stored, false, pin_keystate_at(2, 0), true},
      {"a re-wrap at the same mark", stored, false, pin_keystate_at(1, 5), false},
      {"a re-wrap at an older mark", stored, false, pin_keystate_at(1, 4), false},
      {"a re-wrap with nothing stored", std::nullopt, false, pin_keystate_at(0, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(pin_keystate_write_taken(c.stored, c.mint, c.incoming), c.taken) << c.name;
}

TEST(pinned_messages_testbed, ARestartKeepsTheKeystateThePinsAndTheWriteLog) {
  DsWorld world;
  world.pin_keystates["g1"] =
      DsPinKeystate{.conversation_id = "g1", .keystate = pin_keystate_at(0, 3), .device_id = "d1", .actor_id = "u1"};
  world.pins["c1"] = {core::StoredPin{.id = "01J0000000000000000000000A",
                                      .conversation_id = "c1",
                                      .message_id = "m1",
                                      .pinned_by = "u2",
                                      .encrypted_content = "AAAA",
                                      .nonce = "AAAAAAAAAAAAAAAA",
                                      .pinned_at = "2026-03-01T10:00:00Z"}};
  world.pin_keystate_writes.push_back(nlohmann::ordered_json{{"mint", true}, {"updated", true}});
  auto reread = world_from_json(nlohmann::json::parse(world_to_json(world).dump()));
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->pin_keystates, world.pin_keystates);
  EXPECT_EQ(reread->pins, world.pins);
  EXPECT_EQ(reread->pin_keystate_writes, world.pin_keystate_writes);
}

}  // namespace
}  // namespace venlox::testbed
