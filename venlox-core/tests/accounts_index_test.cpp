/*
 * Exercises the accounts index, a JSON file named accounts.json in a directory that each test
 * makes for itself. The first group covers loading, parsing and saving: the exact text, the file
 * mode, the replacement through a temporary file, and the backups made of damaged files. The
 * second group covers the changes made to a stored index, which take an AccountsIndexLock beside
 * the directory. Those tests save a starting index, apply a change and load the file again, so
 * they judge what reached the disk and not what is in memory.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <fmt/core.h>

#include "db_test_support.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/core/accounts_rename.hpp"

using namespace venlox::core;
using namespace dbtest;

namespace {
AccountsIndex sample() {
  AccountsIndex index;
  // The values follow the member order: id, username, email, avatar address, last seen. The
  // nullopt is the email, so this sample has no login address.
  index.accounts.push_back({"u1", "alice", std::nullopt, "https://x/a.png", "2026-01-02T03:04:05+00:00"});
  index.last_active_user = "u1";
  return index;
}
}  // namespace

TEST(AccountsIndexFile, MissingFileIsEmptyAndCreatesNothing) {
  const fs::path dir = scratch("acc-missing");
  auto index = load_accounts_index_in(dir);
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->accounts.empty());
  EXPECT_FALSE(index->last_active_user);
  // Loading must not leave an empty index behind, since a reader has no reason to write.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(AccountsIndexFile, WrittenFormAndRoundTrip) {
  const fs::path dir = scratch("acc-write");
  ASSERT_TRUE(save_accounts_index_in(dir, sample()));
  // The whole text is compared, so key order, indentation and the missing final newline are part
  // of the format. An absent email leaves no key at all.
  EXPECT_EQ(read_all(dir / "accounts.json"),
            "{\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"user_id\": \"u1\",\n"
            "      \"username\": \"alice\",\n"
            "      \"avatar_url\": \"https://x/a.png\",\n"
            "      \"last_seen\": \"2026-01-02T03:04:05+00:00\"\n"
            "    }\n"
            "  ],\n"
            "  \"last_active_user\": \"u1\"\n"
            "}");
  EXPECT_EQ(mode_of(dir / "accounts.json"), 0600u);
  // A save goes through this temporary name and renames it into place, so none may remain after
  // success.
  EXPECT_FALSE(fs::exists(dir / "accounts.json.tmp"));
  EXPECT_EQ(*load_accounts_index_in(dir), sample());
}

// A login address an older version kept is written after the rest of its entry.
TEST(AccountsIndexFile, AKeptLoginAddressIsWrittenLast) {
  AccountsIndex index;
  index.accounts.push_back({"u1", "alice", "a@x.example", std::nullopt, "t1"});
  // The two optional fields differ when empty: a missing avatar is written as null, while a
  // missing email is left out.
  auto text = accounts_index_text(index);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "{\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"user_id\": \"u1\",\n"
            "      \"username\": \"alice\",\n"
            "      \"avatar_url\": null,\n"
            "      \"last_seen\": \"t1\",\n"
            "      \"email\": \"a@x.example\"\n"
            "    }\n"
            "  ],\n"
            "  \"last_active_user\": null\n"
            "}");
  EXPECT_EQ(parse_accounts_index(*text), index);
}

TEST(AccountsIndexFile, ReaderTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;
  };
  // The third case carries three tolerances at once: blanks around the document, an unknown key
  // ("theme"), and absent optional fields (avatar_url, last_active_user). A missing last_seen is
  // an error, and so are a repeated key and text after the closing brace.
  const std::vector<Case> cases = {
      {R"({"accounts": []})", true, ""},
      {R"({"accounts": [], "last_active_user": null})", true, ""},
      {R"( {"accounts": [{"user_id":"u","username":"n","last_seen":"t","theme":"dark"}]} )", true, ""},
      {R"({"accounts": [{"user_id":"u","username":"n"}]})", false, "missing field `last_seen`"},
      {R"({"accounts": [], "accounts": []})", false, "duplicate field `accounts`"},
      {R"({"accounts": []} x)", false, "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = parse_accounts_index(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok && !r) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

TEST(AccountsIndexFile, CorruptFileIsMovedAsideOnceAndLogged) {
  LogCapture log("acc-corrupt");
  const fs::path dir = scratch("acc-corrupt");
  { std::ofstream(dir / "accounts.json") << R"({"accounts": [{"user_id":"u","username":"n"}]})"; }
  auto r = load_accounts_index_in(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::AccountsIndexCorrupt);
  // For this kind of error the text is the path of the backup, which the checks below use to find
  // the moved file.
  const std::string backup = r.error().text();
  EXPECT_TRUE(fs::path(backup).filename().string().starts_with("accounts.bad-"));
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(dir / "accounts.json"));
  EXPECT_EQ(r.error().display(), "Accounts index was corrupt. Backed up to " + backup + ". Please sign in again.");
  EXPECT_TRUE(log.contains("[accounts] accounts.json was corrupt (missing field `last_seen`"));
  EXPECT_TRUE(load_accounts_index_in(dir));  // the next load finds no file
}

// Changing servers is refused while anyone may be signed in; an index that cannot be read
// (damaged, or not a file at all) must not read as "nobody".
TEST(AccountsIndexFile, MayBeSignedInUnlessAReadableIndexSaysNobody) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool may_be_signed_in;
  };
  // The directory named accounts.json stands for an index that exists but cannot be read as a
  // file. It must count as possibly signed in, unlike the first case, where nothing exists.
  const Case cases[] = {
      {"no index", [](const fs::path&) {}, false},
      {"nobody active", [](const fs::path& dir) { ASSERT_TRUE(save_accounts_index_in(dir, AccountsIndex{})); }, false},
      {"someone active", [](const fs::path& dir) { ASSERT_TRUE(save_accounts_index_in(dir, sample())); }, true},
      {"damaged", [](const fs::path& dir) { std::ofstream(dir / "accounts.json") << "{not json"; }, true},
      {"unreadable", [](const fs::path& dir) { fs::create_directory(dir / "accounts.json"); }, true},
      {"damaged, then written anew without anyone",
       [](const fs::path& dir) {
         // The temporary stream closes at the end of this statement, so the damaged bytes are on
         // disk before the load moves them aside. The save that follows puts a readable index in
         // place, and its answer of nobody then counts despite the earlier damage.
         std::ofstream(dir / "accounts.json") << "{not json";
         (void)load_accounts_index_in(dir);
         ASSERT_TRUE(save_accounts_index_in(dir, AccountsIndex{}));
       },
       false},
  };
  for (const auto& c : cases) {
    const fs::path dir = scratch("acc-signed-in");
    c.prepare(dir);
    EXPECT_EQ(accounts_may_be_signed_in_in(dir), c.may_be_signed_in) << c.name;
    // Asking again gives the same answer, also once a damaged index has been moved aside.
    EXPECT_EQ(accounts_may_be_signed_in_in(dir), c.may_be_signed_in) << c.name << ", asked again";
  }
}

TEST(AccountsIndexFile, SaveKeepsTheThreeNewestBackups) {
  const fs::path dir = scratch("acc-prune");
  // The names differ only in their last digit, 1 to 5, with the highest number being the newest.
  // The save must remove 1 and 2 and keep 3, 4 and 5.
  for (int i = 1; i <= 5; ++i) std::ofstream(dir / ("accounts.bad-170000000000" + std::to_string(i) + ".json")) << "x";
  ASSERT_TRUE(save_accounts_index_in(dir, sample()));
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(fs::exists(dir / ("accounts.bad-170000000000" + std::to_string(i) + ".json")), i >= 3) << i;
}

TEST(AccountsIndexFile, FailedRenameLeavesTheOldFileAndNoTemporary) {
  const fs::path dir = scratch("acc-rename");
  ASSERT_TRUE(save_accounts_index_in(dir, sample()));
  fs::remove(dir / "accounts.json");
  // A regular file cannot be renamed over a directory. The temporary file can still be written, so
  // the save fails at its last step and has to clean up after itself.
  fs::create_directory(dir / "accounts.json");  // a folder in the way: rename fails
  { std::ofstream(dir / "accounts.json" / "keep") << "x"; }
  auto r = save_accounts_index_in(dir, AccountsIndex{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("rename accounts.json.tmp: "));
  EXPECT_FALSE(fs::exists(dir / "accounts.json.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "accounts.json"));
}

namespace {
AccountInfo entry(std::string id, std::string last_seen, std::optional<std::string> email = std::nullopt) {
  // The id is used three times, so it is copied, while the other two arguments are moved. The
  // avatar is always set, and tests that need none reset it.
  return AccountInfo{.user_id = id, .username = "name-" + id, .email = std::move(email),
                     .avatar_url = "https://x/" + id, .last_seen = std::move(last_seen)};
}
}  // namespace

TEST(AccountsIndexChanges, LegacyAddressIsWrittenOnlyWhenPresent) {
  const fs::path dir = scratch("acc-legacy-form");
  AccountsIndex index;
  index.accounts = {entry("u1", "t1"), entry("u2", "t2", "old@example.test")};
  index.accounts[0].avatar_url.reset();
  ASSERT_TRUE(save_accounts_index_in(dir, index));
  const std::string text = read_all(dir / "accounts.json");
  EXPECT_NE(text.find("\"avatar_url\": null"), std::string::npos) << text;
  // The first and last match being the same place means at most one email key; the next check
  // rules out that there is none.
  EXPECT_EQ(text.find("\"email\""), text.rfind("\"email\"")) << "one entry has an address: " << text;
  EXPECT_NE(text.find("\"email\": \"old@example.test\""), std::string::npos) << text;
  EXPECT_EQ(*load_accounts_index_in(dir), index);
}

TEST(AccountsIndexChanges, RecordingKeepsThePlaceAndMakesTheAccountActive) {
  const fs::path dir = scratch("acc-record");
  AccountsIndexLock lock;
  AccountsIndex index;
  index.accounts = {entry("u1", "2024-01-01T00:00:00Z", "kept@example.test"), entry("u2", "2024-01-01T00:00:00Z")};
  index.last_active_user = "u2";
  ASSERT_TRUE(save_accounts_index_in(dir, index));

  // u1 is already listed, so its entry is updated in place at index 0. The new sign-in brings no
  // avatar and the old one is dropped, but the stored email is kept. The active user moves from u2
  // to u1.
  ASSERT_TRUE(record_signed_in_account_in(dir, lock, "u1", "alice2"));
  auto after = load_accounts_index_in(dir);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->accounts.size(), 2u);
  EXPECT_EQ(after->accounts[0].user_id, "u1");
  EXPECT_EQ(after->accounts[0].username, "alice2");
  EXPECT_FALSE(after->accounts[0].avatar_url);
  EXPECT_EQ(after->accounts[0].email, "kept@example.test");
  // This compares text, which works because the year comes first: the stored "2024-..." sorts
  // below "2025", and a timestamp from that year on sorts above it.
  EXPECT_GT(after->accounts[0].last_seen, "2025") << "the time of the change";
  EXPECT_EQ(after->accounts[1], index.accounts[1]);
  EXPECT_EQ(after->last_active_user, "u1");

  // An unknown id is appended after the existing entries and becomes active.
  ASSERT_TRUE(record_signed_in_account_in(dir, lock, "u3", "carol"));
  after = load_accounts_index_in(dir);
  ASSERT_EQ(after->accounts.size(), 3u);
  EXPECT_EQ(after->accounts[2].user_id, "u3");
  EXPECT_FALSE(after->accounts[2].avatar_url);
  EXPECT_FALSE(after->accounts[2].email);
  EXPECT_EQ(after->last_active_user, "u3");
}

// The index is shown at every start: a username that is no handle never reaches it, from a
// sign-in or from a rename, and the file stays byte for byte as it was.
TEST(AccountsIndexChanges, OnlyHandlesAreRecorded) {
  const fs::path dir = scratch("acc-handles");
  AccountsIndexLock lock;
  ASSERT_TRUE(record_signed_in_account_in(dir, lock, "u1", "alice"));
  const std::string before = read_all(dir / "accounts.json");
  // The first name consists only of a letter that handles may contain, so its length alone must
  // get it refused. The others hold a control character, a terminal colour sequence, a
  // right-to-left override, a space, a plus sign, or nothing.
  const std::string refused[] = {std::string(1024 * 1024, 'a'), "al\x07ice", "\x1b[31malice", "ali\u202Ece", "al ice", "al+ice",
                                 ""};
  for (const auto& username : refused) {
    auto recorded = record_signed_in_account_in(dir, lock, "u2", username);
    ASSERT_FALSE(recorded) << username.size();
    // The message gives the size in bytes and not the name itself, so a huge name or one with
    // control characters is not repeated in it. "al ice" reads as 6 bytes.
    EXPECT_EQ(recorded.error().display(),
              fmt::format("refusing to record a username that is not a handle ({} bytes)", username.size()));
    EXPECT_FALSE(rename_account_in(dir, lock, "u1", username)) << username.size();
    EXPECT_EQ(read_all(dir / "accounts.json"), before) << username.size();
  }
  EXPECT_TRUE(rename_account_in(dir, lock, "u1", "Al.ice-2_x")) << "an older handle with capitals is kept";
}

TEST(AccountsIndexChanges, ForgettingMovesTheActiveUserToTheOneSeenLast) {
  struct Case {
    const char* name;
    std::vector<AccountInfo> accounts;
    std::optional<std::string> active;
    const char* forget;
    std::vector<std::string> left;
    std::optional<std::string> active_after;
  };
  // In the first case c is forgotten and b (2025) is later than a (2024), so b becomes active.
  // With equal times the entry further down the list wins. Forgetting b while a is active leaves a
  // active, although b was seen later. Forgetting an unknown id succeeds and changes nothing.
  const std::vector<Case> cases = {
      {"latest takes over",
       {entry("a", "2024-01-01T00:00:00Z"), entry("b", "2025-01-01T00:00:00Z"), entry("c", "2024-06-01T00:00:00Z")},
       "c", "c", {"a", "b"}, "b"},
      {"equal times: the later entry", {entry("a", "t"), entry("b", "t"), entry("c", "t")}, "a", "a", {"b", "c"}, "c"},
      {"the only account", {entry("a", "t")}, "a", "a", {}, std::nullopt},
      {"not the active one", {entry("a", "t1"), entry("b", "t2")}, "a", "b", {"a"}, "a"},
      {"unknown account", {entry("a", "t1")}, "a", "zz", {"a"}, "a"},
  };
  for (const auto& c : cases) {
    const fs::path dir = scratch("acc-forget");
    AccountsIndexLock lock;
    ASSERT_TRUE(save_accounts_index_in(dir, AccountsIndex{c.accounts, c.active}));
    ASSERT_TRUE(forget_account_in(dir, lock, c.forget)) << c.name;
    auto after = load_accounts_index_in(dir);
    ASSERT_TRUE(after) << c.name;
    std::vector<std::string> left;
    for (const auto& a : after->accounts) left.push_back(a.user_id);
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(after->last_active_user, c.active_after) << c.name;
  }
}

TEST(AccountsIndexChanges, ErasingLegacyAddressesWritesOnlyWhenThereAreAny) {
  const fs::path dir = scratch("acc-erase");
  AccountsIndexLock lock;
  AccountsIndex index{{entry("a", "t1"), entry("b", "t2", "b@example.test")}, "a"};
  ASSERT_TRUE(save_accounts_index_in(dir, index));
  ASSERT_TRUE(erase_legacy_login_emails_in(dir, lock));
  auto after = load_accounts_index_in(dir);
  ASSERT_TRUE(after);
  // The expected result is the starting index with just this address removed; the names, times and
  // active user must come back unchanged.
  index.accounts[1].email.reset();
  EXPECT_EQ(*after, index);

  // Nothing to erase: the file is not written again (a save renames a new file into place).
  auto inode = [&] {
    struct stat st {};
    ::stat((dir / "accounts.json").c_str(), &st);
    // A save that renames a new file into place gives the name another inode, so an equal number
    // shows that no save took place.
    return st.st_ino;
  };
  const auto before = inode();
  EXPECT_TRUE(erase_legacy_login_emails_in(dir, lock));
  EXPECT_EQ(inode(), before);
  // The counter-check: without a real change that alters the inode, the equality above would prove
  // nothing.
  ASSERT_TRUE(record_signed_in_account_in(dir, lock, "a", "ann"));
  EXPECT_NE(inode(), before) << "a change does replace the file";
}

TEST(AccountsIndexChanges, ClearingTheActiveUserKeepsTheAccounts) {
  const fs::path dir = scratch("acc-clear");
  AccountsIndexLock lock;
  AccountsIndex index{{entry("a", "t1"), entry("b", "t2")}, "b"};
  ASSERT_TRUE(save_accounts_index_in(dir, index));
  ASSERT_TRUE(clear_last_active_user_in(dir, lock));
  index.last_active_user.reset();
  EXPECT_EQ(*load_accounts_index_in(dir), index);
  // The cleared field stays in the file as null and is not left out.
  EXPECT_NE(read_all(dir / "accounts.json").find("\"last_active_user\": null"), std::string::npos);
}

// A file that is there but cannot be read must survive forgetting and clearing; a damaged
// one was moved aside by the loader, so both start from an empty index.
TEST(AccountsIndexChanges, UnreadableIndexIsNeverOverwritten) {
  using Change = std::function<CoreResult<void>(const fs::path&, AccountsIndexLock&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"forget", [](const fs::path& d, AccountsIndexLock& l) { return forget_account_in(d, l, "a"); }},
      {"clear", [](const fs::path& d, AccountsIndexLock& l) { return clear_last_active_user_in(d, l); }},
  };
  for (const auto& [name, change] : changes) {
    const fs::path dir = scratch("acc-unreadable");
    AccountsIndexLock lock;
    // Bytes that are not UTF-8 cannot be read as an index, and are not moved aside either.
    { std::ofstream(dir / "accounts.json", std::ios::binary) << "{\"accounts\": [\xff]}"; }
    const std::string before = read_all(dir / "accounts.json");
    auto r = change(dir, lock);
    ASSERT_FALSE(r) << name;
    // This is a read error, not the corrupt kind, so the loader makes no backup and the change has
    // to stop before it saves.
    EXPECT_TRUE(r.error().display().starts_with("read accounts.json: ")) << r.error().display();
    EXPECT_EQ(read_all(dir / "accounts.json"), before) << name;

    // Opening the stream truncates the file, so these bytes replace the earlier ones. They are
    // valid UTF-8 but not JSON, which makes the index damaged and no longer unreadable, and the
    // same change now succeeds.
    std::ofstream(dir / "accounts.json") << "{damaged";
    ASSERT_TRUE(change(dir, lock)) << name;
    auto after = load_accounts_index_in(dir);
    ASSERT_TRUE(after) << name;
    EXPECT_TRUE(after->accounts.empty()) << name;
    EXPECT_FALSE(after->last_active_user) << name;
  }
}

// Changes from many threads at once: each lands, none is lost to another's rename.
TEST(AccountsIndexChanges, ConcurrentChangesAreSerialised) {
  const fs::path dir = scratch("acc-concurrent");
  // One lock is shared by all the threads. Each change loads the index, edits it and saves it, so
  // two that overlapped could both start from the same list, and the later save would drop the
  // other's account.
  AccountsIndexLock lock;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The thread number is captured by value because the loop goes on changing its variable while
    // the thread runs.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        EXPECT_TRUE(record_signed_in_account_in(dir, lock, fmt::format("u{}-{}", i, j), "nan"));
      }
    });
  }
  // The threads use the lock and the directory by reference, so they must end before the result is
  // read and before those objects go away.
  for (auto& t : threads) t.join();
  auto after = load_accounts_index_in(dir);
  ASSERT_TRUE(after);
  // Each id, from u0-0 to u7-4, is used once, so 8 threads with 5 changes each must leave 40
  // entries; a lost change would show as a smaller count.
  EXPECT_EQ(after->accounts.size(), static_cast<std::size_t>(kThreads * 5));
}
