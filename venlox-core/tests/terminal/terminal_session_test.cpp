// Terminals end to end on real pseudo-terminals and shells: ids, the child's set-up, the
// output path with its flow control, input, resizing and teardown.
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "terminal_fixture.hpp"

namespace venlox::core::terminal::terminal_tests {

namespace {

// Opens terminals through the fixture, types commands into their shells, and checks the answers
// against the OutputLog, the registry, the pseudo-terminal itself and what /proc says about the
// processes. A terminal opens only once enable() has switched the feature on, and it is then
// reached by the id that open answered. Shells and output threads run at their own pace, so a
// state that takes time is awaited with wait_until or output_has before anything that depends on
// it is checked. Closing removes the session from the registry, so tests that look further
// afterwards take the pid or the shared flow beforehand.
std::string cmdline_of(pid_t pid) { return file_text("/proc/" + std::to_string(pid) + "/cmdline").value_or(""); }

// A link that cannot be read gives an empty path, not an exception, so a vanished process shows up
// as a failed comparison in the caller.
std::filesystem::path cwd_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
}

// The pids of processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries that are not processes, and std::stoi would throw on their names.
    // The empty check is needed because all_of accepts an empty range.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    const auto fields = stat_fields(pid);
    // Index 0 of these fields is field 3 of stat, so index 1 is the parent's pid. The size is
    // checked first because a process can go away between the listing and this read.
    if (fields.size() > 1 && fields[1] == std::to_string(parent)) out.push_back(pid);
  }
  return out;
}

// The id a terminal_open answered, or its failure's text.
std::string id_or_failure(const CoreResult<std::string>& opened) {
  return opened ? *opened : "failed: " + core_error_to_string(opened.error());
}

// A pattern without line ends whose every stretch names its own place.
std::string numbered_text(std::size_t size) {
  std::string out;
  // Each entry takes 8 bytes, seven digits and a comma, so 1000000 bytes hold exactly the 125000
  // entries from 1000000 to 1124999. A lost, swapped or repeated piece therefore changes the text
  // visibly.
  for (std::size_t i = 0; out.size() < size; ++i) out += std::to_string(1000000 + i) + ",";
  out.resize(size);
  return out;
}

}  // namespace

using TerminalOpen = TerminalFixture;

// Three refused opens come before the first good one, which must still get id 1: a failure uses up
// no id and leaves no session. The variables are mended one at a time, so each failure has a
// single cause.
TEST_F(TerminalOpen, IdsCountOnlyTerminalsThatStarted) {
  auto log = std::make_shared<OutputLog>();
  // Switched off: the exact refusal, nothing registered.
  const auto off = open(log);
  ASSERT_FALSE(off);
  EXPECT_EQ(core_error_to_string(off.error()), kTerminalDisabledText);
  EXPECT_EQ(kTerminalDisabledText.size(), 109u);

  enable();
  set_variable("SHELL", (dir_ / "no-such-shell").string());
  const auto missing_shell = open(log);
  ASSERT_FALSE(missing_shell);
  EXPECT_EQ(core_error_to_string(missing_shell.error()), "PTY error: No such file or directory (os error 2)");

  set_variable("SHELL", "/bin/sh");
  // The shell is valid by now, so the same error text can only come from the missing home
  // directory.
  set_variable("HOME", (dir_ / "no-such-home").string());
  const auto missing_home = open(log);
  ASSERT_FALSE(missing_home);
  EXPECT_EQ(core_error_to_string(missing_home.error()), "PTY error: No such file or directory (os error 2)");
  EXPECT_TRUE(registry_->sessions.empty());

  set_variable("HOME", dir_.string());
  EXPECT_EQ(id_or_failure(open(log)), "1");
  EXPECT_EQ(id_or_failure(open(log)), "2");
  EXPECT_EQ(registry_->sessions.size(), 2u);
  // Closed ids are not handed out again.
  close("2");
  EXPECT_EQ(id_or_failure(open(log)), "3");
}

TEST_F(TerminalOpen, WithoutShellRunsBashAsALoginShell) {
  enable();
  // An unset SHELL and an empty one must lead to the same fallback.
  for (const auto& shell : {std::optional<std::string>(), std::optional<std::string>("")}) {
    set_variable("SHELL", shell);
    auto log = std::make_shared<OutputLog>();
    const auto id = open(log);
    ASSERT_TRUE(id) << core_error_to_string(id.error());
    // The command line reads empty while the child is inside exec, and as ours before it.
    const std::string login_bash("/bin/bash\0-l\0", 13);
    const pid_t pid = shell_pid(*id);
    venlox::testing::wait_until([&] { return cmdline_of(pid) == login_bash; });
    EXPECT_EQ(cmdline_of(pid), login_bash) << (shell ? "empty" : "unset");
    close(*id);
  }
}

// An unset or empty HOME leaves the shell in the directory of the test process. The link is read
// once, without waiting, so the child must already have changed directory when open answers. The
// kernel reports resolved paths, so dir_ must not lead through a symbolic link.
TEST_F(TerminalOpen, HomeIsTheWorkingDirectory) {
  enable();
  std::filesystem::create_directories(dir_ / "home");
  const struct {
    std::optional<std::string> home;
    std::filesystem::path expected;
  } cases[] = {
      {(dir_ / "home").string(), dir_ / "home"},
      {std::nullopt, std::filesystem::current_path()},
      {std::string(), std::filesystem::current_path()},
  };
  for (const auto& c : cases) {
    set_variable("HOME", c.home);
    auto log = std::make_shared<OutputLog>();
    const auto id = open(log);
    ASSERT_TRUE(id) << core_error_to_string(id.error());
    EXPECT_EQ(cwd_of(shell_pid(*id)), c.expected);
    close(*id);
  }
}

using TerminalShell = TerminalFixture;

// The terminal echoes what is typed, but the echo shows `M1=$TERM` unexpanded, so the expected
// texts can only come from the shell's own evaluation. The size 0 by 0 has to arrive as given,
// without a default put in its place.
TEST_F(TerminalShell, SeesItsTerminalAsOpened) {
  enable();
  const struct {
    std::uint16_t rows;
    std::uint16_t cols;
    const char* size;
  } cases[] = {{24, 80, "24 80"}, {0, 0, "0 0"}, {61, 213, "61 213"}};
  for (const auto& c : cases) {
    auto log = std::make_shared<OutputLog>();
    const auto id = open(log, c.rows, c.cols);
    ASSERT_TRUE(id) << core_error_to_string(id.error());
    const pid_t pid = shell_pid(*id);
    char pts[128] = {};
    // Asked of the master, this names the slave device, which is what `tty` must print inside the
    // shell.
    ASSERT_EQ(::ptsname_r(session(*id)->master.get(), pts, sizeof pts), 0);
    ASSERT_TRUE(write(*id, "echo M1=$TERM; echo M2=$(tty); echo M3=$(stty size); echo M4=$$\n"));
    EXPECT_TRUE(output_has(log, "M1=xterm-256color\r\n")) << log->text();
    EXPECT_TRUE(output_has(log, std::string("M2=") + pts + "\r\n")) << log->text();
    EXPECT_TRUE(output_has(log, std::string("M3=") + c.size + "\r\n")) << log->text();
    EXPECT_TRUE(output_has(log, "M4=" + std::to_string(pid) + "\r\n")) << log->text();
    // The shell leads its own session (field 6 of stat, the session id, is its pid).
    const auto fields = stat_fields(pid);
    ASSERT_GT(fields.size(), 3u);
    EXPECT_EQ(fields[3], std::to_string(pid));
    close(*id);
  }
}

TEST_F(TerminalShell, InheritsNoDescriptorAndDefaultSignals) {
  // What a library of the program might have done: a descriptor without close-on-exec, an
  // ignored SIGPIPE, and SIGINT blocked in the threads (the runtime's among them).
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so 200 would pass through exec into the
  // shell unless the child's set-up closes it.
  ASSERT_EQ(::dup2(stray, 200), 200);
  ::close(stray);
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, and a blocked one stays blocked, so the child has
  // to reset both before it becomes the shell.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, nullptr), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  // A thread copies the mask of the thread that creates it, so the blocking has to come before the
  // runtime is built.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
  Runtime masked{2, 1};  // its threads inherit the mask
  auto registry = std::make_shared<TerminalRegistry>(masked.executor());
  enable();
  set_variable("SHELL", "/bin/bash");
  auto log = std::make_shared<OutputLog>();
  auto opened = asio::co_spawn(masked.executor(), terminal_open(*registry, paths_, 24, 200, recording_sink(log)),
                               asio::use_future).get();
  ASSERT_TRUE(opened) << core_error_to_string(opened.error());
  const pid_t pid = registry->sessions.at(*opened)->child;
  // Shows that the descriptor is still open here; without this its absence in the child would
  // prove nothing.
  EXPECT_TRUE(std::filesystem::exists("/proc/self/fd/200"));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/fd/200"));
  std::vector<std::uint8_t> command;
  // grep reads its own status, so the masks shown are those the shell hands to its programs.
  // Signal n is bit n-1: a leaked SIGPIPE (13) would show as 1000 at the end of SigIgn, a leaked
  // SIGINT (2) as 2 at the end of SigBlk. tr replaces the tab so that the lines can be matched
  // with a space.
  const std::string text = "grep -E '^Sig(Ign|Blk)' /proc/self/status | tr '\\t' ' '\n";
  command.assign(text.begin(), text.end());
  ASSERT_TRUE(asio::co_spawn(masked.executor(), terminal_write(*registry, masked.blocking_pool(), *opened, command),
                             asio::use_future).get());
  EXPECT_TRUE(output_has(log, "SigBlk: 0000000000000000\r\n")) << log->text();
  EXPECT_TRUE(output_has(log, "SigIgn: 0000000000000000\r\n")) << log->text();
  // The registry goes while the runtime that gave its executor still exists. The descriptor, the
  // mask and the signal action are then put back, as they would otherwise carry over into later
  // tests of this process.
  registry.reset();
  ::close(200);
  ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  struct sigaction restore {};
  restore.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &restore, nullptr);
}

using TerminalOutput = TerminalFixture;

TEST_F(TerminalOutput, AMillionBytesArriveInOrderInBoundedMessages) {
  enable();
  const std::string content = numbered_text(1000000);
  ASSERT_TRUE(write_private_file(dir_ / "big.txt", std::string_view(content)));
  auto log = std::make_shared<OutputLog>();
  const auto id = open(log);
  ASSERT_TRUE(id);
  ASSERT_TRUE(write(*id, "cat big.txt\n"));
  // Finding the text as one stretch proves completeness and order together. It has no line ends,
  // which the terminal would turn into "\r\n" and so break the match.
  ASSERT_TRUE(venlox::testing::wait_until([&] { return log->text().find(content) != std::string::npos; }))
      << log->total() << " bytes";
  const auto sizes = log->sizes();
  // Three messages of the largest size carry 983037 bytes, so a million bytes need at least four.
  EXPECT_GE(sizes.size(), 4u);
  for (const auto size : sizes) {
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, 327679u);
  }
  // The content once, whole: no repeats either.
  const std::string all = log->text();
  // The first 64 bytes are eight numbered entries that occur once in the content; finding them
  // again after its start would mean that something was delivered twice.
  EXPECT_EQ(all.find(content.substr(0, 64), all.find(content) + 1), std::string::npos);
}

TEST_F(TerminalOutput, ExitDeliversTheRestThenTheEnd) {
  enable();
  auto log = std::make_shared<OutputLog>();
  const auto id = open(log);
  ASSERT_TRUE(id);
  const pid_t pid = shell_pid(*id);
  ASSERT_TRUE(write(*id, "echo bye-$((6*7)); exit\n"));
  // The end is reported after the last output, so the text can be checked next without another
  // wait.
  ASSERT_TRUE(venlox::testing::wait_until([&] { return log->ended.load(); }));
  EXPECT_NE(log->text().find("bye-42\r\n"), std::string::npos) << log->text();
  // Still registered, its process waiting to be reaped.
  EXPECT_NE(session(*id), nullptr);
  EXPECT_TRUE(venlox::testing::wait_until([&] { return process_state(pid) == 'Z'; })) << process_state(pid);
  close(*id);
  // A zombie still has its pid, so the pid being gone shows that closing reaped the process and
  // did not merely kill it.
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(session(*id), nullptr);
}

TEST_F(TerminalOutput, PausesPastTheLimitAndResumesAtTheMark) {
  auto log = std::make_shared<OutputLog>();
  const Started t = start_paused_flood(log, "head -c 8000000 /dev/zero");
  ASSERT_TRUE(t.flow && t.flow->paused.load());
  const auto& flow = t.flow;
  const std::size_t held = log->total();
  // Nothing has been acknowledged yet, so every delivered byte is outstanding. The upper bound
  // below allows for the one message that crosses the limit.
  EXPECT_EQ(flow->unacked.load(), held);
  EXPECT_GT(held, kFlowPauseAbove);
  EXPECT_LE(held, kFlowPauseAbove + 327679);

  // Down to one byte above the mark: woken, it looks again and stays put.
  const auto looks = flow->rechecks.load();
  ack(t.id, held - (kFlowResumeAt + 1));
  ASSERT_TRUE(venlox::testing::wait_until([&] { return flow->rechecks.load() > looks; }));
  EXPECT_TRUE(flow->paused.load());
  EXPECT_EQ(log->total(), held);
  EXPECT_EQ(flow->unacked.load(), kFlowResumeAt + 1);

  // At the mark it goes on.
  ack(t.id, 1);
  EXPECT_TRUE(venlox::testing::wait_until([&] { return log->total() > held; }));
}

// A paused output waits for acknowledgements that will never come, so closing has to wake it. The
// flow is shared, which keeps it readable through `t` after the session has left the registry.
TEST_F(TerminalOutput, CloseWhilePausedEndsTheOutput) {
  auto log = std::make_shared<OutputLog>();
  const Started t = start_paused_flood(log, "head -c 8000000 /dev/zero");
  ASSERT_TRUE(t.flow && t.flow->paused.load());
  close(t.id);
  EXPECT_EQ(t.flow->closed.load(), 1);
  EXPECT_FALSE(process_exists(t.pid));
  EXPECT_TRUE(venlox::testing::wait_until([&] { return log->ended.load(); }));
  EXPECT_TRUE(venlox::testing::wait_until([&] { return !has_thread("pty-agg-" + t.id) && !has_thread("pty-rd-" + t.id); }));
}

TEST_F(TerminalOutput, AFloodWithoutAcknowledgementsHoldsTheShellInItsWrite) {
  auto log = std::make_shared<OutputLog>();
  // The shell becomes the flooding program itself.
  const Started t = start_paused_flood(log, "exec head -c 1000000000 /dev/zero");
  ASSERT_TRUE(t.flow);
  const pid_t pid = t.pid;
  const auto& flow = t.flow;
  const auto& output = t.output;
  // The syscall file begins with the number of the call the process is blocked in. The trailing
  // space keeps a number such as 1 from matching 16.
  const std::string write_call = std::to_string(SYS_write) + " ";
  ASSERT_TRUE(venlox::testing::wait_until([&] {
    // The hold-up travels backwards: delivery pauses, the bounded queue fills, its producer waits,
    // the terminal's buffer fills, and the program blocks in its write.
    return flow->paused.load() && output->producer_waiting() &&
           file_text("/proc/" + std::to_string(pid) + "/syscall").value_or("").starts_with(write_call);
  })) << file_text("/proc/" + std::to_string(pid) + "/syscall").value_or("?");
  EXPECT_EQ(process_state(pid), 'S');
  EXPECT_LE(output->peak_chunks(), kOutputQueueChunks);
  EXPECT_LE(log->total(), kFlowPauseAbove + 327679);
}

// The background job inherits the slave side and keeps it open after the shell dies, so the reader
// gets no end of output from that death alone. Closing must end both threads regardless.
TEST_F(TerminalOutput, CloseWithABackgroundJobEndsBothThreads) {
  enable();
  auto log = std::make_shared<OutputLog>();
  const auto id = open(log);
  ASSERT_TRUE(id);
  const pid_t pid = shell_pid(*id);
  // Both threads must have been seen running, or their absence after the close could simply mean
  // that they had not started.
  ASSERT_TRUE(venlox::testing::wait_until([&] { return has_thread("pty-rd-" + *id) && has_thread("pty-agg-" + *id); }));
  ASSERT_TRUE(write(*id, "sleep 1000 &\n"));
  std::vector<pid_t> jobs;
  ASSERT_TRUE(venlox::testing::wait_until([&] {
    // Between fork and exec the child still carries the shell's command line, hence the check for
    // sleep. The pids are collected before the close because orphaned jobs get another parent and
    // could not be found this way.
    jobs = children_of(pid);
    return !jobs.empty() && cmdline_of(jobs.front()).starts_with("sleep");
  }));
  close(*id);
  EXPECT_TRUE(venlox::testing::wait_until([&] { return !has_thread("pty-rd-" + *id) && !has_thread("pty-agg-" + *id); }));
  EXPECT_TRUE(log->ended.load());
  // The job outlives the shell (only the shell is signalled); the test ends it.
  for (const pid_t job : jobs) ::kill(job, SIGKILL);
}

using TerminalCommands = TerminalFixture;

TEST_F(TerminalCommands, UnknownIdsChangeNothing) {
  enable();
  auto log = std::make_shared<OutputLog>();
  const auto id = open(log);
  ASSERT_TRUE(id);
  // Ids are compared as exact text: " 1", "1 " and "01" must not reach terminal 1. Commands for an
  // unknown id still answer success, as do those for a terminal that has been closed.
  for (const std::string unknown : {"9", "", " 1", "1 ", "01"}) {
    EXPECT_TRUE(write(unknown, "echo x\n")) << unknown;
    EXPECT_TRUE(run(terminal_resize(*registry_, unknown, 5, 5))) << unknown;
    ack(unknown, 5);
    close(unknown);
  }
  EXPECT_NE(session(*id), nullptr);
  close(*id);
  close(*id);
  EXPECT_TRUE(write(*id, "echo after\n"));
  EXPECT_TRUE(run(terminal_resize(*registry_, *id, 5, 5)));
  ack(*id, 1);
  EXPECT_TRUE(registry_->sessions.empty());
}

// The five pieces join to `echo one-two` and a line end. Each write is finished before the next
// begins, so a lost or misplaced piece would spoil the command or its output.
TEST_F(TerminalCommands, WritesReachTheShellAndAnEmptyOneWritesNothing) {
  enable();
  auto log = std::make_shared<OutputLog>();
  const auto id = open(log);
  ASSERT_TRUE(id);
  ASSERT_TRUE(write(*id, "stty -echo; echo ready\n"));
  ASSERT_TRUE(output_has(log, "ready\r\n"));
  EXPECT_TRUE(write(*id, ""));
  // Pieces of one line, written one after another, arrive whole and in order.
  for (const char* piece : {"ec", "ho ", "one", "-tw", "o\n"}) ASSERT_TRUE(write(*id, piece));
  EXPECT_TRUE(output_has(log, "one-two\r\n")) << log->text();
}

TEST_F(TerminalCommands, ResizeReachesTheTerminal) {
  enable();
  auto log = std::make_shared<OutputLog>();
  const auto id = open(log);
  ASSERT_TRUE(id);
  const struct {
    std::uint16_t rows;
    std::uint16_t cols;
  } cases[] = {{50, 132}, {0, 0}, {65535, 1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(run(terminal_resize(*registry_, *id, c.rows, c.cols)));
    struct winsize size {};
    // Both ends of a pseudo-terminal share one window size, so it can be read back from the
    // master. The last case uses the largest value 16 bits can hold.
    ASSERT_EQ(::ioctl(session(*id)->master.get(), TIOCGWINSZ, &size), 0);
    EXPECT_EQ(size.ws_row, c.rows);
    EXPECT_EQ(size.ws_col, c.cols);
  }
  ASSERT_TRUE(run(terminal_resize(*registry_, *id, 33, 99)));
  ASSERT_TRUE(write(*id, "echo S=$(stty size)\n"));
  EXPECT_TRUE(output_has(log, "S=33 99\r\n")) << log->text();
}

TEST_F(TerminalCommands, AcknowledgementsNeverGoBelowZero) {
  TerminalFlow flow;
  const struct {
    std::uint64_t outstanding;
    std::uint64_t acknowledged;
    std::uint64_t left;
  } cases[] = {{100, 40, 60}, {100, 100, 0}, {100, 1000, 0}, {100, 0, 100}, {0, UINT64_MAX, 0}, {5, UINT64_MAX, 0}};
  // Plain unsigned subtraction would wrap: 100 - 1000 would leave a count near 2^64, and 5 -
  // UINT64_MAX would leave 6. Both must stop at 0.
  for (const auto& c : cases) {
    flow.unacked.store(c.outstanding);
    acknowledge_output(flow, c.acknowledged);
    EXPECT_EQ(flow.unacked.load(), c.left) << c.outstanding << " - " << c.acknowledged;
  }
  // Through the command, on a terminal with its prompt outstanding.
  enable();
  auto log = std::make_shared<OutputLog>();
  const auto id = open(log);
  ASSERT_TRUE(id);
  ASSERT_TRUE(venlox::testing::wait_until([&] { return log->total() > 0; }));
  ack(*id, log->total() + 1000);
  EXPECT_EQ(session(*id)->flow->unacked.load(), 0u);
  // Output goes on afterwards (a wrapped counter would hold it for good).
  ASSERT_TRUE(write(*id, "echo still-$((2+3))\n"));
  EXPECT_TRUE(output_has(log, "still-5\r\n"));
}

TEST_F(TerminalCommands, AWriteTheShellDoesNotTakeHoldsNoLock) {
  enable();
  auto log = std::make_shared<OutputLog>();
  const auto id = open(log);
  ASSERT_TRUE(id);
  const int master = session(*id)->master.get();
  // The shell runs a program that never reads its input, on a raw terminal that keeps
  // every byte until it is read.
  ASSERT_TRUE(write(*id, "stty raw -echo; sleep 1000\n"));
  ASSERT_TRUE(venlox::testing::wait_until([&] {
    struct termios mode {};
    return ::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
  }));
  // Far more than the terminal's input buffer takes, so the write cannot finish while nobody
  // reads.
  std::vector<std::uint8_t> flood(4 * 1024 * 1024, 'x');
  auto pending = asio::co_spawn(runtime_.executor(), terminal_write(*registry_, runtime_.blocking_pool(), *id, flood),
                                asio::use_future);
  // Acknowledgements and resizes go through meanwhile (a write holding the registry's lock
  // would hold them up for good).
  auto acked = asio::co_spawn(runtime_.executor(), terminal_ack(*registry_, *id, 1), asio::use_future);
  // A bounded wait turns a held lock into a failed test; get() alone would hang.
  ASSERT_EQ(acked.wait_for(venlox::testing::kConditionLimit), std::future_status::ready);
  auto resized = asio::co_spawn(runtime_.executor(), terminal_resize(*registry_, *id, 30, 90), asio::use_future);
  ASSERT_EQ(resized.wait_for(venlox::testing::kConditionLimit), std::future_status::ready);
  EXPECT_TRUE(resized.get());
  // The write is still waiting, so the acknowledgement and the resize really did pass while it was
  // blocked.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Closing lets the waiting write go without writing the rest.
  close(*id);
  ASSERT_EQ(pending.wait_for(venlox::testing::kConditionLimit), std::future_status::ready);
  EXPECT_TRUE(pending.get());
}

// A pipe stands in for the terminal, so the bytes can be compared exactly. The writer takes over
// the pipe's write end and the eventfd; the read end stays with the test.
TEST_F(TerminalCommands, QueuedWritesKeepTheirOrder) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  auto queue = std::make_shared<WriteQueue>(std::make_shared<TerminalWriter>(UniqueFd(pipe_fds[1]), UniqueFd(stop)));
  std::vector<int> finished;
  std::mutex finished_lock;
  int drains = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string piece = std::to_string(i) + ";";
    // enqueue answers true when the caller has to start a drain. Nothing drains during this loop,
    // so only the first of the 200 calls may say so.
    if (queue->enqueue(std::vector<std::uint8_t>(piece.begin(), piece.end()), [&, i](CoreResult<void> r) {
          EXPECT_TRUE(r);
          std::lock_guard guard(finished_lock);
          finished.push_back(i);
        }))
      ++drains;
  }
  EXPECT_EQ(drains, 1);  // one drain at a time
  // All pieces together make 690 bytes, which fit into the pipe, so the drain finishes although
  // nobody reads yet.
  std::thread drainer([&] { queue->drain(); });
  drainer.join();
  // Releases the writer and with it the pipe's write end. Without that the read loop below would
  // never see the end of the data and would block.
  queue.reset();
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  ::close(pipe_fds[0]);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += std::to_string(i) + ";";
  EXPECT_EQ(received, expected);
  ASSERT_EQ(finished.size(), 200u);
  EXPECT_TRUE(std::is_sorted(finished.begin(), finished.end()));
}

}  // namespace venlox::core::terminal::terminal_tests
