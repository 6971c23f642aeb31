// The preferences text of one account: kept in the account database and on the delivery
// service, answered from the server when it can be reached and from the local copy when it
// cannot, and never lost when a save could not reach the server.
#include <gtest/gtest.h>

#include "../../support/mls_testbed_fixture.hpp"
#include "venlox/engine/profiles/preferences.hpp"

namespace venlox::engine {
namespace {

using testing::kMlsUser;

// The tests compare three views of one text: what get() answers, what the service holds and what
// the local row holds.
class PreferencesTest : public testing::MlsTestbedTest {
 protected:
  void SetUp() override {
    MlsTestbedTest::SetUp();
    seed({{"users", {{{"id", kMlsUser}, {"username", "alice"}}}}});
  }
  // Dereferences the optional connection without a check, so neither db() nor local() may be
  // called while a test has taken the connection away.
  core::db::Connection& db() { return *state().db()->connection; }
  std::optional<profiles::LocalPreferences> local() { return profiles::read_local_preferences(db()); }
  std::int64_t local_rows() {
    auto count = db().query_optional_integer("SELECT COUNT(*) FROM preferences", {});
    // A failed or empty query gives -1, which cannot be mistaken for a real row count.
    return count && *count ? **count : -1;
  }
  // An account without a directory entry and an entry without preferences both give nullopt.
  std::optional<std::string> server_text() {
    std::optional<std::string> text;
    on_world([&](testbed::DsWorld& world) {
      // Looks up with find, since operator[] would create the entry that the test wants to know
      // about.
      if (auto found = world.directories.find(kMlsUser); found != world.directories.end()) {
        text = found->second.preferences;
      }
    });
    return text;
  }
  // Changes the service's copy behind the device's back and creates the directory entry if there
  // is none.
  void set_server_text(std::string text) {
    on_world([&](testbed::DsWorld& world) { world.directories[kMlsUser].preferences = std::move(text); });
  }
  core::CoreResult<void> save(std::string text, std::string user = kMlsUser) {
    return run(profiles::save_preferences(handle(), std::move(user), std::move(text)));
  }
  std::string get() { return run(profiles::get_preferences(handle(), kMlsUser)); }
};

TEST_F(PreferencesTest, ASaveReachesTheServerAsOneStringAndComesBackUnchanged) {
  // Two of the texts are not JSON at all, which shows that the text is carried as an opaque string
  // and not parsed on the way.
  const std::string texts[] = {R"({"skin":"terminal","accent_color":"#c9d65a"})", "{}", "not json {", ""};
  for (const auto& text : texts) {
    ASSERT_TRUE(save(text)) << text;
    EXPECT_EQ(server_text(), text);
    EXPECT_EQ(get(), text);
    ASSERT_TRUE(local());
    EXPECT_EQ(local()->text, text);
    EXPECT_FALSE(local()->unsent) << text;
    EXPECT_EQ(local_rows(), 1) << "every save replaces the one row";
  }
  auto sent = bodies_sent_to("/v1/profile/preferences");
  ASSERT_EQ(sent.size(), std::size(texts));
  // The object travels as a JSON string inside the body, so its own quotes arrive escaped.
  EXPECT_EQ(sent[0], R"({"user_id":"u1","preferences":"{\"skin\":\"terminal\",\"accent_color\":\"#c9d65a\"}"})");
}

TEST_F(PreferencesTest, TheServersAnswerWinsOverAnUnmarkedLocalCopy) {
  // An empty optional means no text on that side before the read, or no row after it. In the
  // second row the service is reachable and holds nothing, and that counts as an answer: "{}" is
  // returned even though the local row says otherwise.
  const struct {
    std::optional<std::string> server;
    std::optional<std::string> local_before;
    std::string answer;
    std::optional<std::string> local_after;
  } cases[] = {
      {std::nullopt, std::nullopt, "{}", std::nullopt},      // nothing anywhere: no row is made
      {std::nullopt, R"({"a":1})", "{}", R"({"a":1})"},      // the server holds none: the row stays
      {"{}", std::nullopt, "{}", "{}"},                      // "{}" from the server is stored
      {R"({"b":2})", R"({"a":1})", R"({"b":2})", R"({"b":2})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db().execute("DELETE FROM preferences"));
    // The last argument stores the row as already delivered; a row marked unsent would be sent to
    // the service by the next read, which is a different case.
    if (c.local_before) profiles::store_local_preferences(db(), *c.local_before, false);
    on_world([&](testbed::DsWorld& world) { world.directories[kMlsUser].preferences = c.server; });
    EXPECT_EQ(get(), c.answer);
    EXPECT_EQ(local() ? std::optional<std::string>(local()->text) : std::nullopt, c.local_after) << c.answer;
  }
}

TEST_F(PreferencesTest, AnUnreachableServerIsAnsweredFromTheLocalCopyWithALogLine) {
  // The override is used up by one request, so the save and reads after it reach the testbed
  // again.
  answer_once("/v1/directory/bootstrap", 503, "down");
  EXPECT_EQ(get(), "{}");
  ASSERT_TRUE(save(R"({"skin":"modern"})"));
  // The two copies now differ, so the answer tells which one was used.
  set_server_text(R"({"skin":"terminal"})");
  answer_once("/v1/directory/bootstrap", 500, "down");
  EXPECT_EQ(get(), R"({"skin":"modern"})");
  const std::string log = log_text();
  EXPECT_NE(log.find("[preferences] remote fetch failed ("), std::string::npos) << log;
  EXPECT_NE(log.find("); falling back to local cache"), std::string::npos) << log;
  EXPECT_EQ(get(), R"({"skin":"terminal"})") << "once reachable, the server's copy counts again";
}

TEST_F(PreferencesTest, AChangeTheServerRefusedIsSentByTheNextReadInsteadOfBeingOverwritten) {
  ASSERT_TRUE(save(R"({"accent_color":"#fabf5a"})"));
  // The save is written locally before the refusal is known, and the failure leaves the row marked
  // unsent.
  answer_once("/v1/profile/preferences", 500, "boom");
  auto failed = save(R"({"accent_color":"#8ad6a7"})");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("500"), std::string::npos) << failed.error().display();
  EXPECT_EQ(server_text(), R"({"accent_color":"#fabf5a"})");
  ASSERT_TRUE(local());
  EXPECT_TRUE(local()->unsent);

  // While the send still fails, the read answers the change and leaves the server alone.
  answer_once("/v1/profile/preferences", 502, "still down");
  EXPECT_EQ(get(), R"({"accent_color":"#8ad6a7"})");
  EXPECT_EQ(server_text(), R"({"accent_color":"#fabf5a"})");
  EXPECT_TRUE(local()->unsent);

  // The next read delivers it before asking the server, so the server's copy is the change.
  EXPECT_EQ(get(), R"({"accent_color":"#8ad6a7"})");
  EXPECT_EQ(server_text(), R"({"accent_color":"#8ad6a7"})");
  EXPECT_FALSE(local()->unsent);
  // Four sends: the first save, the refused one, the resend answered with 502 and the resend that
  // got through.
  EXPECT_EQ(bodies_sent_to("/v1/profile/preferences").size(), 4u);
}

TEST_F(PreferencesTest, OnlyTheSigningUserSavesAndWithoutADatabaseNothingIsStoredLocally) {
  // A 403 cannot be cured by trying again, so unlike the 500 above it must not leave the row
  // marked unsent. Otherwise the read below would push {"x":1} over the service's {"y":2}.
  auto refused = save(R"({"x":1})", "u2");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("403"), std::string::npos) << refused.error().display();
  EXPECT_EQ(server_text(), std::nullopt);
  ASSERT_TRUE(local());
  EXPECT_FALSE(local()->unsent) << "a refusal is final: reads must not resend it";
  set_server_text(R"({"y":2})");
  EXPECT_EQ(get(), R"({"y":2})");
  // The read above replaced the local row with {"y":2}. Putting {"x":1} back gives a value that a
  // stray local write during the locked phase would visibly change.
  profiles::store_local_preferences(db(), R"({"x":1})", false);

  std::optional<core::db::Connection> parked;
  // Swapping with an empty optional leaves the state without a connection and keeps the open one
  // in parked, so the same database can be put back afterwards.
  parked.swap(state().db()->connection);
  ASSERT_TRUE(save(R"({"locked":true})"));
  EXPECT_EQ(server_text(), R"({"locked":true})");
  answer_once("/v1/directory/bootstrap", 500, "down");
  EXPECT_EQ(get(), "{}") << "no database and no server: the empty object";
  // The connection must be back before local() is called, because that helper dereferences it.
  state().db()->connection.swap(parked);
  ASSERT_TRUE(local());
  EXPECT_EQ(local()->text, R"({"x":1})") << "the locked save wrote nothing locally";
}

}  // namespace
}  // namespace venlox::engine
