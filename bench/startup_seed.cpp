// startup_seed: fills a returning user's account database with a history of messages, for
// the start-up benchmark (bench/startup_window.sh). The program starts the way the window
// and the headless runner do (venlox/host), unlocks the account with its PIN through the
// commands the window calls, so the database is the one the program itself opens with the
// key from the keystore, and then stores the messages in one savepoint. The insert triggers
// keep the search index and the unread counters, as they do for a message that arrives.
//
//   startup_seed <user id> <pin> <messages> <conversation>:<weight>:<sender>[,<sender>...]...
//
// The messages are spread over the conversations by weight and over the two years before
// now, oldest first, in runs of a few from each sender. Each conversation gets a read cursor
// a few messages before its end (a different number in each), so the first screen has unread
// counts to show. The data directory and the keystore come from the environment, as for
// venlox-invoke (VENLOX_DATA_DIR, VENLOX_KEYSTORE_MACHINE_ID). Prints one JSON line: what
// was stored in each conversation. With STARTUP_SEED_UPKEEP=check the database also forgets
// that this build checked its search index and unread counters, so the next unlock runs those
// checks over the whole history, as the first start of a new build does; with
// STARTUP_SEED_UPKEEP=reindex its search index is also of an older text version, so the next
// unlock reindexes every message, as the first start of a build that reads words anew does.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "venlox/api/rfc3339.hpp"
#include "venlox/api/ulid.hpp"
#include "venlox/commands/dispatch.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/version.hpp"
#include "venlox/desktop/app_config.hpp"
#include "venlox/engine/read_state/read_cursors.hpp"
#include "venlox/host/host.hpp"

namespace {

using namespace venlox;
using commands::ordered_json;
namespace asio = boost::asio;

constexpr std::string_view kUsage =
    "usage: startup_seed <user id> <pin> <messages> <conversation>:<weight>:<sender>[,<sender>...]...\n";

// How many messages stay unread in the n-th conversation (0 is one of them: a conversation
// read to its end).
constexpr std::array<std::int64_t, 4> kUnread = {12, 0, 3, 150};

// A host without a window: the seeding needs no events, files or clipboard.
class QuietHost final : public commands::ShellHost {
 public:
  std::string app_version() const override { return std::string(core::core_version()); }
  commands::PackageFormat package_format() const override { return commands::PackageFormat::None; }
  std::expected<void, std::string> hide_window(const commands::WindowRef&) override {
    return std::unexpected(std::string("there is no window"));
  }
  std::expected<commands::EventChannel, std::string> open_channel(const ordered_json&) override {
    return commands::EventChannel([](const ordered_json&) {});
  }
};

struct Conversation {
  std::string id;
  std::int64_t weight = 1;
  std::vector<std::string> senders;
  std::int64_t stored = 0;
  std::string last_read_id;  // the message its read cursor is left on
  std::string last_read_at;
};

std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const auto end = text.find(by, at);
    parts.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

std::expected<Conversation, std::string> parse_conversation(std::string_view text) {
  const auto parts = split(text, ':');
  if (parts.size() != 3 || parts[0].empty() || parts[2].empty())
    return std::unexpected("a conversation is <id>:<weight>:<senders>, not " + std::string(text));
  Conversation c{.id = parts[0], .weight = std::atoll(parts[1].c_str()), .senders = split(parts[2], ',')};
  if (c.weight <= 0) return std::unexpected("the weight of " + c.id + " is not a positive number");
  return c;
}

// The command's answer, waited for.
std::pair<bool, ordered_json> call(commands::Shell& shell, std::string name, ordered_json arguments) {
  std::promise<std::pair<bool, ordered_json>> answered;
  auto answer = answered.get_future();
  commands::InvokeCall c;
  c.name = std::move(name);
  c.payload = commands::json_payload(std::move(arguments));
  c.reply = commands::CallReply([&answered](bool ok, const ordered_json& value) { answered.set_value({ok, value}); });
  commands::invoke_command(shell, std::move(c));
  return answer.get();
}

constexpr const char* kWords[] = {"the",   "plan",   "for",    "tomorrow", "looks", "good",  "can",    "you",
                                  "send",  "notes",  "after",  "lunch",    "we",    "moved", "meeting", "to",
                                  "room",  "three",  "thanks", "again",    "build", "is",    "green",  "now",
                                  "shall", "review", "friday", "coffee",   "first", "ok",    "see",    "later"};

// A short chat line, different from its neighbours: 3 to 17 words.
std::string message_text(std::int64_t i) {
  std::string text;
  const std::int64_t words = 3 + (i * 7919) % 15;
  for (std::int64_t w = 0; w < words; ++w) {
    if (w > 0) text += ' ';
    text += kWords[(i * 31 + w * 17 + w * w) % 32];
  }
  return text;
}

// Stores `total` messages over the conversations and leaves their read cursors; the
// conversations' counts and cursors are filled in. Runs with the database's lock held.
std::expected<void, std::string> store_history(core::db::Connection& db, std::vector<Conversation>& conversations,
                                               std::int64_t total) {
  std::int64_t weights = 0;
  for (const auto& c : conversations) weights += c.weight;
  // Which conversation each turn of the weighted cycle writes to.
  std::vector<std::size_t> cycle;
  for (std::size_t c = 0; c < conversations.size(); ++c)
    for (std::int64_t w = 0; w < conversations[c].weight; ++w) cycle.push_back(c);
  // Each conversation's share, to know where its cursor goes while writing.
  std::vector<std::int64_t> shares(conversations.size(), 0);
  for (std::int64_t i = 0; i < total; ++i) ++shares[cycle[static_cast<std::size_t>(i % weights)]];

  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto first = now - std::chrono::days(730);
  const auto span = (now - std::chrono::minutes(1) - first).count();
  auto savepoint = core::db::Savepoint::begin(db, "startup_seed");
  if (!savepoint) return std::unexpected(savepoint.error().display());
  for (std::int64_t i = 0; i < total; ++i) {
    auto& c = conversations[cycle[static_cast<std::size_t>(i % weights)]];
    const auto at = first + std::chrono::milliseconds(total > 1 ? span * i / (total - 1) : 0);
    std::array<std::uint8_t, 10> tail{};
    for (std::size_t b = 0; b < 8; ++b) tail[b] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(i) >> (8 * b));
    const std::string id = api::ulid_text(static_cast<std::uint64_t>(at.time_since_epoch().count()), tail);
    const std::string sent_at = api::format_rfc3339_utc_offset(std::chrono::time_point_cast<std::chrono::nanoseconds>(at));
    const std::string& sender = c.senders[static_cast<std::size_t>(c.stored / 3) % c.senders.size()];
    const std::string text = message_text(i);
    auto stored = db.execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, delivered) "
        "VALUES (?1, ?2, ?3, X'00', ?4, ?5, 1)",
        {std::string_view(id), std::string_view(c.id), std::string_view(sender), std::string_view(text),
         std::string_view(sent_at)});
    if (!stored) return std::unexpected(fmt::format("message {}: {}", i, stored.error().display()));
    ++c.stored;
    const std::size_t index = static_cast<std::size_t>(&c - conversations.data());
    const std::int64_t unread = std::min(kUnread[index % kUnread.size()], shares[index] - 1);
    if (c.stored == shares[index] - unread) {
      c.last_read_id = id;
      c.last_read_at = sent_at;
    }
  }
  for (const auto& c : conversations) {
    if (c.last_read_id.empty()) continue;
    auto moved = engine::read_state::advance_read_cursor(db, c.id, c.last_read_at, c.last_read_id);
    if (!moved) return std::unexpected(fmt::format("read cursor of {}: {}", c.id, moved.error().display()));
  }
  if (auto committed = savepoint->commit(); !committed) return std::unexpected(committed.error().display());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const std::string user = argv[1];
  const std::string pin = argv[2];
  const std::int64_t total = std::atoll(argv[3]);
  std::vector<Conversation> conversations;
  for (int a = 4; a < argc; ++a) {
    auto c = parse_conversation(argv[a]);
    if (!c) {
      std::fprintf(stderr, "startup_seed: %s\n%s", c.error().c_str(), kUsage.data());
      return 2;
    }
    conversations.push_back(std::move(*c));
  }
  if (total < 0) {
    std::fprintf(stderr, "startup_seed: the number of messages is not a number\n");
    return 2;
  }

  if (auto prepared = host::prepare_process(); !prepared) {
    std::fprintf(stderr, "startup_seed: %s\n", prepared.error().c_str());
    return 1;
  }
  QuietHost shell_host;
  host::Host host(shell_host, host::RuntimeShape{.workers = 2, .blocking = 2});
  const auto server = desktop::load_active_server(host.process(), host.paths());
  if (!server) {
    std::fprintf(stderr, "startup_seed: the data directory has no chosen server\n");
    return 1;
  }
  core::AppConfig config;
  config.client_version = std::string(core::core_version());
  config.client_platform = 5;  // linux
  host.start(config, server);

  // As the window starts: the session first, then the unlock with the PIN.
  for (const auto& [name, arguments] :
       {std::pair{"get_session", ordered_json::object()}, std::pair{"unlock", ordered_json{{"userId", user}, {"pin", pin}}}}) {
    const auto [ok, value] = call(host.shell(), name, arguments);
    if (!ok) {
      std::fprintf(stderr, "startup_seed: %s failed: %s\n", name, value.dump().c_str());
      return 1;
    }
  }

  auto state = host.state();
  auto seeding = [](std::shared_ptr<core::AppState> state, std::vector<Conversation>* conversations,
                    std::int64_t total) -> asio::awaitable<std::expected<void, std::string>> {
    auto& slot = *state->db();
    auto guard = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(std::string("the account database is not open after the unlock"));
    auto stored = store_history(*slot.connection, *conversations, total);
    const char* upkeep = std::getenv("STARTUP_SEED_UPKEEP");
    if (!stored || upkeep == nullptr) co_return stored;
    const std::string_view owed(upkeep);
    if (owed != "check" && owed != "reindex")
      co_return std::unexpected(fmt::format("STARTUP_SEED_UPKEEP is check or reindex, not {}", owed));
    std::string forget = "DELETE FROM kv WHERE key IN ('search_checked_build', 'unread_checked_build');";
    if (owed == "reindex") forget += "UPDATE kv SET value = 'older' WHERE key = 'search_text_version';";
    auto forgotten = slot.connection->exec(forget);
    if (!forgotten) co_return std::unexpected(forgotten.error().display());
    co_return stored;
  };
  auto done = asio::co_spawn(host.runtime().executor(), seeding(state, &conversations, total), asio::use_future);
  const auto seeded = done.get();
  if (!seeded) {
    std::fprintf(stderr, "startup_seed: %s\n", seeded.error().c_str());
    return 1;
  }

  ordered_json report = {{"messages", total}, {"conversations", ordered_json::array()}};
  for (const auto& c : conversations)
    report["conversations"].push_back({{"id", c.id}, {"messages", c.stored}, {"read_up_to", c.last_read_id}});
  std::printf("%s\n", report.dump().c_str());
  host.leave_realtime_rooms();
  (void)host.wait_for_background_tasks(std::chrono::seconds(10));
  (void)host.stop_media_server(std::chrono::seconds(5));
  return 0;
}
