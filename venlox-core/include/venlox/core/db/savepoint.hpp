#pragma once
// An SQL savepoint as a guard: every change made while it is open lands together when it
// is committed, and none of them lands when it is dropped uncommitted (a failed step, an
// early return). Savepoints nest; an inner one committed inside an outer one that is then
// dropped is rolled back with it.
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core::db {

class [[nodiscard]] Savepoint {
 public:
  // Opens "SAVEPOINT <name>"; the name is a plain SQL identifier (letters, digits, '_').
  static CoreResult<Savepoint> begin(Connection& db, std::string_view name);

  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();

  // Releases the savepoint, keeping its changes. After a failed release the savepoint is
  // still open and the guard rolls it back when dropped.
  CoreResult<void> commit();
  // Rolls back now rather than when dropped.
  void rollback();

 private:
  Savepoint(Connection& db, std::string name) : db_(&db), name_(std::move(name)) {}

  Connection* db_ = nullptr;  // null once committed or rolled back
  std::string name_;
};

}  // namespace venlox::core::db
