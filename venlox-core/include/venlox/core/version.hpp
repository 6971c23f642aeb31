#pragma once
#include <string_view>

namespace venlox::core {

// The program's version as built ("1.19.29").
std::string_view core_version();
// The operating system and processor the program was built for ("linux", "x86_64").
std::string_view build_os();
std::string_view build_arch();

}  // namespace venlox::core
