/*
 * Serves a small JSON control API over HTTP. serve_control accepts connections and gives each its
 * own coroutine; serve_connection reads requests one after another and hands method, target and
 * body to answer_control, which calls the host and returns a status with a JSON body. Failures
 * travel back as values and become an "error" member, so a refused call still gets an answer and
 * the connection can go on.
 */
#include "control_port.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace venlox::bothost {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

ControlAnswer refused(unsigned status, std::string why) { return ControlAnswer{status, {{"error", std::move(why)}}}; }

// None means either absent or not a text. Where the two differ, as for the optional "app", the
// caller asks contains first.
std::optional<std::string> text_member(const nlohmann::json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

// The shared pointer is held by the coroutine for as long as the connection lasts, which keeps the
// host alive behind the reference given to answer_control.
asio::awaitable<void> serve_connection(std::shared_ptr<BotHost> host, asio::ip::tcp::socket socket) {
  // Outlives the single request because a read may take in bytes of the next one; a fresh buffer
  // in each round would lose them.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code error;
    // redirect_error puts a failure into `error` instead of throwing, so a client that closes the
    // connection simply ends the loop.
    co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    auto answer_call =
        answer_control(*host, std::string(request.method_string()), std::string(request.target()), request.body());
    const ControlAnswer answer = co_await std::move(answer_call);
    http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    response.body() = answer.body.dump();
    // Sets the length header from the body, so it must follow the body's assignment and precede
    // the write.
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, error));
    if (error || !response.keep_alive()) co_return;
  }
}

}  // namespace

// Members left out keep the defaults of PairingAsk, and unknown members are ignored.
std::expected<PairingAsk, std::string> read_pairing_ask(const nlohmann::json& body) {
  if (!body.is_object()) return std::unexpected(std::string("the body is a JSON object"));
  PairingAsk ask;
  if (body.contains("app")) {
    auto app = text_member(body, "app");
    if (!app) return std::unexpected(std::string("\"app\" is a text"));
    ask.app = *app;
  }
  // A null target counts as absent, and "new_bot" leaves target_bot unset, so all three ways ask
  // for a new bot. An empty text is refused.
  if (body.contains("target") && !body["target"].is_null()) {
    auto target = text_member(body, "target");
    if (!target || target->empty()) return std::unexpected(std::string("\"target\" is \"new_bot\" or a bot's user id"));
    if (*target != "new_bot") ask.target_bot = *target;
  }
  // Pairs each key with the address of its flag in `ask`: {"pq": true} sets ask.pq and leaves the
  // other two as they were. Null is refused here, unlike for the target.
  for (const auto& [key, flag] : {std::pair{"pq", &ask.pq}, {"dev", &ask.development}, {"no_app", &ask.no_app}}) {
    if (!body.contains(key)) continue;
    if (!body[key].is_boolean()) return std::unexpected("\"" + std::string(key) + "\" is true or false");
    *flag = body[key].get<bool>();
  }
  return ask;
}

asio::awaitable<ControlAnswer> answer_control(BotHost& host, std::string method, std::string target, std::string text) {
  if (method == "GET" && target == "/_test/bothost/bots") co_return ControlAnswer{200, host.bots_json()};
  if (method != "POST") co_return refused(404, "no such control");
  // With exceptions turned off, text that does not parse gives a discarded value, which is no
  // object and so meets the same 400.
  const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  if (!body.is_object()) co_return refused(400, "the body is a JSON object");
  if (target == "/_test/bothost/pair") {
    auto ask = read_pairing_ask(body);
    if (!ask) co_return refused(400, ask.error());
    auto pair_call = host.pair(std::move(*ask));
    auto paired = co_await std::move(pair_call);
    // 502, since opening the request depends on the service behind the host; faults in the ask
    // itself were answered with 400 above.
    if (!paired) co_return refused(502, paired.error().display());
    co_return ControlAnswer{200, *paired};
  }
  // The remaining controls all name a bot, so an unknown POST target without one gets this 400 and
  // not the 404 at the end.
  auto bot = text_member(body, "bot");
  if (!bot) co_return refused(400, "\"bot\" is a text");
  if (target == "/_test/bothost/offer-build") {
    auto manifest = text_member(body, "manifest");
    if (!manifest) co_return refused(400, "\"manifest\" is a text");
    if (auto offered = host.offer_build(*bot, *manifest); !offered) co_return refused(404, offered.error().display());
    co_return ControlAnswer{200, {{"ok", true}}};
  }
  if (target == "/_test/bothost/withhold-key-packages") {
    // A body with just the bot withholds; {"withhold": false} is needed to lift it.
    bool withhold = true;
    if (body.contains("withhold")) {
      if (!body["withhold"].is_boolean()) co_return refused(400, "\"withhold\" is true or false");
      withhold = body["withhold"].get<bool>();
    }
    if (auto held = host.withhold_key_packages(*bot, withhold); !held) co_return refused(404, held.error().display());
    co_return ControlAnswer{200, {{"ok", true}}};
  }
  co_return refused(404, "no such control");
}

asio::awaitable<void> serve_control(std::shared_ptr<BotHost> host, asio::ip::tcp::acceptor acceptor) {
  for (;;) {
    boost::system::error_code error;
    asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    // Spawned detached, so a connection waiting on a slow pairing does not keep the next one from
    // being accepted.
    asio::co_spawn(acceptor.get_executor(), serve_connection(host, std::move(socket)), asio::detached);
  }
}

}  // namespace venlox::bothost
