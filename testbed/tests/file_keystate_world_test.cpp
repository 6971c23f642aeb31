// The testbed's file keystate: which writes it takes over what it stores, and the keystate
// with its write log that a restart keeps.
#include <gtest/gtest.h>

#include "venlox/testbed/ds_world.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {
namespace {

// Only the three numbers vary between keystates; the keyring and nonce are the same throughout, so
// no case turns on them.
core::StoredFileKeystate keystate_at(std::int64_t version, std::int64_t generation, std::int64_t epoch) {
  return core::StoredFileKeystate{
      .wrapped_keyring = "AAAA", .nonce = "AAAA", .key_version = version, .generation = generation, .epoch = epoch};
}

// The mark is the pair of generation and epoch, with generation compared first. Over a stored (1,
// 5), a rotation at (2, 0) is taken although its epoch is lower, and one at (1, 4) is not. A
// rotation must also raise the key version by exactly one, from 2 to 3, and may keep the mark; a
// re-wrap keeps the version and needs a newer mark.
TEST(file_keys_testbed, AWriteIsTakenOnlyWhereItsOpAllows) {
  const auto stored = keystate_at(2, 1, 5);
  struct Case {
    std::string name;
    std::optional<core::StoredFileKeystate> stored;
    std::string op;
    core::StoredFileKeystate incoming;
    bool taken;
  };
  const Case cases[] = {
      {"a first mint", std::nullopt, "mint", keystate_at(1, 0, 0), true},
      {"a second mint", stored, "mint", keystate_at(1, 1, 9), false},
      {"a rotation one longer at the same mark", stored, "rotate", keystate_at(3, 1, 5), true},
      {"a rotation one longer at a later generation", stored, "rotate", keystate_at(3, 2, 0), true},
      {"a rotation at an older mark", stored, "rotate", keystate_at(3, 1, 4), false},
      {"a rotation two longer", stored, "rotate", keystate_at(4, 1, 6), false},
      {"a rotation with nothing stored", std::nullopt, "rotate", keystate_at(2, 0, 1), false},
      {"a re-wrap at a newer epoch", stored, "rewrap", keystate_at(2, 1, 6), true},
      {"a re-wrap at the same mark", stored, "rewrap", keystate_at(2, 1, 5), false},
      {"a re-wrap of a shorter ring", stored, "rewrap", keystate_at(1, 1, 9), false},
      {"an unknown op", stored, "replace", keystate_at(3, 1, 6), false},
  };
  for (const auto& c : cases) EXPECT_EQ(file_keystate_write_taken(c.stored, c.op, c.incoming), c.taken) << c.name;
}

// The restart is played by writing the world to text and parsing it again, with no testbed
// running.
TEST(file_keys_testbed, ARestartKeepsTheKeystateAndItsWriteLog) {
  DsWorld world;
  world.file_keystates["c1"] =
      DsFileKeystate{.conversation_id = "c1", .keystate = keystate_at(2, 0, 7), .device_id = "d1", .actor_id = "u1"};
  // nlohmann::json sorts its keys when the text is parsed; "op" already comes before "updated", so
  // the entry reads the same in either order.
  world.file_keystate_writes.push_back(nlohmann::ordered_json{{"op", "rotate"}, {"updated", true}});
  auto reread = world_from_json(nlohmann::json::parse(world_to_json(world).dump()));
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->file_keystates, world.file_keystates);
  EXPECT_EQ(reread->file_keystate_writes, world.file_keystate_writes);
}

}  // namespace
}  // namespace venlox::testbed
