// Editing a sent message against the in-process testbed: the edit is stored before any post,
// posted under one envelope id (re-sealed after each "epoch_behind", at most four posts),
// applied to the row only once accepted, and otherwise left queued as 'failed' or 'rejected'
// for the outbox passes; a test-only crash between acceptance and the local apply is
// repaired by the next drain with the same envelope id.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../../support/outbox_send_fixture.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/engine/media/image_codec.hpp"
#include "venlox/engine/message_changes/message_edit.hpp"
#include "venlox/engine/outbox/outbox_flush.hpp"
#include "venlox/engine/outbox/outbox_send.hpp"
#include "venlox/engine/outbox/unsent_recovery.hpp"
#include "venlox/engine/stores/message_store/unsent_rows.hpp"

namespace venlox::engine::testing {
namespace {

// SetUp sends this message for every test, so it is both a delivered row in the local database and
// an envelope in the testbed's log before the first edit.
constexpr const char* kDrainOwn = "01HZY3K8Q4W5E6R7T8Y9ZABCD1";
constexpr const char* kEditPath = "/v1/messages/edit";
const std::string kBehind = R"({"error":"epoch_behind","head_epoch":1,"head_generation":0})";

// Gives each test one delivered message reading "original". The helpers then look at an edit from
// three sides: the bodies posted to the edit route, the queued row in outbox_edit, and the message
// row itself. Most tests check that these agree, for example that a refused edit leaves a queued
// row and the old text.
class EditDrainTest : public OutboxSendTest {
 protected:
  // A fatal assertion in the base SetUp returns only from that function. Without the check this
  // one would go on and send through a fixture that never came up.
  void SetUp() override {
    OutboxSendTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(send(request("original", kDrainOwn)));
  }
  // Runs the edit command to its end and hands back its own result. Hooks are passed on to the
  // drain, so a test can stop it between its steps.
  core::CoreResult<void> edit(const std::string& text, outbox::EditDrainHooks hooks = {}) {
    return run(message_changes::edit_message(
        handle(), message_changes::EditRequest{.conversation_id = kConversation, .message_id = kDrainOwn, .user_id = kMlsUser,
                                        .new_content = text, .link_preview = std::nullopt},
        std::move(hooks)));
  }
  // `times` none: every answer until the controls are cleared.
  void answer_edits(unsigned status, std::string body, std::optional<unsigned> times) {
    // The control is added on the server's thread, which owns that state. The lambda captures the
    // arguments by reference, so the call has to finish before this helper returns.
    testbed_.on_server_thread([&](testbed::Server& s) {
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                              .path = kEditPath,
                                              .uses_left = times,
                                              .status = status,
                                              .body = std::move(body)});
    });
  }
  // One entry per request that reached the edit route, in order and including refused ones. A
  // re-post under the same envelope therefore shows up as a repeated id.
  std::vector<std::string> posted_envelope_ids() {
    std::vector<std::string> out;
    for (const auto& body : bodies_sent_to(kEditPath))
      out.push_back(nlohmann::json::parse(body)["envelope_id"].get<std::string>());
    return out;
  }
  // No value means that no edit is queued for the message, which the tests read as delivered or
  // dropped. A failed query also gives no value.
  std::optional<std::string> queued_state() {
    auto r = db().query_optional_text("SELECT send_state FROM outbox_edit WHERE target_message_id = ?1",
                                      {std::string_view(kDrainOwn)});
    return r ? *r : std::nullopt;
  }
  std::optional<std::string> content() {
    auto r = db().query_optional_text("SELECT content FROM message WHERE id = ?1", {std::string_view(kDrainOwn)});
    return r ? *r : std::nullopt;
  }
  // Counts what the service kept, not what was posted: two posts of one envelope id count once,
  // and refused posts count zero.
  std::size_t edits_in_log() {
    std::size_t n = 0;
    for (const auto& e : logged())
      if (e.kind == "edit" && e.target_message_id == std::optional<std::string>(kDrainOwn)) ++n;
    return n;
  }
};
using EditDrain = EditDrainTest;

TEST_F(EditDrain, AnAcceptedEditIsAppliedWithItsTimeAndTheMemberFetchesItUnderItsTarget) {
  auto edited = edit("changed");
  ASSERT_TRUE(edited) << edited.error().display();
  EXPECT_EQ(content(), "changed");
  // SetUp's message is the only row, so one row with edited_at set means that the acceptance was
  // stamped on it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE edited_at IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox_edit"), 0);
  ASSERT_EQ(posted_envelope_ids().size(), 1u);
  const auto body = nlohmann::json::parse(bodies_sent_to(kEditPath)[0]);
  EXPECT_EQ(body["target_message_id"], kDrainOwn);
  EXPECT_EQ(body["sender_id"], kMlsUser);
  EXPECT_TRUE(body["delete_token"].is_string());
  EXPECT_EQ(edits_in_log(), 1u);
  // The id under which the edit was posted must also be noted locally as the account's own
  // envelope, exactly once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM known_envelope WHERE kind = 'own' AND id = '" +
                  body["envelope_id"].get<std::string>() + "'"),
            1);
}

// The rounds share one message and run in order. An edit left queued by one round is still there
// when the next begins, and the new text takes its place. The post counts hold only because the
// older edit is not sent as well.
TEST_F(EditDrain, TheAnswersOfTheEditRouteSortTheQueuedEdit) {
  // The canned status and body answer the first `times` posts, and later posts reach the real
  // route of the testbed. `posts` is what this round alone should send.
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    unsigned times;
    std::size_t posts;
    std::optional<std::string> queued;  // none: delivered and applied
    std::string error;                  // part of the error text when it fails
  };
  // With three "epoch_behind" answers, posts 1 to 3 are refused and post 4 is accepted, so the
  // queue is empty. With four, post 4 is refused too, there is no fifth, and the edit stays
  // 'failed'. A 409 with another body is not re-sealed: one post, then 'failed'. The 404 and the
  // 400 end as 'rejected', the 500 as 'failed'.
  const Case cases[] = {
      {"behind three times", 409, kBehind, 3, 4, std::nullopt, ""},
      {"behind four times", 409, kBehind, 4, 4, "failed", "could not be sealed at the log head after 4 attempts"},
      {"another 409", 409, R"({"error":"conflict"})", 1, 1, "failed", "409"},
      {"not found", 404, R"({"error":"not_found"})", 1, 1, "rejected", "404"},
      {"server error", 500, "down", 1, 1, "failed", "500"},
      // A refusal whose body carries the words of the old text-matched fault is a refusal.
      {"crash words in a body", 400, "simulated process death (test harness)", 1, 1, "rejected", "400"},
  };
  // The recorded posts add up over all rounds, so each round compares against the total at the end
  // of the one before.
  std::size_t before = 0;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_edits(c.status, c.body, c.times);
    auto edited = edit("text " + std::to_string(++round));
    EXPECT_EQ(posted_envelope_ids().size() - before, c.posts);
    before = posted_envelope_ids().size();
    EXPECT_EQ(queued_state(), c.queued);
    if (!c.queued) {
      ASSERT_TRUE(edited) << edited.error().display();
      EXPECT_EQ(content(), "text " + std::to_string(round));
      continue;
    }
    ASSERT_FALSE(edited);
    EXPECT_NE(edited.error().display().find(c.error), std::string::npos) << edited.error().display();
    // Only the first round is accepted, so the row keeps "text 1" through all the later ones.
    EXPECT_NE(content(), "text " + std::to_string(round));
  }
  // The third catch-up is logged once in each of the two "epoch_behind" rounds and never in the
  // rounds with a single post.
  EXPECT_EQ(log_count("catching up and re-sealing (attempt 3)"), 2u) << log_text();
}

TEST_F(EditDrain, TheDraftImageOfAnEditIsStagedAsItsThumbnailBeforeThePost) {
  // One flat colour at three bytes per pixel, 1200 x 600 x 3 = 2,160,000 bytes. The sides are
  // large enough that the thumbnail must be scaled down.
  const media::RgbImage picture{.width = 1200, .height = 600,
                                .pixels = std::vector<std::uint8_t>(std::size_t{1200} * 600 * 3, 90)};
  auto jpeg = media::encode_jpeg(picture, 90);
  ASSERT_TRUE(jpeg);
  auto staged = core::stage_attachment_bytes(state().process().staged(), std::move(*jpeg));
  ASSERT_TRUE(staged);
  // Every post fails, so the edit stays queued and the attachment row staged for it can be
  // inspected after the command returns.
  answer_edits(500, "down", std::nullopt);
  auto edited = run(message_changes::edit_message(
      handle(), message_changes::EditRequest{
                    .conversation_id = kConversation, .message_id = kDrainOwn, .user_id = kMlsUser,
                    .new_content = "now with https://example.com/a",
                    .link_preview = outbox::LinkPreviewDraft{
                        .url = "https://example.com/a", .title = "A", .description = std::nullopt,
                        .image = outbox::DraftImage{.staged_id = staged->id, .width = 1, .height = 1}}}));
  ASSERT_FALSE(edited);
  EXPECT_EQ(queued_state(), "failed");
  // 1200 x 600 is halved to 600 x 300, which keeps the 2:1 shape. The draft claims 1 x 1, so the
  // stored size must come from the decoded picture. FFD8 is the marker that opens a JPEG, and 28
  // characters is the length of a blurhash with 12 components: 6 + 2 x 11.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox_attachment WHERE message_id = '" + std::string(kDrainOwn) +
                  "' AND link_preview = 1 AND width = 600 AND height = 300 AND hex(substr(data, 1, 2)) = 'FFD8' "
                  "AND length(blurhash) = 28"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox_attachment WHERE link_preview = 0"), 0)
      << "the thumbnail never joins the content's attachments";
}

TEST_F(EditDrain, TheServiceHoldsAnEditToTheAuthorOfALiveTarget) {
  struct Case {
    const char* name;
    std::function<void(testbed::DsWorld&)> change;
    std::string status;
  };
  // The changes to the testbed's world are not undone between cases, so the order matters. Each
  // later case has to be refused for its own reason and not for what an earlier one left behind.
  const Case cases[] = {
      {"posted by someone else", [](testbed::DsWorld& w) { w.envelope_posters[kDrainOwn] = kMemberUser; }, "403"},
      {"a forged token", [](testbed::DsWorld& w) {
         // Gives the envelope back to its real author, whom the case before replaced. Otherwise
         // the 403 could come from the poster check and say nothing about the token.
         w.envelope_posters[kDrainOwn] = kMlsUser;
         for (auto& e : w.envelope_logs.at(kConversation).envelopes)
           if (e.id == kDrainOwn) e.delete_token_hash = "AAAA";
       }, "403"},
      {"deleted there", [](testbed::DsWorld& w) { w.deleted_envelopes.insert(kDrainOwn); }, "410"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_world(c.change);
    auto edited = edit(std::string("refused: ") + c.name);
    ASSERT_FALSE(edited);
    // The error text names the route followed by the status, so a refusal from some other request
    // would not satisfy this.
    EXPECT_NE(edited.error().display().find("/v1/messages/edit " + c.status), std::string::npos)
        << edited.error().display();
    EXPECT_EQ(queued_state(), "rejected");
    EXPECT_EQ(content(), "original");
  }
  // None of the three refused posts may have left an edit entry in the service's log.
  EXPECT_EQ(edits_in_log(), 0u);
}

// A post whose connection failed leaves the edit queued, and the command answers as a send
// does when it cannot reach the service: the edit stands and goes out with the next pass.
TEST_F(EditDrain, AnEditWhosePostGotNoAnswerIsAnsweredAsQueuedAndTheNextPassDeliversIt) {
  // Drops the connection of a single post. The pass further down then reaches the service
  // normally.
  testbed_.on_server_thread([](testbed::Server& s) {
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::drop, .path = kEditPath, .uses_left = 1});
  });
  auto edited = edit("while offline");
  ASSERT_TRUE(edited) << edited.error().display();
  // The command reported success, yet the edit is queued as 'failed', the state that later passes
  // pick up again. 'rejected' would keep them away from it.
  EXPECT_EQ(queued_state(), "failed");
  EXPECT_EQ(content(), "original") << "applied only once the service accepted it";
  EXPECT_EQ(log_count("is queued until the service answers"), 1u) << log_text();

  auto flushed = run(outbox::flush_outbox(handle()));
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_EQ(flushed->edits_delivered, std::vector<std::string>{kDrainOwn});
  EXPECT_EQ(content(), "while offline");
  EXPECT_EQ(queued_state(), std::nullopt);
  EXPECT_EQ(edits_in_log(), 1u);
}

TEST_F(EditDrain, ACrashAfterAcceptanceLeavesTheEditQueuedAndTheNextDrainPostsTheSameEnvelope) {
  // The hook runs once the service has accepted the edit and before the row is changed. Returning
  // SimulatedProcessDeath ends the drain there without marking the edit, as a killed process would
  // leave it.
  outbox::EditDrainHooks crash;
  crash.after_accepted = [] { return core::CoreError::boxed<outbox::SimulatedProcessDeath>(); };
  auto edited = edit("survives", crash);
  ASSERT_FALSE(edited);
  EXPECT_EQ(queued_state(), "pending");  // untouched, not marked
  EXPECT_EQ(content(), "original");

  // To this pass the edit looks as if it had never been posted. It posts it again, and only the
  // unchanged envelope id keeps the service from holding two edits.
  auto flushed = run(outbox::flush_outbox(handle()));
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_EQ(flushed->edits_delivered, std::vector<std::string>{kDrainOwn});
  EXPECT_EQ(content(), "survives");
  const auto ids = posted_envelope_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(edits_in_log(), 1u);  // the repeat replaced the first post
}

TEST_F(EditDrain, FlushListsAFailingEditAsFailedAndThenAsDeliveredAndRetryPostsARejectedOne) {
  answer_edits(500, "down", std::nullopt);
  ASSERT_FALSE(edit("later"));
  // The 500 answers are still in force, so the pass tries the queued edit, fails again and must
  // report it under edits_failed.
  auto failing = run(outbox::flush_outbox(handle()));
  ASSERT_TRUE(failing) << failing.error().display();
  EXPECT_EQ(failing->edits_failed, std::vector<std::string>{kDrainOwn});
  EXPECT_TRUE(failing->edits_delivered.empty());

  // With the controls gone the same queued edit is accepted, and it must appear only in the
  // delivered list.
  testbed_.on_server_thread([](testbed::Server& s) { s.state().controls.clear(); });
  auto flushed = run(outbox::flush_outbox(handle()));
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_EQ(flushed->edits_delivered, std::vector<std::string>{kDrainOwn});
  EXPECT_TRUE(flushed->edits_failed.empty());
  EXPECT_EQ(content(), "later");

  // A rejected edit is skipped by passes; retry_message posts it again.
  answer_edits(404, "{}", 1);
  ASSERT_FALSE(edit("retried"));
  ASSERT_EQ(queued_state(), "rejected");
  // The single 404 was used up by the edit above. Had this pass posted the edit, the service would
  // have accepted it and it would be listed as delivered, so two empty lists prove that it was
  // skipped.
  auto skipped = run(outbox::flush_outbox(handle()));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->edits_failed.empty() && skipped->edits_delivered.empty());
  // Takes the id of the message, not of the edit. The message itself was delivered long ago, so
  // what is left to retry is its edit.
  auto retried = run(outbox::retry_message(handle(), kDrainOwn));
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(content(), "retried");
}

TEST_F(EditDrain, AnEditOfADeletedMessageIsDroppedAndAnEditOfARejectedOneIsRejected) {
  // Written straight into the table because the scene needs an edit already queued when its
  // message is deleted. The short ids 'c1' and 'u1' never reach the service, since nothing is
  // posted in this test.
  ASSERT_TRUE(db().execute("INSERT INTO outbox_edit (target_message_id, envelope_id, conversation_id, sender_id, content) "
                           "VALUES (?1, 'E1', 'c1', 'u1', 'late')",
                           {std::string_view(kDrainOwn)}));
  ASSERT_TRUE(db().execute("UPDATE message SET content = NULL, deleted_at = '2026-01-02T00:00:00+00:00' WHERE id = ?1",
                           {std::string_view(kDrainOwn)}));
  // Dropping the edit counts as success: there is nothing left to change, so the caller gets no
  // error, the row goes and no request is made.
  auto dropped = run(outbox::deliver_queued_edit_locked(handle(), kDrainOwn));
  ASSERT_TRUE(dropped) << dropped.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox_edit"), 0);
  EXPECT_TRUE(posted_envelope_ids().empty());

  // The second half needs a message that the service never took. It is put into the outbox and
  // marked 'rejected' without any post.
  const std::string rejected = "01HZY3K8Q4W5E6R7T8Y9ZABCD5";
  ASSERT_TRUE(outbox::insert_outbox_message(
      db(), outbox::OutboxMessage{.id = rejected, .conversation_id = kConversation, .sender_id = kMlsUser,
                                  .content = "refused", .sent_at = "2026-01-01T00:00:00+00:00"},
      {}));
  ASSERT_TRUE(message_store::set_send_state(db(), rejected, "rejected"));
  ASSERT_TRUE(db().execute("INSERT INTO outbox_edit (target_message_id, envelope_id, conversation_id, sender_id, content) "
                           "VALUES (?1, 'E2', 'c1', 'u1', 'never')",
                           {std::string_view(rejected)}));
  auto refused = run(outbox::deliver_queued_edit_locked(handle(), rejected));
  ASSERT_FALSE(refused);
  EXPECT_EQ(core::core_error_to_string(refused.error()), "core_error:message_not_sent_yet: message has not been sent yet");
  // The query gives a result around an optional. Flattening with value_or turns a failed query
  // into "no value", which then fails the comparison with 'rejected'.
  EXPECT_EQ(db().query_optional_text("SELECT send_state FROM outbox_edit WHERE target_message_id = ?1",
                                     {std::string_view(rejected)})
                .value_or(std::nullopt),
            "rejected");
  EXPECT_TRUE(posted_envelope_ids().empty());
}

// An edit queued on a message still in the outbox first delivers that message with the
// outbox's short retry on the outbox clock: a transient failure is waited out 2, 5 and 15 s,
// a refusal is not retried, and a server error with no default route (read from a route
// table written for the test) is marked failed at once; the message's failure is the edit's.
TEST_F(EditDrain, AnUnsentTargetIsDeliveredFirstWithTheOutboxRetriesAndItsFailureEndsTheEdit) {
  using namespace std::chrono_literals;
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto tree = std::filesystem::temp_directory_path() / ("venlox-edit-probe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tree);
  std::ofstream(tree / "route") << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                                << "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n";
  std::ofstream(tree / "ipv6_route");
  const outbox::ProbePaths no_route{.route = tree / "route", .ipv6_route = tree / "ipv6_route",
                                    .net_class = tree / "net", .power_supply = tree / "power"};
  // `status` answers the first `times` posts of the message, not of the edit. `waits` lists the
  // pauses the outbox clock should be asked for, in order.
  struct Case {
    const char* name;
    unsigned status;
    unsigned times;
    bool routed;
    std::size_t sends;
    std::vector<std::chrono::milliseconds> waits;
    std::string message_state;          // the edited message's send state afterwards
    std::optional<std::string> failure;  // part of the edit's error; none: delivered
  };
  // Three 503 answers cost the waits 2 s, 5 s and 15 s, and the fourth post succeeds: four sends,
  // three waits. The other two cases stop after one send with no wait, the 404 because it is a
  // refusal and the 500 because no route is found.
  const Case cases[] = {
      {"unavailable three times", 503, 3, true, 4, {2s, 5s, 15s}, "delivered", std::nullopt},
      {"not found", 404, 1, true, 1, {}, "rejected", "404"},
      {"server error without a route", 500, 1, false, 1, {}, "failed", "500"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case number becomes the last character, so each case has its own message and the state
    // of one cannot leak into the next.
    const std::string target = fmt::format("01HZY3K8Q4W5E6R7T8Y9ZABCF{}", n++);
    ASSERT_TRUE(outbox::insert_outbox_message(
        db(), outbox::OutboxMessage{.id = target, .conversation_id = kConversation, .sender_id = kMlsUser,
                                    .content = "first words", .sent_at = "2026-01-01T00:00:00+00:00"},
        {}));
    // Both the message and its edit are now waiting, and neither has been posted. The joined "E"
    // string lives until the call has returned, so the view of it stays valid.
    ASSERT_TRUE(db().execute("INSERT INTO outbox_edit (target_message_id, envelope_id, conversation_id, sender_id, "
                             "content) VALUES (?1, ?2, ?3, ?4, 'second words')",
                             {std::string_view(target), std::string_view("E" + target), std::string_view(kConversation),
                              std::string_view(kMlsUser)}));
    // Posts, waits and log lines pile up over the cases, so each case is measured as the growth
    // since these four readings.
    const auto sends_before = posts();
    const auto edits_before = bodies_sent_to(kEditPath).size();
    const auto waits_before = retry_waits().size();
    const auto lines_before = log_count("trying again in");
    answer(c.status, R"({"error":"from the test"})", c.times);
    outbox::EditDrainHooks hooks;
    // The routed cases return a fixed answer and never read the machine's own network state, so
    // the result does not depend on where the test runs. The lambda keeps copies of both values.
    hooks.retry.probe = [routed = c.routed, no_route] {
      return routed ? outbox::NetworkConditions{.route_table = outbox::RouteTable::Found}
                    : outbox::probe_network_conditions(no_route);
    };
    auto edited = run(outbox::deliver_queued_edit_locked(handle(), target, hooks));
    // Clears whatever is left of this case's control, so that it cannot answer a post of the next
    // case.
    testbed_.on_server_thread([](testbed::Server& s) { s.state().controls.clear(); });

    EXPECT_EQ(posts() - sends_before, c.sends);
    const auto waits = retry_waits();
    // Cuts off the waits of earlier cases. Both iterators must come from the one local copy.
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(waits.begin() + static_cast<std::ptrdiff_t>(waits_before),
                                                     waits.end()),
              c.waits);
    EXPECT_EQ(log_count("trying again in") - lines_before, c.waits.size()) << log_text();
    // The line is written once per failure that will be retried, so it matches the number of
    // waits. The 404 and the unrouted 500 fail without it.
    EXPECT_EQ(log_count(fmt::format("[outbox] delivery of {} failed (", target)), c.waits.size());
    EXPECT_EQ(send_state(target), c.message_state);
    const auto stored = db().query_optional_text("SELECT content FROM message WHERE id = ?1", {std::string_view(target)});
    ASSERT_TRUE(stored);
    if (!c.failure) {
      ASSERT_TRUE(edited) << edited.error().display();
      EXPECT_EQ(*stored, "second words");
      // The edit goes out exactly once, after its message was accepted on the fourth send.
      EXPECT_EQ(bodies_sent_to(kEditPath).size() - edits_before, 1u);
      continue;
    }
    ASSERT_FALSE(edited);
    EXPECT_NE(edited.error().display().find(*c.failure), std::string::npos) << edited.error().display();
    EXPECT_EQ(*stored, "first words");
    EXPECT_EQ(bodies_sent_to(kEditPath).size(), edits_before) << "no edit of a message the service lacks";
  }
  // Only the first case waits, so each delay is logged once in the whole test. Searching for "in
  // 5s" does not also match "in 15s".
  EXPECT_EQ(log_count("trying again in 2s"), 1u);
  EXPECT_EQ(log_count("trying again in 5s"), 1u);
  EXPECT_EQ(log_count("trying again in 15s"), 1u);
  std::filesystem::remove_all(tree);
}

}  // namespace
}  // namespace venlox::engine::testing
