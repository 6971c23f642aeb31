// The request bodies the typed calls write and the strict reading of their answers.
#include <gtest/gtest.h>

#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/auth_calls.hpp"
#include "venlox/core/ds/delete_calls.hpp"
#include "venlox/core/ds/directory_group.hpp"
#include "venlox/core/ds/directory_users.hpp"
#include "venlox/core/ds/emoji_read.hpp"
#include "venlox/core/ds/message_lookup.hpp"
#include "venlox/core/ds/room_calls.hpp"

namespace venlox::core {
namespace {

// Dereferences the conversion result without a check, so it may be used only on values that are
// known to convert to text.
std::string compact(const api::ordered_json& value) { return *api::to_json_text(value); }

// The comparison is on exact text, so a reordered, added or renamed field fails here. The requests
// written by to_json keep an unset optional as null and an empty list as []; those written by
// to_wire_json further down leave such optional parts out.
TEST(DsRequestBodies, AreCompactWithKeysInDeclarationOrder) {
  EXPECT_EQ(compact(to_json(DirectoryGroupRequest{.group_id = "g1"})),
            R"({"group_id":"g1","user_id":null,"role_only":false,"want_emoji":false,"want_invites":false})");
  EXPECT_EQ(compact(to_json(DirectoryUsersRequest{})), R"({"user_ids":[],"identifier":null,"block_check":[]})");
  EXPECT_EQ(compact(to_json(UserIdRequest{.user_id = ""})), R"({"user_id":""})");
  EXPECT_EQ(compact(to_json(EmojiReadRequest{})), R"({"want_usable":false,"content_hashes":[]})");
  EXPECT_EQ(compact(to_json(RevokeDeviceRequest{.device_id = "d2"})), R"({"device_id":"d2","user_id":null})");
  EXPECT_EQ(compact(to_json(RegisterDeviceRequest{.device_id = "d2"})), R"({"device_id":"d2","device_name":null})");
  // An empty message_id is still written as "", not as null or left out: the field is a plain
  // string, and a lookup may carry reactions_for alone.
  EXPECT_EQ(compact(to_json(MessageLookupRequest{.message_id = "", .user_id = "u1", .reactions_for = {"m1", "m2"}})),
            R"({"message_id":"","user_id":"u1","reactions_for":["m1","m2"]})");
  EXPECT_EQ(compact(to_json(LivekitTokenRequest{.room = "r", .kind = "voice", .user_id = "u1"})),
            R"({"room":"r","kind":"voice","user_id":"u1","device_id":null})");
  EXPECT_EQ(compact(to_json(MessageDeleteRequest{.message_id = "m", .conversation_id = "c", .msg_sender_id = "u",
                                                 .actor_id = "u"})),
            R"({"message_id":"m","conversation_id":"c","msg_sender_id":"u","actor_id":"u","delete_token":null})");
  EXPECT_EQ(compact(to_json(AttachmentDeleteRequest{.content_hash = "h"})), R"({"content_hash":"h","message_id":null})");
  EXPECT_EQ(compact(api::to_wire_json(PushTokenRelease{.token = "t", .user_id = "u1"})),
            R"({"token":"t","user_id":"u1"})");
  // An empty withdraw list leaves its key out altogether, so a plain account deletion has just the
  // user_id; the next case shows the key appearing once there is an entry.
  EXPECT_EQ(compact(api::to_wire_json(AccountDeleteRequest{.user_id = "u1"})), R"({"user_id":"u1"})");
  const AccountDeleteRequest withdrawing{.user_id = "u1", .withdraw = {{.message_id = "e1", .delete_token = "k"}}};
  EXPECT_EQ(compact(api::to_wire_json(withdrawing)),
            R"({"user_id":"u1","withdraw":[{"message_id":"e1","delete_token":"k"}]})");
  EXPECT_EQ(compact(api::to_wire_json(EmailChangeRequest{.new_email = "a@x.example"})),
            R"({"new_email":"a@x.example"})");
  EXPECT_EQ(compact(api::to_wire_json(EmailChangeRequest{.new_email = "a@x.example", .lang = "de"})),
            R"({"new_email":"a@x.example","lang":"de"})");
  EXPECT_EQ(compact(api::to_wire_json(
                EmailChangeVerification{.new_email = "a@x.example", .code = "111111", .current_code = "222222"})),
            R"({"new_email":"a@x.example","code":"111111","current_code":"222222"})");
}

// Runs one of the typed readers over a whole body. An empty result means the body was refused, be
// it for bad JSON, a repeated key, text after the value or a field the reader does not accept.
template <class T>
std::optional<T> read(std::string_view body, T (*reader)(const api::JsonValue&, bool&)) {
  return read_wire_answer<T>(body, reader);
}

// These pieces have no outer braces, and kNoLinks starts with a comma, so it has to follow
// kGroupBase. Both leave out members, which lets a case show that the key is required, and
// invite_links stands apart so that a case can give its own links without repeating the key.
const std::string kGroupBase = R"("group_id":"g1","exists":true,"authorized":true,"channels":[],"join_requests":[])";
const std::string kNoLinks = R"(,"invite_links":[])";
const std::string kMember = R"({"user_id":"u1","role":"admin","joined_at":"t"})";

TEST(DsDirectoryGroupAnswer, FollowsTheReadingRules) {
  struct Case {
    std::string body;
    bool decodes;
  };
  // Null is fine for group, role and max_uses but not for categories, a list that may be absent
  // yet not null. Unknown keys are skipped, whatever they hold. A use count must be a whole number
  // and a limit must not be negative, so 1.5 and -1 both fail the answer. In the array form, ten
  // values are enough and the rest take defaults, three are too few, and a list of thirteen is
  // refused.
  const Case cases[] = {
      {"{" + kGroupBase + kNoLinks + R"(,"members":[])" + "}", true},
      {"{" + kGroupBase + kNoLinks + "}", false},  // members is required
      {"{" + kGroupBase + kNoLinks + R"(,"members":[],"group":null,"role":null})", true},
      {"{" + kGroupBase + kNoLinks + R"(,"members":[],"unknown":{"x":[1]}})", true},
      {"{" + kGroupBase + kNoLinks + R"(,"members":[],"exists":false})", false},  // a key twice
      {"{" + kGroupBase + kNoLinks + R"(,"members":[]} x)", false},
      {"{" + kGroupBase + kNoLinks + R"(,"members":[],"categories":null})", false},
      {"{" + kGroupBase + R"(,"members":[],"invite_links":[{"id":"l","created_at":"t","uses":1.5,"is_live":true}]})",
       false},
      {"{" + kGroupBase + R"(,"members":[],"invite_links":[{"id":"l","created_at":"t","uses":1,"max_uses":-1,"is_live":true}]})",
       false},
      {"{" + kGroupBase + R"(,"members":[],"invite_links":[{"id":"l","created_at":"t","uses":1,"max_uses":null,"is_live":true}]})",
       true},
      {R"(["g1",true,false,null,null,[],[],[],[],[]])", true},  // array form, defaults at the end
      {R"(["g1",true,false,null,null,[],[],[],[],[],[],[],"extra"])", false},
      {R"(["g1",true,false])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read<DirectoryGroupResponse>(c.body, read_directory_group_response).has_value(), c.decodes) << c.body;
  }
  // The first member has neither username nor is_bot, the second has a null username and is_bot
  // set. So one answer shows an absent flag reading as false and a null name reading as no name.
  auto full = read<DirectoryGroupResponse>(
      "{" + kGroupBase + kNoLinks + R"(,"members":[)" + kMember +
          R"(,{"user_id":"u2","username":null,"role":"member","joined_at":"t","is_bot":true}],"group":{"id":"g1","name":"G","owner_id":"u1","created_at":"t"}})",
      read_directory_group_response);
  ASSERT_TRUE(full);
  // The size is asserted first because the checks below index both members.
  ASSERT_EQ(full->members.size(), 2u);
  EXPECT_FALSE(full->members[0].is_bot);
  EXPECT_TRUE(full->members[1].is_bot);
  EXPECT_EQ(full->members[1].username, std::nullopt);
  ASSERT_TRUE(full->group);
  EXPECT_EQ(full->group->name, "G");
  EXPECT_EQ(full->group->description, std::nullopt);
  // None of these three keys is in the body, so the empty lists come from the defaults.
  EXPECT_TRUE(full->categories.empty());
  EXPECT_TRUE(full->emoji.empty());
  EXPECT_TRUE(full->invites.empty());
}

// The users list is required and blocked is not. A user's username may not be null here, unlike a
// group member's above, while preferred_name may. Unknown keys are skipped both in the answer and
// inside a user.
TEST(DsDirectoryUsersAnswer, FollowsTheReadingRules) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"users":[]})", true},
      {R"({"blocked":[]})", false},
      {R"({"users":[{"id":"u1","username":null}]})", false},
      {R"({"users":[{"id":"u1","username":"a","preferred_name":null,"extra":1}],"more":2})", true},
  };
  for (const auto& [body, decodes] : cases) {
    EXPECT_EQ(read<DirectoryUsersResponse>(body, read_directory_users_response).has_value(), decodes) << body;
  }
  auto answer = read<DirectoryUsersResponse>(R"({"users":[{"id":"u1","username":"a"}]})", read_directory_users_response);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->blocked.empty());
  // Comparing the whole record also proves that the fields the body did not give kept their
  // defaults.
  EXPECT_EQ(answer->users[0], (UserWire{.id = "u1", .username = "a"}));
}

TEST(DsAccountStatusAnswer, ReadsAnAbsentOrNullAccountAsNone) {
  for (const char* body : {R"({"account":null})", "{}"}) {
    auto answer = read<AccountStatusResponse>(body, read_account_status_response);
    ASSERT_TRUE(answer) << body;
    EXPECT_FALSE(answer->account);
  }
  auto some = read<AccountStatusResponse>(R"({"account":{"user_id":"u1","identity_version":3}})",
                                          read_account_status_response);
  ASSERT_TRUE(some && some->account);
  EXPECT_EQ(some->account->identity_version, 3);
  EXPECT_EQ(some->account->email, std::nullopt);
  // An account that is present but lacks identity_version fails the whole answer; it is not read
  // as "no account", which would hide a broken answer behind a valid meaning.
  EXPECT_FALSE(read<AccountStatusResponse>(R"({"account":{"user_id":"u1"}})", read_account_status_response));
}

// The status key decides which alternative is read, so it must be found even when it comes after
// device_name, as in the first case. With "not_found" a device_name is ignored, and with "ok" it
// may be missing.
TEST(DsDeviceRevokedAnswer, IsTaggedByStatusAnywhereInTheObject) {
  EXPECT_EQ(parse_device_revoked(R"({"device_name":"Laptop","status":"ok"})"),
            DeviceRevoked(DeviceRevokedOk{.device_name = "Laptop"}));
  EXPECT_EQ(parse_device_revoked(R"({"status":"ok"})"), DeviceRevoked(DeviceRevokedOk{}));
  EXPECT_EQ(parse_device_revoked(R"({"status":"not_found","device_name":"x"})"), DeviceRevoked(DeviceRevokedNotFound{}));
  // The refused bodies are an unknown status, a missing one, a status that is a number, a repeated
  // key, and a second value after the object.
  for (const char* bad : {R"({"status":"gone"})", R"({})", R"({"status":1})",
                          R"({"status":"ok","device_name":"a","device_name":"b"})", R"({"status":"ok"} [])"}) {
    EXPECT_FALSE(parse_device_revoked(bad)) << bad;
  }
}

TEST(DsMessageLookupAnswer, FailsWholeOnAnyBrokenEntry) {
  auto empty = read<MessageLookupResponse>("{}", read_message_lookup_response);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->conversation_id);
  EXPECT_TRUE(empty->reactions.empty());
  // In turn: an entry without its reactions, a reaction without its user_ids, and a key given
  // twice. One bad entry costs the whole answer, so a caller never gets a partial list.
  for (const char* bad : {R"({"reactions":[{"message_id":"m1"}]})",
                          R"({"reactions":[{"message_id":"m1","reactions":[{"emoji":"x"}]}]})",
                          R"({"reactions":[],"reactions":[]})"}) {
    EXPECT_FALSE(read<MessageLookupResponse>(bad, read_message_lookup_response)) << bad;
  }
  // The reaction is in array form, its values taken by position as emoji and then user_ids, while
  // the entry around it is an object whose unknown key x is skipped.
  auto ok = read<MessageLookupResponse>(
      R"({"conversation_id":"c1","reactions":[{"message_id":"m1","x":0,"reactions":[["👍",["u1"]]]}]})",
      read_message_lookup_response);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->reactions[0].reactions[0], (ReactionWire{.emoji = "👍", .user_ids = {"u1"}}));
}

TEST(DsRoomAnswers, FollowTheReadingRules) {
  // A token on its own is not enough for this answer, whereas an identities answer may be an empty
  // object.
  EXPECT_FALSE(read<LivekitTokenResponse>(R"({"token":"t"})", read_livekit_token_response));
  auto none = read<LivekitIdentitiesResponse>("{}", read_livekit_identities_response);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->identities.empty());
  auto nameless = read<LivekitIdentitiesResponse>(R"({"identities":[{"identity":"i","user_id":"u"}]})",
                                                  read_livekit_identities_response);
  ASSERT_TRUE(nameless);
  // An absent name reads as the empty string and an absent kind as none. The two refusals that
  // follow mark the limits: user_id must be there, and a name that is given may not be null.
  EXPECT_EQ(nameless->identities[0], (ResolvedIdentity{.identity = "i", .user_id = "u", .name = "", .kind = std::nullopt}));
  EXPECT_FALSE(read<LivekitIdentitiesResponse>(R"({"identities":[{"identity":"i","name":"n"}]})",
                                               read_livekit_identities_response));
  EXPECT_FALSE(read<LivekitIdentitiesResponse>(R"({"identities":[{"identity":"i","user_id":"u","name":null}]})",
                                               read_livekit_identities_response));
}

TEST(DsRoomUrl, FallsBackToTheConfiguredAddressOnlyForBlankAnswers) {
  EXPECT_EQ(choose_room_url("", "wss://configured"), "wss://configured");
  EXPECT_EQ(choose_room_url("  \t\u3000", "wss://configured"), "wss://configured");
  EXPECT_EQ(choose_room_url(" wss://room ", "wss://configured"), " wss://room ");
}

TEST(DsEmojiAnswer, FollowsTheReadingRules) {
  auto empty = read<EmojiReadResponse>("{}", read_emoji_read_response);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->usable.empty() && empty->objects.empty());
  // An object with just its hash and content type is incomplete, and it fails the answer even
  // though the usable list beside it is fine.
  EXPECT_FALSE(read<EmojiReadResponse>(R"({"usable":[],"objects":[{"content_hash":"h","content_type":"image/png"}]})",
                                       read_emoji_read_response));
}

}  // namespace
}  // namespace venlox::core
