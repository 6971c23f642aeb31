// The group administration records as they travel: requests written with every key in
// order, the update answer read by its tag (object or array form), the slug answer and the
// data relay's answer read strictly.
#include <gtest/gtest.h>

#include "venlox/api/json.hpp"
#include "venlox/core/ds/group_calls.hpp"
#include "venlox/engine/realtime/send_data.hpp"

namespace venlox::core {
namespace {

// `.value()` throws when the writer gives no text, so a request that cannot be written ends the
// test there instead of comparing an empty string.
std::string written(const auto& request) { return api::to_json_text(api::to_wire_json(request)).value(); }

// Each text is compared whole, so the order of keys, the spacing and every null count. A field
// left unset is written as null rather than dropped: the create request sets no description, and
// `"description":null` still stands between name and owner_id.
TEST(groups_records, RequestsCarryEveryKeyInOrder) {
  EXPECT_EQ(written(CreateGroupRequest{.id = "G", .name = " Crew ", .owner_id = "u1", .created_at = "t"}),
            R"({"id":"G","name":" Crew ","description":null,"owner_id":"u1","default_text_channel_id":null,)"
            R"("default_voice_channel_id":null,"created_at":"t"})");
  // Only the two ids are set. The three fields that could change the group still appear, all as
  // null.
  EXPECT_EQ(written(UpdateGroupRequest{.group_id = "g", .requester_id = "u1"}),
            R"({"group_id":"g","requester_id":"u1","name":null,"description":null,"icon_url":null})");
  EXPECT_EQ(written(SetMemberRoleRequest{.group_id = "g", .user_id = "u2", .role = "admin", .requester_id = "u1"}),
            R"({"group_id":"g","user_id":"u2","role":"admin","requester_id":"u1"})");
  EXPECT_EQ(written(RemoveMemberRequest{.group_id = "g", .user_id = "u2", .requester_id = "u1"}),
            R"({"group_id":"g","user_id":"u2","requester_id":"u1"})");
  EXPECT_EQ(written(LeaveGroupRequest{.group_id = "g", .user_id = "u2"}), R"({"group_id":"g","user_id":"u2"})");
  // The spaces around the slug come out as they went in, as with the name " Crew " above: writing
  // does not trim.
  EXPECT_EQ(written(GroupBySlugRequest{.slug = " crew "}), R"({"slug":" crew "})");
}

TEST(groups_records, UpdatedGroupIsReadByItsTag) {
  struct Case {
    // `description` is compared only for rows with `reads` true; in the refused rows it is filler.
    std::string_view body;
    bool reads;
    std::optional<std::string> description;
  };
  // After the accepted bodies come the refusals: a tag other than "ok" in either form, an array
  // that ends early, no tag, no owner_id, a key given twice, a number for the id, and text after
  // the closing brace. In the short array null is the description and "o" the owner, which leaves
  // no value for created_at.
  const Case cases[] = {
      // The tag may stand anywhere; unknown keys are skipped.
      {R"({"id":"g","name":"N","owner_id":"o","status":"ok","created_at":"t","extra":1})", true, std::nullopt},
      {R"({"status":"ok","id":"g","name":"N","description":"d","owner_id":"o","created_at":"t"})", true, "d"},
      {R"({"status":"ok","id":"g","name":"N","description":null,"owner_id":"o","created_at":"t"})", true, std::nullopt},
      // The array form: the tag, then the fields in order; a trailing optional may be left out.
      {R"(["ok","g","N","d","o","t"])", true, "d"},
      {R"(["ok","g","N",null,"o","t"])", true, std::nullopt},
      {R"(["error","g","N",null,"o","t"])", false, std::nullopt},
      {R"(["ok","g","N",null,"o"])", false, std::nullopt},
      {R"({"id":"g","name":"N","owner_id":"o","created_at":"t"})", false, std::nullopt},
      {R"({"status":"error","id":"g","name":"N","owner_id":"o","created_at":"t"})", false, std::nullopt},
      {R"({"status":"ok","id":"g","name":"N","created_at":"t"})", false, std::nullopt},
      {R"({"status":"ok","id":"g","id":"h","name":"N","owner_id":"o","created_at":"t"})", false, std::nullopt},
      {R"({"status":"ok","id":7,"name":"N","owner_id":"o","created_at":"t"})", false, std::nullopt},
      {R"({"status":"ok","id":"g","name":"N","owner_id":"o","created_at":"t"} x)", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_updated_group(c.body);
    ASSERT_EQ(read.has_value(), c.reads) << c.body;
    // A refused body holds no group to look into, so the field checks below are for accepted rows
    // only.
    if (!read) continue;
    // All accepted bodies carry the same id, name, owner and time, so these are fixed values and
    // only the description comes from the table. A new accepted row must keep to g, N, o and t.
    EXPECT_EQ(read->id, "g") << c.body;
    EXPECT_EQ(read->name, "N") << c.body;
    EXPECT_EQ(read->owner_id, "o") << c.body;
    EXPECT_EQ(read->created_at, "t") << c.body;
    EXPECT_EQ(read->description, c.description) << c.body;
  }
}

TEST(groups_records, SlugAnswerReadsAPreviewOrNone) {
  struct Case {
    std::string_view body;
    bool reads;
    std::optional<GroupPreview> group;
  };
  // An absent group and a null one both read as none, yet a group that is present must be whole:
  // without a name, or with a number for it, the entire answer is refused rather than read as
  // none. In the array form the order is id, name, description.
  const Case cases[] = {
      {R"({})", true, std::nullopt},
      {R"({"group":null,"other":[1]})", true, std::nullopt},
      {R"({"group":{"id":"g","name":"N"}})", true, GroupPreview{.id = "g", .name = "N"}},
      {R"({"group":{"id":"g","name":"N","description":"d"}})", true,
       GroupPreview{.id = "g", .name = "N", .description = "d"}},
      {R"({"group":["g","N",null]})", true, GroupPreview{.id = "g", .name = "N"}},
      {R"({"group":{"id":"g"}})", false, std::nullopt},
      {R"({"group":{"id":"g","name":3}})", false, std::nullopt},
      {R"({"group":null,"group":null})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_group_by_slug_response(c.body);
    ASSERT_EQ(read.has_value(), c.reads) << c.body;
    if (read) {
      // The optionals are compared whole, so a preview where none is expected fails just as a
      // wrong field does.
      EXPECT_EQ(read->group, c.group) << c.body;
    }
  }
}

TEST(groups_records, RelayAnswerNeedsOk) {
  struct Case {
    std::string_view body;
    bool reads;
    // Three outcomes are kept apart: true, false, and empty when the answer does not say.
    std::optional<bool> delivered;
  };
  // What counts is that `ok` is there once and is a boolean, not that it is true: `"ok":false`
  // still reads, while "yes" does not. A null `delivered` reads the same as an absent one.
  const Case cases[] = {
      {R"({"ok":true})", true, std::nullopt},
      {R"({"ok":true,"delivered":false})", true, false},
      {R"({"ok":false,"delivered":null})", true, std::nullopt},
      {R"({"ok":true,"extra":1})", true, std::nullopt},
      {R"({"delivered":true})", false, std::nullopt},
      {R"({"ok":true,"ok":true})", false, std::nullopt},
      {R"({"ok":"yes"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = engine::realtime::read_livekit_send_data_response(c.body);
    ASSERT_EQ(read.has_value(), c.reads) << c.body;
    if (read) {
      EXPECT_EQ(read->delivered, c.delivered) << c.body;
    }
  }
}

}  // namespace
}  // namespace venlox::core
