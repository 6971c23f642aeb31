// The typed delivery-service calls end to end against the testbed's world.
#include "ds_fixture.hpp"

#include <algorithm>

#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/bootstrap_call.hpp"
#include "venlox/core/ds/delete_calls.hpp"
#include "venlox/core/ds/directory_group.hpp"
#include "venlox/core/ds/directory_users.hpp"
#include "venlox/core/ds/emoji_read.hpp"
#include "venlox/core/ds/message_lookup.hpp"
#include "venlox/core/ds/room_calls.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/server/directory.hpp"

namespace venlox::core::dstest {
namespace {

// The signed-in user is the group's admin, which the role, token and delete tests build on. Bob is
// a member marked as a bot and has no username in his member entry; Carol is invited but not a
// member. The emoji's content hash is the one the emoji test later seeds an object for.
const nlohmann::json kGroup = {
    {"group", {{"id", "g1"}, {"name", "Garden"}, {"owner_id", kUser}, {"created_at", "2026-01-01T00:00:00Z"}}},
    {"channels", {{{"id", "c1"}, {"group_id", "g1"}, {"name", "general"}, {"channel_type", "text"}}}},
    {"members",
     {{{"user_id", kUser}, {"username", "alice"}, {"role", "admin"}, {"joined_at", "t1"}},
      {{"user_id", "u-bob"}, {"role", "member"}, {"joined_at", "t2"}, {"is_bot", true}}}},
    {"emoji",
     {{{"group_id", "g1"}, {"group_name", "Garden"}, {"shortcode", "leaf"}, {"content_hash", std::string(64, 'a')},
       {"content_type", "image/png"}, {"animated", false}, {"size_bytes", 120}, {"created_by", kUser}}}},
    {"invites", {{{"id", "i1"}, {"invitee_id", "u-carol"}, {"inviter_id", kUser}, {"created_at", "t3"}}}}};

class TypedCallsTest : public DsFixture {
 protected:
  void SetUp() override {
    // The base fixture has to be up first, because seeding needs the running testbed.
    DsFixture::SetUp();
    // Carol is blocked by the signed-in user and Bob is not, so a block check over both must
    // return Carol alone.
    seed({{"groups", {kGroup}},
          {"users", {{{"id", "u-bob"}, {"username", "bob"}}, {{"id", "u-carol"}, {"username", "carol"}}}},
          {"directories", {{kUser, {{"blocks", {{{"user_id", "u-carol"}, {"blocked_at", "t"}}}}}}}}});
  }
  std::string error_text(const CoreError& e) { return core_error_to_string(e); }
};

// The request names the user and nothing else; groups, the user's role in them and the block list
// come back in one answer.
TEST_F(TypedCallsTest, DirectoryBootstrapReadsTheUsersGroupsAndLists) {
  auto answer = run(fetch_directory_bootstrap(state, kUser));
  ASSERT_TRUE(answer) << error_text(answer.error());
  ASSERT_EQ(answer->groups.size(), 1u);
  EXPECT_EQ(answer->groups[0].group.name, "Garden");
  EXPECT_EQ(answer->groups[0].role, "admin");
  EXPECT_EQ(answer->groups[0].channels.size(), 1u);
  ASSERT_EQ(answer->blocks.size(), 1u);
  EXPECT_EQ(answer->blocks[0].user_id, "u-carol");
  // No preferences were seeded, and that reads as an unset value, not as an error.
  EXPECT_FALSE(answer->preferences);
  // The logged body is the text as sent, so this pins key order and spacing too.
  EXPECT_EQ(logged("/v1/directory/bootstrap")[0]["body"], R"({"user_id":"u-alice"})");
}

TEST_F(TypedCallsTest, TheDirectoryReadWithItsSavedCopyFetchesThroughTheBootstrapCall) {
  auto lists = run(directory_bootstrap_or_saved(*state, kUser, fetch_directory_bootstrap_for));
  ASSERT_TRUE(lists) << error_text(lists.error());
  ASSERT_EQ(lists->groups.size(), 1u);
  EXPECT_EQ(lists->groups[0].group.id, "g1");
  // A fetch that succeeds must leave the offline flag down.
  EXPECT_FALSE(state->ds_offline().load());
}

// A missing block list has to fail the whole answer. Read as empty, it would look like an account
// that blocks no one.
TEST_F(TypedCallsTest, ABootstrapAnswerWithoutBlocksFailsToDecode) {
  // The override makes the testbed return this text for the path, so a status of 200 can be paired
  // with a body its own records would not write.
  control("override", {{"path", "/v1/directory/bootstrap"},
                       {"status", 200},
                       {"body", R"({"groups":[],"dms":[],"dm_requests":[],"pending_invites":[]})"}});
  auto answer = run(fetch_directory_bootstrap(state, kUser));
  ASSERT_FALSE(answer);
  EXPECT_EQ(error_text(answer.error()), "ds_post /v1/directory/bootstrap decode: error decoding response body");
}

// The full read brings members and emoji, while the role-only read brings the role and leaves the
// lists empty. An empty member list therefore does not mean an empty group when only the role was
// asked for.
TEST_F(TypedCallsTest, DirectoryGroupFullAndRoleOnly) {
  auto full = run(read_directory_group(state, "g1", kUser, true));
  ASSERT_TRUE(full) << error_text(full.error());
  EXPECT_TRUE(full->exists && full->authorized);
  EXPECT_EQ(full->role, "admin");
  ASSERT_EQ(full->members.size(), 2u);
  EXPECT_TRUE(full->members[1].is_bot);
  ASSERT_EQ(full->emoji.size(), 1u);
  EXPECT_EQ(full->emoji[0].size_bytes, 120);
  EXPECT_TRUE(full->invites.empty());  // not asked for

  auto role = run(fetch_directory_group(state, "g1", kUser));
  ASSERT_TRUE(role);
  EXPECT_EQ(role->role, "admin");
  EXPECT_TRUE(role->members.empty());
  // Index 1 is the second request to this path; the full read before it is index 0.
  EXPECT_EQ(logged("/v1/directory/group")[1]["body"],
            R"({"group_id":"g1","user_id":"u-alice","role_only":true,"want_emoji":false,"want_invites":false})");

  // An unknown group is a successful answer with exists set to false, so callers have to look at
  // that flag and not just at whether the call worked.
  auto missing = run(read_directory_group(state, "g-none", kUser, false));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
}

TEST_F(TypedCallsTest, DirectoryGroupRefusalsAndBrokenAnswers) {
  control("override", {{"path", "/v1/directory/group"}, {"status", 403}, {"body", "not yours"}});
  auto refused = run(read_directory_group(state, "g1", kUser, false));
  ASSERT_FALSE(refused);
  // The refusal can be recovered as a DsRefused, so callers can act on the status without parsing
  // the text compared below.
  const auto* status = refused.error().downcast<DsRefused>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(error_text(refused.error()), "ds_post /v1/directory/group 403 Forbidden: not yours");

  // This answer leaves out members, among other keys. A role check alone could have managed with
  // less, but the record fails to decode as a whole and no half-filled group reaches the caller.
  control("override", {{"path", "/v1/directory/group"},
                       {"status", 200},
                       {"body", R"({"group_id":"g1","exists":true,"authorized":true,"channels":[],"invite_links":[],"join_requests":[]})"}});
  auto broken = run(read_directory_group(state, "g1", kUser, false));
  ASSERT_FALSE(broken);
  EXPECT_EQ(error_text(broken.error()), "ds_post /v1/directory/group decode: error decoding response body");
}

// Ids and a name can be asked for in one call, and the matches come back in a single list: u-bob
// by id, carol by username.
TEST_F(TypedCallsTest, DirectoryUsersLookupAndBlockCheck) {
  auto users = run(read_directory_users(state, {"u-bob"}, std::string("carol")));
  ASSERT_TRUE(users) << error_text(users.error());
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].username, "bob");
  EXPECT_EQ((*users)[1].username, "carol");

  // The lookup above used the same path, so the log has to be emptied before its absence can prove
  // that nothing was sent.
  clear_log();
  auto none = run(read_directory_users(state, {}, std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(logged("/v1/directory/users").empty());

  // Calling the lower-level function with just a block check still sends the other two keys, as an
  // empty list and a null. It is the first request since the log was cleared, hence index 0.
  auto blocked = run(ds_read_directory_users(state, DirectoryUsersRequest{.block_check = {"u-bob", "u-carol"}}));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->blocked, std::vector<std::string>{"u-carol"});
  EXPECT_EQ(logged("/v1/directory/users")[0]["body"], R"({"user_ids":[],"identifier":null,"block_check":["u-bob","u-carol"]})");
}

// Credentials are tried in a fixed order: the device signature while the database is open, then
// the email-code session, then the device-flow session. With none of them the call fails locally
// and sends nothing.
TEST_F(TypedCallsTest, AccountStatusIsDeviceSignedWithTheDatabaseOpenElseUsesASession) {
  seed({{"accounts", {{{"user_id", kUser}, {"identity_version", 2}, {"email", "a@example.org"}}}},
        {"sessions", {{"tok-otp", kUser}, {"tok-flow", kUser}}}});
  // Both sessions are set before the first read, so that read also shows that a signature wins
  // over the two tokens.
  run(state->ds().otp_session.set(SecretText("tok-otp")));
  run(state->ds().device_flow_session.set(SecretText("tok-flow")));
  auto signed_read = run(ds_read_account_status(state, kUser));
  ASSERT_TRUE(signed_read) << error_text(signed_read.error());
  ASSERT_TRUE(signed_read->account);
  EXPECT_EQ(signed_read->account->identity_version, 2);

  state->db()->connection.reset();
  // The cached signer has to go along with the connection, since a key still held in memory could
  // otherwise sign the request.
  clear_signer_cache(state->ds().signers);
  auto first_token = run(ds_read_account_status(state, kUser));
  ASSERT_TRUE(first_token) << error_text(first_token.error());
  // Dropping the first token with the second still set shows which one has priority.
  run(state->ds().otp_session.set(std::nullopt));
  auto second_token = run(ds_read_account_status(state, kUser));
  ASSERT_TRUE(second_token) << error_text(second_token.error());
  auto log = logged("/v1/read/account-status");
  // The entries follow the order of the calls: 0 is the signed read, 1 used tok-otp and 2 used
  // tok-flow.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0]["headers"].contains("x-venlox-signature"));
  EXPECT_FALSE(log[0]["headers"].contains("x-venlox-session"));
  EXPECT_EQ(log[1]["headers"]["x-venlox-session"], "tok-otp");
  EXPECT_EQ(log[2]["headers"]["x-venlox-session"], "tok-flow");

  // Now the database is closed and both sessions are gone, which leaves no way to authenticate.
  run(state->ds().device_flow_session.set(std::nullopt));
  clear_log();
  auto nothing = run(ds_read_account_status(state, kUser));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(error_text(nothing.error()),
            "not signed in and no verified-email session \u2014 verify your email again, then retry");
  EXPECT_TRUE(logged("/v1/read/account-status").empty());

  // This token is not among the seeded sessions, so the request is sent and the service answers
  // 401.
  run(state->ds().otp_session.set(SecretText("tok-unknown")));
  auto refused = run(ds_read_account_status(state, kUser));
  ASSERT_FALSE(refused);
  const auto* status = refused.error().downcast<DsRefused>();
  ASSERT_NE(status, nullptr);
  // The label is ds_post even though a session token carried the request. The registration call
  // differs: its error text starts with ds_post_session.
  EXPECT_EQ(status->label, "ds_post");
  EXPECT_EQ(status->status, 401);
}

TEST_F(TypedCallsTest, MessageLookupAndReactions) {
  // The service answers only about conversations the signer is a member of.
  seed({{"conversations",
         {{{"id", "c1"},
           {"kind", "group"},
           {"roster", {{{"user_id", kUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}},
        {"messages",
         {{{"id", "m1"}, {"conversation_id", "c1"}, {"reactions", {{{"emoji", "🌱"}, {"user_ids", {"u-bob"}}}}}},
          {{"id", "m2"}, {"conversation_id", "c1"}}}}});
  // Two ids are asked for and one entry comes back, because m2 has no reactions. Results must be
  // matched by message_id and not by position.
  auto reactions = run(lookup_message_reactions(state, {"m1", "m2"}));
  ASSERT_TRUE(reactions) << error_text(reactions.error());
  ASSERT_EQ(reactions->size(), 1u);
  EXPECT_EQ((*reactions)[0].message_id, "m1");
  EXPECT_EQ((*reactions)[0].reactions[0].user_ids, std::vector<std::string>{"u-bob"});
  // The caller passes just the message ids; the user_id in the body is filled in from the
  // signed-in state.
  EXPECT_EQ(logged("/v1/messages/lookup")[0]["body"], R"({"message_id":"","user_id":"u-alice","reactions_for":["m1","m2"]})");

  // The same endpoint with a message id and no reactions_for list tells which conversation the
  // message belongs to.
  auto conversation = run(ds_lookup_messages(state, MessageLookupRequest{.message_id = "m2", .user_id = kUser}));
  ASSERT_TRUE(conversation);
  EXPECT_EQ(conversation->conversation_id, "c1");

  clear_log();
  auto none = run(lookup_message_reactions(state, {}));
  // An empty list is a success with an empty result, decided without a request.
  ASSERT_TRUE(none && none->empty());
  EXPECT_TRUE(logged("/v1/messages/lookup").empty());
}

// The url comes from the service when it names one and otherwise from the client's configuration.
TEST_F(TypedCallsTest, RoomTokenPicksTheRoomServerAndNeedsADevice) {
  AppConfig config = state->config();
  config.livekit_url = "wss://configured.example";
  auto configured = same_account_with(config);
  // The state made for the new configuration needs its own device id and signed-in user, since
  // both go into the token request.
  run(configured->ds().device_id.set(kDevice));
  run(configured->ds().signed_in_user.set(SignedInSession{kUser}));
  // A served address made of blanks counts as none, so the configured one is used. A real address
  // is returned exactly as served, with its surrounding spaces kept.
  for (const auto& [served, expected] : {std::pair<std::string, std::string>{"  ", "wss://configured.example"},
                                         {" wss://room.example ", " wss://room.example "}}) {
    on_world([&](testbed::DsWorld& w) { w.livekit_url = served; });
    auto access = run(fetch_livekit_token(configured, "g1", "voice"));
    ASSERT_TRUE(access) << error_text(access.error());
    EXPECT_EQ(access->url, expected);
    // A signed access token: header, claims and signature.
    EXPECT_EQ(std::count(access->token.begin(), access->token.end(), '.'), 2) << access->token;
  }
  // The device id travels in the body next to the user, so the token is asked for on behalf of one
  // device.
  EXPECT_EQ(logged("/v1/livekit/token")[0]["body"],
            R"({"room":"g1","kind":"voice","user_id":"u-alice","device_id":"d-laptop"})");
  // A room the user is not in has no token.
  auto stranger = run(fetch_livekit_token(configured, "g-other", "realtime"));
  ASSERT_FALSE(stranger);
  // The status is searched for in the text, which leaves the wording of the refusal free to
  // change.
  EXPECT_NE(error_text(stranger.error()).find("403"), std::string::npos) << error_text(stranger.error());

  // Without a device id the request cannot be signed, and the error must come up before anything
  // is sent.
  run(configured->ds().device_id.set(std::nullopt));
  clear_log();
  auto no_device = run(fetch_livekit_token(configured, "g1", "realtime"));
  ASSERT_FALSE(no_device);
  EXPECT_EQ(error_text(no_device.error()), "device_id not set for DS request signing");
  EXPECT_TRUE(logged("/v1/livekit/token").empty());
}

// An identity the service does not know is left out of the answer, so two asked and one returned
// is normal and callers must match on identity.
TEST_F(TypedCallsTest, RoomIdentitiesResolveAndAnEmptyListSendsNothing) {
  seed({{"room_identities", {{{"identity", "p-1"}, {"user_id", "u-bob"}, {"name", "Bob"}}}}});
  auto resolved = run(fetch_room_identities(state, "g1", {"p-1", "p-unknown"}));
  ASSERT_TRUE(resolved) << error_text(resolved.error());
  ASSERT_EQ(resolved->size(), 1u);
  // The seed gives no kind, and that arrives as unset.
  EXPECT_EQ((*resolved)[0], (ResolvedIdentity{.identity = "p-1", .user_id = "u-bob", .name = "Bob", .kind = std::nullopt}));
  clear_log();
  auto none = run(fetch_room_identities(state, "g1", {}));
  ASSERT_TRUE(none && none->empty());
  EXPECT_TRUE(logged("/v1/livekit/identities").empty());
}

TEST_F(TypedCallsTest, EmojiObjectsAndUsableEmoji) {
  const std::string hash(64, 'a');
  // Seeding adds to the world set up earlier: the leaf emoji of g1 is still usable afterwards.
  seed({{"emoji_objects", {{{"content_hash", hash}, {"r2_key", "emoji/" + hash}, {"content_type", "image/png"}}}}});
  // The request has two independent halves. want_usable returns the emoji the user may use, while
  // content_hashes returns the stored objects for those hashes; the second call below gets no
  // usable list because it did not ask for one.
  auto usable = run(fetch_emoji_objects(state, EmojiReadRequest{.want_usable = true}));
  ASSERT_TRUE(usable) << error_text(usable.error());
  ASSERT_EQ(usable->usable.size(), 1u);
  EXPECT_EQ(usable->usable[0].shortcode, "leaf");
  auto objects = run(fetch_emoji_objects(state, EmojiReadRequest{.content_hashes = {hash}}));
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->objects.size(), 1u);
  EXPECT_EQ(objects->objects[0].r2_key, "emoji/" + hash);
  EXPECT_TRUE(objects->usable.empty());
}

TEST_F(TypedCallsTest, DeletesSucceedOn2xxAndCarryStatusErrorsOtherwise) {
  // Without a delete token only an admin of the channel's group may delete.
  seed({{"groups", {kGroup}}, {"messages", {{{"id", "m1"}, {"conversation_id", "c1"}}}}});
  // No delete token is given, so this succeeds through the admin role the user has in kGroup.
  auto deleted = run(ds_delete_message(state, MessageDeleteRequest{.message_id = "m1", .conversation_id = "c1",
                                                                   .msg_sender_id = kUser, .actor_id = kUser}));
  ASSERT_TRUE(deleted) << error_text(deleted.error());
  auto attachment = run(ds_delete_attachment(state, AttachmentDeleteRequest{.content_hash = "h1"}));
  ASSERT_TRUE(attachment) << error_text(attachment.error());
  // The assertions sit in a lambda, so a failed ASSERT leaves the lambda and not the test itself.
  on_world([](testbed::DsWorld& w) {
    ASSERT_EQ(w.message_deletes.size(), 1u);
    // Optional fields left unset by the caller reach the service as explicit nulls.
    EXPECT_EQ(w.message_deletes[0]["delete_token"], nullptr);
    ASSERT_EQ(w.attachment_deletes.size(), 1u);
    EXPECT_EQ(w.attachment_deletes[0]["message_id"], nullptr);
  });

  control("override", {{"path", "/v1/attachments/delete"}, {"status", 403}, {"body", "no"}});
  auto refused = run(ds_delete_attachment(state, AttachmentDeleteRequest{.content_hash = "h1"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "ds_post /v1/attachments/delete 403 Forbidden: no");

  // The byte 0xff cannot occur in UTF-8. The error keeps a readable body by putting U+FFFD in its
  // place, so "\xff" followed by oops becomes the replacement character followed by oops.
  control("override", {{"path", "/v1/messages/delete"}, {"status", 500}, {"body", "\xff" "oops"}});
  auto broken = run(ds_delete_message(state, MessageDeleteRequest{.message_id = "m9", .conversation_id = "c1"}));
  ASSERT_FALSE(broken);
  const auto* status = broken.error().downcast<DsRefused>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->body, "\uFFFDoops");
  // A 500 counts as transient, so callers may try the delete again.
  EXPECT_TRUE(is_transient_error(broken.error()));
}

TEST_F(TypedCallsTest, DeviceRevocationAndRegistration) {
  register_device(kUser, "d-phone");
  auto revoked = run(ds_revoke_device(state, RevokeDeviceRequest{.device_id = "d-phone"}));
  ASSERT_TRUE(revoked) << error_text(revoked.error());
  // Revoking returns one of several outcomes, and the successful one carries the name of the
  // revoked device.
  EXPECT_EQ(*revoked, DeviceRevoked(DeviceRevokedOk{.device_name = "Laptop"}));
  // Revoking the same device twice is still a successful call; the second outcome is NotFound, so
  // a repeat after a lost answer does no harm.
  auto again = run(ds_revoke_device(state, RevokeDeviceRequest{.device_id = "d-phone"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, DeviceRevoked(DeviceRevokedNotFound{}));
  EXPECT_EQ(logged("/v1/devices/revoke")[0]["body"], R"({"device_id":"d-phone","user_id":null})");

  seed({{"sessions", {{"tok", kUser}}}});
  // Registration is carried by the session token handed in by the caller. A device name left out
  // is sent as null.
  auto registered = run(ds_register_device(state, SecretText("tok"), RegisterDeviceRequest{.device_id = "d-new"}));
  ASSERT_TRUE(registered) << error_text(registered.error());
  EXPECT_EQ(logged("/v1/auth/register-device")[0]["body"], R"({"device_id":"d-new","device_name":null})");

  // The id is already taken by a device of another user, so registering it for this session's user
  // must end in a conflict.
  seed({{"devices", {{{"user_id", "u-bob"}, {"device_id", "d-taken"}, {"public_key", "AAAA"}}}}});
  auto conflict = run(ds_register_device(state, SecretText("tok"), RegisterDeviceRequest{.device_id = "d-taken"}));
  ASSERT_FALSE(conflict);
  // A refusal on this session call is not a DsRefused, so code that looks for a status by downcast
  // finds nothing here and has only the text.
  EXPECT_EQ(conflict.error().downcast<DsRefused>(), nullptr);
  // The check stops after the status, because the rest of the text is the body the testbed chose.
  EXPECT_TRUE(error_text(conflict.error()).starts_with("ds_post_session /v1/auth/register-device 409 Conflict: "))
      << error_text(conflict.error());
}

}  // namespace
}  // namespace venlox::core::dstest
