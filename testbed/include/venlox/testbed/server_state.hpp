#pragma once
// What the handlers share. The server runs its handlers on one io_context thread, so
// plain members need no locks; HTTP/3 runs on a thread of its own and reads only the
// controls and the atomic switches below. Each area of endpoints adds its records here.
#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "venlox/crypto/bytes.hpp"
#include "venlox/testbed/controls.hpp"
#include "venlox/testbed/ds_world.hpp"
#include "venlox/testbed/deployment.hpp"
#include "venlox/testbed/file_host.hpp"
#include "venlox/testbed/relay_directory.hpp"
#include "venlox/testbed/request_log.hpp"
#include "venlox/testbed/room_server.hpp"
#include "venlox/testbed/sign_in.hpp"
#include "venlox/testbed/testbed_clock.hpp"
#include "venlox/testbed/tlog_world.hpp"
#include "venlox/testbed/web_site.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {

struct ServerState {
  explicit ServerState(const std::filesystem::path& state_dir)
      : state_dir(state_dir),
        request_log(state_dir / "requests.jsonl"),
        world_store(state_dir),
        file_store(state_dir),
        sign_in(state_dir / "mail") {}

  // Writes the delivery service's world when its stored form differs from the last one
  // written, so a read costs a serialisation but no disk write, and no route has to remember
  // to say it changed something. A failure is said on standard error; the next call tries again
  // (the world in memory goes on).
  void persist_world();
  // Saves a request whose only change was envelopes posted to the log of `conversation_id`.
  void persist_envelope_post(const std::string& conversation_id);

  std::filesystem::path state_dir;
  RequestLog request_log;
  Controls controls;
  // The "alt-svc" value added to every answer over TLS (HTTPS and HTTP/3); none: no header.
  std::optional<std::string> alt_svc;
  // UDP black hole: the HTTP/3 port neither reads nor answers while set.
  std::atomic<bool> drop_udp = false;
  // New HTTP/3 connections refuse 0-RTT early data while set (the handshake itself succeeds).
  std::atomic<bool> refuse_early_data = false;
  // Closes every open HTTP/3 connection, returning once they are closed; set by the server.
  std::function<void()> close_connections;
  // Whether no open HTTP/3 connection has anything to send within the margin; set by the server.
  std::function<bool(std::chrono::nanoseconds)> h3_connections_quiet;
  // The delivery service's users, devices, groups and messages, and where they are kept.
  DsWorld ds;
  WorldStore world_store;
  TestbedClock clock;
  // The stand-in transparency log, loaded (or made) at start.
  std::optional<TlogWorld> tlog;
  // The operator's relay directory host: its keys and document shapes, loaded at start.
  std::optional<RelayDirectoryWorld> relay_directory;
  // The pages of the web site on its own port, and its request log.
  WebSite web;
  // Slack's file hosts on their own port: the files put, their request log, where they are kept.
  FileHost files;
  FileHostStore file_store;
  // The one-time codes mailed for sign-in and the mail spool.
  SignInDesk sign_in;
  // The deployment document, identity proof, policy host and their switches.
  DeploymentSwitches deployment;
  // The room-token signing key, read (or made) from the state folder on the first token asked.
  std::optional<crypto::Bytes> livekit_key;
  // The digest of the HTTPS certificate, which the room server beside it presents as well.
  std::array<std::uint8_t, 32> certificate_sha256{};
  // The room server's record in the state folder, as last read (a cache: reading it is no
  // change of this state, so const readers refresh it too).
  mutable KeptRoomServerRecord room_server;
  // The connections to the room server kept open between its calls.
  RoomServerConnections room_server_connections;

  // The room key, read or made on first use; an error text when the folder refuses it.
  std::expected<crypto::ByteView, std::string> room_key();
  // Where clients reach the room server: the seeded address when one was set, else the room
  // server's own record in the state folder; empty when there is neither.
  std::string livekit_url() const;
  // The room server beside this testbed, once it has started.
  std::optional<RoomServerRecord> room_server_record() const;
};

}  // namespace venlox::testbed
