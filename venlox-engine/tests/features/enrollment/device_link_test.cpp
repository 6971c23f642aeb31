// Adding a device by link code against the testbed: d1 makes the link after its PIN, the
// new device claims it and files a request carrying the link tag, d1 follows the link
// and approves the request only when the tag, user, status and key commitment hold.
#include <array>

#include "../../support/device_link_fixture.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/engine/account/security_events.hpp"

namespace venlox::engine::testing {
namespace {

namespace flow = enrollment;

// Thirty-two bytes are 256 bits, which unpadded base64url writes in 43 characters. The parse test
// decodes this text back and expects 32 bytes of 0x5a.
const std::string kSecret43 = api::base64url_encode_unpadded(crypto::Bytes(32, 0x5a));

// Runs both ends of a link in one process: handle() and state() belong to the approving device d1,
// fresh() and fresh_state() to the new one. Helpers that return a value record a failure without
// stopping the test and hand back an empty value, while await() and approve() turn failure into
// text.
class device_link_test : public TwoDeviceTest {
 protected:
  flow::ShownCode create() {
    auto created = run(flow::create_device_link(handle(), kMlsUser, core::SecretText(kLinkPin)));
    // googletest evaluates the streamed part only when the check fails, so error() is not read on
    // a successful result.
    EXPECT_TRUE(created) << created.error().display();
    return created ? *created : flow::ShownCode{};
  }
  SessionUser claim(const std::string& code) {
    auto user = run(flow::claim_device_link(fresh(), code, kNewDeviceName));
    EXPECT_TRUE(user) << user.error().display();
    if (!user) return SessionUser{};
    return std::move(*user);
  }
  flow::EnrollmentStart start() {
    auto started = run(flow::start_device_enrollment(fresh(), kMlsUser));
    EXPECT_TRUE(started) << started.error().display();
    return started ? *started : flow::EnrollmentStart{};
  }
  // Folds success and failure into one string so that a table can compare either. The zero
  // deadline makes the wait end at once: a state other than `since` is reported, and an unchanged
  // one comes back as expired.
  std::string await(const std::string& link_id, const std::string& since) {
    auto outcome = run(flow::await_device_link(handle(), kMlsUser, link_id, since, flow::LinkWaitPolicy{.deadline = {}}));
    return outcome ? flow::link_outcome_json(*outcome).dump() : outcome.error().display();
  }
  // Gives "ok" or the displayed error, which the tests compare directly with texts such as
  // flow::kLinkNotReady.
  std::string approve(const std::string& link_id) {
    auto done = run(flow::approve_device_link(handle(), kMlsUser, link_id));
    return done ? "ok" : done.error().display();
  }
  std::size_t pending_links() {
    // The state comes in as a parameter because a coroutine lambda's captures live in the lambda
    // object, not in the coroutine frame. The guard stays alive until the size has been read.
    return run([](core::AppState& s) -> boost::asio::awaitable<std::size_t> {
      auto guard = co_await s.account().pending_links.mutex.lock();
      co_return s.account().pending_links.entries.size();
    }(state()));
  }
  // Copies the ids out while the lock is held and drops the value stored beside them. The ids are
  // those of approved devices, not of links.
  std::vector<std::string> recent_approvals() {
    return run([](core::AppState& s) -> boost::asio::awaitable<std::vector<std::string>> {
      auto guard = co_await s.account().recent_link_approvals.mutex.lock();
      std::vector<std::string> out;
      for (const auto& [id, at] : s.account().recent_link_approvals.entries) out.push_back(id);
      co_return out;
    }(state()));
  }
  // The MAC key the new device's link binding holds, if it holds one.
  std::optional<crypto::Bytes> binding_mac_key() {
    return run([](core::AppState& s) -> boost::asio::awaitable<std::optional<crypto::Bytes>> {
      auto& slot = s.account().link_binding;
      auto guard = co_await slot.mutex.lock();
      if (!slot.value) co_return std::nullopt;
      // The proof is a variant. A binding made by a device offer holds a LinkOfferKey instead, and
      // is answered like an empty slot.
      const auto* mac = std::get_if<core::LinkMacKey>(&slot.value->proof);
      if (!mac) co_return std::nullopt;
      // The bytes are copied because the view points into the slot, which may be read only while
      // the guard is held.
      co_return crypto::Bytes(mac->key.view().begin(), mac->key.view().end());
    }(fresh_state()));
  }
  // A link claimed by the new device, whose request is filed.
  std::pair<flow::ShownCode, flow::EnrollmentStart> requested_link() {
    // The order matters: claiming binds the new device to the link, and only then can start() file
    // a request that carries the link's tag.
    auto code = create();
    claim(code.qr_payload);
    return {code, start()};
  }
};

// Fixes which refusal a bad code gets. Surrounding white space is dropped, the prefix is matched
// with its case and final colon, and a v2 prefix is refused as an offer whatever follows it. After
// a v1 prefix, a missing colon means incomplete; a wrong id or secret means damaged.
TEST_F(device_link_test, LinkCodesParseByTheirTable) {
  struct Case {
    std::string text;
    std::string want;  // the link id, or the coded error's identifier
  };
  const std::string v1 = "venlox-link:v1:";
  // The id may have 1 to 64 characters, so 64 pass and 65 fail. The secret must be exactly 43
  // url-safe characters: 31 bytes encode to 42 and 33 to 44, and a trailing "=" is refused. Bytes
  // of 0xfb encode to "+/v7" in standard base64, so that case has the right length but the wrong
  // alphabet.
  const Case cases[] = {
      {v1 + "01HLINK:" + kSecret43, "01HLINK"},
      {"  \t" + v1 + "01HLINK:" + kSecret43 + "\r\n", "01HLINK"},
      {"VENLOX-LINK:V1:01HLINK:" + kSecret43, "link_code_not_venlox"},
      {"venlox-link:v1", "link_code_not_venlox"},
      {"venlox-link:v3:01HLINK:" + kSecret43, "link_code_not_venlox"},
      {"venlox-link:v2:anything at all", "link_code_is_offer"},
      {v1 + "01HLINK" + kSecret43, "link_code_incomplete"},
      {v1 + ":" + kSecret43, "link_code_damaged"},
      {v1 + std::string(65, 'A') + ":" + kSecret43, "link_code_damaged"},
      {v1 + std::string(64, 'A') + ":" + kSecret43, std::string(64, 'A')},
      {v1 + "01HLINK:" + kSecret43 + "=", "link_code_damaged"},
      {v1 + "01HLINK:" + api::base64_encode(crypto::Bytes(32, 0xfb)).substr(0, 43), "link_code_damaged"},
      {v1 + "01HLINK:" + api::base64url_encode_unpadded(crypto::Bytes(31, 1)), "link_code_damaged"},
      {v1 + "01HLINK:" + api::base64url_encode_unpadded(crypto::Bytes(33, 1)), "link_code_damaged"},
      {v1 + "01H:LINK:" + kSecret43, "link_code_damaged"},
  };
  for (const auto& c : cases) {
    auto parsed = flow::parse_link_code(c.text);
    // The refusals in this table carry a core error code, so the optional code is dereferenced
    // without a check.
    const std::string got = parsed ? parsed->link_id : std::string(core::core_error_identifier(*parsed.error().code()));
    EXPECT_EQ(got, c.want) << c.text;
    // The accepted cases all use kSecret43, so one expected value serves them.
    if (parsed) {
      EXPECT_EQ(crypto::Bytes(parsed->secret.view().begin(), parsed->secret.view().end()), crypto::Bytes(32, 0x5a));
    }
  }
}

// Follows one link through open, claimed, ready to approve and served, comparing what both devices
// see with the bodies they sent. The steps depend on each other: each state is reached only
// through the call before it.
TEST_F(device_link_test, ALinkedDeviceIsApprovedWithoutATypedCode) {
  const auto code = create();
  // The 85 characters are 15 for the prefix, 26 for the link id, 1 for the colon and 43 for the
  // secret.
  ASSERT_EQ(code.qr_payload.size(), 85u);
  EXPECT_TRUE(code.qr_payload.starts_with("venlox-link:v1:"));
  auto parsed = flow::parse_link_code(code.qr_payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->link_id, code.link_id);
  const auto creates = bodies_sent_to("/v1/link/create");
  ASSERT_EQ(creates.size(), 1u);
  // The claim key is derived from the code's secret under its own label, apart from the MAC key.
  // Creating the link sends only the key's SHA-256, and the claim later sends the key itself, so
  // the service can check a claim without ever being given the secret.
  const auto claim_key = flow::hkdf_sha256_32(parsed->secret.view(), "venlox-link-claim-v1");
  EXPECT_EQ(nlohmann::json::parse(creates[0])["claim_verifier"],
            api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, claim_key.view())));
  // The link is open, which differs from the "claimed" passed in, so the state is reported even
  // with a zero deadline.
  EXPECT_EQ(await(code.link_id, "claimed"), R"({"state":"open"})");

  // The added newline shows that a claim accepts the code with white space around it, as the
  // parser does.
  const auto user = claim(code.qr_payload + "\n");
  EXPECT_TRUE(user.enrollment_required);
  EXPECT_EQ(nlohmann::json::parse(bodies_sent_to("/v1/link/claim").at(0))["claim"],
            api::base64_encode(claim_key.view()));
  EXPECT_EQ(await(code.link_id, "open"), R"({"state":"claimed","device_name":"Venlox on Linux"})");
  // A claimed link has no request to approve yet. The refusal leaves the link usable, as the later
  // approval of the same link shows.
  EXPECT_EQ(approve(code.link_id), flow::kLinkNotReady);

  const auto started = start();
  const auto filed = nlohmann::json::parse(bodies_sent_to("/v1/auth/enrollment-request").at(0));
  ASSERT_TRUE(filed["link_tag"].is_string());
  // The id is read from the new device's own store, so the outcome below is checked against the
  // device and not against the service's answer.
  const std::string new_device = *run(fresh_state().ds().device_id.get());
  // ordered_json keeps the order of insertion, so comparing the dumps also fixes the order of the
  // keys.
  EXPECT_EQ(await(code.link_id, "claimed"),
            nlohmann::ordered_json({{"state", "ready_to_approve"},
                                    {"device_name", kNewDeviceName},
                                    {"new_device_id", new_device},
                                    {"request_id", started.request_id}})
                .dump());
  EXPECT_EQ(approve(code.link_id), "ok");
  const auto approvals = bodies_sent_to("/v1/enrollment/approve");
  ASSERT_EQ(approvals.size(), 1u);
  // The length tells which form was used: 1 version byte, a 32-byte ephemeral key and a 1088-byte
  // ML-KEM ciphertext leave 60 bytes for the nonce and the sealed key, 1181 in all. The
  // X25519-only form has 92.
  EXPECT_EQ(api::base64_decode(nlohmann::json::parse(approvals[0])["wrapped_account_key"].get<std::string>())->size(),
            1181u);
  // Success drops the pending link and remembers the new device's id; a failed approval does
  // neither.
  EXPECT_EQ(pending_links(), 0u);
  EXPECT_EQ(recent_approvals(), std::vector<std::string>{new_device});
  auto events = run(list_security_events(handle(), kMlsUser, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(events) << events.error().display();
  ASSERT_FALSE(events->events.empty());
  EXPECT_EQ(events->events[0].metadata, std::optional<std::string>("via=qr_link,approver=d1"));

  // With a zero deadline the new device can see "approved" only if the answer is already at the
  // service.
  auto answer = run(flow::await_enrollment_approval(fresh(), started.request_id, flow::EnrollmentWaitPolicy{.deadline = {}}));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->status, "approved");
  // The link has served: approving or following it again finds it over without asking.
  const auto statuses = requests_to("/v1/link/status");
  EXPECT_EQ(approve(code.link_id), flow::kLinkExpired);
  EXPECT_EQ(await(code.link_id, "open"), R"({"state":"expired"})");
  EXPECT_EQ(requests_to("/v1/link/status"), statuses);
}

// Reuses one genuine request and alters a single thing per case, either the tag stored with the
// link or the request row as served. What fails the check is reported as tampered, but a key that
// cannot be decoded is an error with its own text.
TEST_F(device_link_test, EvaluationJudgesWhatTheServiceReports) {
  const auto [code, started] = requested_link();
  testbed::DsLink link;
  core::EnrollmentRequestRow row;
  on_world([&](testbed::DsWorld& w) {
    // These copies are the untouched baseline from which the cases start.
    link = w.links.at(code.link_id);
    row = w.enrollments.at(started.request_id).row;
  });
  // Uses the right label with a different secret, so the tag made from it has the proper form and
  // covers the right parts; only the key is wrong.
  const auto foreign_key = flow::hkdf_sha256_32(crypto::Bytes(32, 9), "venlox-link-mac-v1");
  const auto eph = *api::base64_decode(*row.new_device_ephemeral_pub);
  // The tag covers the link id, request id, device id and ephemeral key in this order, and the key
  // goes in as decoded bytes, not as base64. The views own nothing, so the strings and `eph` must
  // outlive them.
  const std::array<crypto::ByteView, 4> parts{crypto::as_bytes(code.link_id), crypto::as_bytes(started.request_id),
                                              crypto::as_bytes(row.new_device_id), crypto::ByteView(eph)};
  const std::string foreign_tag = api::base64_encode(flow::compute_link_tag(foreign_key.view(), parts));
  const auto full_tag = *api::base64_decode(*link.link_tag);
  // The first 31 bytes of the genuine tag: a comparison that stopped at the shorter length would
  // accept them.
  const std::string tag31 = api::base64_encode(std::span(full_tag.data(), 31));
  struct Case {
    const char* what;
    // The two levels differ: an empty outer optional leaves the stored tag alone, a set outer one
    // with an empty inner one removes the tag, and a string replaces it.
    std::optional<std::optional<std::string>> tag;  // set the stored link tag
    // Fields to overwrite in the served row. An empty object lets the testbed answer from its own
    // unaltered row.
    nlohmann::json row_edit;
    std::string want;
  };
  const Case cases[] = {
      {"genuine", std::nullopt, nlohmann::json::object(), "ready_to_approve"},
      {"foreign tag", foreign_tag, nlohmann::json::object(), R"({"state":"tampered"})"},
      {"missing tag", std::optional<std::string>(), nlohmann::json::object(), R"({"state":"tampered"})"},
      {"31-byte tag", tag31, nlohmann::json::object(), R"({"state":"tampered"})"},
      {"tag not base64", std::string("***"), nlohmann::json::object(), R"({"state":"tampered"})"},
      {"other user", std::nullopt, {{"user_id", "u2"}}, R"({"state":"tampered"})"},
      {"approved", std::nullopt, {{"status", "approved"}}, R"({"state":"tampered"})"},
      {"-PQ1- without KEM key", std::nullopt, {{"new_device_kem_pub", nullptr}}, R"({"state":"tampered"})"},
      {"no ephemeral key", std::nullopt, {{"new_device_ephemeral_pub", nullptr}}, R"({"state":"tampered"})"},
      {"bad ephemeral base64", std::nullopt, {{"new_device_ephemeral_pub", "%%"}},
       "new_device_ephemeral_pub: invalid base64 from DS: "},
  };
  for (const auto& c : cases) {
    on_world([&](testbed::DsWorld& w) {
      // Restoring the link first keeps one case's tag from leaking into the next.
      w.links.at(code.link_id) = link;
      if (c.tag) w.links.at(code.link_id).link_tag = *c.tag;
    });
    // The request as the service (or a path in between) serves it this once.
    if (!c.row_edit.empty()) {
      nlohmann::ordered_json json = api::to_wire_json(row);
      // The value goes through text to get from json to ordered_json. Assigning to an existing key
      // keeps its place in the row.
      for (auto& [key, value] : c.row_edit.items()) json[key] = nlohmann::ordered_json::parse(value.dump());
      answer_once("/v1/read/enrollment", 200, nlohmann::ordered_json({{"request", json}}).dump());
    }
    const std::string got = await(code.link_id, "claimed");
    if (c.want == "ready_to_approve") {
      EXPECT_TRUE(got.starts_with(R"({"state":"ready_to_approve")")) << c.what << ": " << got;
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
    }
    // A tampered verdict does not forget the link, which is why the same link can serve the whole
    // table.
    EXPECT_EQ(pending_links(), 1u) << c.what;
  }
  // An altered tag is refused at approval too, and nothing reaches the approval endpoint.
  on_world([&](testbed::DsWorld& w) {
    w.links.at(code.link_id) = link;
    w.links.at(code.link_id).link_tag = foreign_tag;
  });
  // Approval judges the link afresh instead of relying on an earlier await().
  EXPECT_EQ(approve(code.link_id), flow::kLinkTampered);
  EXPECT_EQ(requests_to("/v1/enrollment/approve"), 0u);
}

// Rewrites a filed request so that its id has no post-quantum commitment and signs it with a valid
// tag. The approver then accepts it but wraps the key in the shorter form, even though the row
// still has its KEM key.
TEST_F(device_link_test, ARequestIdWithoutCommitmentIsWrappedForX25519Alone) {
  const auto [code, started] = requested_link();
  auto parsed = flow::parse_link_code(code.qr_payload);
  ASSERT_TRUE(parsed);
  const auto mac_key = flow::hkdf_sha256_32(parsed->secret.view(), "venlox-link-mac-v1");
  // The new device must hold the same MAC key that the code's secret yields. This also lets the
  // test compute a genuine tag for the altered request below.
  ASSERT_EQ(binding_mac_key(), crypto::Bytes(mac_key.view().begin(), mac_key.view().end()));
  // Keeps the 26 time-ordered characters and cuts off "-PQ1-" and the 24-character commitment.
  const std::string classical = started.request_id.substr(0, 26);
  on_world([&](testbed::DsWorld& w) {
    // Extracting the node allows its key to be changed in place. The map key, the row's id, the
    // link's request_id and the tag must all move to the new id together, or the link would no
    // longer match its request.
    auto node = w.enrollments.extract(started.request_id);
    node.key() = classical;
    node.mapped().row.id = classical;
    const auto eph = *api::base64_decode(*node.mapped().row.new_device_ephemeral_pub);
    const std::array<crypto::ByteView, 4> parts{crypto::as_bytes(code.link_id), crypto::as_bytes(classical),
                                                crypto::as_bytes(node.mapped().row.new_device_id),
                                                crypto::ByteView(eph)};
    w.links.at(code.link_id).request_id = classical;
    w.links.at(code.link_id).link_tag = api::base64_encode(flow::compute_link_tag(mac_key.view(), parts));
    w.enrollments.insert(std::move(node));
  });
  EXPECT_TRUE(await(code.link_id, "claimed").starts_with(R"({"state":"ready_to_approve")"));
  EXPECT_EQ(approve(code.link_id), "ok");
  const auto approvals = bodies_sent_to("/v1/enrollment/approve");
  ASSERT_EQ(approvals.size(), 1u);
  // 32 bytes of ephemeral key and 60 of nonce and sealed key, with no version byte or ML-KEM
  // ciphertext.
  EXPECT_EQ(api::base64_decode(nlohmann::json::parse(approvals[0])["wrapped_account_key"].get<std::string>())->size(),
            92u);
}

// Separates the ways a wait can end in "expired": the caller's deadline keeps the link pending,
// while cancelling it or passing the service's expiry forgets it.
TEST_F(device_link_test, WaitingCancellingAndTheServicesExpiry) {
  const auto code = create();
  EXPECT_EQ(await(code.link_id, "claimed"), R"({"state":"open"})");
  EXPECT_EQ(await(code.link_id, "open"), R"({"state":"expired"})");  // deadline zero: nothing changed
  EXPECT_EQ(pending_links(), 1u);

  // Cancelling an unknown id must leave the other pending links alone.
  run(flow::cancel_device_link(handle(), "no-such-link"));
  EXPECT_EQ(pending_links(), 1u);
  run(flow::cancel_device_link(handle(), code.link_id));
  // The unchanged count shows that both calls are answered from local state once the link is
  // forgotten.
  const auto statuses = requests_to("/v1/link/status");
  EXPECT_EQ(await(code.link_id, ""), R"({"state":"expired"})");
  EXPECT_EQ(approve(code.link_id), flow::kLinkExpired);
  EXPECT_EQ(requests_to("/v1/link/status"), statuses);

  // The service's clock passes the link's end: the link is forgotten here too.
  const auto second = create();
  // Moves the link's end into the past instead of moving the service's clock.
  on_world([&](testbed::DsWorld& w) { w.links.at(second.link_id).expires_at_unix -= 601; });
  // The reply reads the same as for a deadline that ran out, so the pending count below is what
  // tells the two apart.
  EXPECT_EQ(await(second.link_id, "open"), R"({"state":"expired"})");
  EXPECT_EQ(pending_links(), 0u);

  // A wrong PIN sends nothing.
  const auto creates = requests_to("/v1/link/create");
  auto wrong = run(flow::create_device_link(handle(), kMlsUser, core::SecretText("9999")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(requests_to("/v1/link/create"), creates);
}

// Refused claims must not bind the new device, and a link can be claimed once only.
TEST_F(device_link_test, ClaimRefusalsKeepTheNewDeviceUntouched) {
  const auto code = create();
  struct Case {
    std::string payload;
    std::string want;
  };
  auto parsed = flow::parse_link_code(code.qr_payload);
  ASSERT_TRUE(parsed);
  // A real link id with another secret is well formed, so it passes the parser and has to be
  // refused by the service.
  const std::string wrong_secret =
      flow::link_code_text(flow::kLinkCodePrefix, code.link_id, crypto::Bytes(32, 0x11));
  const std::string offer = "venlox-link:v2:01HOFFER-PQ1-ABC:" + kSecret43;
  const auto claims = requests_to("/v1/link/claim");
  EXPECT_EQ(error_text(run(flow::claim_device_link(fresh(), offer, std::nullopt))),
            "core_error:link_code_is_offer: That code is shown by a device that wants to sign in. Scan it with Venlox "
            "on your signed-in phone instead.");
  // The offer code is refused before anything is sent, so it does not count towards the attempts
  // below.
  EXPECT_EQ(requests_to("/v1/link/claim"), claims);
  // Four wrong claims read like a used or expired code, and the fifth meets the attempt limit.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(error_text(run(flow::claim_device_link(fresh(), wrong_secret, std::nullopt))),
              "core_error:link_code_expired: That code has expired or was already used. Show a new one on your other "
              "device.");
  }
  EXPECT_EQ(error_text(run(flow::claim_device_link(fresh(), wrong_secret, std::nullopt))),
            "core_error:link_too_many_attempts: Too many attempts. Wait a minute and try again.");
  EXPECT_FALSE(binding_mac_key());

  // The limit reached on the first link does not stop a claim of another one.
  const auto other = create();
  claim(other.qr_payload);
  EXPECT_EQ(nlohmann::json::parse(bodies_sent_to("/v1/link/claim").back())["device_name"], kNewDeviceName);
  // The same code again: a claimed link is answered like an expired one.
  EXPECT_EQ(error_text(run(flow::claim_device_link(fresh(), other.qr_payload, std::nullopt))),
            "core_error:link_code_expired: That code has expired or was already used. Show a new one on your other "
            "device.");
}

// The prepared 500 is used up by the first approval, so the second reaches the testbed's normal
// handling. Removing the link or recording the device before the service had answered would break
// the retry.
TEST_F(device_link_test, AFailedApprovalLeavesTheLinkForAnotherTry) {
  const auto [code, started] = requested_link();
  answer_once("/v1/enrollment/approve", 500, R"({"error":"boom"})");
  EXPECT_NE(approve(code.link_id), "ok");
  EXPECT_EQ(pending_links(), 1u);
  EXPECT_TRUE(recent_approvals().empty());
  EXPECT_EQ(approve(code.link_id), "ok");
  EXPECT_EQ(pending_links(), 0u);
}

// What the interface shows while a link waits, and what the approving device lists: each
// record's keys in order.
TEST(EnrollmentReplies, TheShownCodeTheStartAndThePendingListAreWrittenInTheirKeyOrder) {
  struct Case {
    std::string written;
    std::string expected;
  };
  // The dumped text is compared, not parsed JSON, because parsing would hide a change in key
  // order. An empty list must be written as "[]".
  const Case cases[] = {
      {flow::shown_code_json(flow::ShownCode{.link_id = "l1", .qr_payload = "venlox-link:l1:s", .expires_at = 90})
           .dump(),
       R"({"link_id":"l1","qr_payload":"venlox-link:l1:s","expires_at":90})"},
      {flow::enrollment_start_json(
           flow::EnrollmentStart{.request_id = "r1", .verification_code = "123456", .expires_at = "t9"})
           .dump(),
       R"({"request_id":"r1","verification_code":"123456","expires_at":"t9"})"},
      {flow::pending_enrollments_json(
           {flow::PendingEnrollment{.request_id = "r1", .new_device_id = "d2", .created_at = "t1", .expires_at = "t2"}})
           .dump(),
       R"([{"request_id":"r1","new_device_id":"d2","created_at":"t1","expires_at":"t2"}])"},
      {flow::pending_enrollments_json({}).dump(), "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

}  // namespace
}  // namespace venlox::engine::testing
