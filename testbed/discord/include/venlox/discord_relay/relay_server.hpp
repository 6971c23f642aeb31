#pragma once
// venlox-testbed-discord: the stand-in for the Discord relay service, beside the testbed on
// its folder and certificate. One HTTPS port on 127.0.0.1, kept in DIR/discord.json; the
// world (relay_world.hpp) kept in DIR/discord-world.json, replaced whole after every change
// before the answer leaves, so a restart or a kill -9 keeps it. Faults come only through the
// controls under /_test/discord/.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace venlox::discord_relay {

inline constexpr const char* kRelayPortFile = "discord.json";
inline constexpr const char* kRelayWorldFile = "discord-world.json";

struct RelayOptions {
  std::filesystem::path state_dir;  // the testbed's folder: its certificate, the relay's files
  std::uint16_t port = 0;           // 0: the port kept from the first start
};

class RelayServer {
 public:
  static std::expected<std::unique_ptr<RelayServer>, std::string> start(boost::asio::io_context& io,
                                                                       RelayOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  std::uint16_t port() const;
  // {"port": N, "url": "https://127.0.0.1:N"}
  nlohmann::ordered_json startup_record() const;
  // Closes the port and every connection. Safe from any thread.
  void stop();

  struct Impl;

 private:
  explicit RelayServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The relay's address as its kept port file names it; none before its first start.
std::optional<std::string> kept_relay_url(const std::filesystem::path& state_dir);

}  // namespace venlox::discord_relay
