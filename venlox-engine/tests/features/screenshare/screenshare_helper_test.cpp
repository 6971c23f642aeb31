// The capture helper's launch and the start's wait for its first picture, against small
// scripted helpers and a socket pair, and the stop step without a call: the launch's five
// failures and what each leaves behind, the private socket and its single peer, every way the
// first-picture wait ends, and what a stop takes apart.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "../../support/logged_state_fixture.hpp"
#include "venlox/capture/messages.hpp"
#include "venlox/engine/screenshare/helper_launch.hpp"
#include "venlox/engine/screenshare/share_commands.hpp"

namespace venlox::engine::screenshare {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Real processes and sockets stand in for the capture helper, so what a launch, a wait or a stop
// leaves behind can be read from the file system, the log and the process table. The launch tests
// point TMPDIR at a folder of their own and swap in small scripts through the launch's lookup
// function. The wait tests put prepared bytes on one end of a socket pair from a thread and turn
// the outcome into text. The stop tests build on that fixture: they place a forked process in the
// share slot, then look at its pid, the events told and the generation counter. Coroutines are
// driven to their end by run().
class screenshare_helper : public testing::LoggedStateTest {
 protected:
  void SetUp() override {
    LoggedStateTest::SetUp();
    // Short: a socket address holds little more than a hundred bytes of path.
    tmp_ = fs::path("/tmp") / ("vx-share-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same pid would upset the later counts, which
    // expect an empty one.
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    // The value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer getenv returned. An empty optional records that the variable was not set, which
    // TearDown must tell apart from an empty value.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(tmp_);
    LoggedStateTest::TearDown();
  }

  // Scripts go into dir_ and not tmp_, so they don't count in files_in_tmp(). The stream is a
  // temporary that closes at the end of its statement, so the script is complete on disk before
  // its mode is set and before it can be started.
  fs::path script(const std::string& name, const std::string& body, bool executable = true) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << body;
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  // Takes the real launch settings for 30 frames a second with audio and replaces just the lookup,
  // so the arguments and messages under test are the engine's own. The lambda holds a copy of the
  // path, so the launch may outlive the caller's variable.
  HelperLaunch launch_of(const fs::path& program) {
    HelperLaunch launch = screen_share_launch(ShareLimits{.rate = 30}, true);
    launch.locate = [program]() -> std::expected<fs::path, std::string> { return program; };
    return launch;
  }

  // Counts the direct entries of tmp_, where a launch puts its socket file; zero means the socket
  // was removed.
  std::size_t files_in_tmp() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator{}));
  }

  fs::path tmp_;
  std::optional<std::string> old_tmpdir_;
};

// Connects to the socket its arguments name and sends one Error carrying the socket file's
// mode and its arguments, then stays until it is killed.
const char* const kReportingHelper = R"(#!/usr/bin/env python3
import os, socket, stat, struct, sys, time
path = sys.argv[sys.argv.index("--socket") + 1]
mode = oct(stat.S_IMODE(os.stat(path).st_mode))
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
text = ("mode=%s args=%s" % (mode, " ".join(sys.argv[1:]))).encode()
try:
    s.sendall(bytes([255]) + struct.pack("<I", len(text)) + text)
    s.recv(1)
except OSError:
    pass
time.sleep(30)
)";

// The log grows over the whole loop, so every case looks for a text that no other case writes. The
// last two cases show the user the same message and can be told apart by the log alone.
TEST_F(screenshare_helper, EachLaunchFailureHasItsMessageAndLeavesNoSocket) {
  const HelperMessages texts = screen_share_helper_messages();
  struct Case {
    const char* name;
    // A function rather than a finished launch, so a case writes its script when its turn comes.
    std::function<HelperLaunch()> launch;
    std::string message;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"helper not found",
       [&] {
         HelperLaunch launch = launch_of("/unused");
         // The reason given here must turn up in the log but not in the user's message, which is
         // fixed.
         launch.locate = []() -> std::expected<fs::path, std::string> { return std::unexpected("nowhere"); };
         return launch;
       },
       "Screen-capture helper not found. Reinstall Venlox or rebuild the capture helper.",
       "[screenshare] locate helper: nowhere"},
      {"not executable", [&] { return launch_of(script("plain", "#!/bin/sh\nexit 0\n", false)); },
       "Could not launch the screen-capture helper. Please try again.", "[screenshare] spawn "},
      {"exits at once", [&] { return launch_of(script("quits", "#!/bin/sh\nexit 3\n")); },
       "Screen capture could not start (helper exited). Check screen-capture permission and try again.",
       "[screenshare] helper exited before connecting: exit status: 3"},
      {"never connects",
       [&] {
         // With exec, sleep takes over the shell's process, so killing the launched pid ends the
         // sleep too and no grandchild stays behind for 30 seconds.
         HelperLaunch launch = launch_of(script("sleeps", "#!/bin/sh\nexec sleep 30\n"));
         launch.connect_limit = std::chrono::milliseconds(300);
         return launch;
       },
       "Screen-capture helper failed to connect. Please try again.", "[screenshare] accept: no connection within 300 ms"},
      {"peer of another user",
       [&] {
         HelperLaunch launch = launch_of(script("reports", kReportingHelper));
         // Long enough for a loaded machine to start the helper: the refusal is what is checked.
         launch.connect_limit = std::chrono::milliseconds(5000);
         // The script runs as the current user, so one more than our own uid can't match: the
         // connection is made and then refused.
         launch.peer_uid = ::getuid() + 1;
         return launch;
       },
       "Screen-capture helper failed to connect. Please try again.", "refused a helper connection from uid"},
  };
  for (const auto& c : cases) {
    auto launched = run(launch_capture_helper(c.launch()));
    ASSERT_FALSE(launched) << c.name;
    EXPECT_EQ(launched.error().message, c.message) << c.name;
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << c.name << "\n" << log_text();
    // Counted inside the loop, so a leftover socket is blamed on the case that left it.
    EXPECT_EQ(files_in_tmp(), 0u) << c.name;
  }
  EXPECT_EQ(texts.not_found, cases[0].message);
}

// The script would create a file named after itself with .ran added. Its absence at the end shows
// that the bind failure came before any process was started.
TEST_F(screenshare_helper, ChannelFailureWhenTheSocketCannotBeBound) {
  const fs::path never_run = script("never-run", "#!/bin/sh\ntouch \"$0.ran\"\n");
  // The first folder doesn't exist, so there is nowhere to create the socket. In the second, 120
  // characters alone exceed the 108 bytes that a Linux socket address has for its path.
  for (const fs::path& folder : {tmp_ / "no-such-folder", tmp_ / std::string(120, 'x')}) {
    ::setenv("TMPDIR", folder.c_str(), 1);
    auto launched = run(launch_capture_helper(launch_of(never_run)));
    ASSERT_FALSE(launched) << folder;
    EXPECT_EQ(launched.error().message, "Could not set up the screen-capture channel. Please try again.");
  }
  EXPECT_NE(log_text().find("[screenshare] bind unix socket: "), std::string::npos);
  EXPECT_FALSE(fs::exists(never_run.string() + ".ran"));
}

TEST_F(screenshare_helper, ConnectedHelperGotAPrivateSocketAndItsArguments) {
  auto launched = run(launch_capture_helper(launch_of(script("reports", kReportingHelper))));
  ASSERT_TRUE(launched) << launched.error().message << "\n" << log_text();
  // The socket file is gone once the helper is connected; the connection carries on.
  EXPECT_EQ(files_in_tmp(), 0u);
  // The script writes the byte 255, a little-endian length of four bytes and the text, which is
  // how an Error message looks on the wire. The result is a variant inside a variant: first a
  // message or a failed read, then the kind of message.
  auto read = run(capture::read_msg(*launched->reader));
  auto* msg = std::get_if<capture::CaptureMsg>(&read);
  ASSERT_TRUE(msg);
  auto* report = std::get_if<capture::Error>(msg);
  ASSERT_TRUE(report);
  const std::string text = report->message;
  // The file name carries our pid and a further part that is left open here, so just the text
  // before it and the text after it are compared.
  EXPECT_TRUE(text.starts_with("mode=0o600 args=--socket " + tmp_.string() + "/venlox-capture-" +
                               std::to_string(::getpid()) + "-"))
      << text;
  // --audio comes from the true and 30 from the rate that launch_of() passes.
  EXPECT_TRUE(text.ends_with(".sock --audio --max-fps 30")) << text;
  EXPECT_NE(log_text().find("[screenshare] helper connected"), std::string::npos);
  // Released without a stop, the helper is killed and reaped.
  const pid_t pid = launched->child->pid();
  // The pid is read first because the handle is gone after this. Signal 0 delivers nothing and
  // just asks whether the process exists. A killed but unreaped child would still count as
  // existing, so the -1 below proves the reaping as well as the kill.
  launched->child.reset();
  EXPECT_EQ(::kill(pid, 0), -1);
}

// The candidates are tried in the order given path, program folder, development helper. The files
// are empty and not executable, so in these cases existing is enough to be chosen.
TEST(screenshare_locate, FirstCandidateThatExistsWins) {
  const fs::path dir = fs::temp_directory_path() / ("venlox-locate-" + std::to_string(::getpid()));
  fs::create_directories(dir / "exe");
  std::ofstream(dir / "exe" / "venlox-capture-linux") << "";
  std::ofstream(dir / "env-helper") << "";
  std::ofstream(dir / "dev-helper") << "";
  struct Case {
    HelperSearch search;
    std::optional<fs::path> found;
  };
  // In the second row the given path names a missing file, so the search falls through to the
  // program folder instead of failing. In the last row no candidate is left and the result is an
  // error.
  const std::vector<Case> cases = {
      {{(dir / "env-helper").string(), dir / "exe", dir / "dev-helper"}, dir / "env-helper"},
      {{(dir / "missing").string(), dir / "exe", dir / "dev-helper"}, dir / "exe" / "venlox-capture-linux"},
      {{std::nullopt, dir / "nothing-here", dir / "dev-helper"}, dir / "dev-helper"},
      {{std::nullopt, dir / "nothing-here", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = locate_capture_helper_in(c.search);
    if (c.found) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, *c.found);
    } else {
      ASSERT_FALSE(found);
      // The error has to name both the variable that can point to a helper and the file name that
      // was looked for.
      EXPECT_NE(found.error().find("VENLOX_CAPTURE_BIN"), std::string::npos);
      EXPECT_NE(found.error().find("venlox-capture-linux"), std::string::npos);
    }
  }
  // A helper planted below the working folder is never run.
  const fs::path before = fs::current_path();
  fs::create_directories(dir / "cwd" / "target" / "release");
  std::ofstream(dir / "cwd" / "target" / "release" / "venlox-capture-linux") << "";
  // The working folder belongs to the whole process, so it is put back before the folder is
  // deleted. The check in between is an EXPECT, which carries on after a failure; an ASSERT would
  // return and leave later tests in the wrong folder.
  fs::current_path(dir / "cwd");
  EXPECT_FALSE(locate_capture_helper_in({std::nullopt, dir / "nothing-here", std::nullopt}));
  fs::current_path(before);
  fs::remove_all(dir);
}

// ---- the first-picture wait over a socket pair -------------------------------------------

struct ScriptedHelper {
  // Encoded bytes rather than message objects, so a case can also send something malformed.
  std::vector<capture::Bytes> messages;
  // When false, the sending side stays open and the reader meets silence instead of an end of
  // stream.
  bool close_after = true;
};

class screenshare_first_format : public testing::LoggedStateTest {
 protected:
  // Runs one wait against the scripted bytes and returns how it ended. The thread refers to the
  // caller's helper, which is sound because it is joined before the return.
  ShareOutcome wait_with(const ScriptedHelper& helper, std::uint64_t generation = 0,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    HelperSocket ours(runtime_.executor());
    auto theirs = std::make_shared<HelperSocket>(runtime_.executor());
    asio::local::connect_pair(ours, *theirs);
    // The helper writes from a thread of its own: a picture is larger than the socket buffer.
    std::thread writer([&helper, theirs] {
      boost::system::error_code ignored;
      for (const auto& bytes : helper.messages) asio::write(*theirs, asio::buffer(bytes), ignored);
      // Just the sending direction is shut, so the reader still gets everything already written
      // and then the end of the stream.
      if (helper.close_after) theirs->shutdown(HelperSocket::shutdown_send, ignored);
    });
    // The limit becomes a fixed point in time here, so messages that arrive during the wait don't
    // extend it.
    auto outcome = run(wait_first_format(state_, ours, generation, std::chrono::steady_clock::now() + limit));
    // Must come before the join: when the wait ends early, the writer may be blocked on a full
    // socket buffer. Closing our end makes its write fail, and the error is ignored.
    ours.close();
    writer.join();
    return outcome;
  }
  std::vector<ScreenShareEvent> events_;
  // Tests that expect silence must call this too, or an empty events_ would prove nothing.
  void listen() {
    auto sink = std::make_shared<const ShareEventSink>([this](const ScreenShareEvent& e) { events_.push_back(e); });
    run(subscribe_screen_share_events(state_, sink));
  }
};

// Turns an outcome into one line so that tables can compare strings. Audio is added when present,
// as in "Ready 1280x720 audio 48000". An alternative without an overload here would not compile.
std::string outcome_text(const ShareOutcome& outcome) {
  struct Text {
    std::string operator()(const outcome::Ready& r) const {
      return fmt::format("Ready {}x{}{}", r.width, r.height, r.audio ? fmt::format(" audio {}", r.audio->sample_rate) : "");
    }
    std::string operator()(const outcome::Cancelled&) const { return "Cancelled"; }
    std::string operator()(const outcome::Superseded&) const { return "Superseded"; }
    std::string operator()(const outcome::Unsupported& u) const { return "Unsupported: " + u.message; }
    std::string operator()(const outcome::Failed& f) const { return "Failed: " + f.message; }
  };
  return std::visit(Text{}, outcome);
}

TEST_F(screenshare_first_format, EveryWayTheWaitEnds) {
  using capture::encode_error;
  using capture::encode_format;
  const std::string unsupported =
      "Unsupported: Screen sharing isn't available on this desktop. Your desktop environment doesn't provide a "
      "screen-sharing backend (xdg-desktop-portal ScreenCast). GNOME, KDE or an X11 session support it.";
  const std::string could_not_start =
      "Failed: Screen capture could not start. Check screen-capture permission and try again.";
  std::vector<capture::Bytes> pickers(64, capture::encode_sources({}));
  // Copied while pickers holds exactly 64 messages. This list then gets a 65th of another kind,
  // while pickers gets a format as its 65th and so still succeeds.
  std::vector<capture::Bytes> too_many = pickers;
  too_many.push_back(capture::encode_set_max_height(5));
  pickers.push_back(encode_format(800, 600));
  // The tag is followed by a little-endian length of 3 << 24 = 50331648. No payload follows, yet
  // the log must say oversized, so the length itself is refused before any payload is read.
  capture::Bytes oversized{2, 0, 0, 0, 3};  // a Frame claiming 48 MiB
  // The stride is 1025 x 4 = 4100 bytes and the picture 4100 x 769 = 3152900 bytes, sent behind
  // its header as one message.
  capture::Frame early{.width = 1025, .height = 769, .stride = 4100, .timestamp_us = 1};
  early.bgrx.assign(std::size_t{4100} * 769, 0);
  capture::Bytes early_frame = capture::encode_frame_header(1025, 769, 4100, 1, early.bgrx.size());
  early_frame.insert(early_frame.end(), early.bgrx.begin(), early.bgrx.end());
  struct Case {
    const char* name;
    ScriptedHelper helper;
    std::string outcome;
  };
  // Sizes are rounded down to even numbers: 1281x721 becomes 1280x720, and a width of 1 becomes 0
  // and is refused like a real zero. The error texts are matched without regard to case.
  const std::vector<Case> cases = {
      {"format", {{encode_format(1281, 721)}}, "Ready 1280x720"},
      {"audio before the format", {{capture::encode_audio_format(48000, 2), encode_format(1280, 720)}},
       "Ready 1280x720 audio 48000"},
      {"audio error forgets the audio",
       {{capture::encode_audio_format(48000, 2), encode_error("audio: x"), encode_format(1280, 720)}}, "Ready 1280x720"},
      {"audio: and only spaces", {{encode_error("audio:   ")}}, could_not_start},
      {"64 picker messages tolerated", {pickers}, "Ready 800x600"},
      {"the 65th fails", {too_many}, "Failed: Screen capture failed (protocol error). Please try again."},
      {"unsupported in capitals", {{encode_error("UNSUPPORTED: no portal")}}, unsupported},
      {"no screencast anywhere", {{encode_error("portal: No ScreenCast here")}}, unsupported},
      {"cancelled in any case", {{encode_error("Cancelled by the user")}}, "Cancelled"},
      {"cancel:", {{encode_error("cancel: user dismissed picker")}}, "Cancelled"},
      {"another error", {{encode_error("portal: refused")}}, could_not_start},
      {"zero size", {{encode_format(0, 720)}},
       "Failed: Screen capture returned an invalid source size. Please try again."},
      {"one pixel wide rounds to zero", {{encode_format(1, 720)}},
       "Failed: Screen capture returned an invalid source size. Please try again."},
      {"frame before the format", {{early_frame}}, "Ready 1024x768"},
      {"end of stream", {{}}, "Failed: Screen capture ended before it started. Please try again."},
      {"malformed message", {{oversized}}, "Failed: Lost the screen-capture connection. Please try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(wait_with(c.helper)), c.outcome) << c.name;
  const std::string log = log_text();
  EXPECT_NE(log.find("[screenshare] skipping unexpected picker message before format (skipped 64); still waiting"),
            std::string::npos);
  // The log names the size as the frame gave it; the outcome above holds the even size, 1024x768.
  EXPECT_NE(log.find("[screenshare] helper sent frame before format; deriving 1025x769"), std::string::npos);
  EXPECT_NE(log.find("[screenshare/audio] helper announced 48000 Hz x2 before video format"), std::string::npos);
  EXPECT_NE(log.find("[screenshare] helper read error: oversized helper message: "), std::string::npos);
}

TEST_F(screenshare_first_format, AudioLossIsToldAndTheWaitGoesOn) {
  listen();
  // The blanks on both sides of the reason must be gone in the event and in the log.
  auto outcome = wait_with({{capture::encode_error("audio:  no daemon "), capture::encode_format(640, 480)}});
  EXPECT_EQ(outcome_text(outcome), "Ready 640x480");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(share_event_json(events_[0]).dump(), R"({"type":"local_audio_unavailable","message":"no daemon"})");
  EXPECT_NE(log_text().find("[screenshare/audio] unavailable: no daemon"), std::string::npos);
}

TEST_F(screenshare_first_format, AStopMeanwhileMakesTheEndASupersededStart) {
  // The state is passed as a parameter because a coroutine keeps its parameters in its own frame,
  // while captures would live in the lambda object.
  run([](std::shared_ptr<core::AppState> state) -> asio::awaitable<void> {
    auto slot = screen_share_slot(*state);
    auto guard = co_await slot->lock.lock();
    slot->state.share_generation = 4;
  }(state_));
  // The slot stands at generation 4 and the wait was started for 3. The mismatch wins over an end
  // of stream, a malformed message and even a good format.
  EXPECT_EQ(outcome_text(wait_with({{}}, 3)), "Superseded");
  EXPECT_EQ(outcome_text(wait_with({{capture::Bytes{2, 0, 0, 0, 3}}}, 3)), "Superseded");
  EXPECT_EQ(outcome_text(wait_with({{capture::encode_format(640, 480)}}, 3)), "Superseded");
  // After a stop the closed socket is expected, so it must not be logged as a helper failure.
  EXPECT_EQ(log_text().find("closed socket before format"), std::string::npos);
}

TEST_F(screenshare_first_format, TheWholeWaitHasOneDeadline) {
  // With no message and no end of stream, nothing but the deadline can end this wait.
  ScriptedHelper silent{.close_after = false};
  EXPECT_EQ(outcome_text(wait_with(silent, 0, std::chrono::milliseconds(150))),
            "Failed: Screen capture timed out waiting for a source. Please try again.");
}

// ---- the stop step without a call --------------------------------------------------------

std::shared_ptr<HelperChild> sleeping_child() {
  const pid_t pid = ::fork();
  // The child does nothing but exec, and _exit on failure skips the exit handlers and buffered
  // output it inherited from the test program.
  if (pid == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The child has not been reaped yet, so its pid can't have passed to another process when the
  // descriptor is opened.
  return std::make_shared<HelperChild>(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

class screenshare_stop : public screenshare_first_format {
 protected:
  // A share as a start leaves it while it waits: the helper installed, generation bumped.
  std::uint64_t install(std::shared_ptr<HelperChild> child) {
    // Counter and helper change under one hold of the slot's lock. The increment comes before the
    // return, so a fresh state gives 1, the generation that a stop must name.
    return run([](std::shared_ptr<core::AppState> state, std::shared_ptr<HelperChild> child) -> asio::awaitable<std::uint64_t> {
      auto slot = screen_share_slot(*state);
      auto guard = co_await slot->lock.lock();
      slot->state.helper = std::move(child);
      co_return ++slot->state.share_generation;
    }(state_, std::move(child)));
  }
  std::uint64_t generation() {
    return run([](std::shared_ptr<core::AppState> state) -> asio::awaitable<std::uint64_t> {
      auto slot = screen_share_slot(*state);
      auto guard = co_await slot->lock.lock();
      co_return slot->state.share_generation;
    }(state_));
  }
  // With WNOHANG, waitpid returns 0 while the child still runs. For a child that has ended it
  // would return the pid and reap it, so this is for children expected to be alive.
  bool alive(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
};

TEST_F(screenshare_stop, NothingToStopSendsNothing) {
  listen();
  run(screen_share_stop(state_, std::nullopt));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(generation(), 0u);
}

TEST_F(screenshare_stop, AnotherGenerationLeavesTheShareAlone) {
  listen();
  auto child = sleeping_child();
  const pid_t pid = child->pid();
  const auto installed = install(child);
  // Drops the test's own reference, so it can't keep the helper alive past the stop.
  child.reset();
  run(screen_share_stop(state_, installed + 1));
  EXPECT_TRUE(alive(pid));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(generation(), installed);
  // The share's own generation stops it: killed and reaped, told once, counter moved on.
  run(screen_share_stop(state_, installed));
  EXPECT_EQ(::kill(pid, 0), -1);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LocalStopped>(events_[0]));
  EXPECT_EQ(generation(), installed + 1);
}

TEST_F(screenshare_stop, TwoStopsAtOnceTellItOnce) {
  listen();
  auto child = sleeping_child();
  const pid_t pid = child->pid();
  install(std::move(child));
  auto both = [](std::shared_ptr<core::AppState> state) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Waits for both stops. Neither names a generation, so whichever comes second finds no share
    // and must stay silent.
    co_await (screen_share_stop(state, std::nullopt) && screen_share_stop(state, std::nullopt));
  };
  run(both(state_));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(screenshare_stop, OutsideACallNothingIsLaunched) {
  listen();
  bool located = false;
  // The callback may change the launch before it is used. It offers a program that could be
  // started, so the untouched flag shows that the call check comes before the lookup.
  auto started = run(start_screen_share(state_, StartShareArgs{}, [&located](HelperLaunch& launch) {
    launch.locate = [&located]() -> std::expected<fs::path, std::string> {
      located = true;
      return fs::path("/bin/true");
    };
  }));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "not in a voice channel \u2014 join voice first");
  EXPECT_FALSE(located);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(generation(), 0u);
}

}  // namespace
}  // namespace venlox::engine::screenshare
