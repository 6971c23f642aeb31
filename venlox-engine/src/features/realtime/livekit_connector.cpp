/*
 * Connects the engine's realtime interfaces to a livekit room. A connector made here starts
 * connect_room, which opens the room and hands back two objects: one acts on the room, the other
 * reads its events. Both share ownership of the same livekit room, so it lives until the last of
 * them is gone. Errors of room calls are passed on as plain text, while a connect failure also
 * carries a flag. TLS trust is looked up by a callback at connect time, not stored in the
 * connector.
 */
#include "venlox/engine/realtime/livekit_connector.hpp"

#include <boost/asio/this_coro.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/livekit/room.hpp"
#include "venlox/livekit/signal_url.hpp"

namespace venlox::engine::realtime {

namespace asio = boost::asio;

namespace {

// Cuts a fixed ASCII set of blanks from both ends, so the result does not depend on the locale.
// Inner blanks stay: "\t ab c\n" gives "ab c", and a text of blanks alone gives an empty string.
std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

class LivekitConnectedRoom final : public ConnectedRoom {
 public:
  explicit LivekitConnectedRoom(std::shared_ptr<livekit::Room> room) : room_(std::move(room)) {}

  std::vector<RemoteParticipant> remote_participants() override {
    std::vector<RemoteParticipant> out;
    for (auto& p : room_->remote_participants()) {
      out.push_back(RemoteParticipant{std::move(p.identity), std::move(p.name), std::move(p.attributes)});
    }
    return out;
  }

  asio::awaitable<RoomResult> set_local_attributes(std::map<std::string, std::string> attributes) override {
    auto setting = room_->set_attributes(std::move(attributes));
    auto set = co_await std::move(setting);
    if (!set) co_return std::unexpected(set.error().text);
    co_return RoomResult{};
  }

  // The packet lives in this coroutine's frame, so its payload, topic and destinations can be
  // moved on, and the caller need not keep anything alive while the send is pending.
  asio::awaitable<RoomResult> publish_data(OutgoingPacket packet) override {
    livekit::DataToSend data;
    data.payload = std::move(packet.payload);
    data.reliable = packet.reliable;
    data.topic = std::move(packet.topic);
    data.destination_identities = std::move(packet.destination_identities);
    auto publishing = room_->publish_data(std::move(data));
    auto published = co_await std::move(publishing);
    if (!published) co_return std::unexpected(published.error().text);
    co_return RoomResult{};
  }

  // Leaving does not drop this object's reference: the livekit room object stays until both this
  // wrapper and the event stream are released.
  asio::awaitable<RoomResult> close() override {
    auto leaving = room_->leave();
    auto left = co_await std::move(leaving);
    if (!left) co_return std::unexpected(left.error().text);
    co_return RoomResult{};
  }

 private:
  std::shared_ptr<livekit::Room> room_;
};

class LivekitEventStream final : public RoomEventStream {
 public:
  explicit LivekitEventStream(std::shared_ptr<livekit::Room> room) : room_(std::move(room)) {}

  // Waits until an event of a forwarded kind arrives, so a caller sees none of the skipped kinds.
  // An empty result means the room has ended, and the reader should stop its loop there.
  asio::awaitable<std::optional<RoomEvent>> next() override {
    std::optional<livekit::RoomEvent> event;
    RoomEvent out;
    for (bool wanted = false; !wanted;) {
      auto waiting = room_->next_event();
      event = co_await std::move(waiting);
      if (!event) {
        // The room task logs that the stream closed; why it did is only known here.
        core::diag_logf("[livekit] room {} ended: {}", room_->room_name(), room_->end_reason());
        co_return std::nullopt;
      }
      // The event counts as wanted until the switch says otherwise: the ignored kinds set this
      // back to false, and the loop then waits for the next event.
      wanted = true;
      switch (event->kind) {
        case livekit::RoomEvent::Kind::participant_joined: out.kind = RoomEvent::Kind::participant_joined; break;
        case livekit::RoomEvent::Kind::participant_left: out.kind = RoomEvent::Kind::participant_left; break;
        case livekit::RoomEvent::Kind::attributes_changed: out.kind = RoomEvent::Kind::attributes_changed; break;
        case livekit::RoomEvent::Kind::data: out.kind = RoomEvent::Kind::data; break;
        // Realtime rooms carry no media; their tracks, cryptors and link qualities are not this
        // stream's.
        case livekit::RoomEvent::Kind::track_published:
        case livekit::RoomEvent::Kind::track_unpublished:
        case livekit::RoomEvent::Kind::track_muted:
        case livekit::RoomEvent::Kind::track_unmuted:
        case livekit::RoomEvent::Kind::connection_quality:
        case livekit::RoomEvent::Kind::track_subscribed:
        case livekit::RoomEvent::Kind::track_unsubscribed:
        case livekit::RoomEvent::Kind::frame_cryptor_state: wanted = false; break;
      }
    }
    // An event with no identity leaves the participant at its default instead of assigning an
    // empty text to it.
    if (!event->participant.identity.empty()) out.participant = std::move(event->participant.identity);
    out.local = event->local;
    out.payload = std::move(event->payload);
    co_return out;
  }

 private:
  std::shared_ptr<livekit::Room> room_;
};

}  // namespace

// The second field is true for every failure except refused credentials, which lets a caller tell
// a bad token from other causes.
ConnectFailure connect_failure_of(const livekit::LivekitError& error) {
  return ConnectFailure{error.text, !error.refused_credentials()};
}

namespace {

// A plain coroutine, not a capturing lambda: its frame owns everything it uses, so it outlives
// the connector that started it.
asio::awaitable<std::expected<RoomConnection, ConnectFailure>> connect_room(livekit::TlsSetup tls_setup, std::string url,
                                                                           std::string token) {
  // The same trimmed text is used for the loopback test and for the connect, so both judge one
  // address even when the given url has blanks around it.
  const std::string address = trimmed(url);
  livekit::RoomOptions options;
  options.signal.tls_setup = std::move(tls_setup);
  // Has to be set before the options are moved into the connect call below.
  options.loopback_only = livekit::loopback_address(address);
  auto executor = co_await asio::this_coro::executor;
  auto connecting = livekit::Room::connect(executor, address, std::move(token), std::move(options));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(connect_failure_of(connected.error()));
  RoomConnection connection;
  // The shared pointer is copied into both objects, so either may be released first without
  // closing the room under the other.
  connection.room = std::make_shared<LivekitConnectedRoom>(*connected);
  connection.events = std::make_shared<LivekitEventStream>(*connected);
  co_return connection;
}

}  // namespace

// The connector can be called many times: the lambda keeps its own setup, and each call copies it
// into the frame of a new connect_room.
RoomConnector livekit_room_connector_with(livekit::TlsSetup tls_setup) {
  return [tls_setup = std::move(tls_setup)](std::string url, std::string token) {
    return connect_room(tls_setup, std::move(url), std::move(token));
  };
}

// The callback shares ownership of the state, so the app state lives as long as a connector or a
// running connect holds a copy of it.
livekit::TlsSetup room_tls_setup(std::shared_ptr<core::AppState> state) {
  // The trust is read at each connect: the server file may be loaded after the session starts.
  return [state](SSL_CTX* ctx, const std::string& host) {
    auto verifier = core::net::current_server_trust(state->process().net());
    // With no server trust loaded the built-in roots take its place, so a verifier is bound to the
    // context in both cases.
    if (!verifier) verifier = core::net::builtin_roots_verifier();
    core::net::bind_server_verifier(ctx, std::move(verifier), host);
  };
}

RoomConnector livekit_room_connector(std::shared_ptr<core::AppState> state) {
  return livekit_room_connector_with(room_tls_setup(std::move(state)));
}

}  // namespace venlox::engine::realtime
