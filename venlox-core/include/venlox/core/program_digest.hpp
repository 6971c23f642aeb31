#pragma once
// The SHA-256 of the program file the user runs (the AppImage bundle when started from one,
// else the executable itself), so a build check can compare it with the published builds.
// Reading a file of tens of megabytes blocks: run it on the blocking pool.
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace venlox::core {

// 64 lowercase hexadecimal digits, or "could not open <path> for hashing: <error>" /
// "could not read <path> for hashing: <error>". The file is read in 8 KiB chunks.
std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path);

// `APPIMAGE` when set (taken as it is), else the running executable; "could not locate the
// running executable: <error>" when the system does not tell.
std::expected<std::string, std::string> running_program_digest();
boost::asio::awaitable<std::expected<std::string, std::string>> running_program_digest_on(
    boost::asio::thread_pool& pool);

}  // namespace venlox::core
