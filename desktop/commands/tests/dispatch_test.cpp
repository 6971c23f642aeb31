/*
 * Follows a call from its name and payload to its reply. dispatch_command looks up the name, reads
 * the arguments in parameter order, takes managed values from the shell's registry and runs the
 * body, which answers before dispatch returns or later. Most tests use f.call, which hands back
 * the final value or error text. Those concerned with when the reply comes build an InvokeCall by
 * hand and watch its CallReply.
 */
#include <gtest/gtest.h>

#include "shell_fixture.hpp"

using namespace venlox::commands;
using namespace venlox::commands::testing;

TEST(Dispatch, UnknownNameIsReleasedUnansweredAndTheShellAnswersNotFound) {
  ShellFixture f;
  // Declared before the call, so that it outlives the reply that refers to it.
  bool answered = false;
  InvokeCall call;
  call.name = "dismiss_call_on_my_devices";
  call.reply = CallReply([&](bool, const ordered_json&) { answered = true; });
  // False means the name is unknown and the reply was not used, which leaves the not-found answer
  // to the shell.
  EXPECT_FALSE(dispatch_command(f.shell, call));
  EXPECT_FALSE(answered);
  EXPECT_EQ(f.call("dismiss_call_on_my_devices", {{"userId", "u"}, {"callId", "c"}}).error(),
            "Command dismiss_call_on_my_devices not found");
  // The error repeats the name as the caller wrote it, capital included.
  EXPECT_EQ(f.call("Send_message").error(), "Command Send_message not found");
}

TEST(Dispatch, SynchronousCommandIsAnsweredBeforeDispatchReturns) {
  ShellFixture f;
  bool answered = false;
  InvokeCall call;
  call.name = "get_media_permission_status";
  // Storing ok rather than plain true makes the last check cover both things: a reply came, and it
  // was a success.
  call.reply = CallReply([&](bool ok, const ordered_json&) { answered = ok; });
  EXPECT_TRUE(dispatch_command(f.shell, call));
  EXPECT_TRUE(answered);
}

TEST(Dispatch, ArgumentErrors) {
  ShellFixture f;
  struct Case {
    const char* command;
    CallPayload payload;
    std::string expected;
  };
  // The expected texts are compared whole. An array payload has no keys, so the first parameter is
  // reported missing, while a raw body gets its own wording. Integers are checked against the
  // parameter's width: 256 is one past u8, and 70000 is past the 65535 of u16. For the search
  // offset, 18446744073709551615 does not fit i64 and is a type error; 9223372036854775800 does
  // fit, but lies above the stated limit, which is 200 below the i64 maximum, and is a value
  // error.
  const Case cases[] = {
      {"set_channel_muted", json_payload({{"userId", "u"}, {"muted", true}}),
       "invalid args `channelId` for command `set_channel_muted`: command set_channel_muted missing required key channelId"},
      {"set_channel_muted", json_payload({{"userId", "u"}, {"channelId", nullptr}, {"muted", true}}),
       "invalid args `channelId` for command `set_channel_muted`: invalid type: null, expected a string"},
      {"set_channel_muted", json_payload(ordered_json::array({"u", "c", true})),
       "invalid args `userId` for command `set_channel_muted`: command set_channel_muted missing required key userId"},
      {"set_channel_muted", RawBody{1, 2, 3},
       "invalid args `userId` for command `set_channel_muted`: command set_channel_muted expected a value for key "
       "userId but the IPC call used a bytes payload"},
      // Two wrong keys: the first in parameter order is named.
      {"set_channel_muted", json_payload({{"muted", "yes"}, {"userId", 7}, {"channelId", "c"}}),
       "invalid args `userId` for command `set_channel_muted`: invalid type: integer `7`, expected a string"},
      {"read_channel_messages", json_payload({{"channelId", "c"}, {"limit", 2.5}}),
       "invalid args `limit` for command `read_channel_messages`: invalid type: floating point `2.5`, expected i64"},
      {"set_auto_lock_timeout", json_payload({{"minutes", -1}}),
       "invalid args `minutes` for command `set_auto_lock_timeout`: invalid value: integer `-1`, expected u32"},
      {"terminal_open", json_payload({{"rows", 70000}, {"cols", 1}, {"onOutput", "c"}}),
       "invalid args `rows` for command `terminal_open`: invalid value: integer `70000`, expected u16"},
      {"get_user_profiles", json_payload({{"userIds", "u1"}}),
       "invalid args `userIds` for command `get_user_profiles`: invalid type: string \"u1\", expected a sequence"},
      {"upload_public_file", json_payload({{"prefix", "p"}, {"data", {1, 256}}, {"contentType", "t"}}),
       "invalid args `data` for command `upload_public_file`: invalid value: integer `256`, expected u8"},
      {"set_remote_user_volume", json_payload({{"userId", "u"}, {"volume", "loud"}}),
       "invalid args `volume` for command `set_remote_user_volume`: invalid type: string \"loud\", expected f64"},
      // A key in snake_case is not read.
      {"list_user_devices", json_payload({{"user_id", "u"}}),
       "invalid args `userId` for command `list_user_devices`: command list_user_devices missing required key userId"},
      {"read_messages_after", json_payload({{"conversationId", "c"}, {"cursor", nullptr}}),
       "invalid args `cursor` for command `read_messages_after`: invalid type: null, expected struct MessageCursor"},
      {"search_messages", json_payload({{"query", "x"}, {"sort", "oldest"}}),
       "invalid args `sort` for command `search_messages`: unknown variant `oldest`, expected `recent` or `relevant`"},
      {"search_messages", json_payload({{"query", "x"}, {"sort", 5}}),
       "invalid args `sort` for command `search_messages`: invalid type: integer `5`, expected `recent` or `relevant`"},
      {"search_messages", json_payload({{"query", "x"}, {"cursor", {{"offset", "3"}}}}),
       "invalid args `cursor` for command `search_messages`: invalid type: string \"3\", expected i64"},
      {"search_messages", json_payload({{"query", "x"}, {"cursor", {{"page", 3}}}}),
       "invalid args `cursor` for command `search_messages`: missing field `offset`"},
      {"search_messages", json_payload({{"query", "x"}, {"cursor", {{"offset", 18446744073709551615ull}}}}),
       "invalid args `cursor` for command `search_messages`: invalid type: integer `18446744073709551615`, expected i64"},
      {"search_messages", json_payload({{"query", "x"}, {"cursor", {{"offset", 9223372036854775800ll}}}}),
       "invalid args `cursor` for command `search_messages`: invalid value: integer `9223372036854775800`, expected "
       "an offset of at most 9223372036854775607"},
      {"subscribe_realtime", json_payload({{"onEvent", 5}}),
       "invalid args `onEvent` for command `subscribe_realtime`: not a channel reference"},
      {"stage_attachment", json_payload({{"bytes", {1}}}),
       "stage_attachment: expected raw body, got json \u2014 the frontend must invoke with a Uint8Array"},
      // The header is read before the body: without it a JSON body fails on the header.
      {"terminal_write", json_payload(ordered_json::object()), "terminal_write: missing or invalid x-terminal-id header"},
      {"terminal_write", RawBody{1}, "terminal_write: missing or invalid x-terminal-id header"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.call(c.command, c.payload).error(), c.expected) << c.command;
  }
}

TEST(Dispatch, DecodedArgumentsReachTheBody) {
  ShellFixture f;
  // Arguments are read first; only then does the body answer: a missing feature says so,
  // and a read without an unlocked account refuses as signed out.
  const std::string signed_out = "core_error:not_signed_in: Not signed in";
  // Reaching this error is the sign of success here: it comes from the body, so the arguments
  // before it were accepted. The cases cover a cursor given as an object with an extra key, as the
  // array of its two fields, and as null where it is optional.
  const struct {
    const char* command;
    ordered_json args;
    std::string expected;
  } cases[] = {
      {"read_channel_messages",
       {{"channelId", "c"}, {"limit", 50}, {"cursor", {{"sent_at", "t"}, {"id", "m"}, {"x", 1}}}},
       signed_out},
      {"read_dm_messages", {{"dmChannelId", "d"}, {"cursor", nullptr}}, signed_out},
      {"read_messages_after", {{"conversationId", "c"}, {"cursor", {"t", "m"}}}, signed_out},
      {"edit_message",
       {{"conversationId", "c"}, {"messageId", "m"}, {"userId", "u"}, {"newContent", "hi"}, {"linkPreview", nullptr}},
       signed_out},
      {"delete_message", {{"messageId", "m"}, {"userId", "u"}}, signed_out},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.call(c.command, c.args).error(), c.expected) << c.command;
  }
  // A header is matched without regard to case; an unknown terminal takes the write silently.
  const Answer write = f.call("terminal_write", RawBody{1}, std::nullopt, {{"X-Terminal-Id", "t1"}});
  EXPECT_TRUE(write.ok) << write.error();
  EXPECT_EQ(write.value, ordered_json(nullptr));
}

TEST(Dispatch, CommandsWithoutParametersAcceptAnyPayload) {
  ShellFixture f;
  // Commands with parameters refuse an array or a raw body, as ArgumentErrors shows. With no
  // parameter to decode, the shape of the payload does not matter.
  for (CallPayload payload : {json_payload(ordered_json::array({1, 2})), CallPayload(RawBody{9}),
                              json_payload(ordered_json("text"))}) {
    const Answer a = f.call("get_media_permission_status", payload);
    EXPECT_TRUE(a.ok);
  }
}

TEST(Dispatch, OptionalNullReadsAsAbsentAndExtraKeysAreIgnored) {
  ShellFixture f;
  // The old tooltip has to be there first. Without it, the final check could pass even if a null
  // tooltip were ignored instead of clearing the value.
  f.tray->update([](TraySnapshot& s) { s.tooltip = "old"; });
  const Answer a = f.call("tray_set_unread", {{"count", 3}, {"tooltip", nullptr}, {"unrelated", {1, 2}}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(f.tray->snapshot().unread, 3);
  EXPECT_FALSE(f.tray->snapshot().tooltip.has_value());
}

TEST(Dispatch, ManagedValuesComeFromTheRegistryNeverFromThePayload) {
  ShellFixture f;
  // Granted before the call, because the report's path lies in this directory.
  f.scope->grant_dir(::testing::TempDir());
  const std::string path = ::testing::TempDir() + "/report-managed.txt";
  // A "scope" key in the payload changes nothing: the registered scope is used.
  EXPECT_TRUE(f.call("save_diagnostics", {{"path", path}, {"scope", "/elsewhere"}}).ok);

  // Built with false, the fixture leaves these managed values unregistered. The call then ends
  // with an error that names the command and the value it lacks.
  ShellFixture bare(false);
  EXPECT_EQ(bare.call("take_join_link").error(),
            "command `take_join_link` needs the managed value `pending_join_link`, which was never registered");
  EXPECT_EQ(bare.call("get_session").error(),
            "command `get_session` needs the managed value `state`, which was never registered");
}

TEST(Dispatch, AsynchronousCommandAnswersAfterDispatchReturns) {
  ShellFixture f;
  std::promise<Answer> done;
  // Taken before the call is dispatched, so the test has something to wait on when the reply
  // arrives from elsewhere.
  auto future = done.get_future();
  InvokeCall call;
  call.name = "stage_attachment";
  call.payload = RawBody{1, 2, 3, 4};
  // A promise can be set only once, so a second reply would throw instead of quietly replacing the
  // first.
  call.reply = CallReply([&](bool ok, const ordered_json& v) { done.set_value({ok, v}); });
  // True says only that the command was found and taken on; its result comes through the reply.
  EXPECT_TRUE(dispatch_command(f.shell, call));
  // The time limit turns a lost reply into a failed test. It has to be an ASSERT, since get()
  // below would otherwise wait without end.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Answer a = future.get();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["size_bytes"], 4);
  // The id is taken out as a string first, because size() on a JSON string value is 1 whatever its
  // length.
  EXPECT_EQ(a.value["id"].get<std::string>().size(), 26u);
}

TEST(Dispatch, HideWindowNeedsAWindowAndIgnoresAFailedHide) {
  ShellFixture f;
  // Without a WindowRef the call has no window to act on, and that is an error, unlike a hide that
  // fails.
  EXPECT_EQ(f.call("hide_window").error(), "hide_window: the call came from no window");
  // Set before the call, so that the host's refusal is what the command meets.
  f.host.hide_fails = true;
  const Answer a = f.call("hide_window", json_payload(ordered_json::object()), WindowRef{42});
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  // The host was asked to hide window 42, so the success above does not come from skipping the
  // request.
  EXPECT_EQ(f.host.hidden, std::vector<std::uint64_t>{42});
}
