// One bot's App page and what an approval is built from: the build a host reports as waiting
// (or not), the view's JSON with every member present, the running build, the channels, and
// the choice among the fresh candidates that an approval checks the page against.
#include "bot_app_fixture.hpp"
#include "venlox/app_manifest/grants.hpp"
#include "venlox/app_manifest/validation.hpp"
#include "venlox/engine/bots/approve.hpp"

namespace venlox::engine::bots {
namespace {

using namespace app_fixtures;
namespace manifest = app_manifest;

// The echo App a version on, asking to react too.
const std::string kEcho2 =
    R"({"name":"echo","version":"2.0.0","triggers":["commands","mentions"],"read":{"channels":["*"]},)"
    R"("actions":["post","reply","react"],"commands":[{"name":"echo","description":"Repeat a line"}]})";

// The first name has a capital so a test can tell the two paths apart: the view's channel list
// keeps "General" as given, while the grants suggested for an unapproved bot come out as
// "general".
const std::vector<manifest::ChannelGrant> kChannels = {{"c1", "General"}, {"c2", "random"}};

// Pairs an approval with a parsed manifest and checks no signature, so the tests decide by hand
// what counts as verified. Pass only text that parses: a failed EXPECT does not leave the
// function, and the return statement dereferences the result.
VerifiedApp verified_of(const manifest::Approval& approval, const std::string& text) {
  auto parsed = manifest::parse_manifest(text);
  EXPECT_TRUE(parsed);
  return VerifiedApp{.manifest_text = text, .manifest = *parsed, .approval = approval};
}

// The state, hash, manifest and key vary by case, and std::nullopt leaves the member out of the
// report. The other members are fixed. The source ends in echo-2, unlike the approved App's, so a
// test can read from it which candidate an approval was built from.
core::BotAppReportWire report_of(core::AppReportState state, std::optional<std::string> app_hash,
                                 std::optional<std::string> manifest_text,
                                 std::optional<std::string> developer_key = std::nullopt) {
  return core::BotAppReportWire{.state = state,
                                .reason = "new_build",
                                .detail = "d",
                                .device_id = "h1",
                                .updated_at = "t1",
                                .app_hash = std::move(app_hash),
                                .manifest = std::move(manifest_text),
                                .developer_key = std::move(developer_key),
                                .source = "https://apps.example/echo-2"};
}

// Turns a production approval into a development one that agrees with it on grants, manifest hash
// and sequence number, but names a developer key and no App hash. A test that compares the two
// therefore sees only the effect of that difference.
manifest::DevApproval dev_approval_of(const manifest::AppApproval& production, std::string key) {
  return manifest::DevApproval{.approver_device_id = production.approver_device_id,
                               .approver_user_id = production.approver_user_id,
                               .bot_user_id = production.bot_user_id,
                               .developer_key = std::move(key),
                               .grants = production.grants,
                               .group_id = production.group_id,
                               .installation_id = production.installation_id,
                               .issued_at = production.issued_at,
                               .manifest_hash = production.manifest_hash,
                               .seq = production.seq};
}

// The table settles when a report counts as a waiting build; the checks after it look at what the
// update says, once against an approval and once without any.
TEST(BotAppView, ABuildWaitsForApprovalOnlyWhenItIsNotTheApprovedOne) {
  const Approver approver;
  const std::string echo = echo_manifest_text();
  const manifest::AppApproval production = echo_approval(approver, echo);
  // Both approvals cover the same echo text, so the rows below differ only in whether the approved
  // build is known by its App hash or by its developer key.
  const VerifiedApp approved = verified_of(manifest::Approval{production}, echo);
  const VerifiedApp development = verified_of(manifest::Approval{dev_approval_of(production, "dev-key")}, echo);
  using S = core::AppReportState;
  struct Case {
    std::string why;
    const VerifiedApp* verified;
    core::BotAppReportWire report;
    bool pending;
  };
  // Rows 2 and 7, counted from zero, are used again by index after the loop, so a row inserted
  // above them changes what those checks look at. A build waits only in the states
  // awaiting_approval and refused, with an App hash and a manifest that passes its rules. Under a
  // development approval the key decides: "dev-key" does not wait although its manifest is kEcho2
  // and not the approved echo, while "dev-key-2" does.
  const Case cases[] = {
      {"the approved build waiting", &approved, report_of(S::awaiting_approval, "app-hash-1", echo), false},
      {"the approved hash with a developer key", &approved, report_of(S::awaiting_approval, "app-hash-1", echo, "k"), true},
      {"another build waiting", &approved, report_of(S::awaiting_approval, "app-hash-2", kEcho2), true},
      {"another build refused", &approved, report_of(S::refused, "app-hash-2", kEcho2), true},
      {"another build running", &approved, report_of(S::running, "app-hash-2", kEcho2), false},
      {"the approved developer key", &development, report_of(S::awaiting_approval, "app-hash-3", kEcho2, "dev-key"), false},
      {"another developer key", &development, report_of(S::awaiting_approval, "app-hash-3", kEcho2, "dev-key-2"), true},
      {"nothing approved, a build refused", nullptr, report_of(S::refused, "app-hash-2", echo), true},
      {"nothing approved, a build running", nullptr, report_of(S::running, "app-hash-2", echo), false},
      {"a report without App hash", nullptr, report_of(S::refused, std::nullopt, echo), false},
      {"a report without manifest", nullptr, report_of(S::refused, "app-hash-2", std::nullopt), false},
      {"a manifest that fails its rules", nullptr, report_of(S::refused, "app-hash-2", R"({"name":"Bad","version":"1"})"),
       false},
  };
  for (const Case& c : cases) {
    const auto pending = pending_update_for(c.verified, c.report, kChannels);
    ASSERT_EQ(pending.has_value(), c.pending) << c.why;
    // The remaining checks dereference the update and the report's hash and manifest. Rows that
    // lack one of these expect no update and leave the loop here.
    if (!pending) continue;
    EXPECT_EQ(pending->app_hash, *c.report.app_hash) << c.why;
    // The report built above sets no manifest hash, so the expected value is worked out from the
    // manifest text it carries.
    EXPECT_EQ(pending->manifest_hash, manifest_hash_of(*c.report.manifest)) << c.why;
    EXPECT_EQ(pending->source, c.report.source) << c.why;
    EXPECT_EQ(pending->developer_key, c.report.developer_key) << c.why;
  }

  // This is the report of app-hash-2 with kEcho2, set against the approved echo manifest.
  const auto update = pending_update_for(&approved, cases[2].report, kChannels);
  ASSERT_TRUE(update);
  const auto parsed_echo2 = *manifest::parse_manifest(kEcho2);
  // The approved manifest comes first and the waiting one second; swapped, additions would read as
  // removals.
  EXPECT_EQ(update->changes, manifest::diff_manifests(approved.manifest, parsed_echo2));
  EXPECT_FALSE(update->changes.empty());
  EXPECT_TRUE(update->widens) << "the new build asks to react";
  // With an approval in place the suggestion starts from the grants already signed and cuts them
  // to the new manifest, instead of starting from the group's channels.
  EXPECT_EQ(update->suggested_grants,
            manifest::normalize_grants(manifest::narrow_grants_to_manifest(production.grants, parsed_echo2)));

  // Without an approval there is no manifest to compare with, so the build waits yet reports no
  // changes and does not count as widening.
  const auto first = pending_update_for(nullptr, cases[7].report, kChannels);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->changes.empty());
  EXPECT_FALSE(first->widens);
  EXPECT_EQ(first->suggested_grants.channels, (std::vector<manifest::ChannelGrant>{{"c1", "general"}, {"c2", "random"}}))
      << "the group's text channels the manifest reads, named in lower case";
  // These are the actions the echo manifest asks for, so a first approval is offered all of them.
  EXPECT_EQ(first->suggested_grants.actions, (std::set{manifest::ActionKind::post, manifest::ActionKind::reply}));
}

// Three reads go through app_state_from and then the JSON: an empty record, a stored approval that
// was refused, and the same record with the approval verified.
TEST(BotAppView, TheViewCarriesEveryMember) {
  const Approver approver;
  const std::string echo = echo_manifest_text();
  // Nothing approved, nothing reported.
  const AppStateRead bare = app_state_from("g1", core::BotAppWire{.bot_user_id = "b1"}, std::nullopt, kChannels);
  // The whole text is compared, which pins the order of the members as well as their nulls. The
  // channels stay empty although kChannels is passed in, as this bot has neither an approval nor a
  // report, and the sequence number of an empty record is 0.
  EXPECT_EQ(bot_app_view_json(bare.view).dump(),
            R"({"botUserId":"b1","groupId":"g1","approved":null,"approvalRefusal":null,"report":null,"pending":null,)"
            R"("running":null,"channels":[],"latestSeq":0})");

  // A refused approval keeps its sequence number; the waiting build names the channels.
  const manifest::AppApproval production = echo_approval(approver, echo);
  // The last argument of stored is the number the record is kept under, which the view returns as
  // latestSeq. The same wire record serves both reads below.
  core::BotAppWire wire{.bot_user_id = "b1",
                        .approval = stored(manifest::Approval{production}, signing_key(approver.device_seed), echo, 4),
                        .report = report_of(core::AppReportState::awaiting_approval, "app-hash-2", kEcho2)};
  // The outcome of the approval check is handed in beside the record. It alone decides whether the
  // view fills "approved" or "approvalRefusal".
  const AppStateRead refused = app_state_from(
      "g1", wire, ApprovalOutcome(ApprovalCheckError{.kind = ApprovalRefusalKind::not_admin, .detail = "roster: member, not admin"}),
      kChannels);
  const auto json = bot_app_view_json(refused.view);
  EXPECT_EQ(json["latestSeq"], 4);
  EXPECT_TRUE(json["approved"].is_null());
  // The kind becomes the code, and the detail is wrapped in a sentence for that kind. The raw
  // string needs its js delimiter because the text itself contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(json["approvalRefusal"].dump(),
            R"js({"code":"not_admin","detail":"the approver is not a current admin of the group (roster: member, not admin)"})js");
  // Only four members of the report reach the page this way; the device id, App hash, manifest
  // text and source are not among them.
  EXPECT_EQ(json["report"].dump(), R"({"state":"awaiting_approval","reason":"new_build","detail":"d","updatedAt":"t1"})");
  EXPECT_TRUE(json["running"].is_null());
  EXPECT_EQ(json["channels"].dump(), R"([{"id":"c1","name":"General"},{"id":"c2","name":"random"}])");
  ASSERT_TRUE(json["pending"].is_object());
  // The waiting kEcho2 does differ from the stored echo text, but a refused approval is no basis
  // for a comparison.
  EXPECT_TRUE(json["pending"]["changes"].empty()) << "nothing verified to compare with";
  EXPECT_FALSE(refused.verified);

  // Verified, with a waiting build: the changes leave out the members they have no value for.
  const AppStateRead verified =
      app_state_from("g1", wire, ApprovalOutcome(verified_of(manifest::Approval{production}, echo)), kChannels);
  const auto full = bot_app_view_json(verified.view);
  ASSERT_TRUE(full["approved"].is_object());
  EXPECT_EQ(full["approved"]["appHash"], "app-hash-1");
  EXPECT_TRUE(full["approved"]["developerKey"].is_null());
  EXPECT_EQ(full["approved"]["source"], "https://apps.example/echo");
  EXPECT_EQ(full["approved"]["cannotSendOutside"], true);
  const auto& changes = full["pending"]["changes"];
  ASSERT_FALSE(changes.empty());
  // The view's own members are null when they have no value, whereas a change leaves such a member
  // out. The inner loop holds this for whichever members a change does carry.
  for (const auto& change : changes) {
    EXPECT_FALSE(change.contains("every_secs")) << change.dump();
    EXPECT_FALSE(change.contains("previous_every_secs")) << change.dump();
    for (const auto& [key, value] : change.items()) EXPECT_FALSE(value.is_null()) << change.dump();
  }
  // The nine are the members spelled out in the bare view above. A member added to the view has to
  // be added to that text and counted here.
  EXPECT_EQ(full.size(), 9u);
}

// The running build is read from the report alone: no approval outcome is passed in, and the build
// still shows.
TEST(BotAppView, TheRunningBuildAndItsAutoUpdate) {
  const std::string echo = echo_manifest_text();
  struct Case {
    std::string reason;
    std::optional<std::string> manifest_text;
    std::string running;
  };
  // The reason is compared exactly, so a trailing space or capitals leave the build shown but not
  // marked as auto-updated. The version comes from the manifest, so a report whose manifest is
  // absent or breaks its rules gives null for the whole member, whatever the reason says.
  const Case cases[] = {
      {"auto_updated", echo, R"({"appHash":"app-hash-9","version":"1.0.0","autoUpdated":true})"},
      {"auto_updated ", echo, R"({"appHash":"app-hash-9","version":"1.0.0","autoUpdated":false})"},
      {"AUTO_UPDATED", echo, R"({"appHash":"app-hash-9","version":"1.0.0","autoUpdated":false})"},
      {"auto_updated", R"({"name":"Bad","version":"1"})", "null"},
      {"auto_updated", std::nullopt, "null"},
  };
  for (const Case& c : cases) {
    auto report = report_of(core::AppReportState::running, "app-hash-9", c.manifest_text);
    report.reason = c.reason;
    const auto read = app_state_from("g1", core::BotAppWire{.bot_user_id = "b1", .report = report}, std::nullopt, kChannels);
    EXPECT_EQ(bot_app_view_json(read.view)["running"].dump(), c.running) << c.reason;
  }
  // The channel type is compared exactly too: "Text" is dropped just as "voice" is, and only c1
  // remains.
  const std::vector<manifest::ChannelGrant> kept =
      keep_text_channels({core::ChannelWire{.id = "c1", .name = "general", .channel_type = "text"},
                          core::ChannelWire{.id = "v1", .name = "talk", .channel_type = "voice"},
                          core::ChannelWire{.id = "c2", .name = "ops", .channel_type = "Text"}});
  EXPECT_EQ(kept, (std::vector<manifest::ChannelGrant>{{"c1", "general"}}));
}

// The accepted requests come first, then a table of refusals, then the first approval of a bot
// with nothing stored.
TEST(BotAppView, AnApprovalIsChosenAmongTheFreshCandidates) {
  const Approver approver;
  const std::string echo = echo_manifest_text();
  const std::string echo_hash = manifest_hash_of(echo);
  const manifest::AppApproval production = echo_approval(approver, echo);
  const auto key = signing_key(approver.device_seed);
  // Gives the state as it would be read again at approval time. The approval is stored under
  // number 3, so the next one signed is 4, and verifies chooses between a verified outcome and a
  // bad signature without touching the stored record.
  auto fresh_with = [&](const manifest::Approval& approval, std::optional<core::BotAppReportWire> report,
                        bool verifies) {
    core::BotAppWire wire{.bot_user_id = "b1", .approval = stored(approval, key, echo, 3), .report = std::move(report)};
    std::optional<ApprovalOutcome> outcome =
        verifies ? ApprovalOutcome(verified_of(approval, echo))
                 : ApprovalOutcome(ApprovalCheckError{.kind = ApprovalRefusalKind::bad_signature});
    return app_state_from("g1", std::move(wire), std::move(outcome), kChannels);
  };
  // The request as the page would send it, for a production approval with auto-update on. A
  // development request is made from it further down by setting the two members that differ.
  auto input = [&](std::string hash, std::optional<std::string> app_hash, manifest::AdminGrants grants = {}) {
    return ApproveBotAppInput{.groupId = "g1", .botUserId = "b1", .appHash = std::move(app_hash),
                              .manifestHash = std::move(hash), .grants = std::move(grants), .autoUpdate = true};
  };
  // One text covers each way in which the page and the fresh state fail to match.
  const std::string changed = "app_approval_changed: the App changed since this page loaded; look again";

  // Narrowing the approved App without a report keeps its source.
  const auto narrowing = choose_approval(fresh_with(manifest::Approval{production}, std::nullopt, true),
                                         input(echo_hash, "app-hash-1", {.channels = {{"c1", "#general"}, {"c1", "general"}}}));
  ASSERT_TRUE(narrowing) << narrowing.error().display();
  EXPECT_EQ(narrowing->manifest_text, echo);
  // The stored number is 3, so the new approval takes 3 + 1 = 4.
  EXPECT_EQ(narrowing->values.seq, 4);
  EXPECT_EQ(narrowing->values.source, "https://apps.example/echo");
  EXPECT_EQ(narrowing->values.app_hash, "app-hash-1");
  EXPECT_TRUE(narrowing->values.auto_update);
  // "#general" loses its hash sign, and the two entries for c1 become one.
  EXPECT_EQ(narrowing->values.grants.channels, (std::vector<manifest::ChannelGrant>{{"c1", "general"}}))
      << "a channel granted twice is signed once";

  // The host's new build, matched by its manifest and App hash, brings its own source.
  const auto report = report_of(core::AppReportState::awaiting_approval, "app-hash-2", kEcho2);
  // Both the approved echo and the reported kEcho2 are on offer here, and the hashes in the
  // request pick the second.
  const auto update = choose_approval(fresh_with(manifest::Approval{production}, report, true),
                                      input(manifest_hash_of(kEcho2), "app-hash-2"));
  ASSERT_TRUE(update) << update.error().display();
  EXPECT_EQ(update->manifest_text, kEcho2);
  EXPECT_EQ(update->values.source, "https://apps.example/echo-2");

  // An approval that does not verify offers nothing, but still counts for the next number.
  const auto over_refused = choose_approval(fresh_with(manifest::Approval{production}, report, false),
                                            input(manifest_hash_of(kEcho2), "app-hash-2"));
  // The stored approval has a bad signature, yet the request succeeds because it names the
  // reported build. Its number is still 4, not 1, so the number in the refused record is not used
  // again.
  ASSERT_TRUE(over_refused);
  EXPECT_EQ(over_refused->values.seq, 4);
  const auto refused_offers_nothing =
      choose_approval(fresh_with(manifest::Approval{production}, std::nullopt, false), input(echo_hash, "app-hash-1"));
  // The narrowing above sent the same two hashes and was accepted. What differs is that the
  // approval no longer verifies and there is no report to fall back on.
  ASSERT_FALSE(refused_offers_nothing);
  EXPECT_EQ(refused_offers_nothing.error().display(), changed);

  struct Refusal {
    std::string why;
    AppStateRead fresh;
    ApproveBotAppInput input;
    std::string error;
  };
  // The manifest hash matches the approved build, which leaves "other-key" as the one thing that
  // does not.
  ApproveBotAppInput development = input(echo_hash, std::nullopt);
  development.development = true;
  development.developerKey = "other-key";
  // In the first row the App hash is the approved one but the manifest hash belongs to neither
  // candidate. In the second the developer key is sent in the place of an App hash, which does not
  // let a production request match a development approval. The last row does match a candidate and
  // fails afterwards, on 3 days of history against the manifest's 0, so it has its own error text.
  const Refusal refusals[] = {
      {"a page older than the host's report", fresh_with(manifest::Approval{production}, report, true),
       input(manifest_hash_of(R"({"name":"echo","version":"0.9"})"), "app-hash-1"), changed},
      {"a production hash matching only a development approval",
       fresh_with(manifest::Approval{dev_approval_of(production, "dev-key")}, std::nullopt, true),
       input(echo_hash, "dev-key"), changed},
      {"a production approval without App hash", fresh_with(manifest::Approval{production}, std::nullopt, true),
       input(echo_hash, std::nullopt), changed},
      {"a developer key matching neither build",
       fresh_with(manifest::Approval{dev_approval_of(production, "dev-key")}, std::nullopt, true), development, changed},
      {"grants wider than the chosen manifest", fresh_with(manifest::Approval{production}, std::nullopt, true),
       input(echo_hash, "app-hash-1", {.history = 3}),
       "grants are wider than the manifest: history of 3 days exceeds `read.history` (0 days)"},
  };
  for (const Refusal& r : refusals) {
    const auto chosen = choose_approval(r.fresh, r.input);
    ASSERT_FALSE(chosen) << r.why;
    EXPECT_EQ(chosen.error().display(), r.error) << r.why;
  }

  // With nothing stored the first approval is number 1.
  const AppStateRead first =
      app_state_from("g1", core::BotAppWire{.bot_user_id = "b1", .report = report}, std::nullopt, kChannels);
  // The hashes are those of the update above; the record now has no approval, so the count starts
  // from 0.
  const auto chosen_first = choose_approval(first, input(manifest_hash_of(kEcho2), "app-hash-2"));
  ASSERT_TRUE(chosen_first);
  EXPECT_EQ(chosen_first->values.seq, 1);
}

// The input may come as an object or as an array of its members in order, and each error text is
// compared whole.
TEST(BotAppView, TheApprovalInputReadsAsTheFormSendsIt) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  const std::string grants = R"("grants":{"channels":[{"id":"c1","name":"general"}]})";
  // Unknown members such as displayName are ignored. A boolean may be absent but not null. For an
  // array, the length in the error is the position of the first required element that is missing:
  // ["g1","b1"] has two elements, the next three may be left out, and the manifest hash at
  // position 5 may not, hence "invalid length 5". With six elements the grants at position 6 are
  // missing. Seven are enough, as autoUpdate comes last and has a default.
  const Case cases[] = {
      {R"({"groupId":"g1","botUserId":"b1","manifestHash":"h",)" + grants + R"(,"displayName":"x"})", ""},
      {R"({"groupId":"g1","botUserId":"b1","manifestHash":"h",)" + grants + R"(,"development":null})",
       "invalid type: null, expected a boolean"},
      {R"({"botUserId":"b1","manifestHash":"h"})", "missing field `groupId`"},
      {R"({"groupId":"g1","botUserId":"b1","manifestHash":"h"})", "missing field `grants`"},
      {R"(["g1","b1"])", "invalid length 5, expected struct ApproveBotAppInput with 8 elements"},
      {R"(["g1","b1",false,null,null])", "invalid length 5, expected struct ApproveBotAppInput with 8 elements"},
      {R"(["g1","b1",false,null,null,"h"])", "invalid length 6, expected struct ApproveBotAppInput with 8 elements"},
      {R"(["g1","b1",false,null,null,"h",{}])", ""},
      {R"(["g1","b1",false,null,null,"h",{},false,1])", "invalid length 9, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct ApproveBotAppInput with 8 elements"},
      {R"("g1")", "invalid type: string \"g1\", expected struct ApproveBotAppInput"},
  };
  for (const Case& c : cases) {
    auto doc = api::parse_json(c.json);
    ASSERT_TRUE(doc) << c.json;
    const auto input = read_approve_bot_app_input(doc->root());
    if (c.error.empty()) {
      ASSERT_TRUE(input) << c.json << ": " << input.error();
      EXPECT_EQ(input->groupId, "g1");
      // The accepted rows give these members as false or null or leave them out, and both read the
      // same.
      EXPECT_FALSE(input->development);
      EXPECT_FALSE(input->autoUpdate);
      EXPECT_FALSE(input->appHash);
    } else {
      ASSERT_FALSE(input) << c.json;
      EXPECT_EQ(input.error(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace venlox::engine::bots
