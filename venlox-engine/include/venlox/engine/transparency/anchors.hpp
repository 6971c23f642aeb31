#pragma once
// What the build carries for the transparency checks: the operator's log key, its key-set
// root and the log's default address, and the source revision the build was made from.
#include <optional>
#include <string>

namespace venlox::engine::transparency {

// Empty texts when the build was made without the operator's anchors.
struct BuiltInAnchors {
  std::string log_key;
  std::string log_key_id;
  std::string root_key;
  std::string default_url;
};
BuiltInAnchors built_in_anchors();
// A build with the test switches takes the log and root keys from the JSON file that
// VENLOX_TEST_PROFILE names ("tlog_log_key", "tlog_root_key"); other builds, or no such
// file, answer the anchors unchanged.
BuiltInAnchors with_test_profile(BuiltInAnchors anchors);

// The source revision the build was configured from; none outside a checkout.
std::optional<std::string> built_source_commit();

}  // namespace venlox::engine::transparency
