#pragma once
// Shared pieces of the MLS vector runners: file iteration, hex fields and the suites
// the library runs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "grovekit/ciphersuite.hpp"
#include "vectors.hpp"

namespace grovekit::testing {

using venlox::testsupport::FileTally;
using venlox::testsupport::from_hex;

inline Bytes hex_field(const nlohmann::json& j, const char* key) { return from_hex(j.at(key).get<std::string>()); }

// Runs `run_case` over every case of every file named `file_name`; cases of suites the
// library does not run are skipped with one printed line per file. Returns whether all
// files passed; a missing file skips the calling test, with the reason.
inline bool run_vector_file(const std::string& file_name,
                            const std::function<void(const nlohmann::json&, FileTally&)>& run_case,
                            bool per_suite = true) {
  const auto files = venlox::testsupport::find_vector_files(file_name);
  if (files.empty()) {
    [&] { GTEST_SKIP() << file_name << " not found below " << venlox::testsupport::vectors_dir(); }();
    return true;
  }
  bool ok = true;
  for (const auto& path : files) {
    auto doc = venlox::testsupport::read_json_file(path);
    if (!doc) {
      ADD_FAILURE() << "cannot read " << path;
      ok = false;
      continue;
    }
    FileTally tally{path.filename().string()};
    std::size_t skipped = 0;
    for (const auto& c : *doc) {
      if (per_suite) {
        auto suite = ciphersuite_from_u16(c.at("cipher_suite").get<std::uint16_t>());
        if (!suite || !check_ciphersuite_supported(*suite)) {
          ++skipped;
          continue;
        }
      }
      try {
        run_case(c, tally);
      } catch (const std::exception& e) {
        tally.fail(std::string("exception: ") + e.what());
      }
    }
    if (skipped > 0 && tally.passed + tally.failed == 0) {
      venlox::testsupport::report_skipped(tally.file, "only suites the library does not run");
      continue;
    }
    if (skipped > 0) fmt::print("{}: {} cases of suites the library does not run skipped\n", tally.file, skipped);
    ok = tally.report() && ok;
  }
  return ok;
}

}  // namespace grovekit::testing
