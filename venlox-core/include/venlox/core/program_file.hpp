#pragma once
// The program file this process runs (where it looks for files shipped beside it, and what
// it starts again on a restart).
#include <filesystem>
#include <optional>

namespace venlox::core {

// None when the system does not tell.
std::optional<std::filesystem::path> running_executable();

}  // namespace venlox::core
