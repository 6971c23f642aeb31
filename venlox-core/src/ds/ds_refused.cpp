#include "venlox/core/ds/ds_refused.hpp"

#include <fmt/core.h>

#include "venlox/core/http_status.hpp"

namespace venlox::core {

std::string DsRefused::display() const {
  return fmt::format("{} {} {}: {}", label, path, http_status_text(status), body);
}

std::string DsRefused::debug() const {
  return fmt::format("DsRefused {{ label: {:?}, path: {:?}, status: {}, body: {:?} }}", label, path, status, body);
}

CoreError ds_http_error(std::string_view label, std::string_view path, std::uint16_t status, std::string body) {
  return CoreError::boxed<DsRefused>(std::string(label), std::string(path), status, std::move(body));
}

}  // namespace venlox::core
