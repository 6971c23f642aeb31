/*
 * Finds the room server through a small JSON file in the state directory and makes JSON calls to
 * it over TLS on 127.0.0.1. keep_room_server writes the file, and current_room_server parses it
 * again only when its stamp changes. call_room_server signs a short-lived admin token, takes an
 * idle connection or opens a new one, and gives the connection back once a complete answer allows
 * reuse. The pool of idle connections belongs to the caller; a call without one closes its
 * connection at the end.
 */
#include "venlox/testbed/room_server.hpp"

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "venlox/crypto/hash.hpp"
#include "venlox/testbed/livekit_token.hpp"
#include "venlox/testbed/startup.hpp"

namespace venlox::testbed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Accepts the server's certificate only when its DER bytes hash to the pin (the testbed's own
// certificate): no chain, name or date is consulted, and any other server is refused in the
// handshake, before a byte is sent.
int certificate_matches_pin(X509_STORE_CTX* store, void* pin) {
  X509* certificate = X509_STORE_CTX_get0_cert(store);
  // Called without a buffer, i2d_X509 just measures the DER form; the second call writes it. That
  // call advances the pointer it is given, hence the separate `out`. A missing certificate yields
  // size 0 and falls through to the refusal.
  const int size = certificate ? i2d_X509(certificate, nullptr) : 0;
  if (size > 0) {
    crypto::Bytes der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    // The cast is unchecked: `pin` must be the address of a 32-byte array, as
    // pinned_client_context registers it.
    const auto& wanted = *static_cast<const std::array<std::uint8_t, 32>*>(pin);
    if (crypto::ct_equal(crypto::hash(crypto::HashAlg::Sha256, der), wanted)) return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace

const api::WireRecord<RoomServerRecord>& wire_record(std::type_identity<RoomServerRecord>) {
  // Static, because the returned reference and the field array behind it have to outlive the call.
  static constexpr api::WireField<RoomServerRecord> fields[] = {
      api::field<&RoomServerRecord::port>("port"), api::field<&RoomServerRecord::url>("url", api::Absent::or_default)};
  static constexpr api::WireRecord<RoomServerRecord> record{"struct RoomServerRecord", fields, api::WireForms::object};
  return record;
}

std::optional<RoomServerRecord> read_room_server(const std::filesystem::path& state_dir) {
  std::ifstream in(state_dir / kRoomServerFile);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto record = api::read_wire_text<RoomServerRecord>(text.str());
  // Port 0 cannot be connected to, so such a record is treated like a missing or unreadable file.
  if (!record || record->port == 0) return std::nullopt;
  return std::move(*record);
}

// Costs one stat call while the file is unchanged. `kept` is written without a lock, so callers
// must not run this at the same time on the same object.
std::optional<RoomServerRecord> current_room_server(KeptRoomServerRecord& kept, const std::filesystem::path& state_dir) {
  struct stat seen{};
  if (::stat((state_dir / kRoomServerFile).c_str(), &seen) != 0) {
    // Forgetting the stamp too means that a file which comes back is parsed afresh, even if it
    // looks the same as before.
    kept = {};
    return std::nullopt;
  }
  // A file renamed into place normally has another inode, so a replacement shows even when size
  // and time are equal. The time is one number of nanoseconds: 5 s and 7 ns become 5,000,000,007.
  const KeptRoomServerRecord::FileStamp stamp{
      .device = static_cast<std::uint64_t>(seen.st_dev),
      .inode = static_cast<std::uint64_t>(seen.st_ino),
      .modified_ns = static_cast<std::int64_t>(seen.st_mtim.tv_sec) * 1'000'000'000 + seen.st_mtim.tv_nsec,
      .size = static_cast<std::int64_t>(seen.st_size)};
  if (kept.stamp != stamp) {
    kept.record = read_room_server(state_dir);
    // A file caught half-written (it never is: it is renamed into place) is read again next time.
    kept.stamp = kept.record ? std::optional(stamp) : std::nullopt;
  }
  return kept.record;
}

nlohmann::ordered_json room_server_json(std::uint16_t port) {
  return api::to_wire_json(RoomServerRecord{.port = port, .url = fmt::format("wss://127.0.0.1:{}", port)});
}

std::expected<void, std::string> keep_room_server(const std::filesystem::path& state_dir, std::uint16_t port) {
  return write_file_atomically(state_dir / kRoomServerFile, room_server_json(port).dump() + "\n");
}

// Valid from ten seconds before `now` to five minutes after it: at second 1000 the token runs from
// 990 to 1300. The early start lets a server whose clock is slightly behind accept it.
std::string livekit_admin_token(crypto::ByteView secret, std::chrono::system_clock::time_point now) {
  const std::int64_t at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return livekit_signed_token(secret, RoomTokenClaims{.iss = std::string(kLivekitIssuer),
                                                      .sub = "venlox-testbed",
                                                      .nbf = at - 10,
                                                      .exp = at + 300,
                                                      .video = {.room_admin = true, .room_list = true}});
}

// The client context of a connection: the certificate is the testbed's own, self-signed, and
// its pinned digest (read through `pin`) is the only trust, checked during the handshake, so
// nothing is sent to any other server. Set before the stream is made, which takes it then.
asio::ssl::context pinned_client_context(std::array<std::uint8_t, 32>& pin) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX_set_verify(context.native_handle(), SSL_VERIFY_PEER, nullptr);
  // OpenSSL stores the address of `pin`, not its bytes, so the array must stay in place for as
  // long as the context is used.
  SSL_CTX_set_cert_verify_callback(context.native_handle(), certificate_matches_pin, &pin);
  return context;
}

// The order of the members matters, since they are initialised as declared: `context` takes the
// address of the member `pin`, and `stream` is built from `context`. Moving or copying an object
// would leave the context pointing at the old `pin`, so connections are created in place and
// passed around by shared_ptr.
struct RoomServerConnection {
  RoomServerConnection(const asio::any_io_executor& executor, std::uint16_t port_,
                       const std::array<std::uint8_t, 32>& pin_)
      : port(port_), pin(pin_), context(pinned_client_context(pin)), stream(executor, context) {}
  std::uint16_t port;
  std::array<std::uint8_t, 32> pin;
  asio::ssl::context context;
  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
};

namespace {

using CallResult = std::expected<nlohmann::json, std::string>;

asio::awaitable<std::expected<std::shared_ptr<RoomServerConnection>, std::string>> open_room_server_connection(
    const RoomServerCall& call) {
  using Opened = std::expected<std::shared_ptr<RoomServerConnection>, std::string>;
  auto connection =
      std::make_shared<RoomServerConnection>(co_await asio::this_coro::executor, call.port, call.certificate_sha256);
  auto& tcp = beast::get_lowest_layer(connection->stream);
  // Set once, so connecting and the TLS handshake share these five seconds.
  tcp.expires_after(std::chrono::seconds(5));
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), call.port);
  // as_tuple turns a failure into a value, so it can be returned as text instead of being thrown.
  auto [connect_error] = co_await tcp.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return Opened(std::unexpected("the room server is not reachable: " + connect_error.message()));
  auto [handshake_error] =
      co_await connection->stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (handshake_error) {
    co_return Opened(std::unexpected("TLS with the room server (it must show the testbed's certificate): " +
                                     handshake_error.message()));
  }
  co_return Opened(std::move(connection));
}

// One request and its answer over `connection`. `unanswered` tells a failure before any byte of
// an answer came: a kept connection the room server had closed, which a new one may retry.
struct Exchanged {
  std::optional<http::response<http::string_body>> response;
  std::string error;
  bool unanswered = false;
};

asio::awaitable<Exchanged> send_and_read(RoomServerConnection& connection, const http::request<http::string_body>& request) {
  auto& tcp = beast::get_lowest_layer(connection.stream);
  // Starts a new limit for writing and reading together. A connection from the pool still carries
  // the deadline of its last exchange, which may have passed and would make the write fail at
  // once.
  tcp.expires_after(std::chrono::seconds(5));
  auto [write_error, written] =
      co_await http::async_write(connection.stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return Exchanged{.error = "writing to the room server: " + write_error.message(), .unanswered = true};
  http::response_parser<http::string_body> parser;
  // An answer body above 1,048,576 bytes ends in a read error. As part of the answer has arrived
  // by then, `unanswered` is false and the request is not sent again.
  parser.body_limit(1u << 20);
  auto [read_error, read] =
      co_await http::async_read(connection.stream, connection.buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_error) {
    co_return Exchanged{.error = "reading the room server's answer: " + read_error.message(),
                        .unanswered = !parser.got_some()};
  }
  co_return Exchanged{.response = parser.release()};
}

// The idle kept connection to `port` last given back, if any; those to another port (a room
// server started again elsewhere) or checked against another pin (its certificate is checked
// only at the handshake, so a connection serves only calls that pin what it was checked
// against) go.
std::shared_ptr<RoomServerConnection> take_idle(RoomServerConnections& kept, std::uint16_t port,
                                                const std::array<std::uint8_t, 32>& pin) {
  std::erase_if(kept.idle, [&](const auto& connection) { return connection->port != port || connection->pin != pin; });
  if (kept.idle.empty()) return nullptr;
  // Taking the connection out of the pool keeps another call from using it while this request is
  // under way. The newest is picked, as the one least likely to have been closed for idleness.
  auto connection = std::move(kept.idle.back());
  kept.idle.pop_back();
  return connection;
}

}  // namespace

// `call`, `path` and `body` are held by value in the coroutine, so the helpers below can borrow
// references while they are awaited. A pool behind call.kept is not held that way and must outlive
// the call.
asio::awaitable<std::expected<nlohmann::json, std::string>> call_room_server(RoomServerCall call, std::string path,
                                                                             nlohmann::json body) {
  http::request<http::string_body> request{http::verb::post, path, 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", call.port));
  request.set(http::field::authorization, "Bearer " + livekit_admin_token(call.secret, std::chrono::system_clock::now()));
  request.set(http::field::content_type, "application/json");
  request.body() = body.dump();
  request.keep_alive(call.kept != nullptr);
  // Sets the length header from the body, so it has to come after the body is filled in.
  request.prepare_payload();

  std::shared_ptr<RoomServerConnection> connection = call.kept ? take_idle(*call.kept, call.port, call.certificate_sha256) : nullptr;
  Exchanged exchanged;
  if (connection) {
    auto kept_call = send_and_read(*connection, request);
    exchanged = co_await std::move(kept_call);
    // Dropping the connection leads into the branch below, which sends the same request once more
    // on a new one. If part of an answer had come, the connection stays set, that branch is
    // skipped and the error is returned.
    if (!exchanged.response && exchanged.unanswered) connection.reset();
  }
  if (!connection) {
    auto open_call = open_room_server_connection(call);
    auto opened = co_await std::move(open_call);
    if (!opened) co_return CallResult(std::unexpected(opened.error()));
    connection = std::move(*opened);
    auto new_call = send_and_read(*connection, request);
    exchanged = co_await std::move(new_call);
  }
  if (!exchanged.response) co_return CallResult(std::unexpected(exchanged.error));
  const auto& response = *exchanged.response;
  // The pool's size is checked here, after the awaits, since other calls may have given
  // connections back meanwhile. Reuse does not depend on the status: even a 404 was read to its
  // end and leaves the stream ready for another request.
  if (call.kept && response.keep_alive() && call.kept->idle.size() < kMostIdleRoomServerConnections) {
    call.kept->idle.push_back(connection);
  } else {
    // The short limit keeps a server that does not answer the TLS close from holding up the
    // result. The outcome of the shutdown is ignored, as the answer is already complete.
    beast::get_lowest_layer(connection->stream).expires_after(std::chrono::seconds(1));
    co_await connection->stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
  if (response.result_int() != 200) {
    co_return CallResult(
        std::unexpected(fmt::format("the room server answered {}: {}", response.result_int(), response.body())));
  }
  // With exceptions turned off, text that is not JSON gives a discarded value, which becomes an
  // ordinary error result.
  auto answer = nlohmann::json::parse(response.body(), nullptr, false);
  if (answer.is_discarded()) co_return CallResult(std::unexpected(std::string("the room server's answer is not JSON")));
  co_return CallResult(std::move(answer));
}

}  // namespace venlox::testbed
