/*
 * Tells whether a path names a regular file, answering false when the check fails.
 */
#include <system_error>

#include "venlox/import/parsed_export.hpp"

namespace venlox::import {

bool is_existing_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace venlox::import
