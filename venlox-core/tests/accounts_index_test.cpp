#include <gtest/gtest.h>

#include <functional>

#include "db_test_support.hpp"
#include "venlox/core/accounts_index.hpp"

using namespace venlox::core;
using namespace dbtest;

namespace {
AccountsIndex sample() {
  AccountsIndex index;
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
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(AccountsIndexFile, WrittenFormAndRoundTrip) {
  const fs::path dir = scratch("acc-write");
  ASSERT_TRUE(save_accounts_index_in(dir, sample()));
  EXPECT_EQ(read_all(dir / "accounts.json"),
            "{\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"user_id\": \"u1\",\n"
            "      \"username\": \"alice\",\n"
            "      \"avatar_url\": \"https://x/a.png\",\n"
            "      \"last_seen\": \"2026-01-02T03:04:05+00:00\",\n"
            "      \"email\": null\n"
            "    }\n"
            "  ],\n"
            "  \"last_active_user\": \"u1\"\n"
            "}");
  EXPECT_EQ(mode_of(dir / "accounts.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "accounts.json.tmp"));
  EXPECT_EQ(*load_accounts_index_in(dir), sample());
}

TEST(AccountsIndexFile, ReaderTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;
  };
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
  const Case cases[] = {
      {"no index", [](const fs::path&) {}, false},
      {"nobody active", [](const fs::path& dir) { ASSERT_TRUE(save_accounts_index_in(dir, AccountsIndex{})); }, false},
      {"someone active", [](const fs::path& dir) { ASSERT_TRUE(save_accounts_index_in(dir, sample())); }, true},
      {"damaged", [](const fs::path& dir) { std::ofstream(dir / "accounts.json") << "{not json"; }, true},
      {"unreadable", [](const fs::path& dir) { fs::create_directory(dir / "accounts.json"); }, true},
      {"damaged, then written anew without anyone",
       [](const fs::path& dir) {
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
  for (int i = 1; i <= 5; ++i) std::ofstream(dir / ("accounts.bad-170000000000" + std::to_string(i) + ".json")) << "x";
  ASSERT_TRUE(save_accounts_index_in(dir, sample()));
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(fs::exists(dir / ("accounts.bad-170000000000" + std::to_string(i) + ".json")), i >= 3) << i;
}

TEST(AccountsIndexFile, FailedRenameLeavesTheOldFileAndNoTemporary) {
  const fs::path dir = scratch("acc-rename");
  ASSERT_TRUE(save_accounts_index_in(dir, sample()));
  fs::remove(dir / "accounts.json");
  fs::create_directory(dir / "accounts.json");  // a folder in the way: rename fails
  { std::ofstream(dir / "accounts.json" / "keep") << "x"; }
  auto r = save_accounts_index_in(dir, AccountsIndex{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("rename accounts.json.tmp: "));
  EXPECT_FALSE(fs::exists(dir / "accounts.json.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "accounts.json"));
}
