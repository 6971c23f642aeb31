#pragma once
// Test controls: instructions that change how the next matching requests are answered
// (a forced status, a delay, a dropped connection, or a handler run whose answer is lost).
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/testbed/http_message.hpp"

namespace venlox::testbed {

// too_early and stall_body act on HTTP/3 only: a 425 answer to a request that came as
// 0-RTT early data, and a response body that stops after `after_bytes` bytes.
enum class ControlKind { override_answer, delay, drop, store_then_fail, too_early, stall_body };
std::string_view control_kind_name(ControlKind kind);

struct Control {
  std::uint64_t id = 0;
  ControlKind kind = ControlKind::override_answer;
  std::string path;                   // exact, or a prefix when it ends in '*'
  std::optional<std::string> method;  // any method when absent
  // Only requests whose body holds this text, so a test can aim at one of several calls
  // a client makes to the same path at once.
  std::optional<std::string> body_contains;
  std::optional<unsigned> uses_left;  // absent: until the controls are cleared
  // override_answer, and store_then_fail unless it drops:
  unsigned status = 0;
  std::string body;
  HeaderList headers;
  // override_answer: the body padded with spaces up to this many bytes (JSON stays JSON),
  // standing for an answer far larger than any honest one.
  std::size_t pad_to = 0;
  // override_answer: a Content-Length other than the body's size (declaring a huge answer
  // while sending only the body given), or none at all (`untold_length`), as a server
  // that streams its answer would.
  std::optional<std::uint64_t> declared_length;
  bool untold_length = false;
  // delay:
  std::chrono::milliseconds delay{0};
  // store_then_fail: close the connection instead of answering `status`.
  bool drop_connection = false;
  // stall_body: the body bytes sent before the stream goes silent.
  std::size_t stall_after_bytes = 0;
};

// A status a control or switch makes the testbed answer: a final one, 200 to 599.
std::expected<unsigned, std::string> read_answer_status(const nlohmann::json& value);

// Reads a control's JSON body as posted to /_test/<kind>; the error text says what is wrong.
std::expected<Control, std::string> parse_control(ControlKind kind, const nlohmann::json& body);
nlohmann::ordered_json control_to_json(const Control& control);
// The answer a control forces (override_answer, store_then_fail with a status).
Response forced_response(const Control& control);

// Read by the HTTP/3 thread as well as the handlers' thread, hence the lock.
class Controls {
 public:
  std::uint64_t add(Control control);
  // The oldest control of that kind matching the request, with one use consumed.
  std::optional<Control> take(ControlKind kind, const Request& request);
  void clear();
  // Whether a control of that kind is waiting (whatever it matches).
  bool pending(ControlKind kind) const;
  nlohmann::ordered_json to_json() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Control> controls_;
  std::uint64_t next_id_ = 1;
};

}  // namespace venlox::testbed
