#pragma once
// The operation labels of the delivery-service posts, as their errors and log lines name
// them; named texts so that no temporary stands inside an awaited call.
#include <string>

namespace venlox::core {

inline const std::string kDsPostLabel = "ds_post";
inline const std::string kDsPostPlainLabel = "ds_post_plain";
inline const std::string kDsPostSessionLabel = "ds_post_session";

}  // namespace venlox::core
