// The stand-in bot host's own rules: the "/echo" answer, the kept record of a bot, the pairing
// request it opens (its code is the one an admin's client derives, its post-quantum ids carry
// the commitment of the keys it serves), its check of an admin's host approval by its own
// clock, and its check of the App approval against the build it runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <unistd.h>

#include "control_port.hpp"
#include "echo_app.hpp"
#include "host_checks.hpp"
#include "host_world.hpp"
#include "pairing_request.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/engine/bots/host_approval.hpp"
#include "venlox/engine/bots/pairing_code.hpp"

namespace venlox::bothost {
namespace {

namespace fs = std::filesystem;

// The command counts when it is the first word of the trimmed text and blank space follows it:
// "/echoes hi" fails because the word runs on, "say /echo hi" because it comes second, "/ECHO hi"
// because case matters. The answer is the trimmed rest with its inner blanks kept, so "  /echo
// two words  " gives "two words". An empty rest gives no answer, which is not the same as an empty
// one.
TEST(BothostEcho, AnswersOnlyTheEchoCommand) {
  struct Case {
    const char* content;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"/echo hi", "hi"},
      {"  /echo   two words  ", "two words"},
      {"/echo\thi", "hi"},
      {"/echo", std::nullopt},
      {"/echo   ", std::nullopt},
      {"/echoes hi", std::nullopt},
      {"say /echo hi", std::nullopt},
      {"/ECHO hi", std::nullopt},
      {"hi", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(echo_answer(c.content), c.answer) << c.content;
}

AppArtifact echo_app() {
  auto app = load_app(VENLOX_BOTHOST_APPS_DIR, "echo");
  EXPECT_TRUE(app) << app.error().display();
  return *app;
}

TEST(BothostApps, ReadsTheAppsOfTheFolderOnly) {
  const AppArtifact app = echo_app();
  // A SHA-256 digest is 32 bytes and each byte takes two hex digits, hence 64.
  EXPECT_EQ(app.app_hash.size(), 64u);
  EXPECT_NE(app.manifest.find("\"echo\""), std::string::npos);
  EXPECT_TRUE(load_app(VENLOX_BOTHOST_APPS_DIR, "discord-bridge"));
  // "echo/../echo" would resolve to a folder that exists, so its refusal has to come from the rule
  // on names and not from a missing file. "no-such-app" is the reverse: a plain name with no App
  // behind it.
  for (const char* name : {"../echo", "echo/../echo", "", ".", "no-such-app"}) {
    EXPECT_FALSE(load_app(VENLOX_BOTHOST_APPS_DIR, name)) << name;
  }
}

TEST(BothostPairing, TheCodeIsTheOneAnAdminDerives) {
  const AppArtifact app = echo_app();
  // Both forms run through the same checks, because the code is derived from the device id and the
  // post-quantum form builds its ids differently.
  for (bool pq : {false, true}) {
    auto opened = make_pairing(PairingAsk{.pq = pq}, app, std::nullopt, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().display();
    const core::BotPairingRequestWire& wire = opened->body.request;
    // The wire form holds the key as base64 text while the derivation and the key check take raw
    // bytes.
    auto ephemeral = api::base64_decode(wire.ephemeral_pub);
    ASSERT_TRUE(ephemeral);
    auto code = engine::bots::expected_pairing_code(*ephemeral, wire.device_id, wire.target);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, opened->record.code);
    // Normalising leaves the code unchanged, so the record already holds the canonical form from
    // which the lookup value in the next check is computed.
    EXPECT_EQ(engine::bots::normalize_pairing_code(opened->record.code), opened->record.code);
    EXPECT_EQ(opened->body.code_lookup, engine::bots::pairing_code_lookup_base64(opened->record.code));
    EXPECT_EQ(wire.target.kind, core::PairingTargetKind::new_bot);
    EXPECT_EQ(wire.target.account_id_pub, opened->record.account_id_pub);
    ASSERT_TRUE(wire.app);
    EXPECT_EQ(wire.app->app_hash, app.app_hash);
    // What an admin's client checks of the served keys passes for both forms.
    EXPECT_TRUE(engine::bots::check_host_request_keys(wire, *ephemeral)) << "pq " << pq;
    // The KEM key and the "-PQ1-" mark in the request id go together: both present in the
    // post-quantum form, both absent otherwise.
    EXPECT_EQ(wire.kem_pub.has_value(), pq);
    EXPECT_EQ(wire.request_id.find("-PQ1-") != std::string::npos, pq);
  }
}

// A set target_bot makes the target an existing bot, named by its user id, and the seed handed in
// goes into the record as it is instead of a new one being made. With no_app the wire request
// carries no App, even though one was passed in.
TEST(BothostPairing, AFurtherHostCarriesTheBotsAccountAndNoAppWhenAskedSo) {
  const AppArtifact app = echo_app();
  auto opened = make_pairing(PairingAsk{.target_bot = "bot-1", .no_app = true}, app, "c2VlZA==", "cHVi");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->body.request.target.kind, core::PairingTargetKind::existing_bot);
  EXPECT_EQ(opened->body.request.target.bot_user_id, "bot-1");
  EXPECT_EQ(opened->record.account_seed, "c2VlZA==");
  EXPECT_FALSE(opened->body.request.app);
  auto other = make_pairing(PairingAsk{.development = true}, app, std::nullopt, std::nullopt);
  // The App is optional on the wire, so both the result and the App must be there before the next
  // line reads through them.
  ASSERT_TRUE(other && other->body.request.app);
  EXPECT_EQ(other->body.request.app->developer_key, development_key_of(app));
  // The code depends on the ephemeral key, the device id and the target, so two separately opened
  // requests for the same App get different codes.
  EXPECT_NE(other->record.code, opened->record.code);
}

TEST(BothostWorld, KeepsEveryBotAcrossAReopen) {
  // The process id keeps parallel runs out of each other's folder, and clearing it first removes
  // what an earlier run with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("venlox-bothost-world-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto opened = make_pairing(PairingAsk{.pq = true}, echo_app(), std::nullopt, std::nullopt);
  ASSERT_TRUE(opened);
  BotRecord record = opened->record;
  // The copy keeps its request id but moves on from stage open, so the second save below has other
  // contents under the same key.
  record.stage = PairingStage::created;
  record.bot_user_id = "bot-2";
  record.group_id = "g1";
  record.report = HostReport{.state = "refused", .reason = "hash_mismatch", .detail = "x"};
  {
    // This world lives in an inner block so that it is closed before the folder is opened again;
    // what is checked afterwards was read back from disk.
    auto world = HostWorld::open(dir);
    ASSERT_TRUE(world) << world.error().display();
    ASSERT_TRUE(world->save(opened->record));
    ASSERT_TRUE(world->save(record));  // the same request again replaces its row
    ASSERT_TRUE(world->mark_answered(record.request_id, "m1"));
    // No save() follows this increment, so the comparison after the reopen shows that
    // record_answer() stored the count itself, along with the message id.
    record.messages_handled = 1;
    ASSERT_TRUE(world->record_answer(record, "m1"));  // marked twice: kept once, the count with it
  }
  auto world = HostWorld::open(dir);
  ASSERT_TRUE(world);
  auto kept = world->load_all();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front(), record);
  // Answered ids are kept per request: "m1" belongs to this one, and a request without marks reads
  // as an empty set.
  EXPECT_EQ(world->answered_ids(record.request_id), (std::set<std::string>{"m1"}));
  EXPECT_EQ(world->answered_ids("another-request"), std::set<std::string>());
  // The mask picks out the group's read, write and execute bits; the folder holds key seeds, so
  // none of them may be set.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::group_all, fs::perms::none);

  // The pairing's own secret is never written, and a record an older host wrote with it (and
  // with the pairing's form) still reads.
  const nlohmann::json written = record_json(record);
  for (const char* gone : {"requester_secret", "pq", "no_app"}) EXPECT_FALSE(written.contains(gone)) << gone;
  // Keys the reader does not know are passed over, so an older row gives a record equal to the
  // present one.
  nlohmann::json older = written;
  older["requester_secret"] = "c2VjcmV0";
  older["pq"] = true;
  older["no_app"] = false;
  EXPECT_EQ(record_from_json(older), record);

  // Leniency ends at what is needed: a missing signer or an unknown stage name makes the whole
  // record unreadable instead of being filled with a default.
  nlohmann::json torn = record_json(record);
  torn.erase("signer");
  EXPECT_FALSE(record_from_json(torn));
  torn = record_json(record);
  torn["stage"] = "sideways";
  EXPECT_FALSE(record_from_json(torn));
  fs::remove_all(dir);
}

TEST(BothostWorld, PostedDiscordMessagesStayToBeConfirmedAcrossAReopenUntilTheRelayTookThem) {
  const fs::path dir = fs::temp_directory_path() / ("venlox-bothost-acks-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    auto world = HostWorld::open(dir);
    ASSERT_TRUE(world) << world.error().display();
    // Numbers are kept per request and link as a maximum. L1 of r1 gets 4 and then 2 and stays at
    // 4, while L1 of r2 is a separate entry with its own 1.
    ASSERT_TRUE(world->keep_relay_ack("r1", "L1", 4));
    ASSERT_TRUE(world->keep_relay_ack("r1", "L1", 2)) << "an older number never lowers it";
    ASSERT_TRUE(world->keep_relay_ack("r1", "L2", 7));
    ASSERT_TRUE(world->keep_relay_ack("r2", "L1", 1));
  }
  auto world = HostWorld::open(dir);
  ASSERT_TRUE(world);
  using Acks = std::map<std::string, std::int64_t>;
  EXPECT_EQ(world->relay_acks("r1"), (Acks{{"L1", 4}, {"L2", 7}}));
  // Told L1 up to 4 and L2 up to 5, while L2 reached 7 meanwhile: only L1 is done.
  ASSERT_TRUE(world->drop_relay_acks("r1", Acks{{"L1", 4}, {"L2", 5}}));
  // An entry goes when the number told to the relay reaches the stored one: 4 covers 4, but 5 does
  // not cover 7. L2 keeps its full 7, so the later messages are still confirmed next time.
  EXPECT_EQ(world->relay_acks("r1"), (Acks{{"L2", 7}}));
  EXPECT_EQ(world->relay_acks("r2"), (Acks{{"L1", 1}})) << "another bot's stay";
  fs::remove_all(dir);
}

TEST(BothostWorld, ARecordAnOlderHostWroteWithThePairingsSecretIsWrittenAgainWithoutIt) {
  const fs::path dir = fs::temp_directory_path() / ("venlox-bothost-scrub-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // A long, distinctive text, so that finding its bytes in a database file can hardly be chance.
  const std::string secret = "b2ljEVWehX0zzXAhbEOdzfjwQm6nCCNtCVBugNF2xM==";
  auto opened = make_pairing(PairingAsk{}, echo_app(), std::nullopt, std::nullopt);
  ASSERT_TRUE(opened);
  {
    // The host creates the database and its row first, then closes it, so the direct connection
    // below has a real schema to change.
    auto world = HostWorld::open(dir);
    ASSERT_TRUE(world);
    ASSERT_TRUE(world->save(opened->record));
  }
  {
    // As an older host wrote the row.
    auto db = core::db::Connection::open(dir / "world.db");
    ASSERT_TRUE(db);
    nlohmann::json older = record_json(opened->record);
    older["requester_secret"] = secret;
    const std::string text = older.dump();
    // The statement has no WHERE because the table holds just the one row saved above.
    ASSERT_TRUE(db->execute("UPDATE bots SET record = ?1", {std::string_view(text)}));
  }
  // Searches raw bytes, not rows, because SQLite can leave old contents in freed space after a row
  // is rewritten. The write-ahead log is read too, as recent changes may be there and not yet in
  // the main file. A file that does not exist reads as empty and so counts as not holding the
  // secret.
  const auto file_holds_secret = [&] {
    for (const char* name : {"world.db", "world.db-wal"}) {
      std::ifstream in(dir / name, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(secret) != std::string::npos) return true;
    }
    return false;
  };
  // Without this check the later one would also pass if the secret had never reached the disk.
  ASSERT_TRUE(file_holds_secret()) << "the older row is on disk before the host opens it";
  auto world = HostWorld::open(dir);
  ASSERT_TRUE(world);
  // The world is still open here, so the clean-up has to be done by open() itself and cannot wait
  // for the close.
  EXPECT_FALSE(file_holds_secret());
  auto kept = world->load_all();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front(), opened->record) << "the record itself is unchanged";
  fs::remove_all(dir);
}

// One approving device: the private half signs approvals and the public half is what the host
// checks them against.
struct Admin {
  crypto::mldsa::SigningKey key;
  crypto::Bytes public_key;
};
Admin new_admin() {
  auto pair = crypto::mldsa::generate(crypto::mldsa::ParameterSet::MlDsa44);
  EXPECT_TRUE(pair);
  // The signing key is rebuilt from the generated seed, so it matches the public key returned
  // beside it.
  auto key = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, pair->seed.view());
  EXPECT_TRUE(key);
  return Admin{std::move(*key), pair->public_key};
}

TEST(BothostHostApproval, ChecksSignatureNamesAndItsEndByTheHostsClock) {
  auto opened = make_pairing(PairingAsk{.target_bot = "bot-9", .pq = true}, echo_app(), std::nullopt, std::nullopt);
  ASSERT_TRUE(opened);
  const BotRecord& record = opened->record;
  Admin admin = new_admin();
  Admin stranger = new_admin();
  core::BotPairingRequestWire request = opened->body.request;
  // The request's own end lies well past the approval's, 10'000 against 5'600, so the 600 after
  // issue decide the limits tested below.
  request.expires_at = 10'000;
  const std::int64_t issued = 5'000;
  const auto approval = engine::bots::host_approval_for(request, "bot-9", "g1", "u-alice", "d-alice", issued);
  ASSERT_EQ(approval.expires_at, issued + 600);
  const std::string signed_text = engine::bots::sign_host_approval(approval, admin.key);

  // Reading the approver takes no key and so proves nothing about the signature; it tells whose
  // key the real check has to be made with.
  auto ids = peek_host_approver(signed_text);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->user_id, "u-alice");
  EXPECT_EQ(ids->device_id, "d-alice");

  EXPECT_EQ(host_approval_refusal(signed_text, admin.public_key, record, issued), std::nullopt);
  // The end is exclusive: with issue at 5'000 the approval holds at 5'599 and is refused at 5'600.
  EXPECT_EQ(host_approval_refusal(signed_text, admin.public_key, record, issued + 599), std::nullopt);
  EXPECT_EQ(host_approval_refusal(signed_text, admin.public_key, record, issued + 600), "the host approval has expired");
  EXPECT_EQ(host_approval_refusal(signed_text, stranger.public_key, record, issued),
            "the host approval does not verify under the approving device's key");
  // From here the signature stays valid and one field of the host's record changes at a time,
  // starting each time from a fresh copy, so each refusal can be traced to that field.
  BotRecord other = record;
  other.request_id = "another";
  EXPECT_EQ(host_approval_refusal(signed_text, admin.public_key, other, issued),
            "the host approval names another pairing request");
  other = record;
  other.target_bot = "bot-8";
  EXPECT_EQ(host_approval_refusal(signed_text, admin.public_key, other, issued), "the host approval names another bot");
  other = record;
  other.ephemeral_pub = "AAAA";
  EXPECT_EQ(host_approval_refusal(signed_text, admin.public_key, other, issued), "the host approval names another host key");
}

// Wraps a hash and a sequence number as a production approval; the other fields keep their
// defaults.
engine::bots::VerifiedApp verified_production(std::string app_hash, std::int64_t seq) {
  engine::bots::manifest::AppApproval approval;
  approval.app_hash = std::move(app_hash);
  approval.seq = seq;
  return engine::bots::VerifiedApp{.approval = engine::bots::manifest::Approval{.record = approval}};
}

TEST(BothostAppApproval, RefusesAnOlderApprovalOrAnotherBuild) {
  const AppArtifact app = echo_app();
  BotRecord record;
  record.accepted_seq = 2;
  // An approval with the accepted number itself still passes, so the same one can be served again;
  // 3 passes as newer, and 1 is refused below as a step back from 2.
  EXPECT_EQ(build_refusal(verified_production(app.app_hash, 2), app, record), std::nullopt);
  EXPECT_EQ(build_refusal(verified_production(app.app_hash, 3), app, record), std::nullopt);

  auto rolled = build_refusal(verified_production(app.app_hash, 1), app, record);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(refusal_report(*rolled),
            (HostReport{"refused", "rolled_back",
                        "the server served approval 1, older than approval 2 this host already accepted"}));

  // An offered manifest changes what the host counts as its running build, and with it the App
  // hash, although the App on disk stays the same.
  record.offered_manifest = R"({"name":"echo","version":"1.0.1"})";
  const AppArtifact build = running_build(app, record);
  EXPECT_NE(build.app_hash, app.app_hash);
  // Number 2 passes the age check, which leaves the differing hash as the reason for refusal.
  auto other = build_refusal(verified_production(app.app_hash, 2), build, record);
  ASSERT_TRUE(other);
  EXPECT_EQ(refusal_report(*other), (HostReport{"refused", "hash_mismatch",
                                                "this artifact's App hash " + build.app_hash + " is not the approved " +
                                                    app.app_hash}));

  // A developer approval names a key instead of one hash, so it can cover the changed build. It
  // does so just for a record marked as development; the same approval is refused once that mark
  // is off.
  engine::bots::manifest::DevApproval development;
  development.developer_key = development_key_of(app);
  development.seq = 2;
  const engine::bots::VerifiedApp dev{.approval = engine::bots::manifest::Approval{.record = development}};
  record.development = true;
  EXPECT_EQ(build_refusal(dev, build, record), std::nullopt) << "a developer approval covers the developer's builds";
  record.development = false;
  auto unsigned_build = build_refusal(dev, build, record);
  ASSERT_TRUE(unsigned_build);
  EXPECT_EQ(refusal_report(*unsigned_build).reason, "developer_key_mismatch");
  EXPECT_EQ(awaiting_approval_report(),
            (HostReport{"awaiting_approval", "not_approved", "no admin has approved an App for this installation yet"}));
}

TEST(BothostControl, ReadsAPairAskAndRefusesWhatItCannotBe) {
  auto plain = read_pairing_ask(nlohmann::json::object());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->app, "echo");
  // One check for four fields: the || is false when no target is set and all three flags are off.
  EXPECT_FALSE(plain->target_bot || plain->pq || plain->development || plain->no_app);
  auto full = read_pairing_ask(
      {{"app", "discord-bridge"}, {"target", "bot-1"}, {"pq", true}, {"dev", true}, {"no_app", true}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->app, "discord-bridge");
  EXPECT_EQ(full->target_bot, "bot-1");
  EXPECT_TRUE(full->pq && full->development && full->no_app);
  // "new_bot" is a reserved word for having no target, so it must not end up as a bot's user id.
  auto new_bot = read_pairing_ask({{"target", "new_bot"}});
  ASSERT_TRUE(new_bot);
  EXPECT_FALSE(new_bot->target_bot);
  struct Bad {
    nlohmann::json body;
    std::string why;
  };
  // Types are strict and nothing is converted: neither "yes" nor 1 passes for true, and an empty
  // target is refused instead of being read as a new bot.
  const Bad bad[] = {
      {nlohmann::json::array(), "the body is a JSON object"},
      {{{"app", 3}}, "\"app\" is a text"},
      {{{"target", ""}}, "\"target\" is \"new_bot\" or a bot's user id"},
      {{{"pq", "yes"}}, "\"pq\" is true or false"},
      {{{"no_app", 1}}, "\"no_app\" is true or false"},
  };
  for (const auto& b : bad) {
    auto read = read_pairing_ask(b.body);
    ASSERT_FALSE(read) << b.body.dump();
    EXPECT_EQ(read.error(), b.why);
  }
}

}  // namespace
}  // namespace venlox::bothost
