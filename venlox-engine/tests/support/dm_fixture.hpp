#pragma once
// u1 signed in against the in-process testbed, with u2 and u3 known to the service, and
// helpers to read the DM records, blocks and reports the service holds.
#include "groups_fixture.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/testbed/dm_world.hpp"

namespace venlox::engine::testing {

class DmTest : public GroupsTest {
 protected:
  void SetUp() override {
    GroupsTest::SetUp();
    seed({{"users",
           {{{"id", "u1"}, {"username", "alice"}},
            {{"id", "u2"}, {"username", "bob"}},
            {{"id", "u3"}, {"username", "carol"}}}}});
  }

  std::map<std::string, core::DmChannelWire> world_dms() {
    std::map<std::string, core::DmChannelWire> out;
    on_world([&](testbed::DsWorld& world) { out = world.dm_channels; });
    return out;
  }

  bool local_group(const std::string& id) {
    bool out = false;
    on_db([&](core::db::Connection& db) { out = mls::has_mls_group(db, id); });
    return out;
  }

  template <class Fn>
  void on_db(Fn fn) {
    run([](core::AppState& state, Fn fn) -> boost::asio::awaitable<void> {
      core::DatabaseSlot& slot = *state.db();
      auto turn = co_await slot.mutex.lock();
      fn(*slot.connection);
    }(state(), std::move(fn)));
  }

  // The events relayed into `room` (compared without regard to key order).
  std::vector<nlohmann::json> relayed_to(std::string_view room) {
    std::vector<nlohmann::json> out;
    for (const auto& entry : relayed()) {
      if (entry["room"] == std::string(room)) out.push_back(nlohmann::json::parse(entry["payload"].dump()));
    }
    return out;
  }
};

}  // namespace venlox::engine::testing
