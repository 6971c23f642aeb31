#pragma once
// User u1 (device d1) signed in against the in-process testbed, with helpers to seed groups
// (members with their roles, channels, categories) and to read back what the service holds
// and what its data relay received.
#include <chrono>
#include <utility>
#include <vector>

#include "mls_testbed_fixture.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::testing {

inline const std::string kSeedTime = "2026-01-01T00:00:00+00:00";

struct SeedMember {
  std::string user_id;
  std::string role;
};

class GroupsTest : public MlsTestbedTest {
 protected:
  // A group owned by its first member, with the MLS conversation's roster to match.
  void seed_group(const std::string& id, const std::string& name, const std::vector<SeedMember>& members,
                  nlohmann::json channels = nlohmann::json::array(),
                  nlohmann::json categories = nlohmann::json::array(), std::optional<std::string> slug = {}) {
    nlohmann::json member_rows = nlohmann::json::array();
    nlohmann::json roster = nlohmann::json::array();
    for (const auto& m : members) {
      member_rows.push_back({{"user_id", m.user_id},
                             {"username", m.user_id + "-name"},
                             {"preferred_name", nullptr},
                             {"avatar_url", nullptr},
                             {"role", m.role},
                             {"joined_at", kSeedTime}});
      roster.push_back({{"user_id", m.user_id}, {"member_since", kSeedTime}});
    }
    nlohmann::json group = {{"group",
                             {{"id", id},
                              {"name", name},
                              {"description", nullptr},
                              {"owner_id", members.empty() ? "nobody" : members.front().user_id},
                              {"created_at", kSeedTime}}},
                            {"channels", std::move(channels)},
                            {"categories", std::move(categories)},
                            {"members", std::move(member_rows)}};
    if (slug) group["slug"] = *slug;
    // Explicit arrays: a braced list of one JSON value is that value itself for some compilers.
    seed({{"groups", nlohmann::json::array({group})},
          {"conversations", nlohmann::json::array({{{"id", id}, {"kind", "group"}, {"roster", roster}}})}});
  }

  static nlohmann::json channel(const std::string& id, const std::string& group_id, const std::string& name,
                                std::optional<std::string> category = {}) {
    return {{"id", id},
            {"group_id", group_id},
            {"name", name},
            {"description", nullptr},
            {"channel_type", "text"},
            {"category_id", category ? nlohmann::json(*category) : nlohmann::json(nullptr)}};
  }

  std::optional<testbed::DsGroup> world_group(const std::string& id) {
    std::optional<testbed::DsGroup> out;
    on_world([&](testbed::DsWorld& world) {
      if (auto found = world.groups.find(id); found != world.groups.end()) out = found->second;
    });
    return out;
  }

  std::vector<nlohmann::ordered_json> relayed() {
    std::vector<nlohmann::ordered_json> out;
    on_world([&](testbed::DsWorld& world) { out = world.sent_data; });
    return out;
  }

  // Lets the background relay posts finish.
  void settle() { ASSERT_TRUE(state().wait_for_tasks(std::chrono::seconds(20))); }

  static std::string text_of(const core::CoreError& error) { return core::core_error_to_string(error); }
};

}  // namespace venlox::engine::testing
