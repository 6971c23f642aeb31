// The test switch of the transparency checks and the updater: a build with VENLOX_TEST_HOOKS
// takes the log and root keys of the testbed's stand-in log, and the content host's address,
// certificate and signing key, from the JSON file VENLOX_TEST_PROFILE names, so the checks and
// the update run end to end against it. Other builds compile none of this.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "venlox/engine/test_profile.hpp"
#include "venlox/engine/transparency/anchors.hpp"

namespace venlox::engine {

namespace {

#ifdef VENLOX_TEST_HOOKS
std::optional<nlohmann::json> read_profile() {
  const char* path = std::getenv("VENLOX_TEST_PROFILE");
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  auto profile = nlohmann::json::parse(text.str(), nullptr, false);
  if (!file || profile.is_discarded() || !profile.is_object()) return std::nullopt;
  return profile;
}

std::optional<std::string> profile_text(const nlohmann::json& profile, std::string_view key) {
  const auto found = profile.find(key);
  if (found == profile.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}
#endif

}  // namespace

std::optional<std::string> test_profile_value([[maybe_unused]] std::string_view key) {
#ifdef VENLOX_TEST_HOOKS
  if (auto profile = read_profile()) return profile_text(*profile, key);
#endif
  return std::nullopt;
}

namespace transparency {

BuiltInAnchors with_test_profile(BuiltInAnchors anchors) {
#ifdef VENLOX_TEST_HOOKS
  const auto profile = read_profile();
  if (!profile) return anchors;
  if (auto log_key = profile_text(*profile, "tlog_log_key")) {
    anchors.log_key = *log_key;
    anchors.log_key_id = profile_text(*profile, "tlog_log_key_id").value_or("");
  }
  if (auto root_key = profile_text(*profile, "tlog_root_key")) anchors.root_key = *root_key;
#endif
  return anchors;
}

}  // namespace transparency

}  // namespace venlox::engine
