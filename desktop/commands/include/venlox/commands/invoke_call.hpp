#pragma once
// One call from the web interface as the shell hands it over: the command name, its
// payload (a JSON value or raw bytes), the headers sent with it, the calling window and
// the one-shot reply. Nothing here depends on the window toolkit, so the window shell
// and the headless runner build the same record.
#include <cstdint>
#include <expected>
#include <string_view>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "venlox/api/json.hpp"

namespace venlox::commands {

using api::ordered_json;
using RawBody = std::vector<std::uint8_t>;
// A JSON payload keeps the document as parsed (duplicate keys included) so that
// records are read by the same strict rules as any other JSON text.
using CallPayload = std::variant<api::JsonDoc, RawBody>;

// A JSON payload from text, or the JSON reader's error.
std::expected<CallPayload, api::JsonError> parse_json_payload(std::string_view text);
// A JSON payload from a value built in code.
CallPayload json_payload(const ordered_json& value);

// The answer of a command: the result written as JSON, or the failure text that the
// interface receives as a JSON string.
using Reply = std::expected<ordered_json, std::string>;

// Resolves or fails the call. Answering twice is a programming error; the second
// answer is ignored.
class CallReply {
 public:
  using Sink = std::function<void(bool ok, const ordered_json& value)>;
  CallReply() = default;
  explicit CallReply(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

  void resolve(const ordered_json& value) { send(true, value); }
  void fail(const ordered_json& value) { send(false, value); }
  void answer(const Reply& reply) {
    if (reply) resolve(*reply);
    else fail(ordered_json(reply.error()));
  }
  bool answered() const { return !sink_; }

 private:
  void send(bool ok, const ordered_json& value) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink_.reset();
    (*sink)(ok, value);
  }
  std::shared_ptr<Sink> sink_;
};

// The window and web view that made the call; the shell gives it meaning.
struct WindowRef {
  std::uint64_t id = 0;
};

// A channel the interface created for one call; the command sends JSON events on it, or
// raw-bytes messages, for as long as it needs. Copies share the same channel; when the last
// copy lets go, the host is told once that the channel has ended (the interface then knows
// that no message follows the ones it has).
class EventChannel {
 public:
  using Send = std::function<void(const ordered_json& event)>;
  using SendBytes = std::function<std::expected<void, std::string>(std::vector<std::uint8_t> bytes)>;
  using End = std::function<void()>;
  // What the host does with each kind of traffic; a kind left empty is not carried.
  struct Carriers {
    Send message;
    SendBytes bytes;
    End end;
  };

  EventChannel() = default;
  explicit EventChannel(Send send) : state_(std::make_shared<State>(Carriers{.message = std::move(send)})) {}
  explicit EventChannel(Carriers carriers) : state_(std::make_shared<State>(std::move(carriers))) {}

  void send(const ordered_json& event) const {
    if (state_ && state_->carriers.message) state_->carriers.message(event);
  }
  // One raw-bytes message; fails with the host's reason (or when the host carries no bytes).
  std::expected<void, std::string> send_bytes(std::vector<std::uint8_t> bytes) const {
    if (!state_ || !state_->carriers.bytes) return std::unexpected(std::string("this channel carries no bytes"));
    return state_->carriers.bytes(std::move(bytes));
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State {
    explicit State(Carriers c) : carriers(std::move(c)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      if (carriers.end) carriers.end();
    }
    Carriers carriers;
  };
  std::shared_ptr<State> state_;
};

struct InvokeCall {
  std::string name;
  CallPayload payload = json_payload(ordered_json::object());
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<WindowRef> window;
  CallReply reply;

  // The value of a header, matched without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

}  // namespace venlox::commands
