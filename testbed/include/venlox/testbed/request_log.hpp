#pragma once
// Every request the testbed saw, in the order it finished, appended as JSON lines to a
// file that outlives a restart. Only the latest entries stay in memory; older ones are
// read back from the file when asked for.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/testbed/http_message.hpp"

namespace venlox::testbed {

enum class Outcome { answered, dropped, stored_then_failed };
std::string_view outcome_name(Outcome outcome);

struct LoggedExchange {
  std::chrono::system_clock::time_point received;
  std::optional<unsigned> status;  // absent when the connection was closed instead
  Outcome outcome = Outcome::answered;
  std::vector<std::string> controls;  // names of the test controls that acted on it
};

class RequestLog {
 public:
  // Bodies longer than this are logged cut short (the entry says so and gives the size).
  static constexpr std::size_t kMaxLoggedBody = 1 << 20;

  // Entries kept in memory; the rest are on disk only.
  static constexpr std::size_t kEntriesInMemory = 1000;
  // A file past this size becomes "<file>.1" (replacing an older one) and a new one starts.
  static constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

  // Appends to `file`, going on from the last seq an earlier run wrote there.
  explicit RequestLog(std::filesystem::path file);

  std::uint64_t append(const Request& request, const LoggedExchange& exchange);
  // Entries with seq greater than `since`, oldest first, as a JSON array.
  nlohmann::ordered_json entries_since(std::uint64_t since) const;
  // Forgets the entries and empties the files; seq keeps counting so `since` stays meaningful.
  void clear();
  std::size_t entries_in_memory() const { return recent_.size(); }

 private:
  void remember(nlohmann::ordered_json entry);
  void rotate_when_full();
  std::filesystem::path older_file() const;

  std::filesystem::path file_path_;
  std::ofstream file_;
  std::deque<nlohmann::ordered_json> recent_;
  std::uint64_t last_seq_ = 0;
};

}  // namespace venlox::testbed
