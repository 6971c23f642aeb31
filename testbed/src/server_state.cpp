#include "venlox/testbed/server_state.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace venlox::testbed {

void ServerState::persist_world() {
  if (auto saved = world_store.save_if_changed(ds); !saved) {
    fmt::print(stderr, "venlox-testbed: {}\n", saved.error());
  }
}

}  // namespace venlox::testbed
