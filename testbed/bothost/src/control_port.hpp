#pragma once
// The stand-in bot host's control port (HTTP on 127.0.0.1, JSON), the only way a test steers
// it:
//   POST /_test/bothost/pair {app, target, pq, dev, no_app}   -> {code, request_id}
//   POST /_test/bothost/offer-build {bot, manifest}            -> {ok: true}
//   POST /_test/bothost/withhold-key-packages {bot, withhold?} -> {ok: true}
//   GET  /_test/bothost/bots                                    -> {bots: [...]}
// `target` is "new_bot" (or absent) or the user id of a bot that gains this host; `bot` is a
// bot's user id or its pairing request's id.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "bot_host.hpp"

namespace venlox::bothost {

// The ask of a pair body, or why it is refused.
std::expected<PairingAsk, std::string> read_pairing_ask(const nlohmann::json& body);

struct ControlAnswer {
  unsigned status = 200;
  nlohmann::json body;
};
boost::asio::awaitable<ControlAnswer> answer_control(BotHost& host, std::string method, std::string target,
                                                     std::string body);

// Serves the port until the program ends.
boost::asio::awaitable<void> serve_control(std::shared_ptr<BotHost> host, boost::asio::ip::tcp::acceptor acceptor);

}  // namespace venlox::bothost
