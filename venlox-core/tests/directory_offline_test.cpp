// The directory answer's records, the saved copy in the account database (and its read on
// its own), the transient rule, and the directory read that falls back to the saved copy.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "db_test_support.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/server/directory.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core {
namespace {

using namespace dbtest;

// The sample leaves things out on purpose: "preferences" is absent, g2 has no "categories" and the
// first channel has no description. The "future" object is a key the reader does not know.
constexpr std::string_view kAnswer = R"({
  "groups":[{"id":"g1","name":"Team","owner_id":"u1","created_at":"t0","role":"admin","future":{"x":1},
             "channels":[{"id":"c1","group_id":"g1","name":"general","channel_type":"text"},
                         {"id":"c2","group_id":"g1","name":"voice","description":"d","channel_type":"voice","category_id":"k1"}],
             "categories":[{"id":"k1","group_id":"g1","name":"Talk"}]},
            {"id":"g2","name":"Solo","description":null,"owner_id":"u2","created_at":"t1","role":"member","channels":[]}],
  "dms":[{"id":"d1","created_by":"u1","created_at":"t2","members":[{"user_id":"u1"},{"user_id":"u3","username":"c"}]}],
  "dm_requests":[],"pending_invites":[{"id":"i1","group_id":"g3","group_name":"G","inviter_id":"u4","created_at":"t3"}],
  "blocks":[{"user_id":"u9","blocked_at":"t4"}]})";

TEST(DirectoryWire, ReadsTheAnswerAndSkipsUnknownKeys) {
  const auto answer = read_directory_bootstrap_response(kAnswer);
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(answer->groups.size(), 2u);
  EXPECT_EQ(answer->groups[0].channels[1].category_id, "k1");
  EXPECT_TRUE(answer->groups[1].categories.empty());
  EXPECT_EQ(answer->dms[0].members[1].username, "c");
  EXPECT_FALSE(answer->preferences);
  EXPECT_EQ(answer->blocks[0].user_id, "u9");

  const std::string base = R"("dms":[],"dm_requests":[],"pending_invites":[],"blocks":[])";
  EXPECT_TRUE(read_directory_bootstrap_response("{\"groups\":[]," + base + ",\"preferences\":null}"));
  // A complete group without "categories" is accepted first, so the group cases below can fail
  // only for the one key each of them lacks.
  const std::string group_head = R"({"groups":[{"id":"g","name":"n","owner_id":"o","created_at":"t","role":"r","channels":[]}],)";
  EXPECT_TRUE(read_directory_bootstrap_response(group_head + base + "}"));
  // In order: "blocks" missing, "blocks" null, then a group without its role, its owner or its
  // channels, and last a good answer with text after it. An empty list has to be sent as [], since
  // neither absence nor null stands for it.
  for (const std::string& bad : {
           std::string(R"({"groups":[],"dms":[],"dm_requests":[],"pending_invites":[]})"),
           std::string(R"({"groups":[],"dms":[],"dm_requests":[],"pending_invites":[],"blocks":null})"),
           std::string(R"({"groups":[{"id":"g","name":"n","owner_id":"o","created_at":"t","channels":[]}],)") + base + "}",
           std::string(R"({"groups":[{"id":"g","name":"n","created_at":"t","role":"r","channels":[]}],)") + base + "}",
           std::string(R"({"groups":[{"id":"g","name":"n","owner_id":"o","created_at":"t","role":"r"}],)") + base + "}",
           "{\"groups\":[]," + base + "} x",
       }) {
    EXPECT_FALSE(read_directory_bootstrap_response(bad)) << bad;
  }
}

TEST(DirectoryWire, SavedCopyWritesAbsentTextsAsNullAndReadsBack) {
  auto answer = read_directory_bootstrap_response(kAnswer);
  ASSERT_TRUE(answer);
  // The saved copy takes just the user, groups and direct messages; requests, invites, blocks and
  // preferences are not part of it.
  const DirectoryLists lists{"u1", answer->groups, answer->dms};
  const auto text = encode_directory_lists(lists);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("description":null,"channel_type":"text","category_id":null)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"({"user_id":"u1","username":null,"preferred_name":null,"avatar_url":null,"added_by":null,"added_at":null,"accepted_at":null})"),
            std::string::npos);
  EXPECT_TRUE(text->starts_with(R"({"user_id":"u1","groups":[{"id":"g1","name":"Team","description":null,"owner_id":"u1")"));
  // The round trip compares whole records, so a field that the writer or the reader forgot would
  // show here if the sample sets it.
  EXPECT_EQ(decode_saved_directory_lists(*text, "u1"), lists);
  EXPECT_FALSE(decode_saved_directory_lists(*text, "u2")) << "another user's copy is never shown";
  // Trailing text makes the copy unreadable, while trailing white space, as in the next check,
  // does not.
  EXPECT_FALSE(decode_saved_directory_lists(*text + " }", "u1"));
  EXPECT_TRUE(decode_saved_directory_lists(*text + " \n", "u1"));
  // The preferences travel as a JSON string inside the JSON request, which is why their quotes are
  // escaped.
  EXPECT_EQ(save_preferences_request("u1", R"({"theme":"dark"})"), R"({"user_id":"u1","preferences":"{\"theme\":\"dark\"}"})");

  // Both entries come from g1, as g2 has no channels, and each carries its group's id and name
  // along with the channel's own type.
  const auto entries = directory_channel_entries(lists.groups);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], (ConversationCacheEntry{"c2", "channel", "voice", "g1", "Team"}));
  EXPECT_EQ(directory_group_records(lists.groups)[1].owner_id, "u2");
}

TEST(DirectoryWire, TransientRule) {
  // An HTTP error is judged by its status alone: 500 to 599 is transient, 499 and 600 are not, and
  // a 404 stays lasting even when its body says "503 timed out". A plain message is judged by its
  // text, with case and spacing mattering: "gateway 502" counts, "gateway:502" does not. Database
  // and serialization errors are lasting whatever they say.
  const struct {
    CoreError error;
    bool transient;
  } cases[] = {
      {CoreError::network("whatever"), true},
      {ds_http_error("ds_post", "/v1/x", 503, "busy"), true},
      {ds_http_error("ds_post", "/v1/x", 500, ""), true},
      {ds_http_error("ds_post", "/v1/x", 599, ""), true},
      {ds_http_error("ds_post", "/v1/x", 499, ""), false},
      {ds_http_error("ds_post", "/v1/x", 600, ""), false},
      {ds_http_error("ds_post", "/v1/x", 404, "upstream said 503 timed out"), false},
      {CoreError::message("the request timed out after 4 s"), true},
      {CoreError::message("The Request Timed Out"), false},
      {CoreError::message("gateway 502"), true},
      {CoreError::message("gateway:502"), false},
      {CoreError::message("connect: connection refused"), true},
      {CoreError::database("timed out"), false},
      {CoreError::serialization("error sending request"), false},
      {CoreError::upgrade_required(), false},
      // A failed send, whatever the HTTP client's wording, as the delivery-service client wraps it.
      {CoreError::message("ds_post /v1/x: Could not resolve host: ds.example",
                          std::make_shared<const SendError>(SendError::tcp("Could not resolve host: ds.example"))),
       true},
      {CoreError::message("ds_post /v1/x: Couldn't connect to server"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient_error(c.error), c.transient) << error_chain_text(c.error);
}

class OfflineDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    log_ = std::make_unique<LogCapture>("offline-" + name);
    dir_ = scratch("offline-" + name);
    state_ = AppState::create(AppConfig{}, runtime_);
  }
  // The lock comes first because opening the database requires it, and the fixture keeps it for
  // the rest of the test.
  void open_database() {
    lock_ = std::make_unique<StateLock>(dir_ / "state.lock");
    auto conn = db::open_local_database(dir_, "u1", key_of(3), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    state_->db()->connection.emplace(std::move(*conn));
  }
  // Blocks until the coroutine has finished, so a test can change next_ between reads without
  // racing the runtime's threads, and the local fetch outlives the coroutine that uses it.
  CoreResult<DirectoryLists> read(std::string user_id) {
    DirectoryFetch fetch = [this](AppState&, std::string) -> asio::awaitable<CoreResult<DirectoryBootstrapResponse>> {
      // Copied, not moved, so one prepared answer or failure serves several reads.
      const CoreResult<DirectoryBootstrapResponse> answer = next_;
      co_return answer;
    };
    return asio::co_spawn(runtime_.executor(), directory_bootstrap_or_saved(*state_, std::move(user_id), fetch),
                          asio::use_future)
        .get();
  }
  // value() throws if the sample JSON does not decode, so a mistake in a test's own data is not
  // taken for a failing service.
  void answer_with(std::string_view json) { next_ = read_directory_bootstrap_response(json).value(); }
  void fail_with(CoreError error) { next_ = std::unexpected(std::move(error)); }

  std::unique_ptr<LogCapture> log_;
  fs::path dir_;
  // Declared before state_, which is created from it, so it is destroyed after the fixture lets go
  // of the state.
  Runtime runtime_{1, 1};
  std::shared_ptr<AppState> state_;
  std::unique_ptr<StateLock> lock_;
  // A read before any answer is set gets an error, not an empty directory.
  CoreResult<DirectoryBootstrapResponse> next_ = std::unexpected(CoreError::not_initialized());
};

TEST_F(OfflineDirectory, TransientFailureListsTheSavedCopy) {
  open_database();
  answer_with(kAnswer);
  const auto fresh = read("u1");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(state_->ds_offline().load());

  fail_with(ds_http_error("ds_post", "/v1/directory/bootstrap", 503, "down"));
  const auto saved = read("u1");
  ASSERT_TRUE(saved) << core_error_to_string(saved.error());
  // Nothing here saves explicitly: the successful read stored the copy that this one returns.
  EXPECT_EQ(*saved, *fresh);
  EXPECT_TRUE(state_->ds_offline().load());
  EXPECT_TRUE(log_->contains("[offline] DS unreachable; listing conversations from the saved copy"));

  // A lasting refusal is never hidden and leaves the flag as it was.
  fail_with(ds_http_error("ds_post", "/v1/directory/bootstrap", 403, "no"));
  const auto refused = read("u1");
  ASSERT_FALSE(refused);
  // The caller gets the service's own refusal with its status, although a saved copy for u1
  // exists.
  EXPECT_EQ(refused.error().downcast<DsRefused>()->status, 403);
  EXPECT_TRUE(state_->ds_offline().load());

  // Another user's copy is not shown.
  fail_with(CoreError::network("connection refused"));
  EXPECT_FALSE(read("u2"));

  // The first good read after the outage lowers the flag and replaces the copy.
  answer_with(R"({"groups":[],"dms":[],"dm_requests":[],"pending_invites":[],"blocks":[]})");
  ASSERT_TRUE(read("u1"));
  EXPECT_FALSE(state_->ds_offline().load());
  const auto stored = db::kv_get(*state_->db()->connection, kSavedDirectoryKey);
  // The outer dereference is for the result of the query, the inner one for the optional value.
  // The text shows that the earlier groups are gone, so a new answer replaces the copy and is not
  // merged into it.
  EXPECT_EQ(**stored, R"({"user_id":"u1","groups":[],"dms":[]})");
}

TEST_F(OfflineDirectory, TheSavedCopyIsReadWithoutAskingTheService) {
  // Takes no fetch, so the answer prepared in next_ cannot reach it; only read() changes what it
  // returns.
  const auto saved = [this](std::string user_id) {
    return asio::co_spawn(runtime_.executor(), saved_directory_lists(*state_, std::move(user_id)), asio::use_future).get();
  };
  EXPECT_FALSE(saved("u1")) << "no database open";
  open_database();
  EXPECT_FALSE(saved("u1")) << "nothing read from the service yet";
  answer_with(kAnswer);
  const auto fresh = read("u1");
  ASSERT_TRUE(fresh);
  // The service now fails every read: the saved copy is what was last listed, for its user only.
  fail_with(CoreError::network("connection refused"));
  EXPECT_EQ(saved("u1"), *fresh);
  EXPECT_FALSE(saved("u2"));
  EXPECT_FALSE(state_->ds_offline().load()) << "reading the copy says nothing of the service";
  answer_with(R"({"groups":[],"dms":[],"dm_requests":[],"pending_invites":[],"blocks":[]})");
  ASSERT_TRUE(read("u1"));
  // An empty directory that was saved is still a copy, unlike the missing one at the start of this
  // test.
  const auto emptied = saved("u1");
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->groups.empty());
  EXPECT_TRUE(emptied->dms.empty());
}

TEST_F(OfflineDirectory, WithoutAnOpenDatabaseNothingIsSavedOrListed) {
  answer_with(kAnswer);
  // Having nowhere to save does not turn a good answer into a failure.
  ASSERT_TRUE(read("u1"));
  fail_with(ds_http_error("ds_post", "/v1/directory/bootstrap", 502, ""));
  const auto failed = read("u1");
  ASSERT_FALSE(failed);
  // With no copy to fall back on, the caller gets the 502 itself, yet the flag still goes up
  // because the failure is transient.
  EXPECT_EQ(failed.error().downcast<DsRefused>()->status, 502);
  EXPECT_TRUE(state_->ds_offline().load());
}

}  // namespace
}  // namespace venlox::core
