/*
 * Builds the import's error values: platform errors carry an error code, invalid-data errors carry
 * an empty code and may keep the reader's own error inside.
 */
#include "venlox/import/io_error.hpp"

#include <utility>

namespace venlox::import {

IoError platform_error(int errno_value) {
  return IoError{IoError::Kind::platform, static_cast<std::errc>(errno_value),
                 std::generic_category().message(errno_value), std::nullopt};
}

IoError platform_error(std::errc code, std::string text) {
  return IoError{IoError::Kind::platform, code, std::move(text), std::nullopt};
}

IoError invalid_data_error(std::string text, std::optional<ReaderError> inner) {
  return IoError{IoError::Kind::invalid_data, std::errc{}, std::move(text), std::move(inner)};
}

IoError invalid_data_error(ReaderError inner) {
  // Copied before inner is moved, so the outer error and the kept inner error both have the text.
  std::string text = inner.text;
  return invalid_data_error(std::move(text), std::move(inner));
}

}  // namespace venlox::import
