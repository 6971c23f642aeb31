// Realtime notices: the writer's exact text per type, and the reader's rules for which packets
// are taken, from whom, and what each key becomes.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "venlox/core/ds/room_notices.hpp"
#include "venlox/engine/realtime/realtime_event.hpp"
#include "venlox/engine/realtime/room_publish.hpp"
#include "venlox/engine/realtime/roster_notice_hook.hpp"

namespace venlox::engine::realtime {
namespace {

// An empty optional stands for a packet with no user behind it. The reader treats that as
// meaningful: bots_changed is taken with it and refused from a user, while typing and voice_left
// are the reverse.
const std::optional<DataSender> kNoSender;
const std::optional<DataSender> kAnn = DataSender{.user_id = "u1", .name = "ann"};
// A sender whose name is absent, which separates two fallbacks: voice_joined puts the id "u1" into
// display_name, while typing leaves username out.
const std::optional<DataSender> kNameless = DataSender{.user_id = "u1", .name = std::nullopt};

// Runs the reader and then the writer, so a case compares one string instead of a list of typed
// values. A refused packet returns before the writer is called, which keeps "refused" apart from
// "taken, but with other keys". A case that fails here may therefore come from either half; the
// first test below checks the writer alone.
std::optional<std::string> decoded_text(std::string_view payload, const std::optional<DataSender>& sender) {
  auto event = decode_realtime_packet(payload, sender);
  if (!event) return std::nullopt;
  return realtime_event_text(*event);
}

// The events are built by hand, so no reader is involved. Values are matched to keys by position:
// the five values of typing land in channel_id, conversation_id, user_id, username and is_typing.
// Changing the order of a type's keys breaks each place that fills its values this way.
TEST(realtime_event_format, WritesKeysInOrderWithNullsAndOmissions) {
  struct Case {
    RealtimeEvent event;
    std::string text;
  };
  // An empty value has two spellings, fixed per key and not per event. In the second typing case
  // the empty first value gives "channel_id":null, while the empty fourth value drops username
  // altogether. membership_changed gets four empty values and still writes one key,
  // conversation_id, as null. The numbers cover both signs: -4 stays negative, and
  // 18446744073709551615, the largest 64-bit unsigned value, must not pass through a signed or
  // floating type. The last case holds a real quote and line break, which the raw literal expects
  // in escaped form.
  const Case cases[] = {
      {{"typing", {std::string("c1"), std::monostate{}, std::string("u1"), std::string("ann"), true}},
       R"({"type":"typing","channel_id":"c1","conversation_id":null,"user_id":"u1","username":"ann","is_typing":true})"},
      {{"typing", {std::monostate{}, std::string("d1"), std::string("u1"), std::monostate{}, false}},
       R"({"type":"typing","channel_id":null,"conversation_id":"d1","user_id":"u1","is_typing":false})"},
      {{"dm_created", {std::string("d1"), std::monostate{}, std::monostate{}}}, R"({"type":"dm_created","conversation_id":"d1"})"},
      {{"enrollment_requested", {std::string("r1"), std::string("dev2"), std::monostate{}}},
       R"({"type":"enrollment_requested","request_id":"r1","new_device_id":"dev2","link_id":null})"},
      {{"membership_changed", {std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}}},
       R"({"type":"membership_changed","conversation_id":null})"},
      {{"channel_mutes_changed", {}}, R"({"type":"channel_mutes_changed"})"},
      {{"key_changed", {std::string("u2"), std::int64_t{-4}}},
       R"({"type":"key_changed","peer_user_id":"u2","peer_identity_version":-4})"},
      {{"roster_changed", {std::string("g1"), std::uint64_t{0}, std::uint64_t{18446744073709551615ULL}}},
       R"({"type":"roster_changed","conversation_id":"g1","epoch_before":0,"epoch_after":18446744073709551615})"},
      {presence_changed_event("u2", "g1", false, true),
       R"({"type":"presence_changed","user_id":"u2","room_id":"g1","present":false,"active":true})"},
      {realtime_reconnected_event("inbox-u1"), R"({"type":"realtime_reconnected","room_id":"inbox-u1"})"},
      {{"profile_changed", {std::string("a\"b\n")}}, R"({"type":"profile_changed","user_id":"a\"b\n"})"},
  };
  // The cases carry no name, so the event type is printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(realtime_event_text(c.event), c.text) << c.event.type;
}

// The texts going in and coming out need not be equal. The reader looks values up by key and the
// writer uses its own order, so edited_message arrives with message_id first and leaves with it
// last.
TEST(realtime_event_format, EveryTypeRoundTripsThroughTheReaderOrIsRefused) {
  // Every type the reader takes reads back its own writing when the sender rule is met;
  // the three raised only for the interface never do.
  struct Case {
    std::string payload;
    // The sender is handed over beside the payload, as the connection would supply it. The same
    // bots_changed payload appears twice with different senders and gets opposite answers, so this
    // field alone decides there.
    std::optional<DataSender> sender;
    // An empty value means the whole packet is refused, not that it decodes to an event without
    // keys.
    std::optional<std::string> expected;
  };
  // A key that may be null tolerates a wrong type: "channel_id":5 reads as null and new_message is
  // still taken. A key the type depends on does not tolerate absence: voice_roster_changed without
  // channel_id, deleted_message without message_id and history_transfer without event are refused.
  // Unknown keys such as "x" are dropped. group_aliases_changed shows a third sort, a key that is
  // left out of the result when the packet has none.
  const Case cases[] = {
      {R"({"type":"new_message"})", kNoSender, R"({"type":"new_message","channel_id":null,"conversation_id":null})"},
      {R"({"type":"new_message","channel_id":5,"conversation_id":"d"})", kAnn,
       R"({"type":"new_message","channel_id":null,"conversation_id":"d"})"},
      {R"({"type":"voice_roster_changed","channel_id":"c"})", kNoSender, R"({"type":"voice_roster_changed","channel_id":"c"})"},
      {R"({"type":"voice_roster_changed"})", kNoSender, std::nullopt},
      {R"({"type":"member_role_changed","group_id":"g"})", kAnn, R"({"type":"member_role_changed","group_id":"g"})"},
      {R"({"type":"join_requests_changed","group_id":"g"})", kNoSender, R"({"type":"join_requests_changed","group_id":"g"})"},
      {R"({"type":"edited_message","message_id":"m","channel_id":"c"})", kAnn,
       R"({"type":"edited_message","channel_id":"c","conversation_id":null,"message_id":"m"})"},
      {R"({"type":"deleted_message","conversation_id":"d","message_id":"m"})", kNoSender,
       R"({"type":"deleted_message","channel_id":null,"conversation_id":"d","message_id":"m"})"},
      {R"({"type":"deleted_message","conversation_id":"d"})", kNoSender, std::nullopt},
      {R"({"type":"call_canceled","call_id":"k"})", kAnn, R"({"type":"call_canceled","call_id":"k"})"},
      {R"({"type":"bots_changed","group_id":"g"})", kNoSender, R"({"type":"bots_changed","group_id":"g"})"},
      {R"({"type":"bots_changed","group_id":"g"})", kAnn, std::nullopt},
      {R"({"type":"bot_host_approval","request_id":"r"})", kNoSender, R"({"type":"bot_host_approval","request_id":"r"})"},
      {R"({"type":"history_transfer","transfer_id":"t","event":"offer"})", kNoSender,
       R"({"type":"history_transfer","transfer_id":"t","event":"offer"})"},
      {R"({"type":"history_transfer","transfer_id":"t"})", kNoSender, std::nullopt},
      {R"({"type":"group_aliases_changed"})", kNoSender, R"({"type":"group_aliases_changed"})"},
      {R"({"type":"group_aliases_changed","group_id":"g"})", kNoSender, R"({"type":"group_aliases_changed","group_id":"g"})"},
      {R"({"type":"read_cursors_changed","x":1})", kNoSender, R"({"type":"read_cursors_changed"})"},
      {R"({"type":"verifications_changed"})", kNoSender, R"({"type":"verifications_changed"})"},
      {R"({"type":"channel_mutes_changed"})", kAnn, std::nullopt},
      {R"({"type":"presence_changed","user_id":"u","room_id":"r","present":true,"active":true})", kNoSender, std::nullopt},
      {R"({"type":"key_changed","peer_user_id":"u","peer_identity_version":1})", kNoSender, std::nullopt},
      {R"({"type":"realtime_reconnected","room_id":"r"})", kAnn, std::nullopt},
  };
  // Both sides are optionals, so an unexpected refusal and an unexpected acceptance fail just as a
  // wrong text does.
  for (const auto& c : cases) EXPECT_EQ(decoded_text(c.payload, c.sender), c.expected) << c.payload;
}

// The packets this program sends to a room are written by the table, and a member reads each
// back as the notice it was.
TEST(realtime_event_format, SentPacketsAreTheNoticesTheyAreReadAs) {
  struct Case {
    // The ordered variant keeps keys in the order they were inserted, so dump() can be compared as
    // exact text. The plain nlohmann::json type sorts keys by name and would hide a change of
    // order.
    nlohmann::ordered_json packet;
    std::string text;
  };
  // The last argument of message_event picks the key that receives the id: true puts "c1" into
  // channel_id, false puts "dm1" into conversation_id, and the other key is written as null and
  // not left out.
  const Case cases[] = {
      {roster_changed_notice("g1", 4, 5),
       R"({"type":"roster_changed","conversation_id":"g1","epoch_before":4,"epoch_after":5})"},
      {message_event("edited_message", "c1", "m1", true),
       R"({"type":"edited_message","channel_id":"c1","conversation_id":null,"message_id":"m1"})"},
      {message_event("deleted_message", "dm1", "m2", false),
       R"({"type":"deleted_message","channel_id":null,"conversation_id":"dm1","message_id":"m2"})"},
  };
  for (const Case& c : cases) {
    // The two checks fail for different reasons. This one catches a change in what is sent; the
    // next feeds the expected text to the reader, so it still tests reading when the sent packet
    // is wrong.
    EXPECT_EQ(c.packet.dump(), c.text);
    EXPECT_EQ(decoded_text(c.text, kNoSender), c.text);
  }
}

// Every notice as the service writes it through its record is taken from the service, and
// reaches the interface with the keys the program keeps of it.
TEST(realtime_event_format, TheServicesNoticesAreReadAsTheyAreWritten) {
  struct Case {
    nlohmann::ordered_json written;
    // A plain string and not an optional, because no notice in this table may be refused; a
    // refusal would compare unequal to any text here.
    std::string interface_text;
  };
  // The type constants are passed in as views, and a view does not convert to std::string by
  // itself, hence the explicit copy. The type words come from the core records and not from
  // literals, so renaming one there without teaching the reader makes a case fail.
  const auto notice = [](std::string_view type) { return api::to_wire_json(core::RoomNotice{.type = std::string(type)}); };
  const auto group_notice = [](std::string_view type) {
    return api::to_wire_json(core::GroupNotice{.type = std::string(type), .group_id = "g1"});
  };
  // The interface text can hold less than the record. BotAppApprovalNotice is filled with a bot
  // user and a group, yet only seq survives. EnrollmentRequestedNotice without a link still shows
  // link_id, as null, so the interface finds the key in both forms.
  const Case cases[] = {
      {notice(core::RoomNotice::kChannelMutesChanged), R"({"type":"channel_mutes_changed"})"},
      {notice(core::RoomNotice::kReadCursorsChanged), R"({"type":"read_cursors_changed"})"},
      {notice(core::RoomNotice::kVerificationsChanged), R"({"type":"verifications_changed"})"},
      {group_notice(core::GroupNotice::kGroupAliasesChanged), R"({"type":"group_aliases_changed","group_id":"g1"})"},
      {group_notice(core::GroupNotice::kBotsChanged), R"({"type":"bots_changed","group_id":"g1"})"},
      {api::to_wire_json(core::EnrollmentRequestedNotice{.request_id = "r1", .new_device_id = "d2", .link_id = "l3"}),
       R"({"type":"enrollment_requested","request_id":"r1","new_device_id":"d2","link_id":"l3"})"},
      {api::to_wire_json(core::EnrollmentRequestedNotice{.request_id = "r1", .new_device_id = "d2"}),
       R"({"type":"enrollment_requested","request_id":"r1","new_device_id":"d2","link_id":null})"},
      {api::to_wire_json(core::BotAppApprovalNotice{.bot_user_id = "b1", .group_id = "g1", .seq = -4}),
       R"({"type":"bot_app_approval","seq":-4})"},
      {api::to_wire_json(core::ProfileChangedNotice{.user_id = "u1"}), R"({"type":"profile_changed","user_id":"u1"})"},
      {api::to_wire_json(core::BotHostApprovalNotice{.request_id = "r1"}),
       R"({"type":"bot_host_approval","request_id":"r1"})"},
      {api::to_wire_json(core::HistoryTransferNotice{.transfer_id = "t1", .event = "accepted"}),
       R"({"type":"history_transfer","transfer_id":"t1","event":"accepted"})"},
      {api::to_wire_json(core::RosterChangedNotice{.conversation_id = "c1", .epoch_before = 3, .epoch_after = 4}),
       R"({"type":"roster_changed","conversation_id":"c1","epoch_before":3,"epoch_after":4})"},
  };
  // Decoding without a sender is what makes this the service's path; the written text is printed
  // because the record itself is not visible in the table.
  for (const Case& c : cases) EXPECT_EQ(decoded_text(c.written.dump(), kNoSender), c.interface_text) << c.written.dump();
}

// The packets are offered with a user sender, and new_message is a type that is taken from a user
// elsewhere in these tests. The refusals of the new_message payloads therefore come from the
// payload and not from the sender rule.
TEST(realtime_event_format, IgnoresWhatIsNotAKnownJsonObject) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The string and the object are closed properly
  // after them, so the encoding is the one thing wrong with this payload.
  const std::string not_utf8 = std::string(R"({"type":"new_message","channel_id":")") + "\xff\xfe" + "\"}";
  // The id alone is as long as the limit, so the text around it pushes the payload over, whatever
  // value the constant has. It is otherwise a well-formed packet of a known type, which means
  // length is the sole ground for refusing it.
  const std::string oversized =
      R"({"type":"new_message","channel_id":")" + std::string(kMaxRealtimePayload, 'c') + "\"}";
  // Near misses are included on purpose: "Typing" shows that type words are compared with case,
  // and a complete object followed by " x" shows that trailing text spoils the packet instead of
  // being ignored.
  for (const std::string& payload : {not_utf8, std::string("not json"), std::string(R"(["new_message"])"),
                                     std::string(R"({"type":7})"), std::string(R"({"type":"Typing"})"),
                                     std::string(R"({"kind":"new_message"})"), std::string(R"({"type":"new_message"} x)"),
                                     std::string(""), oversized}) {
    // The payload is cut to 60 characters so that a failure of the oversized case does not fill
    // the log. Starting at position 0 is valid for the empty payload too.
    EXPECT_EQ(decoded_text(payload, kAnn), std::nullopt) << payload.substr(0, 60);
  }
}

// A participant can write whatever it likes into its payload, so identity has to come from the
// connection when there is a user sender. The "evil" values mark keys that must not reach the
// result.
TEST(realtime_event_format, SenderKeysComeFromTheSenderOnly) {
  struct Case {
    std::string payload;
    std::optional<DataSender> sender;
    std::optional<std::string> expected;
  };
  // Types differ in how much they need a sender. dm_created with a numeric sender_id is still
  // taken, with both sender keys left out, while call_invite without a usable sender is refused. A
  // missing name differs too: dm_created and typing omit it, call_invite and voice_joined repeat
  // the id, as in caller_username "u7". The text "true" is not a boolean, so is_typing becomes
  // false without refusing the packet. For membership_changed the sender's name appears as
  // inviter_username, even when kind is "leave".
  const Case cases[] = {
      // typing: a user only; the payload's user and name are never read.
      {R"({"type":"typing","channel_id":"c","user_id":"evil","username":"x","is_typing":true})", kAnn,
       R"({"type":"typing","channel_id":"c","conversation_id":null,"user_id":"u1","username":"ann","is_typing":true})"},
      {R"({"type":"typing","channel_id":"c","is_typing":"true"})", kNameless,
       R"({"type":"typing","channel_id":"c","conversation_id":null,"user_id":"u1","is_typing":false})"},
      {R"({"type":"typing","channel_id":"c","is_typing":true})", kNoSender, std::nullopt},
      // voice: a user only; a nameless user shows its id.
      {R"({"type":"voice_joined","channel_id":"v","user_id":"evil","display_name":"x"})", kNameless,
       R"({"type":"voice_joined","channel_id":"v","user_id":"u1","display_name":"u1"})"},
      {R"({"type":"voice_joined","channel_id":"v"})", kAnn,
       R"({"type":"voice_joined","channel_id":"v","user_id":"u1","display_name":"ann"})"},
      {R"({"type":"voice_left","channel_id":"v"})", kNoSender, std::nullopt},
      {R"({"type":"voice_left","channel_id":"v"})", kAnn, R"({"type":"voice_left","channel_id":"v","user_id":"u1"})"},
      // server-only types.
      {R"({"type":"profile_changed","user_id":"u9"})", kAnn, std::nullopt},
      {R"({"type":"profile_changed","user_id":"u9"})", kNoSender, R"({"type":"profile_changed","user_id":"u9"})"},
      // relayed senders: the user sender wins over the payload's sender_id.
      {R"({"type":"dm_created","conversation_id":"d","sender_id":"u7","sender_username":"sam"})", kNoSender,
       R"({"type":"dm_created","conversation_id":"d","sender_id":"u7","sender_username":"sam"})"},
      {R"({"type":"dm_created","conversation_id":"d","sender_id":"u7"})", kAnn,
       R"({"type":"dm_created","conversation_id":"d","sender_id":"u1","sender_username":"ann"})"},
      {R"({"type":"dm_created","conversation_id":"d","sender_id":7})", kNoSender, R"({"type":"dm_created","conversation_id":"d"})"},
      {R"({"type":"call_invite","call_id":"k","room_name":"r"})", kNoSender, std::nullopt},
      {R"({"type":"call_invite","call_id":"k","room_name":"r","sender_id":"u7","caller_id":"evil"})", kNoSender,
       R"({"type":"call_invite","call_id":"k","room_name":"r","caller_id":"u7","caller_username":"u7"})"},
      {R"({"type":"call_invite","call_id":"k","room_name":"r"})", kAnn,
       R"({"type":"call_invite","call_id":"k","room_name":"r","caller_id":"u1","caller_username":"ann"})"},
      // membership: group_id wins; a group_id that is no text gives null without fallback.
      {R"({"type":"membership_changed","group_id":"g","conversation_id":"c","kind":"leave"})", kAnn,
       R"({"type":"membership_changed","conversation_id":"g","kind":"leave","inviter_username":"ann"})"},
      {R"({"type":"membership_changed","group_id":7,"conversation_id":"c"})", kNoSender,
       R"({"type":"membership_changed","conversation_id":null})"},
      {R"({"type":"membership_changed","conversation_id":"c","group_name":"G","sender_id":"u7","sender_username":"sam"})",
       kNoSender, R"({"type":"membership_changed","conversation_id":"c","inviter_username":"sam","group_name":"G"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_text(c.payload, c.sender), c.expected) << c.payload;
}

TEST(realtime_event_format, NumbersAndEmptyLinks) {
  struct Case {
    std::string payload;
    std::optional<std::string> expected;
  };
  // The two number rules are opposites. An epoch must be an unsigned integer, and -1, 1.5, "1" or
  // a missing epoch_after refuses the packet. A seq that is missing, a text, a fraction or out of
  // range becomes 0 and the packet is taken. The signed limit is tested on both sides:
  // 9223372036854775807 is kept, and one more gives 0. That larger number is still valid JSON and
  // fits an unsigned 64-bit value, so the range has to be checked by the reader. An empty link_id
  // counts as no link and reads as null.
  const Case cases[] = {
      {R"({"type":"enrollment_requested","request_id":"r","new_device_id":"d","link_id":""})",
       R"({"type":"enrollment_requested","request_id":"r","new_device_id":"d","link_id":null})"},
      {R"({"type":"enrollment_requested","request_id":"r","new_device_id":"d","link_id":"l"})",
       R"({"type":"enrollment_requested","request_id":"r","new_device_id":"d","link_id":"l"})"},
      {R"({"type":"enrollment_requested","request_id":"r"})", std::nullopt},
      {R"({"type":"roster_changed","conversation_id":"g","epoch_before":0,"epoch_after":18446744073709551615})",
       R"({"type":"roster_changed","conversation_id":"g","epoch_before":0,"epoch_after":18446744073709551615})"},
      {R"({"type":"roster_changed","conversation_id":"g","epoch_before":-1,"epoch_after":2})", std::nullopt},
      {R"({"type":"roster_changed","conversation_id":"g","epoch_before":1.5,"epoch_after":2})", std::nullopt},
      {R"({"type":"roster_changed","conversation_id":"g","epoch_before":"1","epoch_after":2})", std::nullopt},
      {R"({"type":"roster_changed","conversation_id":"g","epoch_before":1})", std::nullopt},
      {R"({"type":"bot_app_approval"})", R"({"type":"bot_app_approval","seq":0})"},
      {R"({"type":"bot_app_approval","seq":-3})", R"({"type":"bot_app_approval","seq":-3})"},
      {R"({"type":"bot_app_approval","seq":9223372036854775807})", R"({"type":"bot_app_approval","seq":9223372036854775807})"},
      {R"({"type":"bot_app_approval","seq":9223372036854775808})", R"({"type":"bot_app_approval","seq":0})"},
      {R"({"type":"bot_app_approval","seq":"12"})", R"({"type":"bot_app_approval","seq":0})"},
      {R"({"type":"bot_app_approval","seq":2.5})", R"({"type":"bot_app_approval","seq":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_text(c.payload, kNoSender), c.expected) << c.payload;
}

// Calls the sender lookup directly on parsed JSON, below the packet reader, so a wrong answer here
// is not masked by the rule of some type.
TEST(realtime_event_format, DataSenderReadsOnlyTexts) {
  struct Case {
    std::string payload;
    std::optional<DataSender> sender;
    std::optional<DataSender> expected;
  };
  // Without a user sender, sender_id decides whether there is a sender at all, and a bad
  // sender_username costs just the name. With kAnn given, the payload's "u" is ignored and her
  // name is kept. The array case shows that a payload that is not an object yields no sender
  // instead of an error.
  const Case cases[] = {
      {R"({"sender_id":7})", kNoSender, std::nullopt},
      {R"({"sender_id":"u","sender_username":null})", kNoSender, DataSender{.user_id = "u", .name = std::nullopt}},
      {R"({"sender_id":"u","sender_username":"n"})", kNoSender, DataSender{.user_id = "u", .name = "n"}},
      {R"({"sender_id":"u","sender_username":3})", kNoSender, DataSender{.user_id = "u", .name = std::nullopt}},
      {R"({"sender_id":"u"})", kAnn, kAnn},
      {R"([1])", kNoSender, std::nullopt},
  };
  for (const auto& c : cases) {
    // parse throws on malformed text, so payloads added to this table have to be valid JSON.
    EXPECT_EQ(realtime_data_sender(c.sender, nlohmann::json::parse(c.payload)), c.expected) << c.payload;
  }
}

// Reads values by key name from the event itself, the way code that does not go through the JSON
// text would.
TEST(realtime_event_format, ReadsNamedKeysOfADecodedEvent) {
  const auto event =
      decode_realtime_packet(R"({"type":"membership_changed","group_id":"g1","kind":"leave"})", kNoSender);
  // An ASSERT and not an EXPECT, because the lines below dereference the optional, which is
  // undefined when it is empty.
  ASSERT_TRUE(event.has_value());
  // The packet said group_id, but the event files the value under conversation_id; code that asks
  // the event must use the name the event keeps.
  EXPECT_EQ(event->text("conversation_id"), "g1");
  EXPECT_EQ(event->text("kind"), "leave");
  // group_name is a key this type can carry, absent here, and reads as no text. The next line asks
  // for a key the type does not have and gets a null pointer, so the result of value() needs a
  // check before it is dereferenced.
  EXPECT_EQ(event->text("group_name"), std::nullopt);
  EXPECT_EQ(event->value("no_such_key"), nullptr);
}

// The signals this program puts into a room: their exact text (keys in ascending order, the
// ids null when absent), and what a member's reader makes of them.
TEST(realtime_event_format, SignalsAreWrittenInAscendingKeyOrderAndReadAsTheirNotices) {
  struct Case {
    // This JSON type does not sort, so the ascending order expected below depends on the order in
    // which the signal's builder inserts its keys.
    nlohmann::ordered_json signal;
    std::string text;
    std::string read;
  };
  // The signals carry no user at all. The reader adds user_id "u1" and the name "ann" from the
  // sender, and puts type first, so text and read differ in both content and order. The flag of
  // voice_presence_event is not written as a key; it selects between the types voice_joined and
  // voice_left.
  const Case cases[] = {
      {typing_event(std::string("c1"), std::nullopt, true),
       R"({"channel_id":"c1","conversation_id":null,"is_typing":true,"type":"typing"})",
       R"({"type":"typing","channel_id":"c1","conversation_id":null,"user_id":"u1","username":"ann","is_typing":true})"},
      {typing_event(std::nullopt, std::string("d1"), false),
       R"({"channel_id":null,"conversation_id":"d1","is_typing":false,"type":"typing"})",
       R"({"type":"typing","channel_id":null,"conversation_id":"d1","user_id":"u1","username":"ann","is_typing":false})"},
      {voice_presence_event("v1", true), R"({"channel_id":"v1","type":"voice_joined"})",
       R"({"type":"voice_joined","channel_id":"v1","user_id":"u1","display_name":"ann"})"},
      {voice_presence_event("v1", false), R"({"channel_id":"v1","type":"voice_left"})",
       R"({"type":"voice_left","channel_id":"v1","user_id":"u1"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.signal.dump(), c.text);
    EXPECT_EQ(decoded_text(c.text, kAnn), c.read) << c.text;
  }
}

}  // namespace
}  // namespace venlox::engine::realtime
