#pragma once
// A shell with every managed value registered, a host that records what it was asked,
// and a helper that calls a command and waits for its answer.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "venlox/commands/dispatch.hpp"
#include "venlox/commands/managed_slots.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::commands::testing {

class RecordingHost final : public ShellHost {
 public:
  std::string app_version() const override { return "2.3.4-beta.1+build.7"; }
  PackageFormat package_format() const override { return format; }
  std::expected<void, std::string> hide_window(const WindowRef& window) override {
    hidden.push_back(window.id);
    if (hide_fails) return std::unexpected(std::string("cannot hide"));
    return {};
  }
  std::expected<EventChannel, std::string> open_channel(const ordered_json& reference) override {
    if (!reference.is_string()) return std::unexpected(std::string("not a channel reference"));
    return EventChannel([](const ordered_json&) {});
  }

  // Called on a blocking-pool thread; read it once the command has answered.
  bool clipboard_write_text(const std::string& text) override {
    clipboard_written.push_back(text);
    return true;
  }

  PackageFormat format = PackageFormat::None;
  bool hide_fails = false;
  std::vector<std::uint64_t> hidden;
  std::vector<std::string> clipboard_written;
};

struct Answer {
  bool ok = false;
  ordered_json value;
  // The failure text (a JSON string), or empty.
  std::string error() const { return !ok && value.is_string() ? value.get<std::string>() : std::string(); }
};

class ShellFixture {
 public:
  explicit ShellFixture(bool register_values = true) : runtime(2, 1), shell(runtime.executor(), runtime.blocking_pool(), host) {
    if (!register_values) return;
    state = shell.managed().manage(core::AppState::create(core::AppConfig{}, runtime));
    engine::set_up_session(*state);
    scope = shell.managed().manage(std::make_shared<desktop::PathScope>());
    shell.managed().manage(std::make_shared<PendingUpdate>());
    join_link = shell.managed().manage(std::make_shared<PendingJoinLink>());
    tray = shell.managed().manage(std::make_shared<TrayState>());
    revoke = shell.managed().manage(std::make_shared<RevokeMediaOnExit>());
  }

  // Calls the command the way the shell does and waits for its answer.
  Answer call(std::string name, CallPayload payload, std::optional<WindowRef> window = std::nullopt,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto future = done->get_future();
    InvokeCall c;
    c.name = std::move(name);
    c.payload = std::move(payload);
    c.window = window;
    c.headers = std::move(headers);
    c.reply = CallReply([done](bool ok, const ordered_json& v) { done->set_value({ok, v}); });
    invoke_command(shell, std::move(c));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "no answer"};
    return future.get();
  }
  Answer call(std::string name, const ordered_json& args = ordered_json::object()) {
    return call(std::move(name), json_payload(args));
  }

  core::Runtime runtime;
  RecordingHost host;
  Shell shell;
  std::shared_ptr<core::AppState> state;
  std::shared_ptr<desktop::PathScope> scope;
  std::shared_ptr<PendingJoinLink> join_link;
  std::shared_ptr<TrayState> tray;
  std::shared_ptr<RevokeMediaOnExit> revoke;
};

// A call the dispatcher must refuse while decoding its arguments, and how its error starts.
struct DecodeCase {
  const char* command;
  ordered_json args;
  const char* error_start;
};

// Runs each case and checks it is refused with its error.
inline void expect_decode_refusals(ShellFixture& f, std::span<const DecodeCase> cases) {
  for (const auto& c : cases) {
    const auto answer = f.call(c.command, c.args);
    ASSERT_FALSE(answer.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.error().rfind(c.error_start, 0), 0u) << answer.error();
  }
}

}  // namespace venlox::commands::testing
