// Group invites, invite links and join requests against the testbed: the tagged answers,
// every refusal text, what each command sends and publishes, the follow-up MLS work that
// is logged and never fails a command, and what the service's world holds afterwards.
#include <set>

#include "../../support/groups_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/core/ds/directory_group.hpp"
#include "venlox/core/ds/invite_calls.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/server/active_server.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/engine/invites/group_invites.hpp"
#include "venlox/engine/invites/invite_links.hpp"
#include "venlox/engine/invites/join_requests.hpp"
#include "venlox/engine/realtime/send_data.hpp"

namespace venlox::engine::invites {
namespace {

using testing::kMlsUser;
using json = nlohmann::json;

// A directory answer for group G: the lists empty, `fields` over them.
std::string directory_answer(const char* fields) {
  // The base answer is one a member would get: the group exists and the caller is authorized. It
  // has no "role" key, so a test about admins has to add one through `fields`.
  json answer = {{"group_id", "G"}, {"exists", true},          {"authorized", true},  {"group", nullptr},
                 {"channels", json::array()},  {"members", json::array()}, {"invite_links", json::array()},
                 {"join_requests", json::array()}};
  // update() replaces whole top-level values and adds new keys. With
  // {"authorized":false,"role":"admin"} the flag flips and a role appears, while group_id stays
  // "G" and the lists stay empty.
  answer.update(json::parse(fields));
  return answer.dump();
}

// Success maps to the empty string, so a table can keep success and failure in one text column and
// check both with one comparison. The value itself is not touched, which lets this work for
// CoreResult<void> too.
template <class T>
std::string error_text(const core::CoreResult<T>& result) {
  return result ? std::string() : core::core_error_to_string(result.error());  // empty: success
}

// ---- the tagged answers, read on their own ----

TEST(invite_records, TaggedAnswersAcceptOnlyTheirTagsAndRequiredFields) {
  struct Case {
    const char* body;
    bool reads;
  };
  // The reader ignores unknown fields and key order, and takes null for an optional name. It
  // refuses a tag in the wrong case, a missing or repeated status, and a body that is not an
  // object.
  const Case created[] = {
      {R"({"status":"ok","invitee_id":"u2","inviter_username":"al","group_name":"G"})", true},
      {R"({"invitee_id":"u2","status":"ok","extra":1})", true},
      {R"({"status":"ok","invitee_id":"u2","inviter_username":null})", true},
      {R"({"status":"no_such_user"})", true},
      {R"({"status":"already_invited"})", true},
      {R"({"status":"ok"})", false},  // invitee_id is required for ok
      {R"({"status":"Ok","invitee_id":"u2"})", false},
      {R"({"invitee_id":"u2"})", false},
      {R"({"status":"ok","status":"ok","invitee_id":"u2"})", false},
      {R"([])", false},
  };
  for (const auto& c : created) EXPECT_EQ(core::read_invite_created(c.body).has_value(), c.reads) << c.body;

  // "blocked" is a known status when an invite is created but not when one is accepted, so each
  // reader has its own set of tags.
  const Case accepted[] = {{R"({"status":"ok","group_id":"G"})", true},
                           {R"({"status":"blocked","group_id":"G"})", false},
                           {R"({"status":"ok"})", false}};
  for (const auto& c : accepted) EXPECT_EQ(core::read_accepted_invite(c.body).has_value(), c.reads) << c.body;

  // Success is spelled "Ok" for join requests and "ok" for invites and links. The match is exact,
  // so a reader must not be switched to the other spelling.
  const Case join_created[] = {{R"({"status":"Ok"})", true},          {R"({"status":"no_such_group"})", true},
                               {R"({"status":"already_member"})", true}, {R"({"status":"already_pending"})", true},
                               {R"({"status":"ok"})", false},          {R"({})", false}};
  for (const auto& c : join_created) EXPECT_EQ(core::read_join_request_created(c.body).has_value(), c.reads) << c.body;

  // requester_id may be null or absent, but group_id must be there. A repeated group_id is refused
  // outright; neither "G" nor "H" is picked.
  const Case reviewed[] = {{R"({"status":"Ok","group_id":"G","requester_id":"u2"})", true},
                           {R"({"status":"Ok","group_id":"G","requester_id":null})", true},
                           {R"({"status":"Ok","group_id":"G"})", true},
                           {R"({"status":"Ok","requester_id":"u2"})", false},
                           {R"({"status":"ok","group_id":"G"})", false},
                           {R"({"status":"Ok","group_id":"G","group_id":"H"})", false}};
  for (const auto& c : reviewed) EXPECT_EQ(core::read_reviewed_join_request(c.body).has_value(), c.reads) << c.body;

  const Case redeemed[] = {{R"({"status":"ok","group_id":"G"})", true},
                           {R"({"status":"ok","group_id":"G","group_name":null})", true},
                           {R"({"status":"ok","group_name":"n"})", false},
                           {R"({"status":"gone","group_id":"G"})", false}};
  for (const auto& c : redeemed) EXPECT_EQ(core::read_redeem_invite_link(c.body).has_value(), c.reads) << c.body;

  // The readers themselves report the precise cause. The commands replace it with a general "error
  // decoding response body", as the tables further down expect, so this detail has to be checked
  // here.
  auto wrong = core::read_join_request_created(R"({"status":"ok"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "unknown variant `ok`, expected `Ok`, `no_such_group`, `already_member`, `already_pending`");
  auto missing = core::read_preview_invite_link(R"({"group_name":"G"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `status`");
}

// ---- the token and its clean-up ----

TEST(invite_records, APreviewIsWrittenWithItsGroupNameOrNull) {
  const std::pair<InviteLinkPreview, std::string> cases[] = {
      {InviteLinkPreview{.group_name = "G"}, R"({"group_name":"G"})"},
      {InviteLinkPreview{}, R"({"group_name":null})"},
  };
  // The dump is compared as text, which also pins that an unset name is written as an explicit
  // null and that the key is not dropped.
  for (const auto& [preview, text] : cases) EXPECT_EQ(to_json(preview).dump(), text);
}

TEST(invite_records, ARedeemedLinkIsWrittenWithItsGroupAndItsNameOrNull) {
  const std::pair<RedeemedInviteLink, std::string> cases[] = {
      {RedeemedInviteLink{.group_id = "g1", .group_name = "G"}, R"({"group_id":"g1","group_name":"G"})"},
      {RedeemedInviteLink{.group_id = "g1"}, R"({"group_id":"g1","group_name":null})"},
  };
  for (const auto& [redeemed, text] : cases) EXPECT_EQ(to_json(redeemed).dump(), text);
}

// The expected shape is 16 characters of selector, a dot and 43 characters of secret, 16 + 1 + 43
// = 60 in total. The later tests cut tokens at the same positions.
TEST(invite_link_token, MintedTokenIsSelectorDotSecretAndTheHashCoversTheSecretText) {
  std::set<std::string> tokens;
  for (int i = 0; i < 4; ++i) {
    auto minted = mint_invite_link_token();
    ASSERT_TRUE(minted);
    const std::string token(minted->token_text());
    ASSERT_EQ(token.size(), kInviteTokenLength);
    EXPECT_EQ(token[16], '.');
    EXPECT_EQ(token.substr(0, 16), minted->selector);
    // Every character must come from letters, digits, '-', '_' and the dot. None of these needs
    // escaping in a URL path, and none is the '?' or '#' at which pasted text is cut.
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos);
    const std::string secret = token.substr(17);
    ASSERT_EQ(secret.size(), 43u);
    // The hash runs over the characters of the secret as they appear in the token, without
    // decoding them first, and is kept as hex. Hashing anything else would leave the stored hash
    // unequal to one worked out from a pasted token.
    EXPECT_EQ(minted->secret_hash, api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(secret))));
    EXPECT_EQ(minted->secret_hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    tokens.insert(token);
  }
  // The set drops repeats, so a size of 4 after four rounds means that no two minted tokens were
  // equal.
  EXPECT_EQ(tokens.size(), 4u);
}

TEST(invite_link_token, PastedTextReducesToTheBareTokenOrStaysTrimmed) {
  // The sample has a 14 character secret where a minted one has 43, and it includes '_' and '-',
  // so the clean-up is shown to work on the token's shape and alphabet.
  const std::string token = "AbCdEfGhIjKlMnOp.secret_part-09";
  struct Case {
    std::string input;
    std::string sent;
  };
  // Text is cut down only when a selector, one dot and a secret remain after trimming, dropping
  // the link prefix and cutting at '?' or '#'. "abc.de=f" has a character outside the alphabet,
  // "abc.def.ghi" has two dots and ".secret" an empty part, so these come back merely trimmed. The
  // link prefix without a token also keeps its full text.
  const Case cases[] = {
      {token, token},
      {"  " + token + "\n", token},
      {"https://venlox.app/invite/" + token, token},
      {"https://venlox.app/invite/" + token + "?x#y", token},
      {"https://venlox.app/invite/" + token + "#frag", token},
      {"\t" + token + " ?utm=1 ", token},
      {" no-dot-here ", "no-dot-here"},
      {"abc.de=f", "abc.de=f"},
      {"abc.d+e", "abc.d+e"},
      {"abc.def.ghi", "abc.def.ghi"},
      {".secret", ".secret"},
      {"selector.", "selector."},
      {" https://venlox.app/invite/ ", "https://venlox.app/invite/"},
      {"a.b", "a.b"},  // the parts' lengths are not checked
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_invite_token(c.input), c.sent) << c.input;
}

TEST(invite_link_token, RefusedStatusesReadAsTheirTexts) {
  EXPECT_EQ(invite_link_status_error(429).display(), "too many attempts \u2014 wait a few minutes and try again");
  // The size is in bytes: 18 before the dash, 3 for the dash in UTF-8 and 33 after it make 54. A
  // differently encoded source or a plain hyphen would change the count.
  EXPECT_EQ(std::string("too many attempts \u2014 wait a few minutes and try again").size(), 54u);
  // Apart from 429, the statuses tried here share one text, so the user is not told whether a link
  // is unknown, expired or refused for another reason.
  for (unsigned status : {400u, 403u, 404u, 410u, 500u}) {
    EXPECT_EQ(invite_link_status_error(status).display(), "this invite link is not valid") << status;
  }
}

// ---- against the testbed ----

class InvitesTest : public testing::GroupsTest {
 protected:
  // alice is the user who runs the commands, bob is the usual invitee or requester, and nine is
  // the admin of groups that alice does not belong to.
  void seed_users() {
    seed({{"users",
           {{{"id", kMlsUser}, {"username", "alice"}},
            {{"id", "u2"}, {"username", "bob"}},
            {{"id", "u9"}, {"username", "nine"}}}}});
  }
  // Returns the payloads in the order they were relayed, and an empty list for a room that got
  // none. Posts are follow-up work of a command, so the tests call settle() before they read them.
  // Objects compare without regard to key order.
  std::vector<json> room_payloads(const std::string& room) {
    std::vector<json> out;
    for (const auto& entry : relayed()) {
      if (entry["room"] == room) out.push_back(json(entry["payload"]));
    }
    return out;
  }
  bool logged(std::string_view text) { return log_text().find(text) != std::string::npos; }
  // Joins the conversation's roster with the users whose invites are still pending, in that order,
  // so an invitee appears before accepting. With alice in the group and bob invited the result is
  // {"u1", "u2"}. Duplicates are not removed, so a user found in both places would be listed
  // twice.
  std::vector<std::string> catch_up_roster(const std::string& group) {
    std::vector<std::string> out;
    on_world([&](testbed::DsWorld& world) {
      for (const auto& m : world.conversations[group].roster) out.push_back(m.user_id);
      for (auto& invitee : testbed::pending_invitees(world, group)) out.push_back(invitee);
    });
    return out;
  }
};

class invite_commands : public InvitesTest {};

TEST_F(invite_commands, EachCreateAnswerBecomesItsTextAndOnlyOkFollowsUp) {
  seed_group("G", "Crew", {{kMlsUser, "admin"}});
  struct Case {
    const char* answer;
    unsigned status;
    std::string error;  // empty: success
  };
  // The refusal text quotes the identifier with its spaces, as typed. An "ok" without invitee_id,
  // an unknown status and a body that is not JSON end in the same decode text, while an HTTP error
  // shows its status and the raw body.
  const Case cases[] = {
      {R"({"status":"no_such_user"})", 200, "user ' bob ' not found"},
      {R"({"status":"self_invite"})", 200, "cannot invite yourself to a group"},
      {R"({"status":"blocked"})", 200, "message request pending"},
      {R"({"status":"already_member"})", 200, "that user is already a member of this group"},
      {R"({"status":"already_invited"})", 200, "a pending invite already exists for this user"},
      {R"({"status":"ok"})", 200, "ds_post /v1/invites/create decode: error decoding response body"},
      {R"({"status":"maybe"})", 200, "ds_post /v1/invites/create decode: error decoding response body"},
      {R"(not json)", 200, "ds_post /v1/invites/create decode: error decoding response body"},
      {R"({"error":"forbidden"})", 403, R"(ds_post /v1/invites/create 403 Forbidden: {"error":"forbidden"})"},
  };
  for (const auto& c : cases) {
    // The canned answer has to be set before the command runs, since it stands for the service's
    // reply to the request that the command is about to send.
    answer_once(core::kInviteCreatePath, c.status, c.answer);
    auto sent = run(send_group_invite(handle(), "G", kMlsUser, " bob "));
    EXPECT_EQ(error_text(sent), c.error) << c.answer;
  }
  // Waiting comes first because a missing post or log line proves nothing while background work
  // may still be running.
  settle();
  EXPECT_TRUE(relayed().empty());
  EXPECT_FALSE(logged("send_group_invite: reconcile"));
  // The identifier is sent as given, with a new id each time.
  const auto bodies = bodies_sent_to(core::kInviteCreatePath);
  // Nine cases must give exactly nine requests, so a refused or unreadable answer does not make
  // the command send its invite again.
  ASSERT_EQ(bodies.size(), std::size(cases));
  std::set<std::string> ids;
  for (const auto& body : bodies) {
    const json sent = json::parse(body);
    EXPECT_EQ(sent["invitee_identifier"], " bob ");
    EXPECT_EQ(sent["inviter_id"], kMlsUser);
    ids.insert(sent["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), bodies.size());
}

TEST_F(invite_commands, AnOkWithoutNamesNotifiesTheAnswersInviteeWithNulls) {
  seed_group("G", "Crew", {{kMlsUser, "admin"}});
  // The answer names u7 although the request asked for "someone-else". The notice has to go to the
  // id the service resolved, because the typed identifier may be a username and then would not
  // name an inbox.
  answer_once(core::kInviteCreatePath, 200, R"({"status":"ok","invitee_id":"u7"})");
  auto sent = run(send_group_invite(handle(), "G", kMlsUser, "someone-else"));
  ASSERT_TRUE(sent) << sent.error().display();
  settle();
  EXPECT_TRUE(room_payloads("inbox-someone-else").empty());
  EXPECT_EQ(room_payloads("inbox-u7"),
            std::vector<json>{json::parse(R"({"type":"membership_changed","group_id":"G","kind":"invite",
                                              "inviter_username":null,"group_name":null})")});
}

// Nothing is canned here, so the testbed's own rules answer. The first invite goes out by username
// and the last one by the id u2, and both forms find the same user.
TEST_F(invite_commands, TheServiceKeepsOnePendingInvitePerUserAndRostersTheInvitee) {
  seed_users();
  seed_group("G", "Crew", {{kMlsUser, "admin"}});
  auto first = run(send_group_invite(handle(), "G", kMlsUser, "bob"));
  ASSERT_TRUE(first) << first.error().display();
  auto again = run(send_group_invite(handle(), "G", kMlsUser, "bob"));
  EXPECT_EQ(error_text(again), "a pending invite already exists for this user");
  auto self = run(send_group_invite(handle(), "G", kMlsUser, "alice"));
  EXPECT_EQ(error_text(self), "cannot invite yourself to a group");
  auto nobody = run(send_group_invite(handle(), "G", kMlsUser, "carol"));
  EXPECT_EQ(error_text(nobody), "user 'carol' not found");
  settle();
  // Four invites were attempted, but bob's inbox holds a single notice: the three refusals sent
  // nothing. The names in it come from the service's answer, not from the caller.
  EXPECT_EQ(room_payloads("inbox-u2"),
            std::vector<json>{json::parse(R"({"type":"membership_changed","group_id":"G","kind":"invite",
                                              "inviter_username":"alice","group_name":"Crew"})")});
  // u2 has not accepted yet and is counted through the pending invite. Revoking that invite below
  // takes the user out again.
  EXPECT_EQ(catch_up_roster("G"), (std::vector<std::string>{kMlsUser, "u2"}));

  auto listed = run(list_group_invites(handle(), "G", kMlsUser));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].invitee_id, "u2");
  EXPECT_EQ((*listed)[0].invitee_username, std::optional<std::string>("bob"));
  EXPECT_EQ((*listed)[0].inviter_id, kMlsUser);

  // Revoked: off the roster and the list; the group's room is told.
  auto revoked = run(revoke_group_invite(handle(), (*listed)[0].id, "G", kMlsUser));
  // The invite id comes from the list, since sending an invite does not hand it to this test. The
  // group id is passed along as well, because the notice goes to the group's room.
  ASSERT_TRUE(revoked) << revoked.error().display();
  settle();
  EXPECT_EQ(catch_up_roster("G"), std::vector<std::string>{kMlsUser});
  EXPECT_TRUE(run(list_group_invites(handle(), "G", kMlsUser))->empty());
  // This notice carries no "kind", "inviter_username" or "group_name", unlike the one that an
  // invitee gets.
  EXPECT_EQ(room_payloads("G"), std::vector<json>{json::parse(R"({"type":"membership_changed","group_id":"G"})")});
  // A fresh invite may follow the revoked one.
  EXPECT_TRUE(run(send_group_invite(handle(), "G", kMlsUser, "u2")));
}

TEST_F(invite_commands, AcceptDeclineAndRevokeAnswers) {
  seed_group("G", "Crew", {{kMlsUser, "admin"}});
  // The path serves twice: it says which request gets the canned answer and, in the loop, which
  // command is run.
  struct Case {
    std::string_view path;
    unsigned status;
    const char* answer;
    std::string error;
  };
  // Accepting must read its answer, because the caller passes just the invite id and the answer's
  // group_id tells which room to notify. Declining and revoking go by the status alone, so an
  // empty 204 and a 200 with arbitrary text both count as success.
  const Case cases[] = {
      {core::kInviteAcceptPath, 200, R"({"status":"ok","group_id":"G"})", ""},
      {core::kInviteAcceptPath, 200, R"({"status":"blocked","group_id":"G"})",
       "ds_post /v1/invites/accept decode: error decoding response body"},
      {core::kInviteAcceptPath, 200, R"({"status":"ok"})",
       "ds_post /v1/invites/accept decode: error decoding response body"},
      {core::kInviteAcceptPath, 404, R"(gone)", "ds_post /v1/invites/accept 404 Not Found: gone"},
      {core::kInviteDeclinePath, 204, "", ""},
      {core::kInviteDeclinePath, 200, "not read at all", ""},
      {core::kInviteDeclinePath, 409, "no", "ds_post /v1/invites/decline 409 Conflict: no"},
      {core::kInviteRevokePath, 204, "", ""},
      {core::kInviteRevokePath, 403, "admins", "ds_post /v1/invites/revoke 403 Forbidden: admins"},
  };
  for (const auto& c : cases) {
    answer_once(c.path, c.status, c.answer);
    core::CoreResult<void> result;
    // A path added to the table needs its own branch here; without one, no command runs for its
    // row and the canned answer stays unused.
    if (c.path == core::kInviteAcceptPath) result = run(accept_group_invite(handle(), "I1", kMlsUser));
    if (c.path == core::kInviteDeclinePath) result = run(decline_group_invite(handle(), "I1", kMlsUser));
    if (c.path == core::kInviteRevokePath) result = run(revoke_group_invite(handle(), "I1", "G", kMlsUser));
    EXPECT_EQ(error_text(result), c.error) << c.path << " " << c.answer;
  }
  settle();
  // One accepted and one revoked: each told the group's room once; nothing else went out.
  EXPECT_EQ(room_payloads("G").size(), 2u);
  // The total equals the count for room G, so the two successful declines told no room, and
  // neither did the failed commands.
  EXPECT_EQ(relayed().size(), 2u);
  // The whole body is compared as text, which fixes the field names, their order and the absence
  // of extras. The "G" given to the revoke command is not sent to the service; it is used for the
  // room notice.
  EXPECT_EQ(bodies_sent_to(core::kInviteRevokePath).front(), R"({"invite_id":"I1","actor_id":"u1"})");
  EXPECT_EQ(bodies_sent_to(core::kInviteAcceptPath).front(), R"({"invite_id":"I1","user_id":"u1"})");
}

TEST_F(invite_commands, ListsNeedAStandingAndNeverAnswerFromStoredData) {
  seed_users();
  seed_group("G", "Crew", {{"u9", "admin"}});
  auto outsider = run(list_group_invites(handle(), "G", kMlsUser));
  EXPECT_EQ(error_text(outsider), "core_error:not_group_member: you are not a member of this group");

  // Both invites are for the same user and group and differ in status, so the single entry read
  // below shows that the declined I0 is filtered out.
  seed({{"invite_records",
         {{{"id", "I1"}, {"group_id", "G"}, {"inviter_id", "u9"}, {"invitee_id", kMlsUser}, {"status", "pending"},
           {"created_at", testing::kSeedTime}},
          {{"id", "I0"}, {"group_id", "G"}, {"inviter_id", "u9"}, {"invitee_id", kMlsUser}, {"status", "declined"},
           {"created_at", testing::kSeedTime}}}}});
  // No membership is needed for this list: the caller was just refused as an outsider of G, yet
  // may see the invites addressed to them.
  auto mine = run(get_pending_invites(handle(), kMlsUser));
  ASSERT_TRUE(mine) << mine.error().display();
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0],
            (core::PendingInviteWire{.id = "I1", .group_id = "G", .group_name = "Crew", .inviter_id = "u9",
                                     .inviter_username = "nine", .created_at = testing::kSeedTime}));
  // The same call has just succeeded, so an earlier answer could be at hand. The command must
  // still report the 403 and not fall back on what it read before.
  answer_once("/v1/directory/bootstrap", 403, "down");
  EXPECT_EQ(error_text(run(get_pending_invites(handle(), kMlsUser))), "ds_post /v1/directory/bootstrap 403 Forbidden: down");
}

// ---- links ----

class invite_link_commands : public InvitesTest {
 protected:
  // A link of group G2 (admin u9) made from a freshly minted token; the token.
  std::string seed_link(std::optional<std::int64_t> max_uses, std::optional<std::string> expires_at = {}) {
    // A really minted token gives a selector and hash that belong together, so the service can
    // match the returned text against the stored record.
    auto minted = mint_invite_link_token();
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns a string.
    EXPECT_TRUE(minted);
    // An empty optional is stored as null, meaning no limit on uses or no expiry. The id is fixed
    // as L1, which link_record() looks up, so a test should seed one link at a time.
    seed({{"invite_link_records",
           {{{"id", "L1"}, {"group_id", "G2"}, {"created_by", "u9"}, {"selector", minted->selector},
             {"secret_hash", minted->secret_hash}, {"expires_at", expires_at ? json(*expires_at) : json(nullptr)},
             {"max_uses", max_uses ? json(*max_uses) : json(nullptr)}, {"uses", 0},
             {"created_at", testing::kSeedTime}}}}});
    return std::string(minted->token_text());
  }
  // Copies the record out, so a test can look at it after on_world() has returned. The result is
  // empty if L1 was not seeded, and callers that use -> rely on seed_link() having run.
  std::optional<testbed::DsInviteLink> link_record() {
    std::optional<testbed::DsInviteLink> out;
    on_world([&](testbed::DsWorld& world) {
      if (auto found = world.invite_link_records.find("L1"); found != world.invite_link_records.end()) out = found->second;
    });
    return out;
  }
};

TEST_F(invite_link_commands, CreateChecksStandingThenUsesThenExpiryBeforeSending) {
  seed_group("G", "Crew", {{kMlsUser, "admin"}});
  seed_group("M", "Members", {{"u9", "admin"}, {kMlsUser, "member"}});
  struct Case {
    std::string group;
    std::optional<std::int64_t> hours;
    std::optional<std::int64_t> uses;
    std::string error;
  };
  // Rows with two problems show the order of the checks. In group M zero uses are asked for by a
  // plain member, and the admin text wins; in G zero hours and zero uses give the text about uses.
  // INT64_MAX hours must be refused by the limit, since adding so many hours to a clock time would
  // overflow. kMaxInviteLinkHours + 1 is the first value beyond the limit.
  const Case cases[] = {
      {"G", std::nullopt, 0, "an invite link must allow at least one use"},
      {"G", std::nullopt, -5, "an invite link must allow at least one use"},
      {"G", 0, 0, "an invite link must allow at least one use"},
      {"G", 0, std::nullopt, "an expiry must be in the future"},
      {"G", -3, 1, "an expiry must be in the future"},
      {"G", INT64_MAX, std::nullopt, "an expiry can be at most 1756800 hours away"},
      {"G", kMaxInviteLinkHours + 1, 1, "an expiry can be at most 1756800 hours away"},
      {"M", std::nullopt, 0, "core_error:group_admin_only: only group admins can create invite links"},
      {"Nowhere", std::nullopt, 0, "core_error:not_group_member: you are not a member of this group"},
  };
  for (const auto& c : cases) {
    auto made = run(create_group_invite_link(handle(), c.group, kMlsUser, c.hours, c.uses));
    EXPECT_EQ(error_text(made), c.error) << c.group;
  }
  // The bad values are caught on the client, so the create endpoint must not have been called
  // once, whichever check refused the row.
  EXPECT_TRUE(bodies_sent_to(core::kInviteLinkCreatePath).empty());
}

TEST_F(invite_link_commands, CreateSendsSelectorAndHashOnlyAndShowsTheTokenOnce) {
  seed_group("G", "Crew", {{kMlsUser, "admin"}});
  // Taken before the command so that its own reading of the clock lies between this one and the
  // one made after it. The expiry must then fall between both readings plus 24 hours. An expiry
  // text cut to whole seconds could drop below the lower bound.
  const auto before = std::chrono::system_clock::now();
  auto made = run(create_group_invite_link(handle(), "G", kMlsUser, 24, 1));
  ASSERT_TRUE(made) << made.error().display();
  const json shown = created_invite_link_json(*made);
  const std::string token = shown["token"];
  ASSERT_EQ(token.size(), 60u);
  EXPECT_EQ(token[16], '.');
  EXPECT_EQ(shown["url"], "https://venlox.app/invite/" + token);
  EXPECT_EQ(shown["max_uses"], 1);
  EXPECT_EQ(shown["id"].get<std::string>().size(), 26u);
  const std::string expires = shown["expires_at"];
  // The offset is written as "+00:00", not as "Z". The check guards the exact text, as the parsed
  // time alone would not show the difference.
  ASSERT_TRUE(expires.ends_with("+00:00")) << expires;
  const auto expiry = api::parse_rfc3339(expires);
  ASSERT_TRUE(expiry);
  EXPECT_GE(*expiry, before + std::chrono::hours(24));
  EXPECT_LE(*expiry, std::chrono::system_clock::now() + std::chrono::hours(24));

  const auto bodies = bodies_sent_to(core::kInviteLinkCreatePath);
  ASSERT_EQ(bodies.size(), 1u);
  const std::string secret = token.substr(17);
  // Looks for the first 8 characters of the secret, so that sending even a part of it from its
  // start would be noticed, not just the full text.
  EXPECT_EQ(bodies[0].find(secret.substr(0, 8)), std::string::npos) << bodies[0];
  const json sent = json::parse(bodies[0]);
  EXPECT_EQ(sent["selector"], token.substr(0, 16));
  // The hash is worked out again from the token shown to the user, which proves that the link
  // handed out and the record sent belong together.
  EXPECT_EQ(sent["secret_hash"], api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(secret))));
  EXPECT_EQ(sent["created_by"], kMlsUser);
  // The user sees the very text that was sent, so the expiry is formatted once and not computed a
  // second time for display.
  EXPECT_EQ(sent["expires_at"], expires);

  // Leaving out both limits is allowed and gives nulls, which differs from passing zero: that is
  // refused, as the table in the previous test shows.
  auto open_ended = run(create_group_invite_link(handle(), "G", kMlsUser, std::nullopt, std::nullopt));
  ASSERT_TRUE(open_ended);
  EXPECT_EQ(created_invite_link_json(*open_ended)["expires_at"], nullptr);
  EXPECT_EQ(json::parse(bodies_sent_to(core::kInviteLinkCreatePath).back())["max_uses"], nullptr);

  auto listed = run(list_group_invite_links(handle(), "G", kMlsUser));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].is_live && (*listed)[1].is_live);
  // The token reaches neither the log nor the service's list.
  EXPECT_FALSE(logged(secret));
}

// A link made while this run talks to a chosen server carries that server's origin: the
// built-in public address would send its readers to another deployment.
TEST_F(invite_link_commands, ALinkOnAChosenServerStartsWithThatServersOrigin) {
  seed_group("G", "Crew", {{kMlsUser, "admin"}});
  // The testbed chosen as the server: the requests keep going there.
  const std::string testbed = handle()->config().api_url;
  // The origin is used as the link's prefix below, so the test first makes sure that it is the
  // local testbed and has the form expected.
  ASSERT_TRUE(testbed.starts_with("https://127.0.0.1:")) << testbed;
  core::set_active_server(handle()->process().server(), core::ActiveServer{.origin = testbed});
  auto made = run(create_group_invite_link(handle(), "G", kMlsUser, std::nullopt, std::nullopt));
  // The choice is undone before the result is asserted. If the order were swapped, a failed ASSERT
  // would leave the test with the chosen server still set.
  core::set_active_server(handle()->process().server(), std::nullopt);
  ASSERT_TRUE(made) << made.error().display();
  const json shown = created_invite_link_json(*made);
  EXPECT_EQ(shown["url"], testbed + "/invite/" + shown["token"].get<std::string>());
  // Back on the built-in deployment, the public address again.
  auto built_in = run(create_group_invite_link(handle(), "G", kMlsUser, std::nullopt, std::nullopt));
  ASSERT_TRUE(built_in);
  EXPECT_TRUE(created_invite_link_json(*built_in)["url"].get<std::string>().starts_with("https://venlox.app/invite/"));
}

TEST_F(invite_link_commands, ListAndRevokeAnswers) {
  seed_group("G", "Crew", {{kMlsUser, "admin"}});
  struct Case {
    const char* directory;
    std::string error;
  };
  // An unauthorized answer is refused as a non-member even with the admin role in it, so
  // membership is judged before the role. A missing role and "Admin" both fail, because the role
  // must be exactly "admin".
  const Case cases[] = {
      {R"({"authorized":false,"role":"admin"})", "core_error:not_group_member: you are not a member of this group"},
      {R"({})", "core_error:group_admin_only: only group admins can view invite links"},
      {R"({"role":"Admin"})", "core_error:group_admin_only: only group admins can view invite links"},
      {R"({"role":"admin"})", ""},
  };
  for (const auto& c : cases) {
    // Each row lays its fields over the default directory answer, whose link list is empty. The
    // last row therefore succeeds with nothing to list.
    answer_once("/v1/directory/group", 200, directory_answer(c.directory));
    EXPECT_EQ(error_text(run(list_group_invite_links(handle(), "G", kMlsUser))), c.error) << c.directory;
  }
  // Revoking takes a link id but no group, so no directory answer is prepared here. The service
  // decides on the caller's standing, and its 403 is passed on with its text.
  answer_once(core::kInviteLinkRevokePath, 403, "only admins");
  EXPECT_EQ(error_text(run(revoke_group_invite_link(handle(), "L9", kMlsUser))),
            "ds_post /v1/invite-links/revoke 403 Forbidden: only admins");
}

TEST_F(invite_link_commands, PreviewAndRedeemStatusesBecomeTheirTexts) {
  struct Case {
    unsigned status;
    const char* body;
    std::string preview;  // the group name shown, or the error
    std::string redeem;
  };
  const std::string too_many = "too many attempts \u2014 wait a few minutes and try again";
  // The two commands differ on 404: a preview succeeds with no group name, while redeeming is an
  // error. They also differ on a bare "ok", since a preview can do without the name but redeeming
  // needs the group_id.
  const Case cases[] = {
      {404, "", "null", "this invite link is not valid"},
      {429, "", too_many, too_many},
      {410, "", "this invite link is not valid", "this invite link is not valid"},
      {500, "", "this invite link is not valid", "this invite link is not valid"},
      {200, R"({"status":"nope"})", "ds_post /v1/invite-links/preview decode: error decoding response body",
       "ds_post /v1/invite-links/redeem decode: error decoding response body"},
      {200, R"({"status":"ok"})", "null", "ds_post /v1/invite-links/redeem decode: error decoding response body"},
  };
  for (const auto& c : cases) {
    answer_once(core::kInviteLinkPreviewPath, c.status, c.body);
    auto preview = run(preview_group_invite_link(handle(), "sel.sec", kMlsUser));
    // One column covers both outcomes: a successful preview gives the JSON text of its group name,
    // here "null", and a failed one gives its error text.
    EXPECT_EQ(preview ? to_json(*preview)["group_name"].dump() : error_text(preview), c.preview) << c.status;
    answer_once(core::kInviteLinkRedeemPath, c.status, c.body);
    EXPECT_EQ(error_text(run(redeem_group_invite_link(handle(), "sel.sec", kMlsUser))), c.redeem) << c.status;
  }
  // A fresh attempt id each time, even for the same token.
  std::set<std::string> attempts;
  for (const auto& body : bodies_sent_to(core::kInviteLinkPreviewPath)) attempts.insert(json::parse(body)["attempt_id"]);
  for (const auto& body : bodies_sent_to(core::kInviteLinkRedeemPath)) attempts.insert(json::parse(body)["attempt_id"]);
  // Six rows with one preview and one redeem each make twelve ids. The set reaches that size only
  // if no id is shared, neither between rows nor between the two commands.
  EXPECT_EQ(attempts.size(), 2 * std::size(cases));
}

TEST_F(invite_link_commands, RedeemingJoinsOnceCountsOneUseAndAnnounces) {
  seed_users();
  seed_group("G2", "Second", {{"u9", "admin"}});
  // The link allows a single use, so a preview or a repeated redeem that counted as a use would
  // show up in the checks below.
  const std::string token = seed_link(1);
  auto preview = run(preview_group_invite_link(handle(), "https://venlox.app/invite/" + token + "?x#y", kMlsUser));
  ASSERT_TRUE(preview) << preview.error().display();
  EXPECT_EQ(preview->group_name, std::optional<std::string>("Second"));

  // Leading spaces, the link prefix and the query are all in the input, while the body checked
  // afterwards must hold the bare token.
  auto redeemed = run(redeem_group_invite_link(handle(), "  https://venlox.app/invite/" + token + "?x#y", kMlsUser));
  ASSERT_TRUE(redeemed) << redeemed.error().display();
  EXPECT_EQ(redeemed->group_id, "G2");
  EXPECT_EQ(redeemed->group_name, std::optional<std::string>("Second"));
  EXPECT_EQ(json::parse(bodies_sent_to(core::kInviteLinkRedeemPath).back())["token"], token);
  EXPECT_EQ(link_record()->uses, 1);
  // No GroupInfo was ever published, so the external join fails, is logged, and the
  // redeem still succeeds.
  EXPECT_TRUE(logged("[mls] redeem_group_invite_link: external_join G2: "));
  // The failed external join was found in the log before this wait, so the command itself makes
  // that attempt before it returns. The notice to the group's room may still be on its way and
  // needs the wait.
  settle();
  EXPECT_EQ(room_payloads("G2"), std::vector<json>{json::parse(R"({"type":"membership_changed","group_id":"G2"})")});
  const auto group = world_group("G2");
  ASSERT_TRUE(group);
  ASSERT_EQ(group->members.size(), 2u);
  // The new member stands behind the seeded admin u9, so index 1 is the user who redeemed the
  // link.
  EXPECT_EQ(group->members[1].user_id, kMlsUser);
  // Redeeming again as a member uses nothing up; the spent link lists as not live.
  EXPECT_TRUE(run(redeem_group_invite_link(handle(), token, kMlsUser)));
  // The link's one use is already spent, yet the redeem above succeeds. The service must therefore
  // recognise a member before it judges the link's remaining uses.
  EXPECT_EQ(link_record()->uses, 1);
}

TEST_F(invite_link_commands, TheServiceJudgesTokensByItsClockAndLimitsFailures) {
  seed_users();
  seed_group("G2", "Second", {{"u9", "admin"}});
  // The date is long past but the number of uses is unlimited, so expiry is the one reason for
  // this link to be refused.
  const std::string token = seed_link(std::nullopt, "2000-01-01T00:00:00+00:00");
  // Expired by the service's clock, whatever `now` the client sends.
  EXPECT_EQ(error_text(run(redeem_group_invite_link(handle(), token, kMlsUser))), "this invite link is not valid");
  EXPECT_EQ(link_record()->uses, 0);

  // A wrong secret on a known selector fails like an unknown token.
  std::string wrong = token;
  // Replaces the last character by one that surely differs: an 'A' becomes 'B', and anything else
  // becomes 'A'. The selector and the length stay the same, so the service finds the record and
  // fails on the secret.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  on_world([](testbed::DsWorld& world) { world.link_guard.limit = 3; });
  // With the limit at 3, three wrong previews are still answered as unknown links. The fourth,
  // after the loop, is turned away before the token matters.
  for (int i = 0; i < 3; ++i) {
    auto preview = run(preview_group_invite_link(handle(), wrong, kMlsUser));
    ASSERT_TRUE(preview) << i << ": " << preview.error().display();
    EXPECT_EQ(preview->group_name, std::nullopt) << i;  // 404: shown as no group
  }
  EXPECT_EQ(error_text(run(preview_group_invite_link(handle(), wrong, kMlsUser))),
            "too many attempts \u2014 wait a few minutes and try again");
  // This token got the "not valid" text at the start of the test. The changed answer shows that
  // failed previews also block redeeming, even when the secret is right.
  EXPECT_EQ(error_text(run(redeem_group_invite_link(handle(), token, kMlsUser))),
            "too many attempts \u2014 wait a few minutes and try again");
}

TEST_F(invite_link_commands, ARepeatedAttemptIdIsJudgedOnce) {
  seed_users();
  seed_group("G2", "Second", {{"u9", "admin"}});
  const std::string token = seed_link(std::nullopt);
  // The request is built by hand because the redeem command makes a new attempt id for each call
  // and so cannot repeat one.
  const core::RedeemInviteLinkRequest request{
      .token = token, .user_id = kMlsUser, .attempt_id = "01JATTEMPT0000000000000000", .now = testing::kSeedTime};
  auto first = run(core::ds_typed_read_text(handle(), std::string(core::kInviteLinkRedeemPath),
                                            core::RequestClass::Write, api::to_wire_json(request)));
  ASSERT_TRUE(first) << first.error().display();
  // Out of the group again: a second judgement would count a second use.
  on_world([](testbed::DsWorld& world) { std::erase_if(world.groups["G2"].members, [](auto& m) { return m.user_id == kMlsUser; }); });
  auto repeat = run(core::ds_typed_read_text(handle(), std::string(core::kInviteLinkRedeemPath),
                                             core::RequestClass::Write, api::to_wire_json(request)));
  ASSERT_TRUE(repeat) << repeat.error().display();
  // The user was removed in between, so a new judgement would have joined them again and raised
  // the count to 2. An equal answer and a count of 1 show that the service replied from the first
  // attempt.
  EXPECT_EQ(*repeat, *first);
  EXPECT_EQ(link_record()->uses, 1);
}

// ---- join requests ----

class join_request_commands : public InvitesTest {};

TEST_F(join_request_commands, CreateAnswersBecomeTheirTexts) {
  seed_group("G2", "Second", {{"u9", "admin"}});
  struct Case {
    unsigned status;
    const char* answer;
    std::string error;
  };
  // The lower-case "ok" fails to decode because this endpoint answers "Ok". Of the refusals, the
  // missing group alone carries a core_error tag in its text; the two about the user's own state
  // are plain sentences.
  const Case cases[] = {
      {200, R"({"status":"no_such_group"})", "core_error:group_gone: group not found"},
      {200, R"({"status":"already_member"})", "you are already a member of this group"},
      {200, R"({"status":"already_pending"})", "you already have a pending request for this group"},
      {200, R"({"status":"ok"})", "ds_post /v1/join-requests/create decode: error decoding response body"},
      {500, "boom", "ds_post /v1/join-requests/create 500 Internal Server Error: boom"},
  };
  for (const auto& c : cases) {
    answer_once(core::kJoinRequestCreatePath, c.status, c.answer);
    EXPECT_EQ(error_text(run(request_group_access(handle(), "G2", kMlsUser))), c.error) << c.answer;
  }
  settle();
  // Every row ended in an error, so the group's room must not have been told about a request.
  EXPECT_TRUE(relayed().empty());
}

TEST_F(join_request_commands, ANonMemberAsksOnceAndSeesOnlyItsOwnRequest) {
  seed_users();
  seed_group("G2", "Second", {{"u9", "admin"}});
  ASSERT_TRUE(run(request_group_access(handle(), "G2", kMlsUser)));
  // The second request is refused by the testbed itself, and the check after settle() expects one
  // notice in the room, not two.
  EXPECT_EQ(error_text(run(request_group_access(handle(), "G2", kMlsUser))),
            "you already have a pending request for this group");
  settle();
  // The pending requester may post into the group's room.
  EXPECT_EQ(room_payloads("G2"), std::vector<json>{json::parse(R"({"type":"join_requests_changed","group_id":"G2"})")});
  // A second pending request, by bob, is added so that the group has two on record. Without it,
  // the later checks could not tell filtering from there being nothing else to show.
  seed({{"join_request_records",
         {{{"id", "R0"}, {"group_id", "G2"}, {"requester_id", "u2"}, {"status", "pending"},
           {"created_at", testing::kSeedTime}}}}});

  auto mine = run(get_my_join_request(handle(), "G2", kMlsUser));
  ASSERT_TRUE(mine) << mine.error().display();
  // Two layers are unwrapped: the line above checks that the call succeeded, and this one that a
  // request was found. Having no request is a normal answer and not an error.
  ASSERT_TRUE(*mine);
  EXPECT_EQ((*mine)->requester_id, kMlsUser);
  EXPECT_EQ((*mine)->requester_username, std::optional<std::string>("alice"));
  EXPECT_EQ((*mine)->status, "pending");
  EXPECT_EQ(error_text(run(get_group_join_requests(handle(), "G2", kMlsUser))),
            "core_error:not_group_member: you are not a member of this group");
  // Nobody else's request is shown to a non-member.
  auto directory = run(core::read_directory_group(handle(), "G2", kMlsUser, false));
  ASSERT_TRUE(directory) << directory.error().display();
  // The service holds two requests for G2 but returns one, so the filtering happens in its answer
  // and does not depend on the command picking the right entry.
  ASSERT_EQ(directory->join_requests.size(), 1u);
  EXPECT_EQ(directory->join_requests[0].requester_id, kMlsUser);
  // An empty list reads as none.
  answer_once("/v1/directory/group", 200, directory_answer(R"({"group_id":"G2","authorized":false})"));
  // The answer also says that the caller is not authorized. For one's own request this is no
  // error, unlike for the admin's list, because the person asking is normally not a member.
  EXPECT_FALSE(*run(get_my_join_request(handle(), "G2", kMlsUser)));
}

TEST_F(join_request_commands, OnlyTheExactAdminRoleListsRequests) {
  // The caller is a member whose role is "Admin" with a capital letter, which counts as not being
  // an admin.
  seed_group("G", "Crew", {{kMlsUser, "Admin"}});
  EXPECT_EQ(error_text(run(get_group_join_requests(handle(), "G", kMlsUser))),
            "only group admins can view join requests");
  // Here the role is right but the caller is not authorized, and the membership text wins. The
  // role is looked at after membership.
  answer_once("/v1/directory/group", 200, directory_answer(R"({"authorized":false,"role":"admin"})"));
  EXPECT_EQ(error_text(run(get_group_join_requests(handle(), "G", kMlsUser))),
            "core_error:not_group_member: you are not a member of this group");
}

TEST_F(join_request_commands, ApprovalAdmitsInTheBackgroundAndNotifiesBothRooms) {
  seed_users();
  seed_group("G", "Crew", {{kMlsUser, "admin"}});
  // Two requests with different times are needed to show the order of the list. R1 is then
  // approved and R2 rejected, so the two reviews do not affect each other.
  seed({{"join_request_records",
         {{{"id", "R1"}, {"group_id", "G"}, {"requester_id", "u2"}, {"status", "pending"},
           {"created_at", testing::kSeedTime}},
          {{"id", "R2"}, {"group_id", "G"}, {"requester_id", "u9"}, {"status", "pending"},
           {"created_at", "2026-02-01T00:00:00+00:00"}}}}});
  auto listed = run(get_group_join_requests(handle(), "G", kMlsUser));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "R2");  // newest first

  ASSERT_TRUE(run(approve_join_request(handle(), "R1", kMlsUser)));
  ASSERT_TRUE(run(approve_join_request(handle(), "R1", kMlsUser)));  // repeated: answered "Ok" again
  settle();
  // These lines are looked for after settle(), because adding the user to the tree goes on after
  // the command has answered.
  EXPECT_TRUE(logged("[groups] approve_join_request for G: approved in "));
  EXPECT_TRUE(logged("[groups] approve_join_request for G: added to the tree by "));
  // Just the first notice is compared, since R1 was approved twice and the test leaves open how
  // many notices that gives.
  EXPECT_EQ(room_payloads("inbox-u2").front(),
            json::parse(R"({"type":"membership_changed","group_id":"G","kind":"approval"})"));
  // Once approved, u2 is on the catch-up roster and is listed a single time, although the approval
  // was repeated.
  EXPECT_EQ(catch_up_roster("G"), (std::vector<std::string>{kMlsUser, "u2"}));
  const auto body = json::parse(bodies_sent_to(core::kJoinRequestApprovePath).front());
  EXPECT_EQ(body["request_id"], "R1");
  EXPECT_EQ(body["approver_id"], kMlsUser);
  EXPECT_TRUE(api::parse_rfc3339(body["reviewed_at"].get<std::string>()));

  // Earlier approvals have already posted, so the count is taken beforehand and compared. A
  // rejection must add nothing, neither for the group nor for the requester.
  const auto posts_before = relayed().size();
  ASSERT_TRUE(run(reject_join_request(handle(), "R2", kMlsUser)));
  settle();
  EXPECT_EQ(relayed().size(), posts_before);
  // Approving R1 again was answered as a success, but approving a rejected request is a conflict.
  // A repeat is accepted when it agrees with the earlier decision.
  EXPECT_EQ(error_text(run(approve_join_request(handle(), "R2", kMlsUser))),
            R"(ds_post /v1/join-requests/approve 409 Conflict: {"error":"conflict","message":"the join request was already reviewed"})");
}

TEST_F(join_request_commands, AnApprovalWithoutRequesterTellsNoInbox) {
  seed_group("G", "Crew", {{kMlsUser, "admin"}});
  // The request R1 is not seeded; the canned answer stands in for it. A null requester is a valid
  // reading of an approval, so the command has to succeed without a user to notify.
  answer_once(core::kJoinRequestApprovePath, 200, R"({"status":"Ok","group_id":"G","requester_id":null})");
  ASSERT_TRUE(run(approve_join_request(handle(), "R1", kMlsUser)));
  settle();
  // Joining the room prefix to an empty id would give the room "inbox-". The loop makes sure that
  // no post went to such a room.
  for (const auto& entry : relayed()) EXPECT_NE(entry["room"], "inbox-") << entry.dump();
  EXPECT_TRUE(logged("the approval names no requester"));
  // The missing requester skips the inbox notice but not the work on the tree, which is logged as
  // done.
  EXPECT_TRUE(logged("added to the tree by"));

  // The first answer has the tag in the wrong case and the second lacks the group_id. Both are
  // unreadable, so the command fails here, unlike with a null requester.
  const char* refusals[] = {R"({"status":"ok","group_id":"G"})", R"({"status":"Ok"})"};
  for (const char* answer : refusals) {
    answer_once(core::kJoinRequestApprovePath, 200, answer);
    EXPECT_EQ(error_text(run(approve_join_request(handle(), "R1", kMlsUser))),
              "ds_post /v1/join-requests/approve decode: error decoding response body");
  }
}

// ---- the relay's rooms ----

TEST_F(join_request_commands, TheRelayTakesPostsOnlyIntoRoomsTheSenderBelongsTo) {
  seed_group("G", "Crew", {{kMlsUser, "admin"}});
  seed_group("G2", "Second", {{"u9", "admin"}});
  const json event = json::parse(R"({"type":"ping"})");
  struct Case {
    std::string room;
    bool taken;
  };
  // Any inbox takes posts, even one whose user was not seeded, since notices go to people outside
  // the sender's groups. A group's room needs a tie to that group, and an unknown room is refused
  // like a foreign one.
  const Case cases[] = {{"inbox-anyone", true}, {"G", true}, {"G2", false}, {"nowhere", false}};
  for (const auto& c : cases) {
    // The event is written out and parsed again to turn it into the ordered JSON type that the
    // call is given here.
    auto posted = run(realtime::ds_livekit_send_data(handle(), c.room, nlohmann::ordered_json::parse(event.dump())));
    EXPECT_EQ(posted.has_value(), c.taken) << c.room << ": " << (posted ? "taken" : posted.error().display());
    // The second condition guards the call to error(): if a post expected to be refused was taken,
    // there is no error to read, and the line above has already reported it.
    if (!c.taken && !posted) { EXPECT_NE(posted.error().display().find("403"), std::string::npos) << c.room; }
  }
  // A pending join request opens the group's room to the requester.
  ASSERT_TRUE(run(request_group_access(handle(), "G2", kMlsUser)));
  // The same room refused this sender in the table above. The pending request is the one thing
  // that has changed, so it is what opens the room.
  EXPECT_TRUE(run(realtime::ds_livekit_send_data(handle(), "G2", nlohmann::ordered_json::parse(event.dump()))));
  settle();
  // The refusal is also checked on the testbed's side: a post answered with an error must not have
  // been recorded as sent.
  on_world([](testbed::DsWorld& world) {
    for (const auto& entry : world.sent_data) EXPECT_NE(entry["room"], "nowhere");
  });
}

}  // namespace
}  // namespace venlox::engine::invites
