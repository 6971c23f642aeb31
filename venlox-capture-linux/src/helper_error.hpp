#pragma once
// The error a session step returns: its own message and, below it, what caused it (an
// operating-system or library description). `main` prints both and exits with status 1.
#include <string>
#include <vector>

namespace venlox::capture_helper {

struct HelperError {
  std::string message;
  std::vector<std::string> causes;
};

inline HelperError helper_error(std::string message, std::string cause = {}) {
  HelperError error{std::move(message), {}};
  if (!cause.empty()) error.causes.push_back(std::move(cause));
  return error;
}

// "Error: {message}" and one "  caused by: {cause}" line per cause, each ending in a line feed.
std::string error_report(const HelperError& error);

}  // namespace venlox::capture_helper
