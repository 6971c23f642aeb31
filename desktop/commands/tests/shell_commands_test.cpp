/*
 * Calls the diagnostics, media, install, join-link, attachment, sound and tray commands through a
 * ShellFixture and compares their answers or error texts with fixed expectations. The fixture's
 * `scope`, `revoke`, `join_link` and `tray` are the values registered with the shell, so a test
 * prepares a grant or a link there before a call and reads flags back after it. `f.call` blocks
 * until the answer arrives or 20 seconds pass, which lets the tests check state and disk directly
 * afterwards. The file tests work in folders of their own under the test temp folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "shell_fixture.hpp"
#include "venlox/commands/install_checks.hpp"
#include "venlox/commands/shell_commands.hpp"
#include "venlox/core/staged_attachments.hpp"

using namespace venlox::commands;
using namespace venlox::commands::testing;
namespace fs = std::filesystem;

namespace {

// Wipes what an earlier run left, since the tests check that certain files do not exist. Two tests
// must not share a name, or one would delete the other's files.
fs::path fresh_dir(const char* name) {
  fs::path dir = fs::path(::testing::TempDir()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A file that cannot be opened reads as empty text, so a comparison with expected content also
// fails when the file has gone.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(DiagnosticsCommands, GetReturnsTheReportWithTheApplicationVersion) {
  ShellFixture f;
  const Answer a = f.call("get_diagnostics");
  ASSERT_TRUE(a.ok);
  const std::string report = a.value.get<std::string>();
  // Only the opening lines are compared. The version comes from RecordingHost, while the core and
  // os lines are literal and tie the test to that core version and to 64-bit x86 Linux.
  EXPECT_TRUE(report.starts_with("Venlox diagnostics\napp: 2.3.4-beta.1+build.7\ncore: 1.19.29\nos: linux/x86_64\n"))
      << report;
}

TEST(DiagnosticsCommands, SaveRefusesUngrantedPathsAndWritesGrantedOnes) {
  ShellFixture f;
  const fs::path dir = fresh_dir("save_diagnostics");
  const fs::path picked = dir / "picked.txt";
  // The grant names one file that does not exist yet; it does not extend to the folder around it.
  f.scope->grant_file(picked.string());

  // A sibling of the picked file is refused and not created.
  EXPECT_EQ(f.call("save_diagnostics", {{"path", (dir / "other.txt").string()}}).error(),
            "save_diagnostics: that location was not chosen in a file dialog on this device");
  EXPECT_FALSE(fs::exists(dir / "other.txt"));

  // The picked file is written, replacing what was there.
  { std::ofstream(picked) << "old content that is longer than nothing"; }
  // The stream above was a temporary, so its text is flushed and the file closed before the
  // command replaces it.
  const Answer saved = f.call("save_diagnostics", {{"path", picked.string()}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_TRUE(saved.value.is_null());
  EXPECT_TRUE(read_text(picked).starts_with("Venlox diagnostics\n"));

  // A path inside a picked folder is accepted.
  f.scope->grant_dir((dir / "folder").string());
  // The folder was granted before it existed, and the grant still covers a file one level further
  // down.
  fs::create_directories(dir / "folder" / "sub");
  EXPECT_TRUE(f.call("save_diagnostics", {{"path", (dir / "folder" / "sub" / "r.txt").string()}}).ok);

  // A picked path whose folder has gone fails with the write error.
  const fs::path gone = dir / "gone" / "r.txt";
  // The grant lets the path through the scope check, so the failure comes from the write itself.
  // The command does not create the absent parent folder.
  f.scope->grant_file(gone.string());
  EXPECT_EQ(f.call("save_diagnostics", {{"path", gone.string()}}).error(),
            "could not write the diagnostics file: No such file or directory (os error 2)");
  EXPECT_EQ(f.call("save_diagnostics", {{"path", 5}}).error(),
            "invalid args `path` for command `save_diagnostics`: invalid type: integer `5`, expected a string");
}

// Names inside a granted folder that would make the file land elsewhere: the text before a
// NUL byte (the system stops reading there), and a link that points nowhere yet (opening
// it to create would create its target).
TEST(DiagnosticsCommands, SaveNeverWritesOutsideTheGrantedFolder) {
  ShellFixture f;
  const fs::path dir = fresh_dir("save_diagnostics_escape");
  fs::create_directories(dir / "granted");
  f.scope->grant_dir((dir / "granted").string());
  { std::ofstream(dir / "outside.txt") << "keep"; }
  // The link lies inside the granted folder by name, but its target is outside and does not exist.
  fs::create_symlink(dir / "created-by-link.txt", dir / "granted" / "dangling");

  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  // Read as text, the first path steps into `outside.txt<NUL>`, back out through `..` and ends at
  // `granted/r.txt`, inside the grant. The system would stop at the NUL and open `outside.txt`.
  // The NUL is added as a counted string because a plain literal would end there.
  const Case cases[] = {
      {"NUL byte", (dir / "outside.txt").string() + std::string(1, '\0') + "/../granted/r.txt",
       "save_diagnostics: that location was not chosen in a file dialog on this device"},
      {"dangling link", (dir / "granted" / "dangling").string(),
       "could not write the diagnostics file: not a regular file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.call("save_diagnostics", {{"path", c.path}}).error(), c.error) << c.name;
  }
  // An error text alone would not show that the disk was left alone, so both possible targets are
  // checked as well.
  EXPECT_EQ(read_text(dir / "outside.txt"), "keep");
  EXPECT_FALSE(fs::exists(dir / "created-by-link.txt"));
  // An ordinary name in the same folder still works, so the refusals above were not caused by a
  // missing grant.
  EXPECT_TRUE(f.call("save_diagnostics", {{"path", (dir / "granted" / "r.txt").string()}}).ok);
}

// A FIFO at the chosen name has no reader: opening it for writing would wait for one for
// ever. The command must answer at once with an error; should it hang, the guard fails the
// test and opens the FIFO itself so that the writer lets go.
TEST(DiagnosticsCommands, SaveRefusesAFifoPromptly) {
  ShellFixture f;
  const fs::path dir = fresh_dir("save_diagnostics_fifo");
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  f.scope->grant_dir(dir.string());

  std::promise<Answer> answered;
  auto answer = answered.get_future();
  // The call runs on its own thread so that this one stays free to release the FIFO. The guard's
  // 10 seconds are shorter than the 20 that `f.call` waits, so the guard reports first.
  std::thread caller([&] { answered.set_value(f.call("save_diagnostics", {{"path", fifo.string()}})); });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "save_diagnostics waited on the FIFO";
    // Opening the read end lets a blocked open for writing proceed; reading to the end then takes
    // whatever the writer sends until it closes.
    std::ifstream drain(fifo);
    std::string ignored((std::istreambuf_iterator<char>(drain)), {});
  }
  // The thread uses `f`, `fifo` and `answered` by reference, so it must finish before they go out
  // of scope.
  caller.join();
  EXPECT_EQ(answer.get().error(), "could not write the diagnostics file: not a regular file");
}

TEST(MediaPermissionCommands, FixedStatusRefusedSettingsAndRecordedFlag) {
  ShellFixture f;
  for (int i = 0; i < 2; ++i) {
    const Answer a = f.call("get_media_permission_status");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(venlox::api::to_json_text(a.value).value(),
              R"({"camera":"perSession","microphone":"perSession","screen":"perSession"})");
  }
  // The value of `kind` does not matter, as "other" gets the same text, but the key must be there,
  // as the next check shows.
  for (const char* kind : {"camera", "microphone", "screen", "other"}) {
    EXPECT_EQ(f.call("open_privacy_settings", {{"kind", kind}}).error(),
              "no per-application privacy settings on this platform");
  }
  EXPECT_EQ(f.call("open_privacy_settings").error(),
            "invalid args `kind` for command `open_privacy_settings`: command open_privacy_settings missing required key kind");

  EXPECT_TRUE(f.call("set_revoke_media_on_exit", {{"enabled", true}}).ok);
  EXPECT_TRUE(f.revoke->enabled.load());
  // The text "false" is not converted to a boolean. The flag is on at this point, so a wrong
  // conversion would be visible in the next check.
  EXPECT_FALSE(f.call("set_revoke_media_on_exit", {{"enabled", "false"}}).ok);
  EXPECT_TRUE(f.revoke->enabled.load());  // unchanged by the refused call
  EXPECT_TRUE(f.call("set_revoke_media_on_exit", {{"enabled", false}}).ok);
  EXPECT_FALSE(f.revoke->enabled.load());
}

TEST(InstallChecks, OsReleaseRecognition) {
  // `ID` must equal `arch` exactly, in lower case, while `ID_LIKE` is a list of words of which one
  // must match. Quotes of either kind, a carriage return and surrounding blanks are dropped: `'
  // arch\tother '` gives the words `arch` and `other`, so it matches, but `archlinux` is a
  // different word.
  const std::pair<const char*, bool> cases[] = {
      {"NAME=Arch\nID=arch\n", true},
      {"ID=\"arch\"\n", true},
      {"ID='arch'\r\nVERSION=1\n", true},
      {"   ID=arch   \n", true},
      {"ID=manjaro\nID_LIKE=arch\n", true},
      {"ID=endeavouros\nID_LIKE=\"manjaro arch\"\n", true},
      {"ID=x\nID_LIKE='  arch\tother '\n", true},
      {"ID=debian\n", false},
      {"ID=manjaro\nID_LIKE=archlinux\n", false},
      {"id=arch\n", false},
      {"ID=Arch\n", false},
      {"ID=archarm\n", false},
      {"", false},
  };
  for (const auto& [text, managed] : cases) EXPECT_EQ(os_release_names_arch(text), managed) << text;
}

TEST(InstallChecks, OnlyDebianPackagesAreConsideredAndReadOnlyLocationIsNull) {
  ShellFixture f;
  for (PackageFormat format : {PackageFormat::Rpm, PackageFormat::AppImage, PackageFormat::None}) {
    // The shell holds a reference to this host, so changing the field is enough for the next call
    // to see the new format.
    f.host.format = format;
    const Answer a = f.call("detect_managed_install");
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
  }
  const Answer ro = f.call("detect_read_only_location");
  ASSERT_TRUE(ro.ok);
  EXPECT_TRUE(ro.value.is_null());
  // The raw string needs the `x` delimiter because the text itself contains `)"` after
  // "Repository", which would end a plain one.
  const std::string expected =
      R"x({"kind":"aur","display_name":"the AUR (Arch User Repository)","update_command":"yay -S venlox"})x";
  EXPECT_EQ(venlox::api::to_json_text(aur_managed_install()).value(), expected);
}

TEST(JoinLinkCommands, TheLatestLinkIsHandedOutOnce) {
  ShellFixture f;
  EXPECT_TRUE(f.call("take_join_link").value.is_null());
  // The second store replaces this link; links are not queued, so the first is never handed out.
  f.join_link->store({"venlox://join/first", {"https://a.example", false, false}});
  f.join_link->store({"venlox://join/second", {"https://b.example", true, true}});
  const Answer first = f.call("take_join_link");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(venlox::api::to_json_text(first.value).value(),
            R"({"link":"venlox://join/second","info":{"url":"https://b.example","invite":true,"cert_pinned":true}})");
  // The previous take emptied the slot, so the answer is null again, as it was before anything was
  // stored.
  EXPECT_TRUE(f.call("take_join_link").value.is_null());
}

TEST(StagedAttachmentCommands, StageThenDiscardOnce) {
  ShellFixture f;
  // An empty body is a valid attachment of size 0, not an error.
  const Answer staged = f.call("stage_attachment", CallPayload(RawBody{}));
  ASSERT_TRUE(staged.ok);
  EXPECT_EQ(staged.value["size_bytes"], 0);
  const std::string id = staged.value["id"];
  EXPECT_EQ(f.call("discard_staged_attachment", {{"stagedId", id}}).value, true);
  // An id that is already discarded, like an empty one, answers false and not an error, so
  // discarding twice does no harm.
  EXPECT_EQ(f.call("discard_staged_attachment", {{"stagedId", id}}).value, false);
  EXPECT_EQ(f.call("discard_staged_attachment", {{"stagedId", ""}}).value, false);
}

TEST(SoundCommands, AnswerNullAtOnceAndFailOnlyForABadSoundName) {
  ShellFixture f;
  struct Case {
    std::string command;
    ordered_json args;
  };
  const ordered_json none = ordered_json::object();
  // The calls run in order on one shell, so the second `start_ring` comes while the first is in
  // force and the second `stop_ring` has nothing left to stop. An unknown or empty sound name
  // still succeeds; only an absent or non-string one fails, as checked after the loop.
  const Case cases[] = {
      {"play_sfx", {{"sound", "ping"}}}, {"play_sfx", {{"sound", "Ping"}}}, {"play_sfx", {{"sound", "ring"}}},
      {"play_sfx", {{"sound", ""}}},     {"start_ring", none},               {"start_ring", none},
      {"start_ringback", none},          {"stop_ring", none},                {"stop_ring", none},
      {"stop_ringback", none},
  };
  for (const auto& c : cases) {
    const Answer answer = f.call(c.command, c.args);
    EXPECT_TRUE(answer.ok) << c.command << ": " << answer.error();
    EXPECT_TRUE(answer.value.is_null()) << c.command;
  }
  EXPECT_EQ(f.call("play_sfx").error(),
            "invalid args `sound` for command `play_sfx`: command play_sfx missing required key sound");
  EXPECT_TRUE(f.call("play_sfx", {{"sound", 7}}).error().starts_with("invalid args `sound` for command `play_sfx`: "));
}

TEST(TrayCommands, ChangesReachTheListener) {
  ShellFixture f;
  std::vector<TraySnapshot> seen;
  // The listener appends without a lock. The test reads `seen` only after the answers, so each
  // change must reach the listener before its command answers.
  f.tray->set_listener([&](const TraySnapshot& s) { seen.push_back(s); });
  EXPECT_TRUE(f.call("tray_set_enabled", {{"enabled", true}}).ok);
  EXPECT_TRUE(f.call("tray_set_close_to_tray", {{"enabled", true}}).ok);
  EXPECT_TRUE(f.call("tray_set_voice_state", {{"inCall", true}, {"muted", false}}).ok);
  EXPECT_TRUE(f.call("tray_set_labels", {{"labels", {{"show", "Show"}}}}).ok);
  EXPECT_TRUE(f.call("tray_set_unread", {{"count", 4}, {"tooltip", "4 unread"}}).ok);
  // One snapshot is expected for each of the five commands. The assertion also guards `back()`,
  // which must not be called on an empty vector.
  ASSERT_EQ(seen.size(), 5u);
  // Each snapshot carries the whole tray state, so the last one still holds the flags and labels
  // set by the earlier commands.
  const TraySnapshot last = seen.back();
  EXPECT_TRUE(last.enabled && last.close_to_tray && last.in_call && !last.muted);
  EXPECT_EQ(last.labels["show"], "Show");
  EXPECT_EQ(last.unread, 4);
  EXPECT_EQ(last.tooltip, "4 unread");
}
