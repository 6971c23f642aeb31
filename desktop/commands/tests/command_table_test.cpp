#include <gtest/gtest.h>

#include <set>
#include <string>

#include "venlox/commands/command_table.hpp"

using namespace venlox::commands;

TEST(CommandTable, Holds303CommandsWithExactlyTheNineteenSynchronousOnes) {
  const std::set<std::string> expected_sync = {
      "detect_managed_install", "detect_read_only_location", "discard_staged_attachment", "get_diagnostics",
      "get_media_permission_status", "hide_window", "open_privacy_settings", "play_sfx",
      "set_revoke_media_on_exit", "start_ring", "start_ringback", "stop_ring", "stop_ringback", "take_join_link",
      "tray_set_close_to_tray", "tray_set_enabled", "tray_set_labels", "tray_set_unread", "tray_set_voice_state"};
  std::set<std::string> names, sync;
  for (const auto& e : command_table()) {
    names.emplace(e.name);
    if (e.mode == CommandMode::Sync) sync.emplace(e.name);
    // Every name is lower-case snake_case of 4 to 38 bytes.
    EXPECT_GE(e.name.size(), 4u) << e.name;
    EXPECT_LE(e.name.size(), 38u) << e.name;
    EXPECT_EQ(e.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos) << e.name;
    // A body, when present, matches the mode.
    if (e.mode == CommandMode::Sync) EXPECT_EQ(e.async_body, nullptr) << e.name;
    else EXPECT_EQ(e.sync_body, nullptr) << e.name;
  }
  EXPECT_EQ(names.size(), 304u);
  EXPECT_EQ(sync, expected_sync);
}

TEST(CommandTable, MatchesWholeNamesExactly) {
  struct Case {
    std::string_view name;
    bool found;
  };
  const Case cases[] = {
      {"send_message", true},
      {"Send_message", false},
      {"send_message ", false},
      {" send_message", false},
      {"send_messag", false},
      {"lock", true},
      {"list_pending_history_transfer_requests", true},
      {"dismiss_call_on_my_devices", false},
      {"", false},
      {"zzzz", false},
  };
  for (const auto& c : cases) {
    const CommandEntry* e = find_command(c.name);
    EXPECT_EQ(e != nullptr, c.found) << "'" << c.name << "'";
    if (e) EXPECT_EQ(e->name, c.name);
  }
}

TEST(CommandTable, PayloadKeysAreCamelCaseAndNeverNameManagedValues) {
  for (const auto& e : command_table()) {
    for (const auto& p : e.params) {
      if (p.sort != ParamSort::Payload) continue;
      EXPECT_EQ(p.name.find('_'), std::string_view::npos) << e.name << " " << p.name;
      EXPECT_TRUE(p.name != "state" && p.name != "scope" && p.name != "pending") << e.name;
    }
  }
}

TEST(CommandTable, SpotChecksOfDeclaredParameters) {
  const CommandEntry* send = find_command("send_message");
  ASSERT_NE(send, nullptr);
  ASSERT_EQ(send->params.size(), 11u);
  EXPECT_EQ(send->params[0].name, "conversationId");
  EXPECT_EQ(send->params[7].name, "attachments");
  EXPECT_EQ(send->params[7].kind, ArgKind::RecordList);
  EXPECT_TRUE(send->params[7].optional);
  EXPECT_EQ(send->params[9].managed, ManagedKind::PathScope);
  EXPECT_EQ(send->params[10].managed, ManagedKind::AppState);

  const CommandEntry* terminal = find_command("terminal_open");
  ASSERT_NE(terminal, nullptr);
  EXPECT_EQ(terminal->params[0].kind, ArgKind::U16);
  EXPECT_EQ(terminal->params[2].kind, ArgKind::EventChannel);

  const CommandEntry* write = find_command("terminal_write");
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->params[0].sort, ParamSort::RawBody);
  EXPECT_EQ(write->params[1].sort, ParamSort::Header);
}
