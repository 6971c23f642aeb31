#pragma once
// Helpers for tests that run published conformance vectors.
//
// Vector files are found by their upstream file names anywhere below the vector
// directory, so that a directory holding further files of the same upstream formats
// can be run without code changes (VENLOX_TEST_VECTORS=/other/dir ctest ...).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace venlox::testsupport {

// VENLOX_TEST_VECTORS when set, else the project's shipped vector directory.
std::filesystem::path vectors_dir();

// Every regular file below vectors_dir() whose file name equals `file_name`, sorted.
std::vector<std::filesystem::path> find_vector_files(std::string_view file_name);

// Every *.json file below vectors_dir(), sorted; runners pick the ones of their format.
std::vector<std::filesystem::path> all_vector_json_files();

// Parses a JSON file; nullopt (with a note on stderr) when it cannot be read or parsed.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);

// Counts the cases of one vector file and prints "<file>: N passed, M failed".
struct FileTally {
  std::string file;
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::vector<std::string> failures;  // first few failure descriptions

  void pass() { ++passed; }
  void fail(std::string what);
  void check(bool ok, std::string what) { ok ? pass() : fail(std::move(what)); }
  // Prints the summary line (and the first failures) and returns whether the file passed:
  // no case failed and at least one passed (a file of which nothing ran proves nothing).
  bool report() const;
};

// Prints "<file>: skipped (<why>)" for a file the runner leaves out on purpose.
void report_skipped(std::string_view file, std::string_view why);

}  // namespace venlox::testsupport
