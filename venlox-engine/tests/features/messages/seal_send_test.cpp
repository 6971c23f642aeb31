// Sealing into a two-member group and posting to the testbed's envelope log: the other
// member opens what was sealed, a seal after a failed post (or a restart) never reuses a
// key, the post is idempotent by envelope id, a sender behind the log head is told the
// head and seals again, and failures sort into permanent and transient.
#include <grovekit/incoming.hpp>

#include "../../support/joined_group_fixture.hpp"
#include "venlox/api/ulid.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/engine/messages/delete_envelope.hpp"
#include "venlox/engine/messages/delete_token.hpp"
#include "venlox/engine/messages/seal.hpp"
#include "venlox/engine/messages/sealed_send.hpp"
#include "venlox/engine/mls/conversation_catch_up.hpp"
#include "../../support/test_values.hpp"

namespace venlox::engine::testing {
namespace {

using testing::bytes_of;

using messages::SealedMessage;

class SealTest : public JoinedGroupTest {
 protected:
  // Seals with the signers held in the state and the group stored in the database, and posts
  // nothing. The binding is made from one fixed envelope id, whichever id a test later posts the
  // result under.
  core::CoreResult<SealedMessage> seal(std::string_view conversation_id, std::string_view text) {
    return messages::seal_application_message(db(), state().ds().signers, conversation_id, bytes_of(text),
                                              messages::control_envelope_binding(std::string(conversation_id), "01J00000000000000000000001"));
  }

  // Makes a single post with no catch-up or second seal, so a test sees the plain outcome:
  // accepted, behind the head, or an error.
  core::CoreResult<core::SendOutcome> post(const core::SendEnvelopeRequest& request) {
    return run(core::ds_send_message(handle(), request));
  }

  // Returns a copy taken inside on_world, so the result can be examined after the world has moved
  // on. A conversation without a log gives an empty list, and find() keeps the lookup from
  // creating one.
  std::vector<testbed::DsEnvelope> logged(const std::string& conversation_id) {
    std::vector<testbed::DsEnvelope> out;
    on_world([&](testbed::DsWorld& world) {
      if (auto log = world.envelope_logs.find(conversation_id); log != world.envelope_logs.end()) {
        out = log->second.envelopes;
      }
    });
    return out;
  }
};

// The group's own catch-up between two seals.
messages::ResealCatchUp group_catch_up() {
  // The parameters are taken by value so that they live in the coroutine's own frame for as long
  // as it is suspended; references could outlast what they refer to.
  return [](std::shared_ptr<core::AppState> state, std::string conversation_id,
            std::string user_id) -> core::asio::awaitable<core::CoreResult<void>> {
    auto catch_up_call = mls::catch_up_mls_group(std::move(state), std::move(conversation_id), std::move(user_id));
    auto caught_up = co_await std::move(catch_up_call);
    // Only success or failure matters to the re-seal, so the value of the catch-up is dropped and
    // its error is passed on.
    if (!caught_up) co_return std::unexpected(std::move(caught_up.error()));
    co_return core::CoreResult<void>{};
  };
}

// ctest selects the suites by their lower-case names.
using seal_testbed = SealTest;

// Seals, lets the post fail, seals again, and only then has the member open both. The group starts
// at epoch 1, and its first message is at generation 0.
TEST_F(seal_testbed, TheOtherMemberOpensWhatIsSealedAndAFailedPostNeverMakesAKeyServeTwice) {
  auto first = seal(kConversation, "hello");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->epoch, 1);
  EXPECT_EQ(first->generation, 0);
  EXPECT_TRUE(first->sent_at.ends_with("+00:00")) << first->sent_at;
  // The conversation, generation and epoch are read from the ciphertext alone, without opening it,
  // and must match what the seal reported.
  EXPECT_EQ(messages::read_message_lineage(first->ciphertext),
            (messages::MessageLineage{.conversation_id = kConversation, .generation = 0, .epoch = 1}));

  // The post fails; the ratchet the seal moved is in the database all the same, so the next
  // seal (from the stored group, as after a restart) takes the next key.
  answer_once(core::kSendMessagePath, 500, "down");
  auto failed = post(messages::control_envelope_request("01J00000000000000000000001", kConversation, *first, std::nullopt));
  ASSERT_FALSE(failed);
  // A 500 may pass, so it must count as transient: the message is kept for another try.
  EXPECT_FALSE(core::is_permanent_failure(failed.error()));
  auto second = seal(kConversation, "again");
  ASSERT_TRUE(second) << second.error().display();

  // An MLS message key serves for one message only, so both texts can be opened only if the second
  // seal moved on to a key of its own, though the first was never delivered.
  EXPECT_EQ(member_opens(first->ciphertext), "hello");
  EXPECT_EQ(member_opens(second->ciphertext), "again");
}

TEST_F(seal_testbed, WithoutAGenerationRowTheSealIsAtGenerationZeroAndWithoutAGroupItIsRefused) {
  // With the row gone the generation has to be taken as 0, as the request body below shows; a
  // missing row is not an error.
  ASSERT_TRUE(db().execute("DELETE FROM mls_generation"));
  auto sealed = seal(kConversation, "x");
  ASSERT_TRUE(sealed) << sealed.error().display();
  const auto body = core::send_envelope_request_json(
      messages::control_envelope_request("01J00000000000000000000002", kConversation, *sealed, "hash"));
  EXPECT_EQ(body["generation"], 0);
  EXPECT_EQ(body["epoch"], 1);
  // The body carries the fixed word "sealed" where a sender id would stand, so the request does
  // not name its sender there.
  EXPECT_EQ(body["sender_id"], "sealed");
  EXPECT_EQ(body["ciphertext"], core::hex_lower(sealed->ciphertext));
  // Absent values take two forms: reply_to_id and push_to are present as null, while push_mentions
  // is left out altogether.
  EXPECT_TRUE(body["reply_to_id"].is_null());
  EXPECT_TRUE(body["push_to"].is_null());
  EXPECT_FALSE(body.contains("push_mentions"));
  EXPECT_EQ(body["delete_token_hash"], "hash");

  // No group is stored for c9, so the seal itself fails, with an error that names the
  // conversation.
  auto none = seal("c9", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "MLS group not initialized for conversation c9");
}

TEST_F(seal_testbed, AnOwnEnvelopeIsRecordedOnceWithItsFirstTime) {
  // The row is planted with a fixed old time, so a later write that replaced it would be seen in
  // recorded_at.
  ASSERT_TRUE(db().execute("INSERT INTO known_envelope (id, kind, recorded_at) VALUES ('e1', 'own', '2026-01-01 00:00:00')"));
  messages::remember_known_envelope(db(), "e1", messages::KnownEnvelopeKind::own);
  // The first record wins: an envelope known as own stays own when it is reported again as opened.
  messages::remember_known_envelope(db(), "e1", messages::KnownEnvelopeKind::opened);
  messages::remember_known_envelope(db(), "e2", messages::KnownEnvelopeKind::opened);
  // group_concat joins all rows of the id into one text, so a second row would appear after a
  // comma. The two dereferences unwrap the query's result and then the value that may be NULL.
  EXPECT_EQ(**db().query_optional_text("SELECT group_concat(id || ':' || kind || ':' || recorded_at, ',') FROM "
                                       "(SELECT * FROM known_envelope WHERE id = 'e1')"),
            "e1:own:2026-01-01 00:00:00");
  EXPECT_EQ(**db().query_optional_text("SELECT kind FROM known_envelope WHERE id = 'e2'"), "opened");
}

TEST_F(seal_testbed, TheLogKeepsOneEnvelopePerIdAndRefusesWhatNoRetryFixes) {
  auto sealed = seal(kConversation, "once");
  ASSERT_TRUE(sealed) << sealed.error().display();
  core::SendEnvelopeRequest request =
      messages::control_envelope_request("01J00000000000000000000003", kConversation, *sealed, "h1");
  request.push_to = std::vector<std::string>{kMemberUser};
  // The second post repeats the id and must be accepted like the first, so a sender that lost the
  // answer can post again without doubling the message.
  for (int i = 0; i < 2; ++i) {
    auto outcome = post(request);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(std::holds_alternative<core::Accepted>(*outcome));
  }
  const auto entries = logged(kConversation);
  ASSERT_EQ(entries.size(), 1u);
  // Still the first place in the log: the repeat neither added an entry nor took a new number.
  EXPECT_EQ(entries[0].seq, 1u);
  EXPECT_EQ(entries[0].ciphertext, request.ciphertext);
  EXPECT_EQ(entries[0].delete_token_hash, "h1");
  EXPECT_EQ(entries[0].push_to, request.push_to);
  EXPECT_EQ(entries[0].epoch, 1);

  struct Case {
    std::string what;
    std::function<void(core::SendEnvelopeRequest&)> change;
    // When empty, the testbed judges the changed request by its own rules; when set, the next post
    // gets this status whatever it holds.
    std::optional<unsigned> forced;  // a status the testbed is made to answer
    unsigned status;
    bool permanent;
  };
  // Each case takes a fresh id, since a repeat of the stored one would be accepted. The 400 and
  // 404 answers are permanent; 503, 429 and a 409 that says only "conflict" are transient. That
  // 409 must come back as a refusal and not as the answer for a sender behind the head.
  const Case cases[] = {
      {"upper-case hex", [](auto& r) { r.id = "01J00000000000000000000004"; r.ciphertext = "ABCD"; }, {}, 400, true},
      {"empty ciphertext", [](auto& r) { r.id = "01J00000000000000000000005"; r.ciphertext.clear(); }, {}, 400, true},
      {"unknown conversation", [](auto& r) { r.id = "01J00000000000000000000006"; r.conversation_id = "c9"; }, {}, 404,
       true},
      {"gone", [](auto& r) { r.id = "01J00000000000000000000007"; }, 404u, 404, true},
      {"unavailable", [](auto& r) { r.id = "01J00000000000000000000008"; }, 503u, 503, false},
      {"throttled", [](auto& r) { r.id = "01J00000000000000000000009"; }, 429u, 429, false},
      {"409 of another kind", [](auto& r) { r.id = "01J0000000000000000000000A"; }, 409u, 409, false},
  };
  for (const auto& c : cases) {
    // Every case changes its own copy, so no change carries over into the next.
    core::SendEnvelopeRequest changed = request;
    c.change(changed);
    if (c.forced) answer_once(core::kSendMessagePath, *c.forced, R"({"error":"conflict"})");
    auto outcome = post(changed);
    ASSERT_FALSE(outcome) << c.what;
    const auto* refused = outcome.error().downcast<core::DsRefused>();
    // Checked before the status is read, because downcast gives null for an error of another type.
    ASSERT_NE(refused, nullptr) << c.what << ": " << outcome.error().display();
    EXPECT_EQ(refused->status, c.status) << c.what;
    EXPECT_EQ(core::is_permanent_failure(outcome.error()), c.permanent) << c.what;
  }
  EXPECT_EQ(logged(kConversation).size(), 1u) << "nothing refused was stored";

  // A conversation the signer is not on the roster of.
  seed({{"conversations", {{{"id", "c-theirs"}, {"kind", "group"},
                            {"roster", {{{"user_id", kMemberUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}}});
  // The request is otherwise the accepted one, so the 403 comes from the roster, which lists only
  // the other member. It is permanent, since posting again would not make the sender a member.
  core::SendEnvelopeRequest theirs = request;
  theirs.id = "01J0000000000000000000000B";
  theirs.conversation_id = "c-theirs";
  auto refused = post(theirs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().downcast<core::DsRefused>()->status, 403);
  EXPECT_TRUE(core::is_permanent_failure(refused.error()));
  EXPECT_TRUE(logged("c-theirs").empty());
}

// First a direct post shows the answer for a stale seal, then the same seal goes through the path
// that recovers from it.
TEST_F(seal_testbed, ASealBelowTheLogHeadIsToldTheHeadAndSealsAgainOnceCaughtUp) {
  ASSERT_EQ(member_commits(), 200u);  // the log's head moves to epoch 2; this device is still at 1
  auto behind = seal(kConversation, "late");
  ASSERT_TRUE(behind) << behind.error().display();
  auto outcome = post(messages::control_envelope_request("01J0000000000000000000000C", kConversation, *behind, std::nullopt));
  ASSERT_TRUE(outcome) << outcome.error().display();
  // Being behind is an outcome and not an error: the result holds a value that tells the sender
  // where the head is.
  EXPECT_EQ(*outcome, core::SendOutcome(core::EpochBehind{.head_epoch = 2, .head_generation = 0}));
  EXPECT_TRUE(logged(kConversation).empty());

  // Carries the stale seal together with the plaintext. The plaintext is needed because a
  // ciphertext made for epoch 1 cannot be turned into one for epoch 2; the text has to be sealed
  // anew.
  messages::SealedEnvelope envelope{.envelope_id = "01J0000000000000000000000D",
                                    .conversation_id = kConversation,
                                    .mls_key = kConversation,
                                    .user_id = kMlsUser,
                                    .label = "send_redaction",
                                    .plaintext = bytes_of("late"),
                                    .sealed = *behind,
                                    .delete_token_hash = std::nullopt};
  // The stale seal is posted first and answered with head epoch 2; the catch-up brings this device
  // there, and the new seal is accepted under the same envelope id.
  auto sent = run(messages::send_sealed_with_reseal(handle(), envelope, group_catch_up()));
  ASSERT_TRUE(sent) << sent.error().display();
  const auto entries = logged(kConversation);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "01J0000000000000000000000D");
  EXPECT_EQ(entries[0].epoch, 2);
  // The pairs are (generation, epoch): the seal was at generation 0 of epoch 1, the head at
  // generation 0 of epoch 2.
  EXPECT_NE(log_text().find("[messages] send_redaction for c1 sealed at (0, 1) but the log head is (0, 2) \u2014 "
                            "catching up and re-sealing (attempt 1)"),
            std::string::npos)
      << log_text();

  // The member, caught up to epoch 2 as well, opens the re-sealed envelope.
  auto ciphertext = api::hex_decode(entries[0].ciphertext);
  ASSERT_TRUE(ciphertext);
  EXPECT_EQ(member_opens(crypto::Bytes(ciphertext->begin(), ciphertext->end())), "late");
}

// The group stays at epoch 1 because no catch-up succeeds, so every new seal is as stale as the
// first. The send has to be bounded, or it would go round for ever.
TEST_F(seal_testbed, WhenCatchingUpCannotHelpTheFourthBehindAnswerEndsTheSend) {
  ASSERT_EQ(member_commits(), 200u);
  auto behind = seal(kConversation, "stuck");
  ASSERT_TRUE(behind) << behind.error().display();
  messages::SealedEnvelope envelope{.envelope_id = "01J0000000000000000000000E",
                                    .conversation_id = kConversation,
                                    .mls_key = kConversation,
                                    .user_id = kMlsUser,
                                    .label = "send_redaction",
                                    .plaintext = bytes_of("stuck"),
                                    .sealed = *behind,
                                    .delete_token_hash = std::nullopt};
  // Taken before the send, so that the count below covers only its own posts.
  const std::size_t posts_before = bodies_sent_to(core::kSendMessagePath).size();
  // A catch-up that cannot bring the group forward (the service refuses it each time).
  auto refused = [](std::shared_ptr<core::AppState>, std::string, std::string) -> core::asio::awaitable<core::CoreResult<void>> {
    co_return std::unexpected(core::CoreError::message("delivery service down"));
  };
  auto sent = run(messages::send_sealed_with_reseal(handle(), envelope, refused));
  ASSERT_FALSE(sent);
  // Four posts are made with a catch-up between each two, so there are three catch-ups: attempt 3
  // is logged and attempt 4 is not.
  EXPECT_EQ(sent.error().display(), "envelope for c1 could not be sealed at the log head after 4 attempts");
  EXPECT_EQ(bodies_sent_to(core::kSendMessagePath).size() - posts_before, 4u);
  // A failed catch-up is logged and does not end the send; the final error speaks of the attempts
  // and not of the catch-up.
  EXPECT_NE(log_text().find("[messages] re-seal catch-up for c1 failed: "), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("(attempt 3)"), std::string::npos);
  EXPECT_EQ(log_text().find("(attempt 4)"), std::string::npos) << "the fourth behind answer ends the send";
  EXPECT_TRUE(logged(kConversation).empty());
}

// Covers the whole way of a delete, from an id made during the call to the text the other member
// reads, with one re-seal in between.
TEST_F(seal_testbed, ADeleteEnvelopeIsRecordedAsOwnAndCarriesTheHashOfItsToken) {
  ASSERT_EQ(member_commits(), 200u);  // behind at first: the re-seal path is part of the road
  auto sent = run(messages::seal_and_send_delete(handle(), kConversation, bytes_of("redact 01J0"), "send_redaction",
                                                 group_catch_up()));
  ASSERT_TRUE(sent) << sent.error().display();
  // The id is made by the call, so the test can check only its form: a ULID is 26 characters long
  // and must parse.
  EXPECT_EQ(sent->envelope_id.size(), 26u);
  EXPECT_TRUE(api::parse_ulid(sent->envelope_id));
  EXPECT_EQ(sent->pre_seal.mls_key, kConversation);
  EXPECT_TRUE(sent->pre_seal.summary.authorized);
  // The envelope must be known as this device's own.
  EXPECT_EQ(**db().query_optional_text("SELECT kind FROM known_envelope WHERE id = ?1",
                                       {std::string_view(sent->envelope_id)}),
            "own");
  const auto entries = logged(kConversation);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, sent->envelope_id);
  // The hash is worked out again from the account seed and the envelope id, so it must belong to
  // the id that was in fact posted, even after the re-seal.
  EXPECT_EQ(entries[0].delete_token_hash, messages::delete_token_digest(kMlsAccountSeed, sent->envelope_id));
  EXPECT_EQ(entries[0].push_to, std::nullopt);
  auto ciphertext = api::hex_decode(entries[0].ciphertext);
  ASSERT_TRUE(ciphertext);
  EXPECT_EQ(member_opens(crypto::Bytes(ciphertext->begin(), ciphertext->end())), "redact 01J0");
}

TEST_F(seal_testbed, ALockedAccountDeletesWithoutAHashAndANonMemberNotAtAll) {
  // Takes the unlocked keys away. The delete is still sent, but there is no seed to make a token
  // from, so it goes without a hash and a log line says so.
  run(state().unlocked_keys().set(std::nullopt));
  auto sent = run(messages::seal_and_send_delete(handle(), kConversation, bytes_of("x"), "send_redaction"));
  ASSERT_TRUE(sent) << sent.error().display();
  auto entries = logged(kConversation);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].delete_token_hash, std::nullopt);
  EXPECT_NE(log_text().find("[messages] no delete capability for envelope " + sent->envelope_id), std::string::npos);

  // The signer leaves the service's roster while the local group stays as it was, so the refusal
  // comes from the membership and not from a missing group.
  on_world([](testbed::DsWorld& world) {
    std::erase_if(world.conversations.at(kConversation).roster,
                  [](const testbed::DsRosterMember& m) { return m.user_id == kMlsUser; });
  });
  auto refused = run(messages::seal_and_send_delete(handle(), kConversation, bytes_of("y"), "send_redaction"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().downcast<core::NotAMember>(), nullptr) << refused.error().display();
  EXPECT_EQ(logged(kConversation).size(), 1u);
  // Only the first delete is recorded: a refused one must leave no known envelope behind, just as
  // it leaves none in the log.
  EXPECT_EQ(**db().query_optional_integer("SELECT count(*) FROM known_envelope"), 1);
}

}  // namespace
}  // namespace venlox::engine::testing
