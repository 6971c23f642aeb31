#include "venlox/core/db/reading_connection.hpp"

namespace venlox::core::db {

ReadingConnection reading_on(Runtime& runtime, Connection connection) {
  auto shared = std::make_shared<Connection>(std::move(connection));
  // Runs only while the connection is still held (the runtime keeps just a weak reference),
  // so it never reaches a closed handle; the interrupted read ends with an error.
  runtime.release_at_shutdown(shared, [raw = shared->raw()] { sqlite3_interrupt(raw); });
  return ReadingConnection{std::move(shared), &runtime.blocking_pool()};
}

std::string database_file(const Connection& conn) {
  const char* name = sqlite3_db_filename(conn.raw(), "main");
  return name != nullptr ? std::string(name) : std::string();
}

}  // namespace venlox::core::db
