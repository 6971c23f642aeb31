// venlox-invoke: calls one command through the same dispatcher the window uses, against
// a data directory and a chosen server, and prints the answer. It adds no behaviour of
// its own: what a command does is what the program does.
//
//   venlox-invoke [options] <command> ['<json arguments>']
//   venlox-invoke --list
//
// Options:
//   --data-dir DIR        the data directory (else VENLOX_DATA_DIR, else the default)
//   --server URL          the delivery service (else VENLOX_DELIVERY_URL)
//   --grant PATH          add PATH to the path scope as a file dialog would (repeatable)
//   --body-file FILE      send FILE's bytes as the raw body (raw-body commands)
//   --header NAME=VALUE   a call header (repeatable)
//   --package-format F    how the host reports its packaging: deb, rpm, appimage, none
//
// The answer is printed as JSON on standard output; a failure's text goes to standard
// error and the exit status is 1. Events sent on event channels print as JSON lines.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "venlox/commands/command_table.hpp"
#include "venlox/commands/dispatch.hpp"
#include "venlox/commands/managed_slots.hpp"
#include "app_config.hpp"
#include "pathscope.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/server/active_server.hpp"
#include "venlox/core/state.hpp"
#include "venlox/core/version.hpp"

namespace {

using namespace venlox;
using commands::ordered_json;

std::mutex g_output_lock;

void print_line(std::FILE* stream, const std::string& text) {
  std::lock_guard lock(g_output_lock);
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

std::string json_text(const ordered_json& value) {
  auto text = api::to_json_text(value);
  return text ? *text : value.dump();
}

// The host of a run without a window: events go to standard output.
class HeadlessHost final : public commands::ShellHost {
 public:
  explicit HeadlessHost(commands::PackageFormat format) : format_(format) {}
  std::string app_version() const override { return std::string(core::core_version()); }
  commands::PackageFormat package_format() const override { return format_; }
  std::expected<void, std::string> hide_window(const commands::WindowRef&) override {
    return std::unexpected(std::string("there is no window in a headless run"));
  }
  std::expected<commands::EventChannel, std::string> open_channel(const ordered_json&) override {
    return commands::EventChannel([](const ordered_json& event) { print_line(stdout, json_text(event)); });
  }

 private:
  commands::PackageFormat format_;
};

struct Options {
  bool list = false;
  std::string command;
  std::optional<std::string> arguments;
  std::optional<std::string> body_file;
  std::optional<std::string> server;
  std::vector<std::string> grants;
  std::vector<std::pair<std::string, std::string>> headers;
  commands::PackageFormat package_format = commands::PackageFormat::None;
};

int usage(const char* why) {
  std::fprintf(stderr, "venlox-invoke: %s\nusage: venlox-invoke [--data-dir DIR] [--server URL] [--grant PATH]... "
               "[--body-file FILE] [--header NAME=VALUE]... [--package-format F] <command> ['<json>'] | --list\n", why);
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
    } else if (arg == "--data-dir" || arg == "--server" || arg == "--grant" || arg == "--body-file" ||
               arg == "--header" || arg == "--package-format") {
      auto v = value();
      if (!v) return std::unexpected(arg + " needs a value");
      if (arg == "--data-dir") ::setenv("VENLOX_DATA_DIR", v->c_str(), 1);
      else if (arg == "--server") o.server = *v;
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
  if (o.list) return o;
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

core::AppConfig headless_config(const Options& o) {
  core::AppConfig config;
  const char* env_server = std::getenv("VENLOX_DELIVERY_URL");
  if (o.server) config.api_url = *o.server;
  else if (env_server != nullptr) config.api_url = env_server;
  if (const char* key = std::getenv("VENLOX_DEV_ACCESS_KEY")) config.dev_access_key = key;
  if (const char* url = std::getenv("VENLOX_CLIENT_POLICY_URL_OVERRIDE")) config.client_policy_url_override = url;
  config.client_version = std::string(core::core_version());
  config.client_platform = 5;  // linux
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) return usage(options.error().c_str());
  if (options->list) {
    list_commands();
    return 0;
  }

  commands::InvokeCall call;
  call.name = options->command;
  call.headers = options->headers;
  if (options->body_file) {
    auto bytes = core::read_file_bytes(*options->body_file);
    if (!bytes) return usage(("cannot read " + *options->body_file + ": " + core::io_error_text(bytes.error())).c_str());
    call.payload = std::move(*bytes);
  } else if (options->arguments) {
    auto payload = commands::parse_json_payload(*options->arguments);
    if (!payload) return usage(("the arguments are not JSON: " + payload.error().text()).c_str());
    call.payload = std::move(*payload);
  }

  // The same start-up steps the program takes before the first call: the chosen server
  // first, since it names the folder the log and everything else live in.
  core::Runtime runtime(2, 2);
  auto process = std::make_shared<core::ProcessContext>(runtime);
  auto paths = std::make_shared<core::DataPaths>(core::DataPaths::from_environment());
  const auto server = desktop::load_active_server(*process, *paths);
  // The chosen server decides where requests go, as in the program; an explicit --server
  // naming another one would otherwise be dropped without a word.
  if (options->server && server) {
    auto wanted = core::normalize_server_url(*options->server);
    if (!wanted || *wanted != server->origin)
      return usage(("--server " + *options->server + " is not the server chosen in this data directory (" +
                    server->origin + ")").c_str());
  }
  (void)core::open_diagnostics_log(paths->server_data_dir() / "logs");
  HeadlessHost host(options->package_format);
  commands::Shell shell(runtime.executor(), host);
  shell.managed().manage(core::AppState::create(desktop::apply_server_endpoints(headless_config(*options), server), process, paths));
  auto scope = shell.managed().manage(std::make_shared<desktop::PathScope>());
  shell.managed().manage(std::make_shared<commands::PendingUpdate>());
  shell.managed().manage(std::make_shared<commands::PendingJoinLink>());
  shell.managed().manage(std::make_shared<commands::TrayState>());
  shell.managed().manage(std::make_shared<commands::RevokeMediaOnExit>());
  std::vector<std::filesystem::path> grants(options->grants.begin(), options->grants.end());
  scope->grant_paths(grants);

  std::promise<std::pair<bool, ordered_json>> answered;
  auto answer = answered.get_future();
  call.reply = commands::CallReply([&answered](bool ok, const ordered_json& value) {
    answered.set_value({ok, value});
  });
  commands::invoke_command(shell, std::move(call));
  const auto [ok, value] = answer.get();
  if (ok) {
    print_line(stdout, json_text(value));
  } else {
    print_line(stderr, value.is_string() ? value.get<std::string>() : json_text(value));
  }
  runtime.shutdown();
  return ok ? 0 : 1;
}
