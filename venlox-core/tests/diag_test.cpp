/*
 * Checks what the diagnostics log writes, how it redacts text, and when it rotates or changes
 * folder. The open log and the HOME variable belong to the whole process, so one test's settings
 * reach the next. The test of the unopened log therefore has to come before any that opens one,
 * and tests that depend on HOME set it themselves. File contents, sizes and permission bits are
 * read back from disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "scratch_dir.hpp"

using namespace venlox::core;
namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const std::string& name) { return venlox::testing::scratch_dir("diag", name); }

std::string log_text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// If stat fails, the zeroed struct gives 0, which matches none of the expected modes.
unsigned permissions_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

// Runs first: nothing is written to a file before the log is opened.
TEST(DiagLog, BeforeOpeningThereIsNoFile) {
  EXPECT_FALSE(diagnostics_log_dir().has_value());
  diag_log("[test] goes to standard error only");
}

TEST(RedactText, Rules) {
  ::setenv("HOME", "/home/u", 1);
  struct Case {
    std::string in, out;
  };
  const std::string hex64(64, 'a');
  // The token samples differ in one property at a time. Sixty-four mixed digits and letters are
  // redacted, forty letters without a digit are kept, and a mixed run is kept at 39 characters but
  // redacted at 40.
  std::string hex_digest;
  for (int i = 0; i < 64; ++i) hex_digest += "0123456789abcdef"[i % 16];
  const std::string letters40(40, 'x');
  std::string mixed39, mixed40, mixed45;
  for (int i = 0; i < 39; ++i) mixed39 += (i % 2) ? 'a' : '7';
  mixed40 = mixed39 + "b";
  for (int i = 0; i < 45; ++i) mixed45 += (i % 3) ? 'Q' : '4';
  // Near misses stand beside the hits: a mail domain without a dot, a three-part version number
  // and a four-digit last group all stay as they are. The number in a token's mark is its own
  // length, so "token=" is not counted in the 45.
  const Case cases[] = {
      // home directory
      {"[db] /home/u/.local/share/venlox/servers/s1 ok", "[db] ~/.local/share/venlox/servers/s1 ok"},
      // e-mail addresses
      {"mail user.name@example.com sent", "mail ***@example.com sent"},
      {"mail user.name@localhost sent", "mail user.name@localhost sent"},
      {"at @example.com here", "at @example.com here"},
      {"to a@b.example. now", "to ***@b.example. now"},
      // network addresses
      {"connect 10.0.0.5:443 failed", "connect [redacted] failed"},
      {"peer=[fe80::1]", "peer=[redacted]"},
      {"fe80::1%eth0", "[redacted]"},
      {"host ip-10-0-0-7.internal", "host [redacted]"},
      {"version 1.19.29", "version 1.19.29"},
      {"2026-01-15", "2026-01-15"},
      {"url https://user@192.168.1.20:8443/path", "url [redacted]"},
      {"url https://a@b@10.1.2.3/x", "url [redacted]"},  // the host follows the last "@"
      {"v1.2.3.4567 plain", "v1.2.3.4567 plain"},
      // long tokens
      {hex_digest, "[redacted:64]"},
      {letters40, letters40},
      {mixed39, mixed39},
      {mixed40, "[redacted:40]"},
      {"token=" + mixed45, "token=[redacted:45]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;

  ::setenv("HOME", "/", 1);
  EXPECT_EQ(redact_text("/etc/x"), "/etc/x");  // a one-byte HOME disables the rule
}

// HOME is set again here because the redaction test leaves it at "/", which would keep the path in
// the message unshortened.
TEST(DiagLog, WritesTimestampedSanitisedLinesWithPrivateModes) {
  ::setenv("HOME", "/home/u", 1);
  const fs::path dir = fresh_dir("basic") / "logs";
  ASSERT_TRUE(open_diagnostics_log(dir));
  diag_log("[test] hello /home/u/file");
  const std::string text = log_text_of(dir / "venlox.log");
  EXPECT_NE(text.find("[diag] log opened \u2014 core 1.19.29 on linux/x86_64\n"), std::string::npos);
  // The expected "~" shows that a logged line passes through the redaction before it reaches the
  // file.
  const std::regex line(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z \[test\] hello ~/file$)");
  bool found = false;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) found |= std::regex_match(l, line);
  EXPECT_TRUE(found) << text;
  EXPECT_EQ(permissions_of(dir), 0700u);
  EXPECT_EQ(permissions_of(dir / "venlox.log"), 0600u);
}

TEST(DiagLog, RotatesOnlyWhenALineWouldPassTheLimit) {
  const fs::path dir = fresh_dir("rotate") / "logs";
  // Made by the test this time, because the log must already hold bytes when it is opened.
  fs::create_directories(dir);
  const std::string message = "[test] rotation probe";
  // A line is the 24-byte timestamp, a space, the text and a line feed.
  const std::size_t line_len = 24 + 1 + message.size() + 1;
  // Opening writes a line of its own, so its length counts too: 24 + 1 + 50 + 1 = 76 bytes, with
  // the dash taking three bytes in UTF-8.
  const std::size_t opening_len = 24 + 1 + std::string("[diag] log opened \u2014 core 1.19.29 on linux/x86_64").size() + 1;
  {
    std::ofstream f(dir / "venlox.log", std::ios::binary);
    // The probe line is 24 + 1 + 21 + 1 = 47 bytes, so the filler is the limit less 123. Opening
    // brings the file to the limit less 47, and the first probe fills it exactly.
    f << std::string(kLogRotationLimit - opening_len - line_len, 'x');
  }
  ::chmod((dir / "venlox.log").c_str(), 0644);
  ASSERT_TRUE(open_diagnostics_log(dir));
  EXPECT_EQ(permissions_of(dir / "venlox.log"), 0600u);  // forced on an existing file
  diag_log(message);                               // lands exactly on the limit: no rotation
  EXPECT_EQ(fs::file_size(dir / "venlox.log"), kLogRotationLimit);
  EXPECT_FALSE(fs::exists(dir / "venlox.log.1"));
  diag_log(message);  // would pass it: rotate first
  ASSERT_TRUE(fs::exists(dir / "venlox.log.1"));
  EXPECT_EQ(fs::file_size(dir / "venlox.log.1"), kLogRotationLimit);
  // The new file holds the probe line alone; a rotation does not write the opening line again.
  EXPECT_EQ(fs::file_size(dir / "venlox.log"), line_len);
  EXPECT_EQ(permissions_of(dir / "venlox.log"), 0600u);
}

TEST(DiagLog, ReopeningElsewhereMovesLaterLines) {
  const fs::path a = fresh_dir("a") / "logs";
  const fs::path b = fresh_dir("b") / "logs";
  ASSERT_TRUE(open_diagnostics_log(a));
  ASSERT_TRUE(open_diagnostics_log(b));
  diag_log("[test] only in b");
  EXPECT_EQ(log_text_of(a / "venlox.log").find("only in b"), std::string::npos);
  EXPECT_NE(log_text_of(b / "venlox.log").find("only in b"), std::string::npos);
  EXPECT_EQ(diagnostics_log_dir(), b);
}

TEST(DiagLog, OpeningFailsCleanlyWhenTheFolderCannotBeMade) {
  const fs::path base = fresh_dir("blocked");
  // A regular file stands where a parent folder is needed, so the folder cannot be made whatever
  // rights the test runs with.
  std::ofstream(base / "file") << "x";
  EXPECT_FALSE(open_diagnostics_log(base / "file" / "logs"));
}
