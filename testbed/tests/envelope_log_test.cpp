// The testbed's envelope log: where the commit log's head puts a sender behind, the
// device cursors that only move forward and choose which envelopes a catch-up lists, and
// the logs, cursors and arrival counter a restart keeps.
#include <functional>

#include "testbed_fixture.hpp"
#include "venlox/testbed/ds_world.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

// A position is compared by generation first and by epoch only within the same generation. A
// larger epoch in an older generation therefore does not help a sender.
TEST(catch_up_envelope_log, TheHeadOfTheNewestGenerationDecidesWhoIsBehind) {
  DsConversation home{.id = "c1", .kind = "group"};
  EXPECT_EQ(epoch_behind_head(home, 0, 0), std::nullopt) << "an empty log has its head at (0, 0)";
  // Generation 0 has the higher epoch and generation 1 is absent, so the expected head (2, 3) can
  // come neither from the largest epoch nor from counting generations.
  home.generations.push_back(DsGeneration{.generation = 0, .head = 5});
  home.generations.push_back(DsGeneration{.generation = 2, .head = 3});
  struct Case {
    std::int64_t generation, epoch;
    bool behind;
  };
  // Against the head (2, 3), epoch 2 of generation 2 is behind and epoch 4 is not. (0, 9) is
  // behind although 9 is more than 3, and (3, 0) is not behind although 0 is less.
  const Case cases[] = {{2, 3, false}, {2, 4, false}, {2, 2, true}, {0, 9, true}, {1, 3, true}, {3, 0, false}};
  for (const auto& c : cases) {
    auto behind = epoch_behind_head(home, c.generation, c.epoch);
    EXPECT_EQ(behind.has_value(), c.behind) << c.generation << "/" << c.epoch;
    if (behind) {
      // The refusal carries the log's head, the same for each sender that is behind, and not the
      // position the sender gave.
      EXPECT_EQ(*behind, (core::EpochBehindBody{.error = "epoch_behind", .head_epoch = 3, .head_generation = 2}));
    }
  }
  // Accepted text is non-empty, has an even number of digits and uses only 0-9 and a-f. "0" fails
  // for its odd length, "00FF" for its capitals.
  const std::pair<std::string_view, bool> hex[] = {{"00ff", true}, {"", false}, {"0", false}, {"00FF", false},
                                                   {"0g", false}, {"ab cd", false}};
  for (const auto& [text, ok] : hex) EXPECT_EQ(is_lower_hex(text), ok) << text;
}

TEST(catch_up_envelope_log, ACursorOnlyMovesForwardAndHidesWhatItPassed) {
  DsWorld world;
  DsEnvelopeLog& log = world.envelope_logs["c1"];
  log.conversation_id = "c1";
  // Arrival is set apart from seq, 11 to 13 against 1 to 3, so a mix-up of the two would show in
  // the wire checks below.
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    log.envelopes.push_back(DsEnvelope{.id = "e" + std::to_string(seq), .conversation_id = "c1", .ciphertext = "0a",
                                       .sent_at = "t", .kind = "message", .seq = seq, .arrival = 10 + seq});
  }
  const auto listed = [&](const std::string& device) {
    std::vector<std::string> ids;
    for (const auto& e : envelopes_after_cursor(world, "u1", device, "c1")) ids.push_back(e.id);
    return ids;
  };
  EXPECT_EQ(listed("d1"), (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(advance_device_cursor(world, "u1", "d1", "c1", 2, "t2"), 2);
  // The call returns the cursor in force, not the one asked for: asking for 1 after 2 answers 2.
  // The refused step leaves the earlier time "t2" in place as well.
  EXPECT_EQ(advance_device_cursor(world, "u1", "d1", "c1", 1, "t1"), 2) << "never back";
  EXPECT_EQ(world.device_cursors.at(device_cursor_key("u1", "d1", "c1")).last_fetched_at, "t2");
  EXPECT_EQ(listed("d1"), (std::vector<std::string>{"e3"}));
  EXPECT_EQ(listed("d2"), (std::vector<std::string>{"e1", "e2", "e3"})) << "each device has its own cursor";

  // The wire form puts "mls:" before the stored ciphertext and gives "sealed" as the sender,
  // though this envelope was built without one.
  const core::EnvelopeWire wire = envelope_wire(log.envelopes[2]);
  EXPECT_EQ(wire.ciphertext, "mls:0a");
  EXPECT_EQ(wire.sender_id, "sealed");
  EXPECT_EQ(wire.seq, 3u);
  EXPECT_EQ(wire.arrival, 13u);
}

// The index of envelope ids answers as reading every log would, whatever happened to the
// logs between two questions: grown, an envelope taken out (also with others posted behind
// it, so the log is no shorter), a log gone, a log emptied and posted to again.
TEST(catch_up_envelope_log, TheIndexOfEnvelopeIdsFollowsEveryChangeOfTheLogs) {
  DsWorld world;
  std::uint64_t next_id = 1;
  // Seq counts within one log and starts at 1, while arrival counts across the whole world. Ids
  // come from next_id and are never used twice, so an id that was taken out must stay unfound.
  const auto post = [&](const std::string& conversation) {
    DsEnvelopeLog& log = world.envelope_logs[conversation];
    log.conversation_id = conversation;
    log.envelopes.push_back(DsEnvelope{.id = "e" + std::to_string(next_id++), .conversation_id = conversation,
                                       .ciphertext = "0a", .sent_at = "t", .kind = "message",
                                       .seq = ++log.last_seq, .arrival = world.next_arrival++});
  };
  // The plain search through all logs is the reference answer that the index has to match,
  // including nullopt for an id no log holds.
  const auto scanned = [&](const std::string& id) -> std::optional<std::string> {
    for (const auto& [conversation, log] : world.envelope_logs) {
      for (const auto& envelope : log.envelopes) {
        if (envelope.id == id) return conversation;
      }
    }
    return std::nullopt;
  };
  // This leaves e1 to e4 in c1 and e5 in c2.
  for (int i = 0; i < 4; ++i) post("c1");
  post("c2");
  using Change = std::function<void()>;
  // The changes build on one another, so their order matters. Once c1 has grown by e6 and lost e1,
  // it holds e2, e3, e4 and e6.
  const std::pair<const char*, Change> changes[] = {
      {"nothing yet", [] {}},
      {"grown", [&] { post("c1"); }},
      {"the first taken out", [&] {
         auto& envelopes = world.envelope_logs["c1"].envelopes;
         envelopes.erase(envelopes.begin());
       }},
      {"one from the middle taken out and two posted", [&] {
         // This takes out e3 and adds e7 and e8. The log goes from four envelopes to five, so its
         // length alone does not reveal the removal.
         auto& envelopes = world.envelope_logs["c1"].envelopes;
         envelopes.erase(envelopes.begin() + 1);
         post("c1");
         post("c1");
       }},
      {"the last taken out and one posted in its place", [&] {
         // With e8 replaced by e9 the log keeps its length of five, and only the id at the end
         // differs.
         world.envelope_logs["c1"].envelopes.pop_back();
         post("c1");
       }},
      {"a log gone", [&] { world.envelope_logs.erase("c2"); }},
      {"a log emptied and posted to again", [&] {
         // Clearing the envelopes leaves last_seq as it was, so e10 continues the numbering with
         // seq 9.
         world.envelope_logs["c1"].envelopes.clear();
         post("c1");
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    // The loop runs one past the last id posted, so an id that never existed is asked for too,
    // along with those taken out earlier.
    for (std::uint64_t n = 1; n < next_id + 1; ++n) {
      const std::string id = "e" + std::to_string(n);
      EXPECT_EQ(world.envelope_ids.log_holding(world.envelope_logs, id), scanned(id)) << id;
    }
  }
}

TEST(catch_up_envelope_log, ARestartKeepsTheLogsTheCursorsAndTheArrivalCounter) {
  TempDir dir;
  const std::filesystem::path state_dir = dir.path() / "state";
  std::optional<InProcessTestbed> testbed;
  testbed.emplace(state_dir);
  testbed->run();
  const json envelope = {{"id", "e1"},         {"conversation_id", "c1"}, {"ciphertext", "0a"},
                         {"reply_to_id", nullptr}, {"target_message_id", nullptr}, {"sent_at", "t"},
                         {"kind", "message"},  {"seq", 1},              {"arrival", 4},
                         {"generation", 0},    {"epoch", 2},            {"delete_token_hash", "h"},
                         {"push_to", {"u2"}},  {"push_mentions", nullptr}};
  const json seed = {
      {"envelope_logs", {{{"conversation_id", "c1"}, {"last_seq", 1}, {"envelopes", {envelope}}}}},
      {"device_cursors",
       {{{"user_id", "u1"}, {"device_id", "d1"}, {"conversation_id", "c1"}, {"last_seq", 1}, {"last_fetched_at", "t"}}}}};
  ASSERT_EQ(post_json(testbed->http_url("/_test/ds/seed"), seed).status, 200);
  const auto listed = get(testbed->http_url("/_test/ds/envelopes?conversation_id=c1"));
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(json::parse(listed.body), (json{{"envelopes", {envelope}}}));
  EXPECT_EQ(json::parse(get(testbed->http_url("/_test/ds/envelopes?conversation_id=c2")).body),
            (json{{"envelopes", json::array()}}));

  // The first testbed is gone before the second starts, so whatever the second one lists has come
  // from the state folder.
  testbed.reset();
  testbed.emplace(state_dir);
  testbed->run();
  // The folder is read after the second start, which shows that starting again did not overwrite
  // the kept logs and cursors.
  const auto kept = read_kept_world(state_dir);
  ASSERT_FALSE(kept.problem) << *kept.problem;
  ASSERT_EQ(kept.world.envelope_logs.at("c1").envelopes.size(), 1u);
  EXPECT_EQ(kept.world.envelope_logs.at("c1").envelopes[0].delete_token_hash, "h");
  EXPECT_EQ(kept.world.envelope_logs.at("c1").last_seq, 1u);
  EXPECT_EQ(kept.world.device_cursors.at(device_cursor_key("u1", "d1", "c1")).last_seq, 1);
  EXPECT_EQ(json::parse(get(testbed->http_url("/_test/ds/envelopes")).body)["envelopes"].size(), 1u);

  // This world has no envelopes from which the counter could be worked out, so the 7 has to be
  // stored itself.
  DsWorld counted;
  counted.next_arrival = 7;
  auto reread = world_from_json(json::parse(world_to_json(counted).dump()));
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->next_arrival, 7u) << "arrival numbers never start over";
}

TEST(catch_up_envelope_log, ADeletedEnvelopeLeavesTheCatchUpAndPostersTombstonesAndReferencesSurviveARestart) {
  DsWorld world;
  DsEnvelopeLog& log = world.envelope_logs["c1"];
  log.conversation_id = "c1";
  for (std::uint64_t seq = 1; seq <= 2; ++seq) {
    log.envelopes.push_back(DsEnvelope{.id = "e" + std::to_string(seq), .conversation_id = "c1", .ciphertext = "0a",
                                       .sent_at = "t", .kind = "message", .seq = seq, .arrival = seq});
  }
  // Only the id is marked as deleted. The envelope stays in the log, and the catch-up has to leave
  // it out.
  world.deleted_envelopes.insert("e1");
  world.envelope_posters["e2"] = "u1";
  // The reference to e3 has no envelope behind it in the log, and reading the world back must keep
  // it all the same.
  world.attachment_refs["h1"] = {"e2", "e3"};
  std::vector<std::string> ids;
  // No cursor was set for this device, so e1 is missing from the list because of its deletion and
  // not because it was already fetched.
  for (const auto& e : envelopes_after_cursor(world, "u2", "d2", "c1")) ids.push_back(e.id);
  EXPECT_EQ(ids, std::vector<std::string>{"e2"});

  auto reread = world_from_json(json::parse(world_to_json(world).dump()));
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->deleted_envelopes, world.deleted_envelopes);
  EXPECT_EQ(reread->envelope_posters, world.envelope_posters);
  EXPECT_EQ(reread->attachment_refs, world.attachment_refs);
  // The format value is taken from a real stored world, so the refusal comes from the number 1
  // standing where an envelope id should be a string.
  EXPECT_FALSE(world_from_json(json{{"format", world_to_json(world)["format"]}, {"deleted_envelopes", {1}}}));
}

}  // namespace
}  // namespace venlox::testbed
