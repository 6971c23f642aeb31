#pragma once
// A delivery-service call that the server answered with a non-success status. Travels
// inside CoreError::Other and is recognised by type (downcast<DsRefused>()).
#include <cstdint>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"

namespace venlox::core {

class DsRefused final : public BoxedError {
 public:
  DsRefused(std::string label, std::string path, std::uint16_t status, std::string body)
      : label(std::move(label)), path(std::move(path)), status(status), body(std::move(body)) {}
  // "<label> <path> <status> <reason>: <body>"
  std::string display() const override;
  std::string debug() const override;
  // Statuses 500 to 599 are transient.
  bool is_transient() const { return status >= 500 && status <= 599; }

  std::string label;
  std::string path;
  std::uint16_t status;
  std::string body;
};

CoreError ds_http_error(std::string_view label, std::string_view path, std::uint16_t status, std::string body);

}  // namespace venlox::core
