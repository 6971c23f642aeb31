#include "venlox/relay/path.hpp"

namespace venlox::relay {

std::vector<PathHop> path_hops(const RelayPath& path) {
  if (const auto* single = std::get_if<SinglePath>(&path)) return {single->exit};
  const auto& multi = std::get<MultiPath>(path);
  std::vector<PathHop> hops;
  hops.reserve(multi.middle.size() + 2);
  hops.push_back(multi.guard);
  hops.insert(hops.end(), multi.middle.begin(), multi.middle.end());
  hops.push_back(multi.exit);
  return hops;
}

}  // namespace venlox::relay
