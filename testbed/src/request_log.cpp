#include "venlox/testbed/request_log.hpp"

#include <functional>
#include <system_error>

#include "venlox/api/wire_record.hpp"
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

namespace {

// One request as the log keeps it, a line each, and as a test reads it back.
struct LoggedRequest {
  std::uint64_t seq = 0;
  std::string ts;
  std::string transport;
  std::optional<std::string> tls_group;
  std::string method;
  std::string path;
  std::string query;
  nlohmann::ordered_json headers;  // the x-venlox- headers, repeated ones joined by ", "
  std::string body;
  bool body_base64 = false;
  std::uint64_t body_size = 0;
  bool body_truncated = false;
  std::optional<unsigned> status;
  std::string outcome;
  std::vector<std::string> controls;
};
constexpr api::WireField<LoggedRequest> kLoggedRequestFields[] = {
    api::field<&LoggedRequest::seq>("seq"),
    api::field<&LoggedRequest::ts>("ts"),
    api::field<&LoggedRequest::transport>("transport"),
    api::field<&LoggedRequest::tls_group>("tls_group"),
    api::field<&LoggedRequest::method>("method"),
    api::field<&LoggedRequest::path>("path"),
    api::field<&LoggedRequest::query>("query"),
    api::field<&LoggedRequest::headers>("headers"),
    api::field<&LoggedRequest::body>("body"),
    api::field<&LoggedRequest::body_base64>("body_base64"),
    api::field<&LoggedRequest::body_size>("body_size"),
    api::field<&LoggedRequest::body_truncated>("body_truncated"),
    api::field<&LoggedRequest::status>("status"),
    api::field<&LoggedRequest::outcome>("outcome"),
    api::field<&LoggedRequest::controls>("controls")};
constexpr api::WireRecord<LoggedRequest> kLoggedRequest{"struct LoggedRequest", kLoggedRequestFields};
const api::WireRecord<LoggedRequest>& wire_record(std::type_identity<LoggedRequest>) { return kLoggedRequest; }

// `text` (valid UTF-8) as a JSON string, in the bytes the JSON library's dump writes for it
// when it leaves non-ASCII as it is (quote, backslash and control characters escaped, every
// other byte copied), but run by run instead of byte by byte: a logged body is often a JSON
// document of some kilobytes, and escaping it was most of what logging a request cost.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

// The line of an entry whose body field is still empty, with `body` written into it. The
// field follows the headers object, and a quote inside any string is escaped, so the first
// `"body":""` of the line is the field itself.
std::string entry_line(const nlohmann::ordered_json& entry, std::string_view body) {
  static constexpr std::string_view kEmptyBody = R"("body":"")";
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::size_t at = line.find(kEmptyBody);
  std::string out;
  out.reserve(line.size() + body.size() + 64);
  out.append(line, 0, at + kEmptyBody.size() - 2);
  append_json_string(out, body);
  out.append(line, at + kEmptyBody.size());
  return out;
}

// Calls `visit` with each entry of the file; a line that does not read (a write cut short
// by a crash) is passed over.
void for_each_entry(const std::filesystem::path& path, const std::function<void(nlohmann::ordered_json)>& visit) {
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    auto entry = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (entry.is_object() && entry.contains("seq") && entry["seq"].is_number_unsigned()) visit(std::move(entry));
  }
}

}  // namespace

RequestLog::RequestLog(std::filesystem::path file) : file_path_(std::move(file)) {
  rotate_when_full();
  for (const auto& path : {older_file(), file_path_}) {
    for_each_entry(path, [this](nlohmann::ordered_json entry) {
      last_seq_ = std::max(last_seq_, entry["seq"].get<std::uint64_t>());
      remember(std::move(entry));
    });
  }
  file_.open(file_path_, std::ios::out | std::ios::app | std::ios::binary);
  // A line cut short by a crash must not swallow the next entry.
  if (file_ && file_.tellp() > 0) {
    std::ifstream last(file_path_, std::ios::binary);
    last.seekg(-1, std::ios::end);
    if (last.get() != '\n') file_ << '\n';
  }
}

std::filesystem::path RequestLog::older_file() const { return std::filesystem::path(file_path_) += ".1"; }

void RequestLog::remember(nlohmann::ordered_json entry) {
  recent_.push_back(std::move(entry));
  if (recent_.size() > kEntriesInMemory) recent_.pop_front();
}

void RequestLog::rotate_when_full() {
  std::error_code error;
  const auto size = std::filesystem::file_size(file_path_, error);
  if (error || size < kMaxFileBytes) return;
  const bool was_open = file_.is_open();
  file_.close();
  std::filesystem::rename(file_path_, older_file(), error);
  if (was_open) file_.open(file_path_, std::ios::out | std::ios::app | std::ios::binary);
}

std::uint64_t RequestLog::append(const Request& request, const LoggedExchange& exchange) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [name, value] : request.headers) {
    if (!name.starts_with("x-venlox-")) continue;
    auto& slot = headers[name];
    slot = slot.is_null() ? value : slot.get<std::string>() + ", " + value;
  }
  const bool truncated = request.body.size() > kMaxLoggedBody;
  BodyText body = body_text(std::string_view(request.body).substr(0, kMaxLoggedBody));

  const LoggedRequest logged{
      .seq = ++last_seq_,
      .ts = rfc3339_utc(exchange.received),
      .transport = std::string(transport_name(request.transport)),
      .tls_group = request.tls_group.empty() ? std::nullopt : std::optional(request.tls_group),
      .method = request.method,
      .path = request.path,
      .query = request.query,
      .headers = std::move(headers),
      .body = {},
      .body_base64 = body.base64,
      .body_size = request.body.size(),
      .body_truncated = truncated,
      .status = exchange.status,
      .outcome = std::string(outcome_name(exchange.outcome)),
      .controls = exchange.controls};
  // The body (valid UTF-8, or base64) is written into the line by itself and then moved into
  // the entry kept in memory: it is neither copied into the entry first nor escaped there.
  nlohmann::ordered_json entry = api::to_wire_json(logged);
  if (file_) {
    file_ << entry_line(entry, body.text) << '\n';
    file_.flush();
    rotate_when_full();
  }
  entry["body"] = std::move(body.text);
  remember(std::move(entry));
  return last_seq_;
}

nlohmann::ordered_json RequestLog::entries_since(std::uint64_t since) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const bool all_in_memory = recent_.empty() || recent_.front()["seq"].get<std::uint64_t>() <= since + 1;
  if (all_in_memory) {
    for (const auto& entry : recent_) {
      if (entry["seq"].get<std::uint64_t>() > since) out.push_back(entry);
    }
    return out;
  }
  for (const auto& path : {older_file(), file_path_}) {
    for_each_entry(path, [&](nlohmann::ordered_json entry) {
      if (entry["seq"].get<std::uint64_t>() > since) out.push_back(std::move(entry));
    });
  }
  return out;
}

void RequestLog::clear() {
  recent_.clear();
  file_.close();
  std::error_code ignored;
  std::filesystem::remove(older_file(), ignored);
  file_.open(file_path_, std::ios::out | std::ios::trunc | std::ios::binary);
}

}  // namespace venlox::testbed
