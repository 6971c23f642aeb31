// venlox-invoke: calls commands through the same dispatcher the window uses, against a
// data directory and a chosen server, and prints the answers. It starts the program the
// way the window does (venlox/host) and adds no behaviour of its own: what a command does
// is what the program does.
//
//   venlox-invoke [options] <command> ['<json arguments>']
//   venlox-invoke [options] --batch  < lines
//   venlox-invoke --list
//   venlox-invoke --help
//
// Options:
//   --data-dir DIR        the data directory (else VENLOX_DATA_DIR, else the default)
//   --server URL          the delivery service (else VENLOX_DELIVERY_URL)
//   --server-pin SHA256B64  trust for --server while the data directory has chosen no server
//                           (refused while it has one)
//   --relay-directory URL, --relay-directory-key KEY  the relay directory and its pinned key,
//                         standing in for the build's (none while a server is chosen)
//   --grant PATH          add PATH to the path scope as a file dialog would (repeatable)
//   --body-file FILE      send FILE's bytes as the raw body (raw-body commands; not with --batch)
//   --header NAME=VALUE   a call header (repeatable; with --batch, sent with every call)
//   --package-format F    how the host reports its packaging: deb, rpm, appimage, none
//   --batch               read one "<command> [<json>]" per line from standard input
//
// One command: the answer is printed as JSON on standard output; a failure's text goes to
// standard error and the exit status is 1. Events sent on event channels print as JSON
// lines.
//
// --batch: the lines run in order, each after the one before has been answered, in one
// process with one state. Blank lines are skipped; a line without JSON sends {}; a line
// "<command> @<file>" sends the file's bytes as a raw body (stage_attachment, say); a line
// "<command> raw {"headers": {...}, "text": "..."}" (or "b64" for "text") sends the text's
// bytes as the raw body with those headers (terminal_write, say). Each line
// is answered by one JSON line on standard output: {"ok": <answer>} or {"error": "<text>"}
// (also for a line that cannot be read). Events print as {"event": <event>} lines, never
// inside an answer line: those of a realtime subscription (subscribe_realtime with any
// value for onEvent) as they arrive. A line "wait <seconds>" (a decimal number, at most
// 3600) runs no command: the batch pauses that long while events keep printing, then
// answers {"ok":null}. The exit status is 0 once every line is answered. A channel that
// carries raw bytes prints each message as {"event": {"bytes_b64": "..."}} and, once nothing
// holds it any more, {"event": {"end": true}}.
//
// Before it exits the runner hangs up a call in progress (and ends a camera preview), leaves its realtime rooms, stops
// the overlay and waits, at most kBackgroundTaskWait for each, for the background tasks that start-up and the commands
// started.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "venlox/api/codec.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/commands/command_table.hpp"
#include "venlox/commands/dispatch.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/media_cache.hpp"
#include "venlox/core/net/net_context.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/server/active_server.hpp"
#include "venlox/core/version.hpp"
#include "venlox/desktop/app_config.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/engine/peer/peer_engine.hpp"
#include "venlox/host/host.hpp"

namespace {

using namespace venlox;
using commands::ordered_json;

// How long the runner gives the background tasks to end before it leaves anyway.
constexpr std::chrono::milliseconds kBackgroundTaskWait = std::chrono::seconds(5);

constexpr std::string_view kUsage =
    "usage: venlox-invoke [options] <command> ['<json>']\n"
    "       venlox-invoke [options] --batch  < one \"<command> [<json>]\" per line\n"
    "       venlox-invoke --list | --help\n"
    "\n"
    "options:\n"
    "  --data-dir DIR        the data directory (else VENLOX_DATA_DIR, else the default)\n"
    "  --server URL          the delivery service (else VENLOX_DELIVERY_URL); must agree\n"
    "                        with the server chosen in the data directory\n"
    "  --server-pin SHA256B64  the SHA-256 (base64) of --server's certificate, trusted while\n"
    "                        the data directory has chosen no server (refused otherwise)\n"
    "  --relay-directory URL   the signed relay directory (none while a server is chosen)\n"
    "  --relay-directory-key KEY  the directory's pinned Ed25519 key (standard base64)\n"
    "  --grant PATH          add PATH to the path scope as a file dialog would (repeatable)\n"
    "  --body-file FILE      send FILE's bytes as the raw body (in a batch: \"<command> @FILE\")\n"
    "  --header NAME=VALUE   a call header (repeatable; with --batch, sent with every call)\n"
    "  --package-format F    the packaging the host reports: deb, rpm, appimage, none\n"
    "  --batch               run the lines of standard input in order in one process;\n"
    "                        each is answered by {\"ok\": ...} or {\"error\": \"...\"} on one line,\n"
    "                        events print as {\"event\": ...} lines; a line \"wait <seconds>\"\n"
    "                        pauses while events keep printing; \"<command> raw {\"headers\":\n"
    "                        {...}, \"text\": \"...\"}\" sends a raw body with headers\n"
    "  --list                list the commands and exit\n"
    "  --help                print this text and exit\n"
    "\n"
    "environment:\n"
    "  VENLOX_DATA_DIR, VENLOX_DELIVERY_URL, VENLOX_DEV_ACCESS_KEY,\n"
    "  VENLOX_CLIENT_POLICY_URL_OVERRIDE, VENLOX_HTTP3, VENLOX_KEYSTORE_MACHINE_ID,\n"
    "  VENLOX_OVERLAY, VENLOX_OVERLAY_RELAY, VENLOX_OVERLAY_RELAY_CERT\n";

std::mutex g_output_lock;

// One whole line per call, so that events from other threads never land inside it.
void print_line(std::FILE* stream, const std::string& text) {
  std::lock_guard lock(g_output_lock);
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

std::string json_text(const ordered_json& value) {
  auto text = api::to_json_text(value);
  // Text that is not UTF-8 (a command name as typed, say) is shown with replacements.
  return text ? *text : value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json tagged(std::string_view tag, const ordered_json& value) {
  ordered_json line = ordered_json::object();
  line[std::string(tag)] = value;
  return line;
}

// What a channel that carried bytes prints: each piece as {"bytes_b64"}, then {"end": true}.
struct StreamPiece {
  std::string bytes_b64;
};
struct StreamEnd {
  bool end = true;
};
constexpr api::WireField<StreamPiece> kStreamPieceFields[] = {api::field<&StreamPiece::bytes_b64>("bytes_b64")};
constexpr api::WireRecord<StreamPiece> kStreamPiece{"struct StreamPiece", kStreamPieceFields, api::WireForms::object};
constexpr api::WireField<StreamEnd> kStreamEndFields[] = {api::field<&StreamEnd::end>("end")};
constexpr api::WireRecord<StreamEnd> kStreamEnd{"struct StreamEnd", kStreamEndFields, api::WireForms::object};
const api::WireRecord<StreamPiece>& wire_record(std::type_identity<StreamPiece>) { return kStreamPiece; }
const api::WireRecord<StreamEnd>& wire_record(std::type_identity<StreamEnd>) { return kStreamEnd; }

// The host of a run without a window: events go to standard output, as they are or, in a
// batch, tagged so that a reader tells them from answers.
class HeadlessHost final : public commands::ShellHost {
 public:
  HeadlessHost(commands::PackageFormat format, bool tag_events) : format_(format), tag_events_(tag_events) {}
  std::string app_version() const override { return std::string(core::core_version()); }
  commands::PackageFormat package_format() const override { return format_; }
  std::expected<void, std::string> hide_window(const commands::WindowRef&) override {
    return std::unexpected(std::string("there is no window in a headless run"));
  }
  std::expected<commands::EventChannel, std::string> open_channel(const ordered_json&) override {
    const bool tag = tag_events_;
    const auto print_event = [tag](const ordered_json& event) {
      print_line(stdout, json_text(tag ? tagged("event", event) : event));
    };
    // A channel that carried bytes is a stream whose reader wants to know where it ends;
    // one of JSON events ends with the run and prints nothing more.
    auto carried_bytes = std::make_shared<std::atomic<bool>>(false);
    commands::EventChannel::Carriers carriers;
    carriers.message = print_event;
    carriers.bytes = [print_event, carried_bytes](std::vector<std::uint8_t> bytes) -> std::expected<void, std::string> {
      carried_bytes->store(true);
      print_event(api::to_wire_json(StreamPiece{.bytes_b64 = api::base64_encode(bytes)}));
      return {};
    };
    carriers.end = [print_event, carried_bytes] {
      if (carried_bytes->load()) print_event(api::to_wire_json(StreamEnd{}));
    };
    return commands::EventChannel(std::move(carriers));
  }

 private:
  commands::PackageFormat format_;
  bool tag_events_;
};

struct Options {
  bool list = false;
  bool help = false;
  bool batch = false;
  std::string command;
  std::optional<std::string> arguments;
  std::optional<std::string> body_file;
  std::optional<std::string> server;
  std::optional<std::string> server_pin;
  std::optional<std::string> relay_directory;
  std::optional<std::string> relay_directory_key;
  std::vector<std::string> grants;
  std::vector<std::pair<std::string, std::string>> headers;
  commands::PackageFormat package_format = commands::PackageFormat::None;
};

int usage(const std::string& why) {
  std::fprintf(stderr, "venlox-invoke: %s\n%.*s", why.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

std::optional<commands::PackageFormat> parse_package_format(std::string_view text) {
  if (text == "deb") return commands::PackageFormat::Deb;
  if (text == "rpm") return commands::PackageFormat::Rpm;
  if (text == "appimage") return commands::PackageFormat::AppImage;
  if (text == "none") return commands::PackageFormat::None;
  return std::nullopt;
}

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--list") {
      o.list = true;
    } else if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--batch") {
      o.batch = true;
    } else if (arg == "--data-dir" || arg == "--server" || arg == "--grant" || arg == "--body-file" ||
               arg == "--header" || arg == "--package-format" || arg == "--server-pin" || arg == "--relay-directory" ||
               arg == "--relay-directory-key") {
      auto v = value();
      if (!v) return std::unexpected(arg + " needs a value");
      if (arg == "--data-dir") ::setenv("VENLOX_DATA_DIR", v->c_str(), 1);
      else if (arg == "--server") o.server = *v;
      else if (arg == "--server-pin") o.server_pin = *v;
      else if (arg == "--relay-directory") o.relay_directory = *v;
      else if (arg == "--relay-directory-key") o.relay_directory_key = *v;
      else if (arg == "--grant") o.grants.push_back(*v);
      else if (arg == "--body-file") o.body_file = *v;
      else if (arg == "--header") {
        const auto eq = v->find('=');
        if (eq == std::string::npos) return std::unexpected("--header takes NAME=VALUE");
        o.headers.emplace_back(v->substr(0, eq), v->substr(eq + 1));
      } else {
        auto format = parse_package_format(*v);
        if (!format) return std::unexpected("unknown package format " + *v);
        o.package_format = *format;
      }
    } else {
      positional.push_back(arg);
    }
  }
  if (o.list || o.help) return o;
  if (o.batch) {
    if (!positional.empty()) return std::unexpected("--batch reads its commands from standard input, not from arguments");
    if (o.body_file) return std::unexpected("--body-file does not go with --batch");
    return o;
  }
  if (positional.empty() || positional.size() > 2) return std::unexpected("give one command and at most one JSON text");
  o.command = positional[0];
  if (positional.size() == 2) o.arguments = positional[1];
  return o;
}

void list_commands() {
  for (const auto& entry : commands::command_table()) {
    std::printf("%.*s\t%s\n", static_cast<int>(entry.name.size()), entry.name.data(),
                entry.mode == commands::CommandMode::Sync ? "sync" : "async");
  }
}

std::optional<core::net::CertificatePin> server_pin_of(std::string_view text) {
  auto bytes = api::base64_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  core::net::CertificatePin pin{};
  std::copy(bytes->begin(), bytes->end(), pin.begin());
  return pin;
}

core::AppConfig headless_config(const Options& o) {
  core::AppConfig config;
  const char* env_server = std::getenv("VENLOX_DELIVERY_URL");
  if (o.server) config.api_url = *o.server;
  else if (env_server != nullptr) config.api_url = env_server;
  if (const char* key = std::getenv("VENLOX_DEV_ACCESS_KEY")) config.dev_access_key = key;
  if (const char* url = std::getenv("VENLOX_CLIENT_POLICY_URL_OVERRIDE")) config.client_policy_url_override = url;
  // The overlay as the window reads it at start; the directory options stand in for the
  // build's own directory and key.
  desktop::read_overlay_environment(config);
  config.relay_directory_url = o.relay_directory;
  config.relay_directory_key = o.relay_directory_key;
  config.client_version = std::string(core::core_version());
  config.client_platform = 5;  // linux
  return config;
}

struct Answer {
  bool ok = false;
  ordered_json value;
};

// Calls the command through the window's dispatcher and waits for its one answer.
Answer call_command(commands::Shell& shell, commands::InvokeCall call) {
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  call.reply = commands::CallReply([&answered](bool ok, const ordered_json& value) { answered.set_value({ok, value}); });
  commands::invoke_command(shell, std::move(call));
  return answer.get();
}

// A failure's value as the text it carries.
std::string failure_text(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : json_text(value);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The JSON after the word "raw" of a batch line, or none for another line.
std::optional<std::string_view> raw_line_arguments(std::string_view arguments) {
  constexpr std::string_view kWord = "raw";
  if (!arguments.starts_with(kWord) || arguments.size() == kWord.size() || !is_blank(arguments[kWord.size()]))
    return std::nullopt;
  return trim_blanks(arguments.substr(kWord.size()));
}

// Fills the call from {"headers": {name: text, ...}, "text": "<body as UTF-8>"} or with
// "b64" (the body in base64) instead of "text".
std::expected<void, std::string> raw_body_call(std::string_view json, commands::InvokeCall& call) {
  const auto value = ordered_json::parse(json, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(std::string("not a JSON object"));
  for (const auto& [key, _] : value.items()) {
    if (key != "headers" && key != "text" && key != "b64") return std::unexpected("unknown key \"" + key + "\"");
  }
  if (value.contains("text") == value.contains("b64")) return std::unexpected(std::string("give one of \"text\" and \"b64\""));
  if (value.contains("headers")) {
    if (!value["headers"].is_object()) return std::unexpected(std::string("\"headers\" is not an object"));
    for (const auto& [name, header] : value["headers"].items()) {
      if (!header.is_string()) return std::unexpected("the header " + name + " is not a text");
      call.headers.emplace_back(name, header.get<std::string>());
    }
  }
  if (value.contains("text")) {
    if (!value["text"].is_string()) return std::unexpected(std::string("\"text\" is not a text"));
    const auto text = value["text"].get<std::string>();
    call.payload = commands::RawBody(text.begin(), text.end());
    return {};
  }
  if (!value["b64"].is_string()) return std::unexpected(std::string("\"b64\" is not a text"));
  auto bytes = api::base64_decode(value["b64"].get<std::string>());
  if (!bytes) return std::unexpected("base64 decode: " + bytes.error().text());
  call.payload = std::move(*bytes);
  return {};
}

// One line of a batch as a call: the command name up to the first blank, the JSON
// arguments after it ({} when there are none). Nothing for a blank line.
std::optional<std::expected<commands::InvokeCall, std::string>> batch_call(std::string_view line) {
  line = trim_blanks(line);
  if (line.empty()) return std::nullopt;
  const auto name_end = std::ranges::find_if(line, is_blank) - line.begin();
  const std::string_view arguments = trim_blanks(line.substr(name_end));
  commands::InvokeCall call;
  call.name = std::string(line.substr(0, name_end));
  if (const auto raw = raw_line_arguments(arguments)) {
    // "<command> raw {...}": a raw body with its own headers.
    auto body = raw_body_call(*raw, call);
    if (!body) return std::unexpected("the raw body of " + call.name + " cannot be read: " + body.error());
  } else if (arguments.starts_with("@")) {
    // A raw-body command's body from a file, as --body-file gives it outside a batch.
    const std::string path(arguments.substr(1));
    auto bytes = core::read_file_bytes(path);
    if (!bytes) return std::unexpected("cannot read " + path + ": " + core::io_error_text(bytes.error()));
    call.payload = std::move(*bytes);
  } else if (!arguments.empty()) {
    auto payload = commands::parse_json_payload(arguments);
    if (!payload) return std::unexpected("the arguments of " + call.name + " are not JSON: " + payload.error().text());
    call.payload = std::move(*payload);
  }
  return call;
}

// The longest pause a "wait" line may ask for.
constexpr double kLongestWait = 3600;

// "wait <seconds>": the pause it asks for, or the reason it cannot be read; nothing when the
// line is not a wait line.
std::optional<std::expected<std::chrono::milliseconds, std::string>> wait_line(std::string_view line) {
  line = trim_blanks(line);
  constexpr std::string_view kWord = "wait";
  if (!line.starts_with(kWord) || (line.size() > kWord.size() && !is_blank(line[kWord.size()]))) return std::nullopt;
  const std::string argument(trim_blanks(line.substr(kWord.size())));
  const auto refuse = [&] {
    return std::unexpected("wait takes a number of seconds from 0 to 3600, not \"" + argument + "\"");
  };
  const bool decimal = !argument.empty() && std::ranges::all_of(argument, [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
                       std::ranges::count(argument, '.') <= 1 && argument != ".";
  if (!decimal) return refuse();
  const double seconds = std::strtod(argument.c_str(), nullptr);
  if (seconds > kLongestWait) return refuse();
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

int run_batch(commands::Shell& shell, const Options& options) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (auto pause = wait_line(line)) {
      if (!*pause) {
        print_line(stdout, json_text(tagged("error", pause->error())));
        continue;
      }
      std::this_thread::sleep_for(**pause);
      print_line(stdout, json_text(tagged("ok", nullptr)));
      continue;
    }
    auto call = batch_call(line);
    if (!call) continue;
    if (!*call) {
      print_line(stdout, json_text(tagged("error", call->error())));
      continue;
    }
    // A raw line's own headers come first, so they win over the run's of the same name.
    (*call)->headers.insert((*call)->headers.end(), options.headers.begin(), options.headers.end());
    const auto answer = call_command(shell, std::move(**call));
    print_line(stdout, json_text(answer.ok ? tagged("ok", answer.value) : tagged("error", failure_text(answer.value))));
  }
  return 0;
}

int run_one(commands::Shell& shell, commands::InvokeCall call) {
  const auto answer = call_command(shell, std::move(call));
  if (answer.ok) print_line(stdout, json_text(answer.value));
  else print_line(stderr, failure_text(answer.value));
  return answer.ok ? 0 : 1;
}

// A run's media cache folder, "media-cache-runs/<pid>" beside the window's "media-cache":
// a run on the data directory of an open window must never empty what the window serves.
// Folders of runs that are gone (a killed run leaves its own) are removed first.
std::filesystem::path run_media_cache_dir(const std::filesystem::path& server_dir) {
  const auto runs = server_dir / "media-cache-runs";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(runs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* digits_end = nullptr;
    const long pid = std::strtol(name.c_str(), &digits_end, 10);
    if (digits_end == name.c_str() || *digits_end != '\0' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove_all(it->path(), ignored);  // a link is removed, never followed
    }
  }
  const auto own = runs / std::to_string(::getpid());
  (void)core::create_private_dir(runs);
  (void)core::create_private_dir(own);
  return own;
}

}  // namespace

int main(int argc, char** argv) {
  // Several runners may share an account database with the window and with each other; as
  // a kind of its own, a runner never clears a live sibling's outbox leases at open.
  core::db::set_outbox_process_kind(core::db::kInvokeProcessKind);
  auto options = parse_options(argc, argv);
  if (!options) return usage(options.error());
  if (options->help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (options->list) {
    list_commands();
    return 0;
  }

  commands::InvokeCall call;
  if (!options->batch) {
    call.name = options->command;
    call.headers = options->headers;
    if (options->body_file) {
      auto bytes = core::read_file_bytes(*options->body_file);
      if (!bytes) return usage("cannot read " + *options->body_file + ": " + core::io_error_text(bytes.error()));
      call.payload = std::move(*bytes);
    } else if (options->arguments) {
      auto payload = commands::parse_json_payload(*options->arguments);
      if (!payload) return usage("the arguments are not JSON: " + payload.error().text());
      call.payload = std::move(*payload);
    }
  }

  if (auto prepared = host::prepare_process(); !prepared) {
    std::fprintf(stderr, "venlox-invoke: %s\n", prepared.error().c_str());
    return 1;
  }
  HeadlessHost shell_host(options->package_format, options->batch);
  host::Host host(shell_host, host::RuntimeShape{.workers = 2, .blocking = 2});
  // The chosen server first, since it names the folder the log and everything else live in.
  const auto server = desktop::load_active_server(host.process(), host.paths());
  // The chosen server decides where requests go, as in the program; an explicit --server
  // naming another one would otherwise be dropped without a word.
  if (options->server && server) {
    auto wanted = core::normalize_server_url(*options->server);
    if (!wanted || *wanted != server->origin)
      return usage("--server " + *options->server + " is not the server chosen in this data directory (" +
                   server->origin + ")");
  }
  // The chosen server's certificate trust is already installed, from its own record; a pin
  // given for the run would otherwise be dropped the same way.
  if (options->server_pin && server)
    return usage("--server-pin is not used with the server chosen in this data directory (" + server->origin +
                 "), which keeps its own certificate trust");
  if (options->server_pin) {
    auto pin = server_pin_of(*options->server_pin);
    if (!pin) return usage("--server-pin " + *options->server_pin + " is not the base64 of a SHA-256");
    core::net::install_server_trust(host.process().net(), core::net::build_server_verifier(*pin));
  }
  // The media cache lives beside the chosen server's data, in a folder of the run's own, and
  // is emptied at exit: attachments opened by a run are kept only while it runs.
  std::optional<std::filesystem::path> cache_dir;
  if (server) {
    cache_dir = run_media_cache_dir(host.paths().server_data_dir());
    core::set_media_cache_dir(host.process().startup(), *cache_dir);
  }
  host.start(headless_config(*options), server);
  // The status of relay serving reaches a run as the window's event would, on a line of its own.
  engine::peer::install_status_notifier(
      *engine::peer::ensure_peer_engine(host.process()),
      [](const engine::peer::RelayServingStatus& status) -> std::expected<void, std::string> {
        ordered_json event = ordered_json::object();
        event["name"] = "relay-serving-status";
        event["payload"] = engine::peer::relay_serving_status_json(status);
        print_line(stdout, json_text(tagged("event", event)));
        return {};
      });
  std::vector<std::filesystem::path> grants(options->grants.begin(), options->grants.end());
  host.shell().managed().get<desktop::PathScope>()->grant_paths(grants);

  const int status = options->batch ? run_batch(host.shell(), *options) : run_one(host.shell(), std::move(call));
  if (!host.end_calls(kBackgroundTaskWait))
    core::diag_logf("[invoke] the call still ending after {} ms; leaving it", kBackgroundTaskWait.count());
  // The rooms' tasks never end by themselves (they reconnect for as long as they run), nor
  // does the overlay's directory refresh.
  host.leave_realtime_rooms();
  host.stop_overlay();
  if (!host.wait_for_background_tasks(kBackgroundTaskWait))
    core::diag_logf("[invoke] background tasks still running after {} ms; leaving them", kBackgroundTaskWait.count());
  if (!host.stop_media_server(kBackgroundTaskWait)) core::diag_log("[media_server] still answering at exit; leaving it");
  core::clear_media_cache(host.process().startup(), std::nullopt);
  if (cache_dir) {
    std::error_code ignored;
    std::filesystem::remove(*cache_dir, ignored);
  }
  return status;
}
