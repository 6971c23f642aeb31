#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace venlox::core {

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace venlox::core
