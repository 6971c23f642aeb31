/*
 * Locates test vector files, parses them, converts their hex fields and tallies the results. Both
 * searches share one directory walk and differ only in the filter they pass to it. Unreadable or
 * malformed JSON gives an empty result, while bad hex throws, so a runner has to handle the two
 * differently.
 */
#include "vectors.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/core.h>

namespace venlox::testsupport {
namespace fs = std::filesystem;

fs::path vectors_dir() {
  // A variable set to the empty string counts as unset and falls through to the next choice.
  if (const char* dir = std::getenv("VENLOX_TEST_VECTORS"); dir && *dir) return dir;
  if (const char* dir = std::getenv("VENLOX_DEFAULT_TEST_VECTORS"); dir && *dir) return dir;
  return VENLOX_BUILD_TEST_VECTORS;
}

// A root that is no directory gives an empty list, not an error.
static std::vector<fs::path> list_files(auto&& keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path root = vectors_dir();
  if (!fs::is_directory(root, ec)) return out;
  // Linked directories are entered too. A failed step ends the walk, and the files found so far
  // are still returned.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && keep(it->path())) out.push_back(it->path());
  }
  // Directory order is unspecified; sorting keeps runs comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> find_vector_files(std::string_view file_name) {
  return list_files([&](const fs::path& p) { return p.filename() == file_name; });
}

std::vector<fs::path> all_vector_json_files() {
  return list_files([](const fs::path& p) { return p.extension() == ".json"; });
}

std::optional<nlohmann::json> read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fmt::print(stderr, "{}: cannot open\n", path.string());
    return std::nullopt;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  try {
    return nlohmann::json::parse(buffer.str());
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: not JSON: {}\n", path.string(), e.what());
    return std::nullopt;
  }
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes either letter case; empty text gives no bytes.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd-length hex in a vector file");
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("bad hex digit in a vector file");
    // For "3f", hi is 3 and lo is 15, so 48 | 15 gives 63.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

void FileTally::fail(std::string what) {
  ++failed;
  // The count goes on past the stored texts: 12 failures report 12 but list 10.
  if (failures.size() < 10) failures.push_back(std::move(what));
}

bool FileTally::report() const {
  fmt::print("{}: {} passed, {} failed\n", file, passed, failed);
  for (const auto& f : failures) fmt::print("  failed: {}\n", f);
  if (passed == 0) fmt::print("  no case of {} passed\n", file);
  std::fflush(stdout);
  return failed == 0 && passed > 0;
}

void report_skipped(std::string_view file, std::string_view why) {
  fmt::print("{}: skipped ({})\n", file, why);
  std::fflush(stdout);
}

}  // namespace venlox::testsupport
