/*
 * Serves the relay's HTTPS routes and its test controls on top of the state functions of
 * relay_world. RelayServer::start loads the certificate, the signing seed and the saved world,
 * opens the port and spawns the accept loop; serve then reads requests from a connection and
 * passes them to answer. answer holds one mutex for the whole request, sends control paths to
 * control, tries the overrides and then picks a route. Handlers change the world in memory and say
 * so in RelayAnswer::changed, upon which kept writes the world file before the response goes out.
 */
#include "venlox/discord_relay/relay_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http_wire.hpp"
#include "listener.hpp"
#include "side_port.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/discord_relay/relay_world.hpp"
#include "venlox/testbed/http_message.hpp"
#include "venlox/testbed/private_files.hpp"

namespace venlox::discord_relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Controls may carry an answer larger than any client accepts (to show that it refuses it).
constexpr std::size_t kMaxRelayBody = std::size_t{32} << 20;

// A forced response for one exact path. It is matched without regard to method or query, and its
// body goes out as it stands.
struct RelayOverride {
  std::string path;
  unsigned status = 200;
  std::string body;
  int times = 1;  // below 0: until the controls are reset
};

std::string relay_url_of(std::uint16_t port) { return fmt::format("https://127.0.0.1:{}", port); }

// Passed to open_side_port as the way to record the port. It writes the same file and the same
// "url" field that kept_relay_url reads back.
std::expected<void, std::string> keep_relay_port(const fs::path& state_dir, std::uint16_t port) {
  const json record{{"port", port}, {"url", relay_url_of(port)}};
  if (auto written = testbed::write_private_file_atomic(state_dir / kRelayPortFile, record.dump() + "\n"); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

// Twelve random bytes give 16 base64url characters, all of them within the alphabet that
// is_relay_id allows.
std::string fresh_relay_id() {
  auto bytes = crypto::random_bytes(12);
  return bytes ? api::base64url_encode_unpadded(*bytes) : std::string("relay-link");
}

// Splits a path at its slashes, skipping the first character. "/v1/links/abc/preview" gives "v1",
// "links", "abc", "preview". A trailing slash adds an empty last segment, so "/v1/links/" has
// three segments, and an empty path has none. answer relies on the exact count to tell its routes
// apart.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

testbed::Response to_response(const RelayAnswer& answer) {
  // The replace handler puts U+FFFD in place of invalid UTF-8. With the default handler, dump
  // would throw on such a string.
  return testbed::Response{.status = answer.status, .body = answer.body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// The seed file: one line of unpadded base64url, 32 bytes.
std::expected<crypto::Bytes, std::string> read_claim_seed(const fs::path& file) {
  auto text = testbed::read_file_text(file);
  if (!text) return std::unexpected(fmt::format("cannot read the claim key {}: {}", file.string(), text.error().message()));
  // Line ends are stripped from the end first, so a seed file saved with LF or CRLF decodes the
  // same as one without.
  std::string line = *text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto seed = api::base64url_decode_unpadded(line);
  // 32 bytes are 43 characters of unpadded base64url; a seed of any other length is refused here,
  // before the relay opens its port.
  if (!seed || seed->size() != 32) return std::unexpected(fmt::format("{} holds no 32-byte seed", file.string()));
  return crypto::Bytes(seed->begin(), seed->end());
}

}  // namespace

// The relay's state, held through shared_ptr by the RelayServer, the accept loop's callback and
// each running serve. It can therefore outlive the RelayServer object while connections wind down.
struct RelayServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(RelayOptions options, std::unique_ptr<testbed::SidePort> listener, RelayWorld world, crypto::Bytes claim_seed)
      : options(std::move(options)),
        listener(std::move(listener)),
        world(std::move(world)),
        claim_seed(std::move(claim_seed)) {}

  RelayOptions options;
  std::unique_ptr<testbed::SidePort> listener;
  std::mutex mutex;  // the world, the controls and the log
  RelayWorld world;
  // Searched from the front, so of two overrides for one path the older is used up before the
  // newer gets its turn.
  std::vector<RelayOverride> overrides;
  // Kept in memory only: the log is no part of the world file, and the reset control leaves it
  // alone.
  json requests = json::array();
  crypto::Bytes claim_seed;  // the test key that signs "dev-1" attestations

  // The relay's own time: the system clock plus the offset that the clock control moves. It reads
  // the world, so the caller must hold the mutex, as answer does for everything it calls. Taking
  // the lock here again would deadlock, because std::mutex is not recursive.
  std::int64_t now_ms() const {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return now.count() + world.clock_offset_ms;
  }
  // Writes the whole world each time, not just the part that changed. Overrides and the request
  // log are left out, so they end with the process.
  std::expected<void, std::string> keep_world() {
    if (auto written = testbed::write_private_file_atomic(options.state_dir / kRelayWorldFile,
                                                           world_to_json(world).dump());
        !written) {
      return std::unexpected(written.error().message());
    }
    return {};
  }
  // Turns a handler's answer into a response, saving the world first if the handler changed it. A
  // client that gets the handler's own answer to a change thus knows that it has been written; if
  // the write fails, a 500 "storage" goes out instead.
  testbed::Response kept(RelayAnswer answer) {
    if (answer.changed) {
      if (auto saved = keep_world(); !saved) {
        return to_response(relay_refusal(500, "storage", saved.error()));
      }
    }
    return to_response(answer);
  }

  testbed::Response answer(const testbed::Request& request);
  testbed::Response control(const testbed::Request& request, const json& body);
  asio::awaitable<void> serve(testbed::TlsStream& stream);
};

// Runs with answer's lock held. The two GET views come first, so whatever passes the method check
// below them must be a POST, and a POST to one of the views ends in 404.
testbed::Response RelayServer::Impl::control(const testbed::Request& request, const json& body) {
  const std::string& path = request.path;
  if (path == "/_test/discord/requests" && request.method == "GET") return testbed::json_response(200, {{"requests", requests}});
  if (path == "/_test/discord/world" && request.method == "GET") {
    auto view = world_to_json(world);
    // Added to the view only; world_from_json does not read it.
    view["now_ms"] = now_ms();
    return testbed::json_response(200, view);
  }
  if (request.method != "POST") return testbed::error_response(405, "method_not_allowed");
  if (path == "/_test/discord/seed") return kept(seed_guilds(world, body));
  if (path == "/_test/discord/authorize") return kept(authorize_link(world, body, now_ms()));
  if (path == "/_test/discord/post") return kept(post_discord_message(world, body, now_ms()));
  if (path == "/_test/discord/clock") {
    if (!body.contains("advance_ms") || !body["advance_ms"].is_number_integer()) {
      return testbed::error_response(400, "bad_request", "advance_ms");
    }
    world.clock_offset_ms += body["advance_ms"].get<std::int64_t>();
    // now_ms is called after the offset has moved, so the reply shows the new time. The changed
    // flag gets the offset saved, and a restarted relay carries on with the shifted clock.
    return kept(RelayAnswer{.status = 200, .body = json{{"now_ms", now_ms()}}, .changed = true});
  }
  if (path == "/_test/discord/override") {
    // The JSON parser stores whole numbers from zero up as unsigned, so a status of -1 or 200.5 is
    // refused here.
    if (!body.contains("path") || !body["path"].is_string() || !body.contains("status") ||
        !body["status"].is_number_unsigned()) {
      return testbed::error_response(400, "bad_request", "path and status");
    }
    RelayOverride entry{.path = body["path"], .status = body["status"].get<unsigned>()};
    // A string is used without its JSON quotes, which lets a check send a body that is not JSON;
    // any other value is sent as its JSON text.
    if (body.contains("body")) entry.body = body["body"].is_string() ? body["body"].get<std::string>() : body["body"].dump();
    if (body.contains("times")) {
      // An override that answers no request would stay in the list for good; a count that is no
      // whole number is a mistake of the check, not a wish for one answer.
      if (!body["times"].is_number_integer() || body["times"].get<std::int64_t>() == 0) {
        return testbed::error_response(400, "bad_request", "times is a whole number other than 0");
      }
      // Every negative count becomes -1, which answer never counts down. The upper bound keeps the
      // value within an int: 5000000000 becomes 1000000.
      entry.times = static_cast<int>(std::clamp<std::int64_t>(body["times"].get<std::int64_t>(), -1, 1'000'000));
    }
    overrides.push_back(std::move(entry));
    return testbed::json_response(200, {{"overrides", overrides.size()}});
  }
  if (path == "/_test/discord/claim-as") return kept(set_claim_as(world, body));
  if (path == "/_test/discord/claim-fail") return kept(set_claim_fail(world, body));
  if (path == "/_test/discord/authorize-fail") return kept(set_authorize_fail(world, body));
  if (path == "/_test/discord/reset") {
    overrides.clear();
    return testbed::json_response(200, {{"ok", true}});
  }
  return testbed::error_response(404, "not_found");
}

// The order matters: log, parse the body, controls, overrides, routes. A body that does not parse
// is refused before any override is tried, and control paths cannot be overridden, so the reset
// control stays within reach.
testbed::Response RelayServer::Impl::answer(const testbed::Request& request) {
  std::lock_guard guard(mutex);
  const bool is_control = request.path.starts_with("/_test/discord/");
  // Every request to the routes is logged, a body that does not read included.
  if (!is_control) {
    requests.push_back(json{{"method", request.method},
                            {"path", request.path},
                            {"query", request.query},
                            {"headers", request.headers},
                            {"body", request.body}});
  }
  // An empty body stays null. The handlers look fields up with contains or text_field, which find
  // nothing in null, so it is treated as a body with its fields missing.
  json parsed = nullptr;
  if (!request.body.empty()) {
    auto body = testbed::parse_json_body(request);
    if (!body) return body.error();
    parsed = std::move(*body);
  }
  if (is_control) return control(request, parsed);
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    if (it->path != request.path) continue;
    // The response is copied out before the entry may be erased, since erase invalidates the
    // iterator. With times 2, the first match leaves 1 and the second reaches 0 and removes the
    // entry; a negative count skips the decrement.
    testbed::Response forced{.status = it->status, .body = it->body};
    if (it->times > 0 && --it->times == 0) overrides.erase(it);
    return forced;
  }
  const auto segments = path_segments(request.path);
  if (request.path == "/v1/health") {
    if (request.method != "GET") return testbed::error_response(405, "method_not_allowed");
    return testbed::json_response(200, {{"ok", true}});
  }
  // A GET that answers with a redirect, so it has to come before the POST check that guards the
  // routes below. It only reads the world, hence no call to kept.
  if (request.path == "/claim/start") {
    if (request.method != "GET") return testbed::error_response(405, "method_not_allowed");
    auto location = claim_start_location(world, request.query, claim_seed, now_ms());
    if (!location) return to_response(location.error());
    testbed::Response redirect{.status = 302, .body = {}, .content_type = "text/plain"};
    redirect.headers.emplace_back("location", std::move(*location));
    return redirect;
  }
  if (request.method != "POST") return testbed::error_response(405, "method_not_allowed");
  if (segments.size() == 4 && segments[0] == "v1" && segments[1] == "installations" && segments[3] == "links") {
    return kept(open_link(world, segments[2], parsed, now_ms(), fresh_relay_id()));
  }
  if (segments.size() == 4 && segments[0] == "v1" && segments[1] == "installations" && segments[3] == "pull") {
    return kept(pull_messages(world, segments[2], parsed));
  }
  if (segments.size() == 4 && segments[0] == "v1" && segments[1] == "links" &&
      (segments[3] == "preview" || segments[3] == "config" || segments[3] == "unlink")) {
    return kept(link_call(world, segments[2], segments[3], parsed, now_ms()));
  }
  return testbed::error_response(404, "not_found");
}

// Handles one connection, request after request, until a read or write fails or the response
// closes it. answer runs without suspending, so its lock is never held across a co_await.
asio::awaitable<void> RelayServer::Impl::serve(testbed::TlsStream& stream) {
  // Keeps Impl alive for as long as this coroutine runs, even if the RelayServer is destroyed in
  // the meantime.
  auto self = shared_from_this();
  auto& tcp_layer = beast::get_lowest_layer(stream);
  // Declared outside the loop because a read may take in bytes of the next request, which have to
  // be there for the next pass. The parser, in contrast, handles a single message and is made anew
  // each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRelayBody);
    // Set anew for each request, so the 120 seconds cover both the idle wait for a request and the
    // reading of it.
    tcp_layer.expires_after(std::chrono::seconds(120));
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // A closed connection, a timeout and a body over the limit all end here, without a response.
    if (read_error) co_return;
    auto wire = parser.release();
    testbed::Request request = testbed::request_from_header(wire.base(), testbed::Transport::https);
    request.body = std::move(wire.body());
    auto out = testbed::to_wire_response(answer(request), wire.version(), wire.keep_alive());
    tcp_layer.expires_after(std::chrono::seconds(60));
    auto [write_error, written] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
    if (write_error || !out.keep_alive()) co_return;
  }
}

RelayServer::RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayServer::~RelayServer() { stop(); }

// Whatever can fail is done before the accept loop is spawned, so an error leaves nothing running.
// The world is loaded before the port opens, so no request can meet a half-loaded one.
std::expected<std::unique_ptr<RelayServer>, std::string> RelayServer::start(asio::io_context& io, RelayOptions options) {
  auto identity = testbed::prepare_stand_in(options.state_dir);
  if (!identity) return std::unexpected(identity.error());
  auto claim_seed = read_claim_seed(options.claim_seed_file.empty() ? fs::path(VENLOX_DISCORD_CLAIM_SEED_FILE)
                                                                    : options.claim_seed_file);
  if (!claim_seed) return std::unexpected(claim_seed.error());
  RelayWorld world;
  const fs::path world_file = options.state_dir / kRelayWorldFile;
  if (auto text = testbed::read_file_text(world_file)) {
    // With exceptions turned off, a text that is not JSON gives a discarded value, which the next
    // line turns into an error like any other damage.
    auto parsed = json::parse(*text, nullptr, false);
    auto read = parsed.is_discarded() ? std::unexpected(std::string("not JSON")) : world_from_json(parsed);
    if (read) {
      world = std::move(*read);
    } else {
      // A damaged world is set aside for a look and the relay starts afresh.
      const auto aside = fs::path(world_file.string() + fmt::format(".damaged-{}", std::time(nullptr)));
      std::error_code ignored;
      fs::rename(world_file, aside, ignored);
      std::fprintf(stderr, "venlox-testbed-discord: %s could not be read (%s); moved to %s\n", world_file.c_str(),
                   read.error().c_str(), aside.c_str());
    }
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    // A missing file means a first start with an empty world. Any other read error stops the
    // start, since the next save would replace a world that merely could not be read.
    return std::unexpected(fmt::format("cannot read {}: {}", world_file.string(), text.error().message()));
  }
  const testbed::KeptPortFile kept{.name = kRelayPortFile, .keeper = "the Discord relay", .keep = keep_relay_port};
  auto listener = testbed::open_side_port(io, options.state_dir, std::move(*identity), options.port, kept);
  if (!listener) return std::unexpected(listener.error());
  auto impl = std::make_shared<Impl>(std::move(options), std::move(*listener), std::move(world),
                                     std::move(*claim_seed));
  // The callback owns a reference to impl, whose listener holds the acceptor, the TLS context and
  // the connections that the accept loop is given.
  auto serve = [impl](testbed::TlsStream& stream, testbed::TrackedConnection&) { return impl->serve(stream); };
  // co_spawn returns without waiting, so connections are accepted only while the caller runs io.
  asio::co_spawn(io, testbed::accept_tls_connections(impl->listener->acceptor, impl->listener->tls,
                                                     impl->listener->connections, std::move(serve)),
                 asio::detached);
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

std::uint16_t RelayServer::port() const { return impl_->listener->port; }

nlohmann::ordered_json RelayServer::startup_record() const {
  return nlohmann::ordered_json{{"port", port()}, {"url", relay_url_of(port())}};
}

// Closes at once when called on a thread that is running the io_context; otherwise the close is
// queued until that context runs. The handler holds its own copy of impl_ because the destructor
// calls this too, and the RelayServer may be gone by then.
void RelayServer::stop() {
  if (!impl_ || !impl_->listener) return;
  // The port and its connections belong to the thread that runs the relay: closing them from
  // another one would race with the connections' own work on their sockets.
  asio::dispatch(impl_->listener->acceptor.get_executor(), [impl = impl_] { impl->listener->close(); });
}

// Gives nothing when the file is missing, is not JSON or has no text "url". A result shows which
// address was last kept, not that a relay is listening there.
std::optional<std::string> kept_relay_url(const fs::path& state_dir) {
  auto text = testbed::read_file_text(state_dir / kRelayPortFile);
  if (!text) return std::nullopt;
  auto record = json::parse(*text, nullptr, false);
  if (!record.is_object() || !record.contains("url") || !record["url"].is_string()) return std::nullopt;
  return record["url"].get<std::string>();
}

}  // namespace venlox::discord_relay
