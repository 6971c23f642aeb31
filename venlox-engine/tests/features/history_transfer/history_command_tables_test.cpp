// The pure rules behind the history-copy commands, each as a table of cases: the platform
// read from a device name, the online window, the order of the sources, the retention text,
// the link grace, the date text of a second count, and the checks a listed request passes
// before the source shows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certified_device_row.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/crypto/hybrid_kem.hpp"
#include "venlox/engine/history_transfer/approval.hpp"
#include "venlox/engine/history_transfer/pending_requests.hpp"
#include "venlox/engine/history_transfer/sources_and_request.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace std::chrono_literals;
using test_support::certified_row;

// The name is read from its end: after trimming it must close with a parenthesis, and the text
// inside the last pair, trimmed and lowercased, must be a known platform. "Gaming PC ( Windows )"
// gives windows. "Laptop (Linux) spare" gives none because text follows, and "(Linux) then (BeOS)"
// gives none rather than falling back to the earlier pair.
TEST(history_source_rules, PlatformComesFromTheLastParentheses) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> platform;
  };
  const std::vector<Case> cases = {
      {"Work Mac (macOS)", "macos"},
      {"Gaming PC ( Windows )", "windows"},
      {"  Desk (Linux)  ", "linux"},
      {"Phone ( iOS )", "ios"},
      {"Tab (ipados)", "ipados"},
      {"Old (Android)", "android"},
      {"Mac (mac os)", std::nullopt},
      {"Laptop", std::nullopt},
      {"Laptop (Linux) spare", std::nullopt},
      {"Book (ChromeOS)", std::nullopt},
      {"(Linux) then (BeOS)", std::nullopt},
      {"Odd (Linux))", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform_from_device_name(c.name), c.platform) << c.name.value_or("<none>");
  }
}

// The window includes its edge and is measured finer than a second: 300 s ago is online, one
// nanosecond more is not. A time ahead of now counts as online, and a text that does not parse or
// is absent counts as offline.
TEST(history_source_rules, OnlineMeansSeenAtMost300SecondsAgo) {
  // Noon UTC, so the two texts without a zone are read as UTC: 11:55:00 is exactly 300 s back and
  // online, 11:54:59.5 is 300.5 s back and offline.
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 12h;
  auto text_at = [](std::chrono::system_clock::time_point t) {
    return mls::to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
  };
  struct Case {
    std::optional<std::string> last_seen;
    bool online;
  };
  const std::vector<Case> cases = {
      {text_at(now - 300s), true},
      {text_at(now - 301s), false},
      {text_at(now - 300s - 1ns), false},
      {text_at(now - 299s), true},
      {text_at(now + 3600s), true},
      {"2026-03-01 11:55:00", true},
      {"2026-03-01 11:54:59.5", false},
      {"yesterday", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_online(c.last_seen, now), c.online) << c.last_seen.value_or("<none>");
  }
}

// The keys apply in turn: approver, online, then latest activity. The approver here is offline and
// has no activity time, yet leads; "never-seen" also has no time and goes last, behind even the
// oldest dated device.
TEST(history_source_rules, TheApproverLeadsThenOnlineThenNewestActivity) {
  auto view = [](std::string id, bool approver, bool online, std::optional<std::string> last) {
    return TransferSourceView{
        .device_id = std::move(id), .last_active_at = std::move(last), .online = online, .approved_this_device = approver};
  };
  // The two twins tie on approver, online and time, and must still come out as a before b, so the
  // result stays predictable for equal devices.
  std::vector<TransferSourceView> views = {
      view("never-seen", false, false, std::nullopt),
      view("old", false, false, "2026-01-01T00:00:00Z"),
      view("online-older", false, true, "2026-03-01T11:58:00Z"),
      view("approver", true, false, std::nullopt),
      view("newer", false, false, "2026-02-01T00:00:00Z"),
      view("online-newer", false, true, "2026-03-01T11:59:00Z"),
      view("twin-a", false, false, "2025-12-01T00:00:00Z"),
      view("twin-b", false, false, "2025-12-01T00:00:00Z"),
  };
  source_order(views);
  std::vector<std::string> order;
  for (const auto& v : views) order.push_back(v.device_id);
  EXPECT_EQ(order, (std::vector<std::string>{"approver", "online-newer", "online-older", "newer", "old", "twin-a",
                                             "twin-b", "never-seen"}));
}

// Of three rows one survives: d1 is the listing device itself, and the row renamed d3 no longer
// agrees with the certificate it carries.
TEST(history_source_rules, TheListingLeavesOutThisDeviceAndUncertifiedOnes) {
  auto certified = certified_row("d2");
  core::DeviceRow self = certified.row;
  self.device_id = "d1";
  core::DeviceRow forged = certified.row;
  forged.device_id = "d3";  // the certificate names d2
  // Name and last-seen time can change without upsetting the certificate: this row is still
  // listed, while a changed device id drops the row.
  core::DeviceRow named = certified.row;
  named.device_name = "Laptop (Linux)";
  named.last_seen = "2026-03-01T11:59:00Z";
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 12h;
  auto views = source_views({self, forged, named}, certified.account_pub, "d1", std::string("d2"), now);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0], (TransferSourceView{.device_id = "d2",
                                          .device_name = "Laptop (Linux)",
                                          .platform = "linux",
                                          .last_active_at = "2026-03-01T11:59:00Z",
                                          .online = true,
                                          .approved_this_device = true}));
  // Compared as text, so the order of the keys counts, and an unset supports_transfer must appear
  // as null instead of being left out.
  const std::string listing =
      R"js([{"device_id":"d2","device_name":"Laptop (Linux)","platform":"linux",)js"
      R"js("last_active_at":"2026-03-01T11:59:00Z","online":true,"supports_transfer":null,)js"
      R"js("approved_this_device":true}])js";
  EXPECT_EQ(transfer_sources_json(views).dump(), listing);
  auto without_approver = source_views({named}, certified.account_pub, "d1", std::nullopt, now);
  ASSERT_EQ(without_approver.size(), 1u);
  EXPECT_FALSE(without_approver[0].approved_this_device);
  EXPECT_EQ(transfer_sources_json({}).dump(), "[]");
}

// Surrounding blanks are dropped, then the whole rest must be one signed 64-bit number; otherwise
// the result is 0. "12d" and "7 7" fail on what follows the digits, and one past the largest value
// gives 0, not the largest value. No policy is applied here: 45 and -7 come through, although a
// request carrying 45 days is refused by check_pending_locally.
TEST(history_source_rules, RetentionTextReadsAsASignedNumberOrZero) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t days;
  };
  const std::vector<Case> cases = {
      {"30", 30},   {" 90 ", 90},      {std::nullopt, 0},          {"x", 0},  {"", 0},
      {"+365", 365}, {"-7", -7},        {"12d", 0},                 {"+-1", 0}, {"7 7", 0},
      {"45", 45},   {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retention_days_from_text(c.text), c.days) << c.text.value_or("<none>");
  }
}

// The limit itself is outside: 599.999 s holds, 600 s does not. The grace needs a recorded
// approval and the exact text "link"; a sibling request or "Link" gets none, however recent the
// approval.
TEST(history_source_rules, LinkGraceLastsFewerThan600WholeSeconds) {
  const auto now = std::chrono::steady_clock::time_point(1000h);
  struct Case {
    const char* via;
    std::optional<std::chrono::nanoseconds> age;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"link", 599s, true},
      {"link", 599s + 999ms, true},
      {"link", 600s, false},
      {"link", 0s, true},
      {"link", std::nullopt, false},
      {"sibling", 1s, false},
      {"Link", 1s, false},
  };
  for (const auto& c : cases) {
    std::optional<std::chrono::steady_clock::time_point> at;
    // A case without an age leaves the time empty, which stands for a device with no recorded link
    // approval.
    if (c.age) at = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(*c.age);
    EXPECT_EQ(link_grace_holds(c.via, at, now), c.holds) << c.via << " " << (c.age ? c.age->count() : -1);
  }
}

// Negative counts round down to the earlier day, so -1 is the last second of 1969. Years beyond
// four digits get a sign and years before zero a minus. The two extremes of the integer lie
// outside the calendar range and fall back to the text of second 0 instead of overflowing.
TEST(history_pending_rules, SecondsBecomeUtcDateTexts) {
  struct Case {
    std::int64_t secs;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {86'400, "1970-01-02T00:00:00Z"},
      {1'767'225'600, "2026-01-01T00:00:00Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {253'402'300'800, "+10000-01-01T00:00:00Z"},
      {-62'167'219'201, "-0001-12-31T23:59:59Z"},
      {std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_from_unix_secs(c.secs), c.text) << c.secs;
}

// The time handed to the checks as now; being fixed, it lets the cases hit the age limits to the
// second.
constexpr std::int64_t kNow = 1'800'000'000;

// A request from d2 to this device d1 of u1, with real key-agreement keys.
Req request_from_d2(std::int64_t created_at) {
  auto keys = crypto::hybrid_keys_from_secret(crypto::Bytes(crypto::kHybridSecretLength, 5));
  // These ids must fit the user u1 and own device d1 that the checks are given. The retention is
  // left at its default, which the bounds check accepts.
  return Req{.transfer_id = "01JTABLEREQUEST00000000000",
             .user_id = "u1",
             .dst_device_id = "d2",
             .src_device_id = "d1",
             .kem_pub_x25519 = api::base64_encode(keys->x25519_pub),
             .kem_pub_mlkem = api::base64_encode(keys->encaps_key),
             .via = "link",
             .created_at = created_at,
             .conversations = {ReqConversation{.conversation_id = "c1", .mls_group_id = "g1"}}};
}

// Builds the service's entry from the same request, so both agree until a case changes one of
// them. Its created_at stays kNow even when the request's own time is moved, so the stale cases
// turn on the time inside the request.
core::PendingTransfer listed(const crypto::Bytes& req_bytes, const Req& req, crypto::ByteView sig) {
  return core::PendingTransfer{.transfer_id = req.transfer_id,
                               .dst_device_id = req.dst_device_id,
                               .via = req.via,
                               .req = api::base64_encode(req_bytes),
                               .req_sig = api::base64_encode(sig),
                               .created_at = kNow,
                               .expires_at = kNow + 1500};
}

// Folds both outcomes into one text, so a table can name "passed" next to the refusals.
std::string refusal(const std::variant<LocallyChecked, std::string>& checked) {
  if (const auto* text = std::get_if<std::string>(&checked)) return *text;
  return "passed";
}

// Each case starts from a fitting request and alters the request, the listing around it, or both.
// Most refusals for a mismatch come from altering one side alone.
TEST(history_pending_rules, EachLocalCheckRefusesWithItsText) {
  // Filler that is no real signature: the local checks decode it but do not verify it, which is
  // left to check_requester.
  const crypto::Bytes sig(2'420, 9);
  struct Case {
    const char* name;
    void (*change_req)(Req&);
    void (*change_listing)(core::PendingTransfer&);
    // The start of the expected text; the two base64 refusals go on with the decoder's reason.
    const char* refusal;
  };
  // The request's age may run from 1,500 s back to 600 s ahead, both included: 1,799,998,500 to
  // 1,800,000,600 pass, one second further on either side is stale. Where this device is the
  // requester, both sides are set to d1, so they agree and it is the self-request that gets
  // refused.
  const std::vector<Case> cases = {
      {"a fitting request", [](Req&) {}, [](core::PendingTransfer&) {}, "passed"},
      {"made 1,500 s ago", [](Req& r) { r.created_at = kNow - 1500; }, [](core::PendingTransfer&) {}, "passed"},
      {"made 600 s ahead", [](Req& r) { r.created_at = kNow + 600; }, [](core::PendingTransfer&) {}, "passed"},
      {"made 1,501 s ago", [](Req& r) { r.created_at = kNow - 1501; }, [](core::PendingTransfer&) {},
       "request is stale"},
      {"made 601 s ahead", [](Req& r) { r.created_at = kNow + 601; }, [](core::PendingTransfer&) {},
       "request is stale"},
      {"req not base64", [](Req&) {}, [](core::PendingTransfer& p) { p.req = "!!"; }, "req: not base64: "},
      {"signature not base64", [](Req&) {}, [](core::PendingTransfer& p) { p.req_sig = "@"; }, "req_sig: not base64: "},
      {"not a request", [](Req&) {}, [](core::PendingTransfer& p) { p.req = api::base64_encode(crypto::Bytes{'[', '1', ']'}); },
       "request does not parse"},
      {"a retention of 45 days", [](Req& r) { r.retention_days = 45; }, [](core::PendingTransfer&) {},
       "request out of bounds"},
      {"this device as the requester",
       [](Req& r) { r.dst_device_id = "d1"; }, [](core::PendingTransfer& p) { p.dst_device_id = "d1"; },
       "request names another transfer, account or device"},
      {"listed as sibling, asked by link", [](Req&) {}, [](core::PendingTransfer& p) { p.via = "sibling"; },
       "request names another transfer, account or device"},
      {"another transfer listed", [](Req&) {}, [](core::PendingTransfer& p) { p.transfer_id = "01JOTHER"; },
       "request names another transfer, account or device"},
      {"another account", [](Req& r) { r.user_id = "u9"; }, [](core::PendingTransfer&) {},
       "request names another transfer, account or device"},
      {"another source", [](Req& r) { r.src_device_id = "d7"; }, [](core::PendingTransfer&) {},
       "request names another transfer, account or device"},
      {"another requester listed", [](Req&) {}, [](core::PendingTransfer& p) { p.dst_device_id = "d3"; },
       "request names another transfer, account or device"},
  };
  for (const auto& c : cases) {
    Req req = request_from_d2(kNow);
    c.change_req(req);
    // The order matters: request changes go in before encoding and so reach the bytes, listing
    // changes come after and so contradict them.
    const crypto::Bytes bytes = *encode_req(req);
    core::PendingTransfer pending = listed(bytes, req, sig);
    c.change_listing(pending);
    const std::string got = refusal(check_pending_locally(pending, "u1", "d1", kNow));
    EXPECT_TRUE(got.starts_with(c.refusal)) << c.name << ": " << got;
  }
}

TEST(history_pending_rules, TheSizeLimitIs262144DecodedBytes) {
  const crypto::Bytes sig(2'420, 9);
  for (const std::size_t size : {std::size_t{262'144}, std::size_t{262'145}}) {
    Req req = request_from_d2(kNow);
    const std::size_t plain = encode_req(req)->size();
    // Pads the encoding to the wanted size, one byte for each added letter. The key then has an
    // impossible length, yet the request at the limit passes, so key lengths are not judged at
    // this stage.
    req.kem_pub_mlkem += std::string(size - plain, 'A');
    const crypto::Bytes bytes = *encode_req(req);
    ASSERT_EQ(bytes.size(), size);
    const std::string got = refusal(check_pending_locally(listed(bytes, req, sig), "u1", "d1", kNow));
    EXPECT_EQ(got, size == 262'144 ? "passed" : "request too large") << size;
  }
}

// The signature is checked last: an unlisted, revoked or uncertified requester is refused with its
// own text even though the signature is good.
TEST(history_pending_rules, TheRequesterMustBeCertifiedAndHaveSignedTheseBytes) {
  auto certified = certified_row("d2");
  const Req req = request_from_d2(kNow);
  const crypto::Bytes bytes = *encode_req(req);
  const crypto::Bytes good_sig = sign_labelled(certified.device_key, kReqLabel, bytes);
  // Same key and same bytes, but the other label: a signature made for an acceptance must not
  // count for a request.
  const crypto::Bytes acc_label_sig = sign_labelled(certified.device_key, kAccLabel, bytes);
  const crypto::Bytes short_sig(good_sig.begin(), good_sig.end() - 1);
  core::DeviceRow revoked = certified.row;
  revoked.revoked_at = "2026-01-01T00:00:00Z";
  core::DeviceRow wrong_key = certified.row;
  wrong_key.mls_signature_pub_pq = api::base64_encode(crypto::Bytes(1'312, 1));  // the cert no longer covers it

  struct Case {
    const char* name;
    std::optional<core::DeviceRow> row;
    const crypto::Bytes* sig;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"signed by the requester", certified.row, &good_sig, "passed"},
      {"not listed", std::nullopt, &good_sig, "requester unknown"},
      {"revoked", revoked, &good_sig, "revoked"},
      {"a key the certificate does not cover", wrong_key, &good_sig, "device cert invalid"},
      {"signed under the acceptance label", certified.row, &acc_label_sig, "signature does not verify"},
      {"a 2,419-byte signature", certified.row, &short_sig, "signature does not verify"},
  };
  for (const auto& c : cases) {
    // Built directly instead of through check_pending_locally, so the outcome depends on the
    // requester's row and signature alone.
    const LocallyChecked request{.req = req, .req_bytes = bytes, .req_sig = *c.sig};
    auto checked = check_requester(request, c.row, certified.account_pub);
    const std::string got =
        std::holds_alternative<SiblingDevice>(checked) ? "passed" : std::get<std::string>(checked);
    EXPECT_EQ(got, c.refusal) << c.name;
  }
}

// The two times come from different places: requester_added_at is the 86,400 s given to the
// certified row, and created_at is the listing's 0, not the kNow inside the request.
TEST(history_pending_rules, APendingViewHoldsSevenKeysInOrder) {
  auto certified = certified_row("d2", 86'400);
  auto sibling = verify_sibling_row(certified.account_pub, certified.row);
  ASSERT_TRUE(std::holds_alternative<SiblingDevice>(sibling));
  VerifiedRequest request{.pending = core::PendingTransfer{.transfer_id = "t1", .dst_device_id = "d2", .via = "link",
                                                           .created_at = 0},
                          .req = request_from_d2(kNow),
                          .requester = std::get<SiblingDevice>(sibling)};
  // Without a name the key stays in the listing with null, so readers find the same seven keys.
  request.requester.device_name.reset();
  const std::string listing =
      R"js([{"transfer_id":"t1","requester_device_id":"d2","requester_device_name":null,)js"
      R"js("requester_added_at":"1970-01-02T00:00:00Z","via":"link","pin_required":false,)js"
      R"js("created_at":"1970-01-01T00:00:00Z"}])js";
  EXPECT_EQ(pending_requests_json({pending_request_view(request, false)}).dump(), listing);
  EXPECT_EQ(pending_requests_json({}).dump(), "[]");
}

}  // namespace
}  // namespace venlox::engine::history_transfer
