#pragma once
// The stand-in bot host at work: one engine session per bot, each a real member of its
// group. A bot's loop follows its pairing at the service until the bot exists, then brings
// its device to life (its keys in the session, its certificate and key packages published),
// joins the group by the welcome the admin's client sends, checks the App approval as a host
// must before it runs anything, reports what it runs, and answers "/echo" in the channels it
// was granted, or runs the Discord bridge's setup there. Every change of a bot is kept in the host's world before the loop goes on.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "host_world.hpp"
#include "pairing_request.hpp"
#include "venlox/core/config.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::bothost {

struct HostSetup {
  std::filesystem::path state_dir;
  std::filesystem::path apps_dir;
  std::filesystem::path testbed_dir;  // the relay's kept address is read from here
  core::AppConfig config;
  std::shared_ptr<core::ProcessContext> process;
};

class BotHost : public std::enable_shared_from_this<BotHost> {
 public:
  BotHost(HostSetup setup, HostWorld world);

  // Starts a loop for every kept bot.
  void resume_all();
  // Opens a pairing request at the service and starts its loop; the code and request id.
  boost::asio::awaitable<core::CoreResult<nlohmann::json>> pair(PairingAsk ask);
  // A build of the bot's App with another manifest, as an operator's update would bring.
  core::CoreResult<void> offer_build(const std::string& bot, std::string manifest);
  core::CoreResult<void> withhold_key_packages(const std::string& bot, bool withhold);
  // Each bot: its ids, stage, whether it joined, its report and how many messages it answered.
  nlohmann::json bots_json();

 private:
  struct Running {
    BotRecord record;
    std::shared_ptr<engine::Session> session;
    bool key_packages_published = false;
    // The build it runs, loaded once (and again after an offered build).
    std::optional<AppArtifact> build;
    // The messages it answered or passed over, read from the world once.
    std::optional<std::set<std::string>> answered;
    // The bridge App's Discord messages posted since its last pull, by link: the relay is told on
    // the next pull. Each is kept in the world right after its post and read back on the first
    // pull after a restart, so a post cut short by a crash is the only one given again.
    std::map<std::string, std::int64_t> relay_acks;
    bool relay_acks_loaded = false;
  };

  void start_loop(const std::string& request_id);
  boost::asio::awaitable<void> run_bot(std::string request_id);
  boost::asio::awaitable<void> step(const std::string& request_id);
  boost::asio::awaitable<core::CoreResult<void>> follow_pairing(const std::string& request_id);
  boost::asio::awaitable<core::CoreResult<void>> bring_up(const std::string& request_id);
  boost::asio::awaitable<core::CoreResult<void>> check_host_approval(const std::string& request_id);
  boost::asio::awaitable<core::CoreResult<void>> run_app(const std::string& request_id);
  // The bridge App's forwarding: a few of the Discord messages its relay holds for the bot's
  // links, each posted into its mapped channel (one the approval grants) with its Discord origin.
  boost::asio::awaitable<core::CoreResult<void>> forward_discord(const std::string& request_id,
                                                                 std::shared_ptr<core::AppState> state, std::string user,
                                                                 std::set<std::string> granted);

  // A copy of the record and the session, read under the lock.
  std::pair<BotRecord, std::shared_ptr<engine::Session>> snapshot(const std::string& request_id);
  // Changes the record under the lock and keeps it.
  core::CoreResult<void> update(const std::string& request_id, const std::function<void(BotRecord&)>& change);
  // Marks a message looked at without an answer, in the world and in memory.
  core::CoreResult<void> pass_over(const std::string& request_id, const std::string& message_id);
  // A bot by its user id or its pairing request's id.
  std::map<std::string, Running>::iterator find_bot(const std::string& bot);

  HostSetup setup_;
  std::mutex mutex_;
  HostWorld world_;
  std::map<std::string, Running> bots_;
  // The session the host's unsigned requests (opening, polling) go through.
  std::shared_ptr<engine::Session> plain_;
};

}  // namespace venlox::bothost
