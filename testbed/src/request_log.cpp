#include "venlox/testbed/request_log.hpp"

#include <system_error>

#include "venlox/testbed/encoding.hpp"

namespace venlox::testbed {

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::answered: return "answered";
    case Outcome::dropped: return "dropped";
    case Outcome::stored_then_failed: return "stored-then-failed";
  }
  return "unknown";
}

RequestLog::RequestLog(std::filesystem::path file) : file_path_(std::move(file)) {
  std::error_code ignored;
  if (std::filesystem::exists(file_path_, ignored)) {
    std::filesystem::rename(file_path_, std::filesystem::path(file_path_) += ".1", ignored);
  }
  file_.open(file_path_, std::ios::out | std::ios::app | std::ios::binary);
}

std::uint64_t RequestLog::append(const Request& request, const LoggedExchange& exchange) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [name, value] : request.headers) {
    if (!name.starts_with("x-venlox-")) continue;
    auto& slot = headers[name];
    slot = slot.is_null() ? value : slot.get<std::string>() + ", " + value;
  }
  const bool truncated = request.body.size() > kMaxLoggedBody;
  const BodyText body = body_text(std::string_view(request.body).substr(0, kMaxLoggedBody));

  nlohmann::ordered_json entry;
  entry["seq"] = ++last_seq_;
  entry["ts"] = rfc3339_utc(exchange.received);
  entry["transport"] = transport_name(request.transport);
  entry["tls_group"] = request.tls_group.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(request.tls_group);
  entry["method"] = request.method;
  entry["path"] = request.path;
  entry["query"] = request.query;
  entry["headers"] = std::move(headers);
  entry["body"] = body.text;
  entry["body_base64"] = body.base64;
  entry["body_size"] = request.body.size();
  entry["body_truncated"] = truncated;
  entry["status"] = exchange.status ? nlohmann::ordered_json(*exchange.status) : nlohmann::ordered_json(nullptr);
  entry["outcome"] = outcome_name(exchange.outcome);
  entry["controls"] = exchange.controls;

  if (file_) {
    file_ << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    file_.flush();
  }
  entries_.push_back(std::move(entry));
  return last_seq_;
}

nlohmann::ordered_json RequestLog::entries_since(std::uint64_t since) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : entries_) {
    if (entry["seq"].get<std::uint64_t>() > since) out.push_back(entry);
  }
  return out;
}

void RequestLog::clear() {
  entries_.clear();
  file_.close();
  file_.open(file_path_, std::ios::out | std::ios::trunc | std::ios::binary);
}

}  // namespace venlox::testbed
