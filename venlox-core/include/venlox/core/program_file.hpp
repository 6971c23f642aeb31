#pragma once
// The program file this process runs (where it looks for files shipped beside it, and what
// it starts again on a restart).
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace venlox::core {

// None when the system does not tell.
std::optional<std::filesystem::path> running_executable();
// The same with the system's reason when it does not tell.
std::expected<std::filesystem::path, std::error_code> locate_running_executable();

}  // namespace venlox::core
