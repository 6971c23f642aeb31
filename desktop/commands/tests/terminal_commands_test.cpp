// The terminal commands through the dispatcher: the switch, argument and header checks in
// their order, and a shell's output reaching the interface's channel as bytes and an end.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "condition_wait.hpp"
#include "scratch_dir.hpp"
#include "shell_fixture.hpp"
#include "venlox/core/terminal/registry.hpp"
#include "venlox/core/terminal/switch.hpp"

namespace venlox::commands::testing {

namespace {

// A data folder of the test's own, chosen before the state reads it.
struct TerminalCommandsData {
  // Both tests declare this object first, because the environment must be in place before an
  // AppState is created. A fixed `SHELL` keeps the test's shell the same whatever the user's login
  // shell is.
  TerminalCommandsData() : dir(venlox::testing::scratch_dir("terminal-commands", "data")) {
    ::setenv("VENLOX_DATA_DIR", dir.c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~TerminalCommandsData() { ::unsetenv("VENLOX_DATA_DIR"); }
  std::filesystem::path dir;
};

// A host whose channels carry bytes into one record.
class ByteChannelHost final : public ShellHost {
 public:
  std::string app_version() const override { return "1.0.0"; }
  PackageFormat package_format() const override { return PackageFormat::None; }
  std::expected<void, std::string> hide_window(const WindowRef&) override { return {}; }
  // The carriers capture `this`, so the host must outlive every channel it opens.
  std::expected<EventChannel, std::string> open_channel(const ordered_json& reference) override {
    if (!reference.is_string()) return std::unexpected(std::string("not a channel reference"));
    EventChannel::Carriers carriers;
    carriers.bytes = [this](std::vector<std::uint8_t> bytes) -> std::expected<void, std::string> {
      // Bytes arrive while the test thread polls `text()` and `ends()`, so the record is touched
      // only under the lock.
      std::lock_guard guard(lock);
      received.append(bytes.begin(), bytes.end());
      return {};
    };
    carriers.end = [this] {
      std::lock_guard guard(lock);
      // A count and not a flag, so that the test can ask for exactly one end.
      ++ended;
    };
    return EventChannel(std::move(carriers));
  }
  std::string text() {
    std::lock_guard guard(lock);
    return received;
  }
  int ends() {
    std::lock_guard guard(lock);
    return ended;
  }

  std::mutex lock;
  std::string received;
  int ended = 0;
};

// Does the work of `ShellFixture::call` for a shell the caller built. The fixture is tied to
// RecordingHost, whose channels drop what they are sent, so the output test cannot use it.
Answer call_terminal_shell(Shell& shell, std::string name, CallPayload payload, std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Shared with the reply, so that an answer arriving after the wait has been given up still has a
  // promise to fulfil.
  auto done = std::make_shared<std::promise<Answer>>();
  auto future = done->get_future();
  InvokeCall c;
  c.name = std::move(name);
  c.payload = std::move(payload);
  c.headers = std::move(headers);
  c.reply = CallReply([done](bool ok, const ordered_json& v) { done->set_value({ok, v}); });
  invoke_command(shell, std::move(c));
  // On a timeout the text becomes the answer's error, so a failing check prints "no answer".
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "no answer"};
  return future.get();
}

// Gives the payload its raw form; text passed as JSON would be refused by `terminal_write`.
RawBody terminal_bytes_of(std::string_view text) { return RawBody(text.begin(), text.end()); }

}  // namespace

TEST(TerminalCommands, SwitchAndArgumentsInTheirOrder) {
  TerminalCommandsData data;
  ShellFixture f;
  const std::string disabled(core::terminal::kTerminalDisabledText);
  // The switch is off in a new data folder.
  EXPECT_EQ(f.call("get_terminal_enabled", json_payload(ordered_json::object())).value, ordered_json(false));
  // The arguments are complete and well formed, so the switch is what refuses the call.
  EXPECT_EQ(f.call("terminal_open", json_payload({{"rows", 24}, {"cols", 80}, {"onOutput", "__CHANNEL__:1"}})).error(),
            disabled);
  EXPECT_EQ(f.call("set_terminal_enabled", json_payload({{"enabled", "yes"}})).error(),
            "invalid args `enabled` for command `set_terminal_enabled`: invalid type: string \"yes\", expected a boolean");
  const Answer set = f.call("set_terminal_enabled", json_payload({{"enabled", true}}));
  ASSERT_TRUE(set.ok) << set.error();
  EXPECT_EQ(set.value, ordered_json(nullptr));
  EXPECT_EQ(f.call("get_terminal_enabled", json_payload(ordered_json::object())).value, ordered_json(true));

  const std::string header = "terminal_write: missing or invalid x-terminal-id header";
  const std::string body = "terminal_write: expected raw body, got json \u2014 frontend must invoke with a Uint8Array";
  // The first two rows fix the order of the checks. With no header and a JSON body the header is
  // reported; with header "1" the same body is reported instead. No terminal is open here, so the
  // resize and ack rows also show that numbers are checked before the terminal is looked up. 65536
  // is one more than a u16 holds, and 24.5 is refused, not rounded.
  const struct {
    const char* command;
    CallPayload payload;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  } cases[] = {
      {"terminal_write", json_payload(ordered_json::object()), {}, header},
      {"terminal_write", json_payload(ordered_json::object()), {{"x-terminal-id", "1"}}, body},
      {"terminal_write", terminal_bytes_of("x"), {{"x-terminal-id", "\xC3\xA9"}}, header},
      {"terminal_write", json_payload(ordered_json::object()), {{"x-terminal-id", "1\n"}}, header},
      {"terminal_close", json_payload({{"terminalId", 1}}),  {},
       "invalid args `terminalId` for command `terminal_close`: invalid type: integer `1`, expected a string"},
      {"terminal_resize", json_payload({{"terminalId", "1"}, {"rows", 65536}, {"cols", 80}}), {},
       "invalid args `rows` for command `terminal_resize`: invalid value: integer `65536`, expected u16"},
      {"terminal_resize", json_payload({{"terminalId", "1"}, {"rows", -1}, {"cols", 80}}), {},
       "invalid args `rows` for command `terminal_resize`: invalid value: integer `-1`, expected u16"},
      {"terminal_resize", json_payload({{"terminalId", "1"}, {"rows", 24.5}, {"cols", 80}}), {},
       "invalid args `rows` for command `terminal_resize`: invalid type: floating point `24.5`, expected u16"},
      {"terminal_ack", json_payload({{"terminalId", "1"}, {"bytes", -5}}), {},
       "invalid args `bytes` for command `terminal_ack`: invalid value: integer `-5`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call(c.command, c.payload, std::nullopt, c.headers).error(), c.expected) << c.command;
  // A tab passes the header check and, naming no terminal, the write answers null.
  const Answer tab = f.call("terminal_write", terminal_bytes_of("x"), std::nullopt, {{"x-terminal-id", "a\tb"}});
  EXPECT_TRUE(tab.ok) << tab.error();
}

TEST(TerminalCommands, OutputReachesTheChannelAsBytesThenTheEnd) {
  TerminalCommandsData data;
  // Written straight to the data folder before the state is created, so the shell starts with
  // terminals enabled.
  ASSERT_TRUE(core::terminal::set_terminal_enabled(core::DataPaths(data.dir, true), true));
  ByteChannelHost host;
  core::Runtime runtime(2, 1);
  {
    // The host and runtime are declared outside this block because the shell refers to both, and
    // the terminal's channel writes into the host.
    Shell shell(runtime.executor(), runtime.blocking_pool(), host);
    auto state = shell.managed().manage(core::AppState::create(core::AppConfig{}, runtime));
    const Answer opened = call_terminal_shell(shell, "terminal_open", json_payload({{"rows", 24}, {"cols", 80}, {"onOutput", "c"}}));
    ASSERT_TRUE(opened.ok) << opened.error();
    // The first terminal gets the id "1", as a string; the calls below rely on that value.
    EXPECT_EQ(opened.value, ordered_json("1"));
    // The terminal may echo the typed line, but that holds `out-$((40+2))`, not `out-42`. Finding
    // `out-42` therefore proves that the shell ran the command. `exit` then ends the shell, which
    // brings the end of the channel.
    const Answer wrote = call_terminal_shell(shell, "terminal_write", terminal_bytes_of("echo out-$((40+2)); exit\n"), {{"x-terminal-id", "1"}});
    EXPECT_TRUE(wrote.ok) << wrote.error();
    // The end follows the last bytes, so once it is seen the text is complete and can be searched
    // without another wait.
    EXPECT_TRUE(venlox::testing::wait_until([&] { return host.ends() == 1; })) << host.text();
    // The terminal turns the newline into a carriage return and a newline.
    EXPECT_NE(host.text().find("out-42\r\n"), std::string::npos) << host.text();
    // The first close meets a shell that has already exited and the second an id already closed.
    // Both answer null, so the interface may close without knowing which state it is in.
    for (int i = 0; i < 2; ++i) {
      const Answer closed = call_terminal_shell(shell, "terminal_close", json_payload({{"terminalId", "1"}}));
      EXPECT_TRUE(closed.ok) << closed.error();
      EXPECT_EQ(closed.value, ordered_json(nullptr));
    }
    EXPECT_TRUE(core::terminal::terminal_registry(*state)->sessions.empty());
  }
}

}  // namespace venlox::commands::testing
