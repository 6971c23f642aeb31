#pragma once
// The request and response records that handlers see; independent of the transport
// (HTTP/1.1 over TCP now, HTTP/3 later) that carried them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/testbed/path_pattern.hpp"

namespace venlox::testbed {

enum class Transport { https, http, h3 };
std::string_view transport_name(Transport transport);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Transport transport = Transport::http;
  std::string method;
  std::string path;   // the target before '?', as sent
  std::string query;  // the target after '?', without it; empty when absent
  HeaderList headers; // names lower-cased, in arrival order
  std::string body;
  // The key-exchange group of the TLS or QUIC handshake ("X25519MLKEM768", "X25519", ...);
  // empty for plain HTTP.
  std::string tls_group;
  // Values of the {name} segments of the matched route pattern.
  PathParams params;

  // First header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view lower_name) const;
  // The value of a query parameter (no percent-decoding; the testbed's own keys are plain).
  std::optional<std::string_view> query_param(std::string_view key) const;
};

// A notice the service itself puts into a realtime room: the room's name and the event.
struct RoomEvent {
  std::string room;
  nlohmann::ordered_json payload;
};

// A participant the service takes out of a room: someone who is no longer a member of the
// group the room belongs to.
struct RoomRemoval {
  std::string room;
  std::string identity;
};

struct Response {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;
  // Set by a handler that only read the delivery service's world: nothing to save after it.
  bool world_read_only = false;
  // Set by a handler whose only change to the world was envelopes appended to this
  // conversation's log (its head and the arrival count with them): only those are saved.
  std::optional<std::string> envelopes_posted_to;
  // How the body's length is told, for answers a test control forces: the body's own size
  // unless a length is declared in its place (whatever the body holds), or none is told at
  // all (a chunked body over TCP, a stream that simply ends over HTTP/3).
  std::optional<std::uint64_t> declared_length;
  bool length_untold = false;
  // What the service tells the rooms about the change this request made, published once
  // the change is stored, before the answer leaves.
  std::vector<RoomEvent> room_events;
  // Participants the change put out of their rooms, taken out once it is stored, after the
  // rooms were told.
  std::vector<RoomRemoval> room_removals;
};

Response json_response(unsigned status, const nlohmann::ordered_json& body);
// {"error":code} or {"error":code,"message":message}
Response error_response(unsigned status, std::string_view code, std::string_view message = {});

// The request body as a JSON value, or the 400 answer to send back.
std::expected<nlohmann::json, Response> parse_json_body(const Request& request);

// A body as the testbed shows it in JSON: the text itself when it is UTF-8,
// otherwise base64 with `base64` set.
struct BodyText {
  std::string text;
  bool base64 = false;
};
BodyText body_text(std::string_view body);

}  // namespace venlox::testbed
