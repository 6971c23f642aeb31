/*
 * Looks up a setting, the build's value first, then the environment. An empty build value still
 * wins, and a variable that is not UTF-8 is reported as missing.
 */
#include "venlox/core/config.hpp"

#include <cstdlib>

#include "venlox/text/utf8.hpp"

namespace venlox::core {

CoreResult<std::string> build_or_env_value(std::string_view name, std::optional<std::string_view> build_value) {
  if (build_value) return std::string(*build_value);
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str()); v != nullptr && text::is_valid_utf8(v)) return std::string(v);
  return std::unexpected(CoreError::config("missing env var: " + key));
}

}  // namespace venlox::core
