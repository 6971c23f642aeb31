#pragma once
// Scratch folders, a captured diagnostics log, and a database opened the program's way.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "venlox/core/db/local_database.hpp"
#include "venlox/core/diag.hpp"
#include "scratch_dir.hpp"

namespace dbtest {
namespace fs = std::filesystem;

inline fs::path scratch(const std::string& name) { return venlox::testing::scratch_dir("db", name); }

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The diagnostics log redirected into a folder of its own, so tests can read its lines.
struct LogCapture {
  fs::path dir;
  explicit LogCapture(const std::string& name) : dir(scratch("log-" + name)) {
    (void)venlox::core::open_diagnostics_log(dir);
  }
  std::string text() const { return read_all(dir / "venlox.log"); }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
};

inline std::vector<std::uint8_t> key_of(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

// A fixture holding one account database opened the program's way, in a scratch folder
// named after the running test.
class OpenedDatabase : public ::testing::Test {
 protected:
  void open_database(const std::string& prefix, std::uint8_t key_fill) {
    dir_ = scratch(prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    lock_ = std::make_unique<venlox::core::StateLock>(dir_ / "state.lock");
    auto conn = venlox::core::db::open_local_database(dir_, "u1", key_of(key_fill), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    conn_.emplace(std::move(*conn));
  }
  venlox::core::db::Connection& c() { return *conn_; }
  std::int64_t count(std::string_view sql) { return **c().query_optional_integer(sql); }

  fs::path dir_;
  std::unique_ptr<venlox::core::StateLock> lock_;
  std::optional<venlox::core::db::Connection> conn_;
};

}  // namespace dbtest
