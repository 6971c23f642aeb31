// The engine's other reads against the testbed: registered devices as a set, the identity
// rows of users, the user's conversations, and the strict decoding of their answers.
#include "../support/mls_testbed_fixture.hpp"
#include "venlox/engine/mls/directory_conversations.hpp"
#include "venlox/engine/mls/ds_reads.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kMlsDevice;
using testing::kMlsUser;

// Checks the read functions in two ways. Seeded rows show which of them the service returns to the
// signed-in user, and canned answers show which JSON the client accepts. Sent bodies are compared
// as whole strings, so key order and explicit nulls count as part of the request. Since the
// request log grows through a test, the expected counts and lists depend on the order of the
// calls.
class MlsReads : public testing::MlsTestbedTest {};

TEST_F(MlsReads, RegisteredDevicesAreTheLiveDevicesOfTheNamedUsers) {
  seed({{"devices", {{{"user_id", "u2"}, {"device_id", "d2"}, {"public_key", ""}},
                     {{"user_id", "u2"}, {"device_id", "d2-old"}, {"public_key", ""}, {"revoked", true}},
                     {{"user_id", "u3"}, {"device_id", "d3"}, {"public_key", ""}}}}});
  // Two pairs come back: this device, which the fixture registered, and d2. d2-old is revoked, u3
  // is live but not named, and an unknown user adds nothing and causes no error.
  auto pairs = run(fetch_registered_devices(handle(), {kMlsUser, "u2", "nobody"}));
  ASSERT_TRUE(pairs) << pairs.error().display();
  EXPECT_EQ(*pairs, (PairSet{{kMlsUser, kMlsDevice}, {"u2", "d2"}}));
  EXPECT_EQ(bodies_sent_to(core::kRegisteredDevicesPath),
            std::vector<std::string>{R"({"user_ids":["u1","u2","nobody"]})"});

  // An empty user list is answered without a request: the device path still shows only the one
  // call from above, and the identity path shows none.
  auto none = run(fetch_registered_devices(handle(), {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto no_rows = run(fetch_roster_identities(handle(), {}));
  ASSERT_TRUE(no_rows);
  EXPECT_TRUE(no_rows->empty());
  EXPECT_EQ(bodies_sent_to(core::kRegisteredDevicesPath).size(), 1u);
  EXPECT_TRUE(bodies_sent_to(core::kRosterIdentitiesPath).empty());
}

TEST_F(MlsReads, RosterIdentitiesCarryAccountKeysCertificatesAndRevocations) {
  seed({{"accounts", {{{"user_id", "u2"}, {"identity_version", 3}, {"account_id_pub", "a2V5"}}}},
        {"devices",
         {{{"user_id", "u2"}, {"device_id", "d2"}, {"public_key", ""}, {"revoked", true}, {"revoked_at", "2026-04-05T06:07:08Z"},
           {"cert", {{"device_cert", "Yw=="}, {"mls_signature_pub", "ZQ=="}, {"mls_signature_pub_pq", "cA=="},
                     {"cert_identity_version", 3}, {"cert_issued_at", 1700000000}}}}}}});
  // Here a revoked device is still listed, with its revocation time, whereas the
  // registered-devices read leaves it out. An unknown user gets no row at all, so the rows can be
  // fewer than the names asked for and must be matched by user_id, not by position.
  auto rows = run(fetch_roster_identities(handle(), {"u2", "nobody"}));
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  // The whole struct is compared, so a field filled by mistake fails as well. The issue time was
  // seeded as the number 1700000000 and arrives as a string.
  EXPECT_EQ((*rows)[0], (core::AddedIdentity{.user_id = "u2",
                                             .account_id_pub = "a2V5",
                                             .devices = {{.device_id = "d2",
                                                          .device_cert = "Yw==",
                                                          .cert_issued_at = "1700000000",
                                                          .cert_identity_version = 3,
                                                          .mls_signature_pub = "ZQ==",
                                                          .mls_signature_pub_pq = "cA==",
                                                          .revoked_at = "2026-04-05T06:07:08Z"}}}));
}

TEST_F(MlsReads, AnswersDecodeStrictly) {
  const std::string devices_error = "ds_post /v1/read/registered-devices decode: error decoding response body";
  const std::string roster_error = "ds_post /v1/read/roster-identities decode: error decoding response body";
  struct Case {
    std::string_view path;
    std::string body;
    std::string error;  // empty: it reads
  };
  // Repeated pairs collapse in the set, and a null cert_issued_at is accepted. A pair without
  // device_id, an answer without pairs and an identity without devices are refused instead of
  // being read as empty. 4294967296 is 2^32, one more than an unsigned 32-bit version can hold,
  // and it must fail, not wrap to 0.
  const Case cases[] = {
      {core::kRegisteredDevicesPath, R"({"pairs":[{"user_id":"u","device_id":"d"},{"user_id":"u","device_id":"d"}]})", ""},
      {core::kRegisteredDevicesPath, R"({"pairs":[{"user_id":"u"}]})", devices_error},
      {core::kRegisteredDevicesPath, R"({})", devices_error},
      {core::kRosterIdentitiesPath, R"({"identities":[{"user_id":"u","devices":[{"device_id":"d","cert_issued_at":null}]}]})", ""},
      {core::kRosterIdentitiesPath, R"({"identities":[{"user_id":"u"}]})", roster_error},
      {core::kRosterIdentitiesPath, R"({"identities":[{"user_id":"u","devices":[{"device_id":"d","cert_identity_version":4294967296}]}]})",
       roster_error},
  };
  for (const auto& c : cases) {
    answer_once(c.path, 200, c.body);
    // Stays empty when the read succeeds, so the one comparison at the end catches both an
    // unexpected error and an unexpected success.
    std::string error;
    if (c.path == core::kRegisteredDevicesPath) {
      auto read = run(fetch_registered_devices(handle(), {"u"}));
      if (read) { EXPECT_EQ(*read, (PairSet{{"u", "d"}})) << c.body; }
      else error = read.error().display();
    } else {
      auto read = run(fetch_roster_identities(handle(), {"u"}));
      if (read) { EXPECT_EQ(read->at(0).account_id_pub, std::nullopt) << c.body; }
      else error = read.error().display();
    }
    EXPECT_EQ(error, c.error) << c.body;
  }
}

TEST_F(MlsReads, DirectoryConversationsListGroupsThenDirectMessages) {
  seed({{"conversations",
         {{{"id", "g-b"}, {"kind", "group"}, {"roster", {{{"user_id", kMlsUser}, {"member_since", "t"}}}}},
          {{"id", "g-a"}, {"kind", "group"}, {"roster", {{{"user_id", kMlsUser}, {"member_since", "t"}}}}},
          {{"id", "ch"}, {"kind", "channel"}, {"group_id", "g-a"}},
          {{"id", "dm-1"}, {"kind", "dm"},
           {"roster", {{{"user_id", kMlsUser}, {"member_since", "t"}}, {{"user_id", "u2"}, {"member_since", "t"}}}}},
          {{"id", "g-x"}, {"kind", "group"}, {"roster", {{{"user_id", "u2"}, {"member_since", "t"}}}}}}}});
  // The service leaves out the channel and g-x, whose roster lacks u1. The groups were seeded as
  // g-b, g-a and come back sorted.
  auto mine = run(list_user_conversations(handle(), kMlsUser));
  ASSERT_TRUE(mine) << mine.error().display();
  EXPECT_EQ(*mine, (core::DirectoryConversationsResponse{.group_ids = {"g-a", "g-b"}, .dm_ids = {"dm-1"}, .dm_with = std::nullopt}));
  // The conversion keeps the order within each list, puts groups before direct messages and tags
  // each id with its kind.
  EXPECT_EQ(conversation_refs(*mine),
            (std::vector<ConversationRef>{{"g-a", "group"}, {"g-b", "group"}, {"dm-1", "dm"}}));

  // dm_with is filled only when the request names the other user; the plain listing above sends
  // null for that name and gets nothing back.
  auto with_u2 = run(fetch_directory_conversations(handle(), {.user_id = kMlsUser, .dm_with_user_id = "u2"}));
  ASSERT_TRUE(with_u2) << with_u2.error().display();
  EXPECT_EQ(with_u2->dm_with, "dm-1");
  EXPECT_EQ(bodies_sent_to(core::kDirectoryConversationsPath),
            (std::vector<std::string>{R"({"user_id":"u1","dm_with_user_id":null})",
                                      R"({"user_id":"u1","dm_with_user_id":"u2"})"}));

  // The request is still signed by u1, so asking for u2's list is refused and does not come back
  // empty.
  auto other = run(list_user_conversations(handle(), "u2"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().display().starts_with("ds_post /v1/directory/conversations 403 Forbidden"))
      << other.error().display();

  // dm_with may be missing from the answer, but both id lists are required. The next answer lacks
  // dm_ids and fails, so a cut-off answer cannot pass for a user without direct messages.
  answer_once(core::kDirectoryConversationsPath, 200, R"({"group_ids":[],"dm_ids":[]})");
  auto empty = run(list_user_conversations(handle(), kMlsUser));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(conversation_refs(*empty).empty());
  EXPECT_EQ(empty->dm_with, std::nullopt);

  answer_once(core::kDirectoryConversationsPath, 200, R"({"group_ids":[]})");
  auto lacking = run(list_user_conversations(handle(), kMlsUser));
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error().display(), "ds_post /v1/directory/conversations decode: error decoding response body");
}

}  // namespace
}  // namespace venlox::engine::mls
