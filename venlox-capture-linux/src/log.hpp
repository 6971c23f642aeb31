#pragma once
// The helper's log: whole lines on standard error, each written with one call so that lines
// of the session and of the capture threads never interleave.
#include <fmt/format.h>

#include <string_view>

namespace venlox::capture_helper {

void log_text(std::string_view line);  // `line` already ends in a line feed

template <class... Args>
void log_line(fmt::format_string<Args...> format, Args&&... args) {
  log_text(fmt::format(format, std::forward<Args>(args)...) + "\n");
}

}  // namespace venlox::capture_helper
