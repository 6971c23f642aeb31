/*
 * Turns JSON descriptions of forced faults into Control rules, keeps them in a list and hands them
 * to the requests they match. parse_control checks the keys and the fields common to all kinds,
 * then read_kind_fields reads the rest. Controls::add numbers the rule and stores it, and take
 * later finds the first match and spends one of its uses. For rules that carry an answer,
 * forced_response builds it. The list is shared state, so the Controls methods lock mutex_, and
 * take returns a copy that the caller can use after the lock is gone.
 */
#include "venlox/testbed/controls.hpp"

#include "answer_helpers.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "venlox/testbed/encoding.hpp"
#include "venlox/testbed/path_pattern.hpp"

namespace venlox::testbed {

namespace {

constexpr auto kMaxDelay = std::chrono::minutes(10);
// 256u << 20 is 268435456 bytes, or 256 MiB.
constexpr unsigned kMaxPaddedBody = 256u << 20;
constexpr std::uint64_t kMaxDeclaredLength = std::uint64_t{1} << 40;

// The key must be present, because at() throws otherwise. The range is checked as long long before
// narrowing to unsigned, so -1 is refused instead of wrapping to a huge number. A number written
// as 2.0 is a float to the JSON library and is refused too.
std::expected<unsigned, std::string> read_unsigned(const nlohmann::json& body, const char* key, unsigned max) {
  const auto& value = body.at(key);
  if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > max) {
    return std::unexpected(fmt::format("\"{}\" must be an integer from 0 to {}", key, max));
  }
  return value.get<unsigned>();
}

std::expected<unsigned, std::string> read_status(const nlohmann::json& body) { return read_answer_status(body.at("status")); }

// A header the testbed sends as given: a token for a name, and a value without CR, LF or
// NUL, which would end the header early and start another of the test's making.
bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns the complaint, or nothing when the header can be sent. An empty name is refused, while
// an empty value is fine.
std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
  if (name.empty() || !std::ranges::all_of(name, is_token_char)) {
    return fmt::format("header name \"{}\" is not a token", name);
  }
  // The length 3 is given because a string_view made from the bare literal would end at the NUL
  // and never search for it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fmt::format("header \"{}\" holds a line break or NUL", name);
  }
  return std::nullopt;
}

// Reads the forced answer's optional "body" (text as is, any other JSON serialised) and
// "headers" (an object of texts).
std::expected<void, std::string> read_forced_answer(const nlohmann::json& body, Control& control) {
  if (body.contains("body")) {
    const auto& text = body.at("body");
    // A text loses its JSON quotes, so "hi" is sent as two bytes, while {"a":1} is sent as its
    // seven characters of JSON.
    control.body = text.is_string() ? text.get<std::string>() : text.dump();
  }
  if (body.contains("headers")) {
    const auto& headers = body.at("headers");
    if (!headers.is_object()) return std::unexpected(std::string("\"headers\" must be an object"));
    for (const auto& [name, value] : headers.items()) {
      if (!value.is_string()) return std::unexpected(fmt::format("header \"{}\" must be a string", name));
      if (auto problem = header_problem(name, value.get_ref<const std::string&>())) return std::unexpected(*problem);
      // Headers before a refused one have already been added by then. That does no harm as long as
      // the caller drops the control on an error, as parse_control does.
      control.headers.emplace_back(name, value.get<std::string>());
    }
  }
  return {};
}

// The override's optional "declare_length" (a whole number up to 2^40) and
// "untold_length" (true or false); they exclude each other.
std::expected<void, std::string> read_length_telling(const nlohmann::json& body, Control& control) {
  if (body.contains("declare_length")) {
    const auto& value = body.at("declare_length");
    // The JSON parser marks only integers without a minus sign as unsigned, so this one test turns
    // away -1, 1.5 and texts before the value is read.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > kMaxDeclaredLength)
      return std::unexpected(fmt::format("\"declare_length\" must be an integer from 0 to {}", kMaxDeclaredLength));
    control.declared_length = value.get<std::uint64_t>();
  }
  if (body.contains("untold_length")) {
    if (!body.at("untold_length").is_boolean())
      return std::unexpected(std::string("\"untold_length\" must be true or false"));
    control.untold_length = body.at("untold_length").get<bool>();
  }
  // Only a true untold_length conflicts. A declared length of 0 still counts as given, because the
  // optional is tested and not the number.
  if (control.declared_length && control.untold_length)
    return std::unexpected(std::string("give either \"declare_length\" or \"untold_length\":true"));
  return {};
}

// The keys a request may use for each kind. The arrays are static so that the returned span stays
// valid after the call. A new field needs its name here as well as in read_kind_fields, or
// parse_control refuses it as unknown.
std::span<const std::string_view> allowed_keys(ControlKind kind) {
  static constexpr std::array<std::string_view, 10> override_keys{
      "path",    "method", "body_contains",  "times",        "status", "body",
      "headers", "pad_to", "declare_length", "untold_length"};
  static constexpr std::array<std::string_view, 5> delay_keys{"path", "method", "body_contains", "times", "ms"};
  static constexpr std::array<std::string_view, 4> drop_keys{"path", "method", "body_contains", "times"};
  static constexpr std::array<std::string_view, 5> stall_keys{"path", "method", "body_contains", "times",
                                                              "after_bytes"};
  static constexpr std::array<std::string_view, 8> store_keys{"path",   "method", "body_contains", "times",
                                                              "status", "drop",   "body",          "headers"};
  switch (kind) {
    case ControlKind::override_answer: return override_keys;
    case ControlKind::delay: return delay_keys;
    case ControlKind::drop: return drop_keys;
    case ControlKind::too_early: return drop_keys;
    case ControlKind::stall_body: return stall_keys;
    case ControlKind::store_then_fail: return store_keys;
  }
  return {};
}

// Fills in what only this kind uses; parse_control has already checked the key names. On an error
// the control may be half filled and must not be used.
std::expected<void, std::string> read_kind_fields(ControlKind kind, const nlohmann::json& body, Control& control) {
  switch (kind) {
    case ControlKind::override_answer: {
      if (!body.contains("status")) return std::unexpected(std::string("\"status\" is required"));
      auto status = read_status(body);
      if (!status) return std::unexpected(status.error());
      control.status = *status;
      if (body.contains("pad_to")) {
        auto size = read_unsigned(body, "pad_to", kMaxPaddedBody);
        if (!size) return std::unexpected(size.error());
        control.pad_to = *size;
      }
      if (auto told = read_length_telling(body, control); !told) return told;
      return read_forced_answer(body, control);
    }
    case ControlKind::delay: {
      if (!body.contains("ms")) return std::unexpected(std::string("\"ms\" is required"));
      // The limit is kMaxDelay in milliseconds, so 600000 passes and 600001 is refused.
      auto ms = read_unsigned(body, "ms", static_cast<unsigned>(std::chrono::milliseconds(kMaxDelay).count()));
      if (!ms) return std::unexpected(ms.error());
      control.delay = std::chrono::milliseconds(*ms);
      return {};
    }
    case ControlKind::drop:
    case ControlKind::too_early:
      return {};
    case ControlKind::stall_body: {
      if (body.contains("after_bytes")) {
        // The limit is 67108864 bytes, or 64 MiB. Without the key the control keeps its default.
        auto bytes = read_unsigned(body, "after_bytes", 64u << 20);
        if (!bytes) return std::unexpected(bytes.error());
        control.stall_after_bytes = *bytes;
      }
      return {};
    }
    case ControlKind::store_then_fail: {
      if (body.contains("drop")) {
        if (!body.at("drop").is_boolean()) return std::unexpected(std::string("\"drop\" must be true or false"));
        control.drop_connection = body.at("drop").get<bool>();
      }
      // Equal values mean that both or neither were asked for: drop true with a status, or drop
      // false without one. So {"drop":false,"status":503} passes, and {"drop":false} alone is
      // refused.
      if (control.drop_connection == body.contains("status")) {
        return std::unexpected(std::string("give either \"status\" or \"drop\":true"));
      }
      if (body.contains("status")) {
        auto status = read_status(body);
        if (!status) return std::unexpected(status.error());
        control.status = *status;
      }
      return read_forced_answer(body, control);
    }
  }
  return {};
}

}  // namespace

// Takes the value itself and not the whole body, so the deployment and policy switches can apply
// the same range. A null or a text fails the integer test before any number is read from it.
std::expected<unsigned, std::string> read_answer_status(const nlohmann::json& value) {
  // A 1xx status is not a final answer; clients would wait for one forever.
  if (!value.is_number_integer() || value.get<long long>() < 200 || value.get<long long>() > 599) {
    return std::unexpected(std::string("\"status\" must be a whole number from 200 to 599"));
  }
  return value.get<unsigned>();
}

std::string_view control_kind_name(ControlKind kind) {
  switch (kind) {
    case ControlKind::override_answer: return "override";
    case ControlKind::delay: return "delay";
    case ControlKind::drop: return "drop";
    case ControlKind::store_then_fail: return "store_then_fail";
    case ControlKind::too_early: return "too_early";
    case ControlKind::stall_body: return "stall_body";
  }
  return "unknown";
}

// Builds a control from a request body, or says what is wrong with it. The id is not set here,
// since Controls::add assigns it.
std::expected<Control, std::string> parse_control(ControlKind kind, const nlohmann::json& body) {
  if (!body.is_object()) return std::unexpected(std::string("the body must be a JSON object"));
  const auto keys = allowed_keys(kind);
  for (const auto& [key, value] : body.items()) {
    // Refusing unknown keys turns a misspelt condition into an error. Otherwise the rule would be
    // stored without it and match more requests than meant.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return std::unexpected(fmt::format("unknown key \"{}\"", key));
    }
  }
  Control control;
  control.kind = kind;
  if (!body.contains("path") || !body.at("path").is_string() || body.at("path").get<std::string>().empty()) {
    return std::unexpected(std::string("\"path\" is required and must be a non-empty string"));
  }
  control.path = body.at("path").get<std::string>();
  if (body.contains("method")) {
    if (!body.at("method").is_string()) return std::unexpected(std::string("\"method\" must be a string"));
    std::string method = body.at("method").get<std::string>();
    // take compares methods exactly, so "post" has to be stored as "POST" to match. Only ASCII
    // letters are changed.
    std::ranges::transform(method, method.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
    control.method = std::move(method);
  }
  if (body.contains("body_contains")) {
    const auto& text = body.at("body_contains");
    if (!text.is_string() || text.get_ref<const std::string&>().empty())
      return std::unexpected(std::string("\"body_contains\" must be a non-empty string"));
    control.body_contains = text.get<std::string>();
  }
  // Without "times" the rule serves one request. A given 0 means no limit and is held as an empty
  // optional, and 3 means three requests.
  control.uses_left = 1;
  if (body.contains("times")) {
    auto times = read_unsigned(body, "times", 1'000'000);
    if (!times) return std::unexpected(times.error());
    control.uses_left = *times == 0 ? std::nullopt : std::optional<unsigned>(*times);
  }
  if (auto fields = read_kind_fields(kind, body, control); !fields) return std::unexpected(fields.error());
  return control;
}

nlohmann::ordered_json control_to_json(const Control& control) {
  nlohmann::ordered_json out{{"id", control.id}, {"kind", control_kind_name(control.kind)}, {"path", control.path}};
  if (control.method) out["method"] = *control.method;
  if (control.body_contains) out["body_contains"] = *control.body_contains;
  // 0 means no limit, as it does in "times". It cannot be mistaken for a spent rule, because take
  // erases a rule when its count reaches 0.
  out["times_left"] = control.uses_left ? *control.uses_left : 0;
  if (control.kind == ControlKind::delay) out["ms"] = control.delay.count();
  if (control.kind == ControlKind::store_then_fail) out["drop"] = control.drop_connection;
  if (control.kind == ControlKind::stall_body) out["after_bytes"] = control.stall_after_bytes;
  if (control.pad_to != 0) out["pad_to"] = control.pad_to;
  if (control.declared_length) out["declare_length"] = *control.declared_length;
  if (control.untold_length) out["untold_length"] = true;
  // A status read from a request is at least 200, so 0 marks a control without a forced answer,
  // and its body and headers are left out too.
  if (control.status != 0) {
    out["status"] = control.status;
    out["body"] = control.body;
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : control.headers) headers[name] = value;
    out["headers"] = std::move(headers);
  }
  return out;
}

Response forced_response(const Control& control) {
  Response response{.status = control.status, .body = control.body};
  // Pads with spaces at the end, so a JSON body still parses. A body of 10 bytes with pad_to 100
  // gains 90 spaces, and one already longer is never cut.
  if (response.body.size() < control.pad_to) response.body.resize(control.pad_to, ' ');
  response.declared_length = control.declared_length;
  response.length_untold = control.untold_length;
  add_given_headers(response, control.headers);
  return response;
}

std::uint64_t Controls::add(Control control) {
  std::lock_guard lock(mutex_);
  // The id is set under the lock, so two callers cannot get the same one. Any id the passed
  // control had is overwritten.
  control.id = next_id_++;
  controls_.push_back(std::move(control));
  return controls_.back().id;
}

// Finds the first rule, in the order of adding, that fits the request, and uses it up by one. An
// unset method or body_contains matches everything. When two rules fit, the later one waits until
// the earlier is spent, so an unlimited rule hides those behind it.
std::optional<Control> Controls::take(ControlKind kind, const Request& request) {
  std::lock_guard lock(mutex_);
  for (auto it = controls_.begin(); it != controls_.end(); ++it) {
    if (it->kind != kind || (it->method && *it->method != request.method) ||
        !match_path_pattern(it->path, request.path) ||
        (it->body_contains && request.body.find(*it->body_contains) == std::string::npos)) {
      continue;
    }
    // Copied before the count goes down, because erase would leave the iterator invalid. With
    // uses_left at 1, the copy still says 1 while the stored rule drops to 0 and is erased. An
    // unlimited rule skips the count and stays.
    Control taken = *it;
    if (it->uses_left && --*it->uses_left == 0) controls_.erase(it);
    return taken;
  }
  return std::nullopt;
}

void Controls::clear() {
  std::lock_guard lock(mutex_);
  // next_id_ is left alone, so ids from before a clear are not given out again.
  controls_.clear();
}

// Looks at the kind alone and spends no use. A true answer does not mean that a particular request
// will match.
bool Controls::pending(ControlKind kind) const {
  std::lock_guard lock(mutex_);
  return std::any_of(controls_.begin(), controls_.end(), [kind](const Control& c) { return c.kind == kind; });
}

nlohmann::ordered_json Controls::to_json() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Control& control : controls_) out.push_back(control_to_json(control));
  return out;
}

}  // namespace venlox::testbed
