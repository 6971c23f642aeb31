#pragma once
// The room connector over our LiveKit client: it joins a room with a token and hands the room
// task a `ConnectedRoom` and its event stream. The room server is verified with the server
// trust of the deployment, as every other connection of the program.
#include <memory>

#include "venlox/core/state.hpp"
#include "venlox/engine/realtime/room_task.hpp"
#include "venlox/livekit/error.hpp"
#include "venlox/livekit/signal_socket.hpp"

namespace venlox::engine::realtime {

// The certificate check of the deployment's server trust, read at each connect (the voice
// rooms connect with it too).
livekit::TlsSetup room_tls_setup(std::shared_ptr<core::AppState> state);

// The connector the session's room services use.
RoomConnector livekit_room_connector(std::shared_ptr<core::AppState> state);

// The same over an explicit certificate check (tests pin the testbed's certificate).
RoomConnector livekit_room_connector_with(livekit::TlsSetup tls_setup);

// A refused token (401 or 403 before the upgrade) is not the server's fault; every other
// failure is.
ConnectFailure connect_failure_of(const livekit::LivekitError& error);

}  // namespace venlox::engine::realtime
