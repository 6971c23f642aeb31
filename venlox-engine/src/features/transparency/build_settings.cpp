// The operator's transparency-log anchors and the source revision, put in by the build (the
// cache strings beside the updater's key in ui/CMakeLists.txt and the configure-time commit).
// A build made without them pins nothing: its checks say so instead of trusting any log.
#include "venlox/engine/transparency/anchors.hpp"

#ifndef VENLOX_TLOG_LOG_KEY
#define VENLOX_TLOG_LOG_KEY ""
#endif
#ifndef VENLOX_TLOG_LOG_KEY_ID
#define VENLOX_TLOG_LOG_KEY_ID ""
#endif
#ifndef VENLOX_TLOG_ROOT_KEY
#define VENLOX_TLOG_ROOT_KEY ""
#endif
#ifndef VENLOX_TRANSPARENCY_DEFAULT_URL
#define VENLOX_TRANSPARENCY_DEFAULT_URL ""
#endif
#ifndef VENLOX_SOURCE_COMMIT
#define VENLOX_SOURCE_COMMIT ""
#endif

namespace venlox::engine::transparency {

BuiltInAnchors built_in_anchors() {
  return BuiltInAnchors{.log_key = VENLOX_TLOG_LOG_KEY,
                        .log_key_id = VENLOX_TLOG_LOG_KEY_ID,
                        .root_key = VENLOX_TLOG_ROOT_KEY,
                        .default_url = VENLOX_TRANSPARENCY_DEFAULT_URL};
}

std::optional<std::string> built_source_commit() {
  const std::string_view commit = VENLOX_SOURCE_COMMIT;
  if (commit.empty()) return std::nullopt;
  return std::string(commit);
}

}  // namespace venlox::engine::transparency
