#pragma once
#include <string_view>

#include "venlox/api/json_fwd.hpp"

namespace venlox::commands {

// True when an os-release text names Arch Linux as the system (ID=arch) or as one it
// derives from (a word "arch" in ID_LIKE); quotes around the values are ignored.
bool os_release_names_arch(std::string_view os_release);

// {"kind": "aur", "display_name": .., "update_command": ..}
api::ordered_json aur_managed_install();

}  // namespace venlox::commands
