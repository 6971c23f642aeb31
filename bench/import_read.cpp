// The readers over large exports: Telegram's 100,000 messages in five topics (bodies with
// entities, replies, reactions, photos), dated by Unix times and, as older Telegram Desktop
// exports are, by local times alone, and one message of a 128 MiB text, a Slack workspace ZIP of 100,000 messages in a year of
// day files, a DiscordChatExporter folder of ten channel files of 10,000 messages each
// (authors, mentions, replies, reactions, custom emoji, attachments, embeds), and a Matrix room
// export of 100,000 events (formatted bodies, replies, threads, edits and reactions), written
// to temporary folders; each run reads one in a child process,
// which reports the time of the load (what the import commands await on the blocking pool) and
// whose own peak resident memory the parent takes from wait4.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "venlox/import/export_loading.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr int kMessages = 100000;
constexpr int kTopics = 5;

// How the export dates its messages.
enum class TelegramDating { unix_times, local_times };

std::string local_date_text(std::time_t seconds) {
  std::tm local{};
  ::gmtime_r(&seconds, &local);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}", local);
}

ordered_json bench_message(int id, TelegramDating dating) {
  ordered_json m = ordered_json::object();
  m["id"] = id;
  m["type"] = "message";
  m["date"] = local_date_text(1700000000 + id);
  if (dating == TelegramDating::unix_times) m["date_unixtime"] = std::to_string(1700000000 + id);
  m["from"] = fmt::format("Person {}", id % 300);
  m["from_id"] = fmt::format("user{}", id % 300);
  if (id % 3 == 0) m["reply_to_message_id"] = id - 1;
  m["reply_to_top_message_id"] = 1 + (id % kTopics);
  ordered_json entities = ordered_json::array();
  entities.push_back({{"type", "plain"}, {"text", "a message of an ordinary length with "}});
  entities.push_back({{"type", "bold"}, {"text", "some bold words"}});
  entities.push_back({{"type", "plain"}, {"text", ", a "}});
  entities.push_back({{"type", "text_link"}, {"text", "link"}, {"href", "https://example.com/a_b"}});
  entities.push_back({{"type", "plain"}, {"text", " and snake_case names *here*"}});
  m["text"] = entities;
  m["text_entities"] = entities;
  if (id % 10 == 0) {
    m["photo"] = fmt::format("photos/photo_{}@14-11-2023_22-13-20.jpg", id);
    m["photo_file_size"] = 40000 + id;
    m["width"] = 1280;
    m["height"] = 720;
  }
  if (id % 4 == 0) {
    m["reactions"] = ordered_json::array({{{"type", "emoji"}, {"count", 3}, {"emoji", "👍"}},
                                          {{"type", "custom_emoji"}, {"count", 1}, {"document_id", 5000 + id % 7}}});
  }
  return m;
}

void write_bench_export(const fs::path& folder, TelegramDating dating) {
  fs::create_directories(folder);
  std::ofstream out(folder / "result.json", std::ios::binary | std::ios::trunc);
  out << R"({"name":"Bench Forum","type":"private_supergroup","id":1001234567890,"messages":[)";
  const std::string topic_time = dating == TelegramDating::unix_times ? R"("date_unixtime":"1699999000",)" : "";
  for (int t = 1; t <= kTopics; ++t) {
    out << fmt::format(R"({{"id":{},"type":"service","date":"2023-11-14T21:56:40",{}"actor":"Ann","actor_id":"user1",)"
                       R"("action":"topic_created","title":"Topic {}","text":"","text_entities":[]}},)",
                       t, topic_time, t);
  }
  for (int i = kTopics + 1; i <= kMessages + kTopics; ++i) {
    out << bench_message(i, dating).dump();
    if (i < kMessages + kTopics) out << ',';
  }
  out << "]}";
}

// One message whose text (written twice, as "text" and as "text_entities") is 128 MiB.
void write_long_text_export(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream out(folder / "result.json", std::ios::binary | std::ios::trunc);
  const std::string text(128U << 20, 'a');
  out << R"({"name":"Long","type":"private_supergroup","id":1001234567891,"messages":[)"
      << R"({"id":1,"type":"message","date":"2023-11-14T22:13:20","date_unixtime":"1700000000","from":"Ann",)"
      << R"("from_id":"user1","text":")" << text << R"(","text_entities":[{"type":"plain","text":")" << text << R"("}]}]})";
}

// A Slack workspace export as Slack's ZIP: one year of day files in four channels, 100,000
// messages with mentions, bold words, links, reactions, threads and a file now and then.
std::string slack_day_file(int day, int channel, int per_day, int& next) {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (int i = 0; i < per_day && next < kMessages; ++i, ++next) {
    const long long seconds = 1609459200LL + day * 86400LL + channel * 3600LL + i * 7LL;
    nlohmann::ordered_json m = {{"type", "message"},
                                {"ts", fmt::format("{}.{:06}", seconds, next % 1000000)},
                                {"user", fmt::format("U{:04}", next % 300)},
                                {"text", fmt::format("a message of an ordinary length for <@U{:04}> with *some bold words*, "
                                                     "a <https://example.com/a_b|link> and :party: here", (next + 1) % 300)}};
    if (next % 5 == 0) m["thread_ts"] = fmt::format("{}.{:06}", seconds - 7, (next - 1) % 1000000);
    if (next % 4 == 0) m["reactions"] = nlohmann::ordered_json::array({{{"name", "+1::skin-tone-2"}, {"count", 3}, {"users", {"U0001"}}}});
    if (next % 10 == 0) {
      m["files"] = nlohmann::ordered_json::array({{{"id", fmt::format("F{}", next)}, {"name", "photo.jpg"}, {"size", 40000 + next},
                                                   {"url_private", fmt::format("https://files.example/F{}", next)}}});
    }
    messages.push_back(std::move(m));
  }
  return messages.dump();
}

bool write_slack_bench_zip(const fs::path& path) {
  constexpr int kChannels = 4;
  constexpr int kDays = 365;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  std::vector<std::string> files;  // libzip reads the buffers when the archive is closed
  files.reserve(kChannels * kDays + 3);
  const auto add = [&](const std::string& name, std::string bytes) {
    files.push_back(std::move(bytes));
    zip_source_t* source = zip_source_buffer(archive, files.back().data(), files.back().size(), 0);
    return source != nullptr && zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) >= 0;
  };
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  for (int u = 0; u < 300; ++u) {
    users.push_back({{"id", fmt::format("U{:04}", u)}, {"team_id", "T1"}, {"name", fmt::format("person{}", u)},
                     {"profile", {{"real_name", fmt::format("Person {}", u)}, {"email", fmt::format("p{}@example.com", u)}}}});
  }
  nlohmann::ordered_json channels = nlohmann::ordered_json::array();
  for (int c = 0; c < kChannels; ++c) {
    channels.push_back({{"id", fmt::format("C{}", c)}, {"name", fmt::format("channel-{}", c)}, {"is_general", c == 0}});
  }
  bool ok = add("export/users.json", users.dump()) && add("export/channels.json", channels.dump()) &&
            add("export/slack-workspace.json", R"({"team":{"id":"T1","name":"Bench"},"emoji":{"party":"https://e/party.gif"}})");
  const int per_day = (kMessages + kChannels * kDays - 1) / (kChannels * kDays);
  int next = 0;
  for (int day = 0; day < kDays && ok; ++day) {
    for (int c = 0; c < kChannels && ok; ++c) {
      const std::string date = fmt::format("{:%Y-%m-%d}", fmt::gmtime(static_cast<std::time_t>(1609459200LL + day * 86400LL)));
      ok = add(fmt::format("export/channel-{}/{}.json", c, date), slack_day_file(day, c, per_day, next));
    }
  }
  if (!ok) {
    zip_discard(archive);
    return false;
  }
  return zip_close(archive) == 0;
}

// A Matrix room export of 100,000 events: 300 members, then messages of which every fourth is
// formatted HTML, every sixth a reply and every ninth in a thread, each tenth event an edit of
// the message before it and each fifth a reaction.
void write_matrix_bench_export(const fs::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << R"({"room_name":"Bench Room","topic":"a large room","messages":[)";
  int written = 0;
  const auto event = [&](const std::string& id, int sender, long long ts, const char* type, ordered_json content,
                         ordered_json extra = ordered_json::object()) {
    ordered_json e = {{"event_id", id}, {"room_id", "!bench:example.org"}, {"sender", fmt::format("@person{}:example.org", sender)},
                      {"origin_server_ts", ts}, {"type", type}, {"content", std::move(content)}};
    for (auto& [key, value] : extra.items()) e[key] = value;
    if (written++ > 0) out << ',';
    out << e.dump();
  };
  for (int u = 0; u < 300; ++u) {
    const std::string user = fmt::format("@person{}:example.org", u);
    event(fmt::format("$member{}", u), u, 1600000000000LL + u, "m.room.member",
          {{"membership", "join"}, {"displayname", fmt::format("Person {}", u)}}, {{"state_key", user}});
  }
  int last_message = 0;
  for (int i = 0; written < kMessages; ++i) {
    const long long ts = 1700000000000LL + i * 1000LL;
    const int sender = i % 300;
    if (i % 10 == 9 && last_message > 0) {
      event(fmt::format("$edit{}", i), (last_message % 300), ts, "m.room.message",
            {{"msgtype", "m.text"}, {"body", "* edited text"},
             {"m.new_content", {{"msgtype", "m.text"}, {"body", fmt::format("edited text of {} with snake_case *words*", last_message)}}},
             {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", fmt::format("$msg{}", last_message)}}}});
      continue;
    }
    if (i % 5 == 4 && last_message > 0) {
      event(fmt::format("$react{}", i), sender, ts, "m.reaction",
            {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", fmt::format("$msg{}", last_message)}, {"key", "\U0001F44D"}}}});
      continue;
    }
    ordered_json content = {{"msgtype", "m.text"},
                            {"body", fmt::format("a message of an ordinary length for @person{}:example.org with some bold words", (i + 1) % 300)}};
    if (i % 4 == 0) {
      content["format"] = "org.matrix.custom.html";
      content["formatted_body"] = fmt::format(
          "<p>a message of an ordinary length for <a href=\"https://matrix.to/#/%40person{}:example.org\">Person</a> with "
          "<b>some bold words</b>, a <a href=\"https://example.com/a_b\">link</a> and <code>code_here</code></p>", (i + 1) % 300);
    }
    if (i % 6 == 0 && last_message > 0) content["m.relates_to"] = {{"m.in_reply_to", {{"event_id", fmt::format("$msg{}", last_message)}}}};
    if (i % 9 == 0 && last_message > 0) content["m.relates_to"] = {{"rel_type", "m.thread"}, {"event_id", fmt::format("$msg{}", i % 90 + 1)}};
    event(fmt::format("$msg{}", i), sender, ts, "m.room.message", std::move(content));
    last_message = i;
  }
  out << "]}";
}

// A DiscordChatExporter folder: ten channels of one server, 10,000 messages each, written by
// the tool's documented layout; ids carry their times, so the reader sorts nothing it need not.
bool write_dce_bench_folder(const fs::path& folder) {
  fs::create_directories(folder);
  constexpr int kChannels = 10;
  constexpr int kPerChannel = kMessages / kChannels;
  const auto user = [](int n) {
    return ordered_json{{"id", fmt::format("{}", 200000000000000000ull + static_cast<unsigned>(n % 50))},
                        {"name", fmt::format("user{}", n % 50)},
                        {"discriminator", "0000"},
                        {"nickname", n % 3 == 0 ? ordered_json(fmt::format("Nick {}", n % 50)) : ordered_json(nullptr)},
                        {"isBot", n % 50 == 49},
                        {"avatarUrl", fmt::format("https://cdn.example/avatars/{}.png", n % 50)},
                        {"roles", ordered_json::array({{{"id", "300"}, {"name", "Member"}, {"color", nullptr}, {"position", 1}}})}};
  };
  for (int c = 0; c < kChannels; ++c) {
    ordered_json messages = ordered_json::array();
    for (int i = 0; i < kPerChannel; ++i) {
      const int n = c * kPerChannel + i;
      const std::uint64_t ms = 200000000000ull + static_cast<std::uint64_t>(n) * 60000;
      ordered_json m = {{"id", fmt::format("{}", (ms << 22) | static_cast<unsigned>(c))},
                        {"type", i % 10 == 5 ? "Reply" : "Default"},
                        {"timestamp", "2021-05-01T12:00:00.000+00:00"},
                        {"timestampEdited", i % 7 == 0 ? ordered_json("2021-05-01T12:05:00.000+00:00") : ordered_json(nullptr)},
                        {"callEndedTimestamp", nullptr},
                        {"isPinned", i % 500 == 0},
                        {"content", fmt::format("message {} in channel {} with <:party:400> and a little more text to read", i, c)},
                        {"author", user(n)},
                        {"attachments", ordered_json::array()},
                        {"embeds", ordered_json::array()},
                        {"stickers", ordered_json::array()},
                        {"reactions", ordered_json::array()},
                        {"mentions", ordered_json::array()},
                        {"inlineEmojis", ordered_json::array()}};
      if (i % 4 == 0) m["mentions"].push_back(user(n + 1));
      if (i % 5 == 0) {
        m["reactions"].push_back({{"emoji", {{"id", "400"}, {"name", "party"}, {"isAnimated", false}, {"imageUrl", "emoji/400.png"}}},
                                  {"count", 3},
                                  {"users", ordered_json::array({user(n + 2)})}});
        m["inlineEmojis"].push_back({{"id", "400"}, {"name", "party"}, {"isAnimated", false}, {"imageUrl", "emoji/400.png"}});
      }
      if (i % 10 == 5) m["reference"] = {{"messageId", messages.back()["id"]}, {"channelId", "x"}, {"guildId", "100"}};
      if (i % 20 == 0) {
        m["attachments"].push_back({{"id", fmt::format("9{}", n)}, {"url", fmt::format("files/photo%20{}.png", n)},
                                    {"fileName", fmt::format("photo {}.png", n)}, {"fileSizeBytes", 123456}});
      }
      if (i % 25 == 0) m["embeds"].push_back({{"title", "A link"}, {"url", "https://example.com/"}, {"fields", ordered_json::array()}});
      messages.push_back(std::move(m));
    }
    const ordered_json file = {{"guild", {{"id", "100"}, {"name", "Bench"}, {"iconUrl", "https://cdn.example/icons/100.png"}}},
                               {"channel", {{"id", fmt::format("{}", 1000 + c)}, {"type", "GuildTextChat"}, {"categoryId", "50"},
                                            {"category", "Text"}, {"name", fmt::format("channel-{}", c)}, {"topic", nullptr}}},
                               {"dateRange", {{"after", nullptr}, {"before", nullptr}}},
                               {"messages", messages},
                               {"messageCount", kPerChannel}};
    std::ofstream out(folder / fmt::format("Bench - Text - channel-{} [{}].json", c, 1000 + c), std::ios::binary);
    out << file.dump(2);
    if (!out.good()) return false;
  }
  return true;
}

// The bytes a read goes through: a file's, Telegram's "result.json" in a folder, or else every
// file directly in the folder.
std::uintmax_t export_bytes(const fs::path& picked) {
  if (!fs::is_directory(picked)) return fs::file_size(picked);
  if (fs::exists(picked / "result.json")) return fs::file_size(picked / "result.json");
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(picked)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Reads the pick three times, each in a child; prints each run and the best, with the highest
// peak resident memory of those children.
int measure_reads(const char* label, const fs::path& picked, venlox::import::ImportSource source, const char* goal) {
  const auto bytes = export_bytes(picked);
  double best = 1e9;
  double best_cpu = 1e9;
  long peak_kb = 0;
  std::size_t read_messages = 0;
  for (int run = 0; run < 3; ++run) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      const auto start = std::chrono::steady_clock::now();
      const auto loaded = venlox::import::load_export(picked, source);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::size_t messages = 0;
      if (loaded) {
        for (const auto& c : loaded->channels) messages += c.messages.size();
      }
      const std::string report = fmt::format("{} {}", loaded ? messages : 0, seconds);
      if (::write(pipe_fds[1], report.data(), report.size()) < 0) ::_exit(2);
      ::_exit(loaded ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    rusage own{};  // this child's own time and peak, apart from the other reads'
    ::wait4(child, &status, 0, &own);
    char buffer[128] = {};
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
    ::close(pipe_fds[0]);
    std::size_t messages = 0;
    double seconds = 0;
    if (n <= 0 || std::sscanf(buffer, "%zu %lf", &messages, &seconds) != 2 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "the %s read failed\n", label);
      return 1;
    }
    // The child's processor time as well: on a busy machine the wall time says little.
    const double cpu = static_cast<double>(own.ru_utime.tv_sec + own.ru_stime.tv_sec) +
                       static_cast<double>(own.ru_utime.tv_usec + own.ru_stime.tv_usec) / 1e6;
    best = std::min(best, seconds);
    best_cpu = std::min(best_cpu, cpu);
    peak_kb = std::max(peak_kb, static_cast<long>(own.ru_maxrss));
    fmt::print("{} run {}: {} messages read in {:.3f} s ({:.3f} s of processor time in the child)\n", label, run + 1, messages,
               seconds, cpu);
    read_messages = messages;
  }
  const double peak_bytes = static_cast<double>(peak_kb) * 1024.0;
  fmt::print("{}: {:.1f} MB, {} messages; best read {:.3f} s ({:.3f} s of processor time, {:.2f} us a message); peak "
             "resident {:.1f} MB, {:.2f} times the export's size (goal: {})\n",
             label, static_cast<double>(bytes) / 1e6, read_messages, best, best_cpu,
             read_messages > 0 ? best * 1e6 / static_cast<double>(read_messages) : 0.0, static_cast<double>(peak_kb) / 1024.0,
             bytes > 0 ? peak_bytes / static_cast<double>(bytes) : 0.0, goal);
  return 0;
}

}  // namespace

int main() {
  // Taken once: TMPDIR is pointed at the Slack read's own folder below, which goes away.
  const fs::path temp = fs::temp_directory_path();
  const fs::path folder = temp / fmt::format("venlox-import-read-bench-{}", ::getpid());
  write_bench_export(folder, TelegramDating::unix_times);
  int failed = measure_reads("telegram forum export", folder, venlox::import::ImportSource::telegram, "< 2 s, < 300 MB");
  fs::remove_all(folder);
  // Local times are read in the zone of the machine; UTC here, so that runs compare.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  write_bench_export(folder, TelegramDating::local_times);
  failed |= measure_reads("telegram forum export without Unix times", folder, venlox::import::ImportSource::telegram,
                          "< 2 s, < 1.5 times the export's size");
  fs::remove_all(folder);
  // What a read costs before any message: the program and its libraries, and the pages the
  // child shares with this process; the figures above include it.
  fs::create_directories(folder);
  std::ofstream(folder / "result.json", std::ios::binary | std::ios::trunc)
      << R"({"name":"One","type":"private_group","id":1,"messages":[{"id":1,"date_unixtime":"1700000000","text":"hi"}]})";
  failed |= measure_reads("telegram export of one message", folder, venlox::import::ImportSource::telegram,
                          "what any read costs");
  fs::remove_all(folder);
  write_long_text_export(folder);
  failed |= measure_reads("telegram export of one 128 MiB text", folder, venlox::import::ImportSource::telegram,
                          "< 1.5 times the export's size");
  fs::remove_all(folder);
  // The Slack ZIP's pictures would go under TMPDIR: it is pointed at the bench's own folder.
  const fs::path slack = temp / fmt::format("venlox-import-read-bench-slack-{}", ::getpid());
  fs::create_directories(slack);
  ::setenv("TMPDIR", slack.c_str(), 1);
  if (!write_slack_bench_zip(slack / "Bench Slack export Jan 1 2021 - Dec 31 2021.zip")) {
    std::fprintf(stderr, "the Slack ZIP could not be written\n");
    failed = 1;
  } else {
    failed |= measure_reads("slack workspace zip", slack / "Bench Slack export Jan 1 2021 - Dec 31 2021.zip",
                            venlox::import::ImportSource::slack, "< 3 s, < 400 MB");
  }
  fs::remove_all(slack);
  const fs::path dce = temp / fmt::format("venlox-import-read-bench-dce-{}", ::getpid());
  if (!write_dce_bench_folder(dce)) {
    std::fprintf(stderr, "the DiscordChatExporter folder could not be written\n");
    failed = 1;
  } else {
    failed |= measure_reads("discordchatexporter folder", dce, venlox::import::ImportSource::discord, "< 3 s, < 400 MB");
  }
  fs::remove_all(dce);
  const fs::path matrix = temp / fmt::format("venlox-import-read-bench-matrix-{}", ::getpid());
  fs::create_directories(matrix);
  write_matrix_bench_export(matrix / "Bench Room.json");
  failed |= measure_reads("matrix room export", matrix / "Bench Room.json", venlox::import::ImportSource::matrix, "< 2 s, < 500 MB");
  fs::remove_all(matrix);
  return failed;
}
