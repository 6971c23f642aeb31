#pragma once
// How a room operation failed: the kind decides what the caller does next (a refused token is
// not the server's fault; a lost connection is).
#include <cstdint>
#include <optional>
#include <string>

namespace venlox::livekit {

struct LivekitError {
  enum class Kind : std::uint8_t {
    timeout,     // the connect's time limit ran out
    connection,  // resolving, TCP, TLS, WebSocket or the peer connection failed
    request,     // the request could not be built (bad address or header)
    http_status, // the server answered the upgrade with an HTTP status instead
    signalling,  // the server broke the signalling exchange or ended it
    closed,      // the room is no longer connected
  };
  Kind kind = Kind::connection;
  std::string text;
  // The HTTP status of a refused upgrade.
  std::optional<int> status;

  // A refusal of the credentials (401 or 403), as opposed to a failing server.
  bool refused_credentials() const { return kind == Kind::http_status && status && (*status == 401 || *status == 403); }
};

}  // namespace venlox::livekit
