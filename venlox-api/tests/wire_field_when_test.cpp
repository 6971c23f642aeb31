// A tagged record whose members depend on its kind: each kind's members are written, by both
// writers alike, and only those; a member is read whenever it is there.
#include <gtest/gtest.h>

#include "venlox/api/wire_field_when.hpp"

namespace venlox::api {
namespace {

enum class NoteKind : std::uint8_t { plain, renamed, counted };
// Indexed by the enumerator's value, so the names have to stay in the order of NoteKind.
constexpr std::string_view kNoteKindNames[] = {"plain", "renamed", "counted"};
// The empty type_identity argument selects the overload by type, without needing a NoteKind value.
std::span<const std::string_view> wire_kind_names(std::type_identity<NoteKind>) { return kNoteKindNames; }

struct Note {
  NoteKind kind = NoteKind::plain;
  std::string from;
  std::uint64_t count = 0;
  friend bool operator==(const Note&, const Note&) = default;
};

// Both predicates see the whole record, so whether a member is written can depend on another one.
bool is_renamed(const Note& note) { return note.kind == NoteKind::renamed; }
bool is_counted(const Note& note) { return note.kind == NoteKind::counted; }

// Table order is the order of the written keys. `kind` has no condition and appears in every
// output.
constexpr WireField<Note> kNoteFields[] = {field<&Note::kind>("kind"),
                                           field_written_when<&Note::from, &is_renamed>("from"),
                                           field_written_when<&Note::count, &is_counted>("count")};
constexpr WireRecord<Note> kNote{"internally tagged enum Note", kNoteFields, WireForms::object};
const WireRecord<Note>& wire_record(std::type_identity<Note>) { return kNote; }

TEST(wire_field_when, EachKindWritesItsOwnMembersInBothWriters) {
  // The condition looks at the kind, not at the member's value: a set `from` is left out of a
  // plain note, while an empty `from` and a zero `count` are written for their own kinds.
  const std::pair<Note, std::string> cases[] = {
      {Note{.kind = NoteKind::plain, .from = "x", .count = 4}, R"({"kind":"plain"})"},
      {Note{.kind = NoteKind::renamed, .from = "old", .count = 4}, R"({"kind":"renamed","from":"old"})"},
      {Note{.kind = NoteKind::renamed}, R"({"kind":"renamed","from":""})"},
      {Note{.kind = NoteKind::counted, .from = "x", .count = 0}, R"({"kind":"counted","count":0})"},
  };
  for (const auto& [note, text] : cases) {
    EXPECT_EQ(to_wire_json(note).dump(), text);
    const auto compact = to_wire_text(note);
    ASSERT_TRUE(compact) << text;
    EXPECT_EQ(*compact, text);
    // A list of them: the text writer's commas stay right when a member is left out.
    const auto listed = to_wire_text(std::vector<Note>{note, note});
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, "[" + text + "," + text + "]");
  }
}

TEST(wire_field_when, MembersAreReadWhenPresentAndKeepTheirDefaultsWhenAbsent) {
  // The predicates play no part in reading. A member that is absent keeps the default from Note,
  // which is why the expected values set only what the text holds.
  EXPECT_EQ(read_wire_text<Note>(R"({"kind":"renamed","from":"old"})"), (Note{.kind = NoteKind::renamed, .from = "old"}));
  EXPECT_EQ(read_wire_text<Note>(R"({"kind":"counted","count":7})"), (Note{.kind = NoteKind::counted, .count = 7}));
  EXPECT_EQ(read_wire_text<Note>(R"({"kind":"plain"})"), Note{});
  // Being conditional does not loosen the type check: a quoted 7 is still refused.
  const auto wrong = read_wire_text<Note>(R"({"kind":"counted","count":"7"})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("invalid type"), std::string::npos) << wrong.error().message;
  // `kind` itself is required.
  EXPECT_FALSE(read_wire_text<Note>(R"({"from":"old"})"));
}

}  // namespace
}  // namespace venlox::api
