// The checks a device row passes before its keys are trusted, in their order, and the
// conversation map built from the directory and each group's catch-up answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certified_device_row.hpp"
#include "history_test_values.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/engine/history_transfer/conversation_map.hpp"
#include "venlox/engine/history_transfer/sibling_device.hpp"

namespace venlox::engine::history_transfer {
namespace {

using namespace history_transfer::test_values;
using test_support::certified_row;
using test_support::CertifiedRow;

// Each case changes one thing in a copy of a row that was just accepted, so a refusal can come
// from that change alone.
TEST(history_sibling_rows, EachRefusalIsNamedInItsOrder) {
  const CertifiedRow certified = certified_row();
  auto accepted = verify_sibling_row(certified.account_pub, certified.row);
  // The reason is read with std::get only when the assertion fails, when the variant does hold the
  // string.
  ASSERT_TRUE(std::holds_alternative<SiblingDevice>(accepted)) << std::get<std::string>(accepted);
  EXPECT_EQ(std::get<SiblingDevice>(accepted).issued_at, 42u);
  EXPECT_EQ(std::get<SiblingDevice>(accepted).identity_version, 3u);
  EXPECT_EQ(std::get<SiblingDevice>(accepted).device_name, "Laptop");

  struct Case {
    const char* name;
    void (*change)(core::DeviceRow&);
    const char* reason;  // null: accepted
  };
  // "+42" parses to the issue time the certificate already carries, so the row still passes. "43"
  // parses too, but no longer agrees with the certificate and is refused at that later check. The
  // identity version 4,294,967,296 is 2^32, which cut down to 32 bits would turn into 0, so it has
  // to be refused before any narrowing.
  const std::vector<Case> cases = {
      {"revoked though its certificate is valid", [](core::DeviceRow& r) { r.revoked_at = "2026-01-01"; }, "revoked"},
      {"no certificate", [](core::DeviceRow& r) { r.device_cert.reset(); }, "no device cert"},
      {"no ML-DSA key", [](core::DeviceRow& r) { r.mls_signature_pub_pq.reset(); }, "no device cert"},
      {"certificate not base64", [](core::DeviceRow& r) { r.device_cert = "!!"; }, "cert not base64"},
      {"issued at +42", [](core::DeviceRow& r) { r.cert_issued_at = "+42"; }, nullptr},
      {"issued at -1", [](core::DeviceRow& r) { r.cert_issued_at = "-1"; }, "cert_issued_at unparseable"},
      {"issued at empty", [](core::DeviceRow& r) { r.cert_issued_at = ""; }, "cert_issued_at unparseable"},
      {"issued at 2^64", [](core::DeviceRow& r) { r.cert_issued_at = "18446744073709551616"; },
       "cert_issued_at unparseable"},
      {"identity version 4,294,967,296", [](core::DeviceRow& r) { r.cert_identity_version = 4'294'967'296; },
       "bad identity version"},
      {"another issue time", [](core::DeviceRow& r) { r.cert_issued_at = "43"; }, "device cert invalid"},
      {"another device id", [](core::DeviceRow& r) { r.device_id = "d3"; }, "device cert invalid"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, because `change` edits the row in place.
    core::DeviceRow row = certified.row;
    c.change(row);
    auto checked = verify_sibling_row(certified.account_pub, row);
    // The null reason is handled first, since comparing a std::string with a null pointer is
    // undefined.
    if (c.reason == nullptr) {
      EXPECT_TRUE(std::holds_alternative<SiblingDevice>(checked)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(checked)) << c.name;
      EXPECT_EQ(std::get<std::string>(checked), c.reason) << c.name;
    }
  }
  // "d2x" begins with the wanted id and the third row repeats it, so the lookup must compare whole
  // ids and stop at the first match. Asking for "D2" afterwards shows that letter case counts.
  std::vector<core::DeviceRow> rows = {core::DeviceRow{.device_id = "d2x"}, certified.row,
                                       core::DeviceRow{.device_id = "d2", .device_name = "later"}};
  auto taken = take_device_row(rows, "d2");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->device_name, "Laptop") << "the first row naming the id";
  EXPECT_FALSE(take_device_row(rows, "D2"));
}

// Fills in the three fields these cases vary and leaves the rest of the answer at its defaults.
core::CatchUpResponse catch_up(bool authorized, std::string mls_group_id, std::vector<std::string> conversations) {
  core::CatchUpResponse answer;
  answer.authorized = authorized;
  answer.mls_group_id = std::move(mls_group_id);
  answer.conversation_ids = std::move(conversations);
  return answer;
}

// c1 and c2 fall back to the directory's id g1 where the answer names no MLS group, while c4 takes
// mls-g3 from its answer. c3 is missing because g2's answer is not authorized, even though it
// lists the conversation. "shared" is listed by g1 and g3 and ends up with the later one, mls-g3.
// The direct message serves as its own group id.
TEST(history_conversation_map, GroupsChannelsAndDirectMessagesWithTheirGroups) {
  EXPECT_TRUE(conversation_map_from({}, {}).empty());
  core::DirectoryConversationsResponse directory{.group_ids = {"g1", "g2", "g3"}, .dm_ids = {"dm1"}};
  const ConversationMap map = conversation_map_from(
      directory, {{"g1", catch_up(true, "", {"c1", "c2", "shared"})},
                  {"g2", catch_up(false, "mls-g2", {"c3"})},
                  {"g3", catch_up(true, "mls-g3", {"c4", "shared"})}});
  const ConversationMap expected = {{"c1", {.mls_group_id = "g1", .is_dm = false}},
                                    {"c2", {.mls_group_id = "g1", .is_dm = false}},
                                    {"c4", {.mls_group_id = "mls-g3", .is_dm = false}},
                                    {"shared", {.mls_group_id = "mls-g3", .is_dm = false}},
                                    {"dm1", {.mls_group_id = "dm1", .is_dm = true}}};
  EXPECT_EQ(map, expected);
}

}  // namespace
}  // namespace venlox::engine::history_transfer
