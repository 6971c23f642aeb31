#pragma once
// A conversation's file keystate as the other member's device (u2/e1) would have stored it
// on the service: the ring sealed under the given KEK, marked at `at`.
#include <gtest/gtest.h>

#include "venlox/api/codec.hpp"
#include "venlox/engine/file_keys/file_key_ring.hpp"
#include "venlox/testbed/file_keystate_world.hpp"

namespace venlox::engine::testing {

inline testbed::DsFileKeystate member_file_keystate(std::string_view conversation_id, const crypto::Bytes& ring,
                                                    crypto::ByteView kek, core::GroupPosition at) {
  auto sealed = file_keys::seal_file_key_ring(kek, ring);
  EXPECT_TRUE(sealed);
  if (!sealed) return {};
  return testbed::DsFileKeystate{.conversation_id = std::string(conversation_id),
                                 .keystate = {.wrapped_keyring = api::base64_encode(sealed->wrap),
                                              .nonce = api::base64_encode(sealed->nonce),
                                              .key_version = static_cast<std::int64_t>(ring.size() / 48),
                                              .generation = at.generation,
                                              .epoch = static_cast<std::int64_t>(at.epoch)},
                                 .device_id = "e1",
                                 .actor_id = "u2"};
}

}  // namespace venlox::engine::testing
