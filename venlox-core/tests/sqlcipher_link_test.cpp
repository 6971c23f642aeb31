// The program's database calls reach SQLCipher even with the system libsqlite3 loaded in
// the same process, and SQLCipher's symbols do not leak out to replace the system ones.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "venlox/core/db/file_safety.hpp"

using namespace venlox::core::db;

TEST(SqlCipherLink, StartUpAndOpenTimeChecksSeeSqlCipher) {
  EXPECT_TRUE(sqlcipher_linked_in_process());
  EXPECT_TRUE(require_sqlcipher());
  auto conn = open_plain_connection(":memory:");
  ASSERT_TRUE(conn);
  EXPECT_TRUE(sqlcipher_is_linked(*conn));
}

#ifdef VENLOX_WITH_SYSTEM_SQLITE
TEST(SqlCipherLink, TheSystemSqliteInTheProcessIsNotOurs) {
  void* system = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(system, nullptr) << "the system libsqlite3 should be loaded in this test";
  using OpenFn = int (*)(const char*, sqlite3**);
  using ExecFn = int (*)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);
  using CloseFn = int (*)(sqlite3*);
  auto open = reinterpret_cast<OpenFn>(dlsym(RTLD_DEFAULT, "sqlite3_open"));
  auto exec = reinterpret_cast<ExecFn>(dlsym(RTLD_DEFAULT, "sqlite3_exec"));
  auto close = reinterpret_cast<CloseFn>(dlsym(RTLD_DEFAULT, "sqlite3_close"));
  ASSERT_TRUE(open && exec && close);
  // The globally visible sqlite3 answers no cipher_version: it is the system library.
  sqlite3* db = nullptr;
  ASSERT_EQ(open(":memory:", &db), 0);
  int rows = 0;
  exec(db, "PRAGMA cipher_version", [](void* n, int, char**, char**) { ++*static_cast<int*>(n); return 0; }, &rows,
       nullptr);
  close(db);
  EXPECT_EQ(rows, 0);
  // While our own calls still reach SQLCipher.
  EXPECT_TRUE(sqlcipher_linked_in_process());
}
#endif
