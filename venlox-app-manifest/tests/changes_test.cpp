// The change list between an approved and an offered manifest.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "venlox/app_manifest/changes.hpp"

namespace venlox::app_manifest {
namespace {

// One change in a short written form: field kind value [previous] [every/previous_every] and
// "+" when it widens.
std::string shown(const ManifestChange& c) {
  // The first three parts are always present; the optional ones are appended only when set. A
  // missing "was" or "every" in an expected string therefore also asserts that the field is
  // absent.
  std::string out = fmt::format("{} {} {}", change_field_name(c.field), change_kind_name(c.kind), c.value);
  if (c.previous) out += " was " + *c.previous;
  if (c.every_secs) out += fmt::format(" every {}", *c.every_secs);
  if (c.previous_every_secs) out += fmt::format(" was every {}", *c.previous_every_secs);
  // The sign comes last, so an expected string without it asserts that the change does not widen.
  return out + (c.widening ? " +" : "");
}

// Keeps the order in which diff_manifests returns the changes, so comparing the vectors checks
// order and count as well as content.
std::vector<std::string> diff(const Manifest& previous, const Manifest& next) {
  std::vector<std::string> out;
  for (const auto& c : diff_manifests(previous, next)) out.push_back(shown(c));
  return out;
}

// Both sides of a comparison start from this same manifest, so a reported change can only come
// from what a test sets afterwards.
Manifest base() {
  Manifest m;
  m.name = "b";
  m.version = "1";
  return m;
}

// Takes one field at a time and pins both the kind of change and whether it widens what the app
// may do. Additions and increases are marked as widening, removals and decreases are not, with the
// exception of a channel that "*" already covers.
TEST(AppManifestChanges, EachFieldByTheTable) {
  struct Case {
    std::string_view what;
    // Plain function pointers are enough because the lambdas in the table capture nothing; one
    // that captured a variable would not convert.
    void (*previous)(Manifest&);
    void (*next)(Manifest&);
    std::vector<std::string> changes;
  };
  // Channels are compared in normal form, so "#general" and "General" are equal and only #ops is
  // new. Beside "*" the added #ops does not widen, as "*" already covers it. Switching a command
  // to a request or back is "increased" and widening in both directions, while a new description
  // or hint yields nothing. For schedules the shorter period is the increase: 3600 to 60 widens,
  // 60 to 3600 does not. An offset moved from 0 to 5 is still reported, as a decrease with 60 on
  // both sides.
  const Case cases[] = {
      {"version and description only", [](Manifest& m) { m.version = "1"; },
       [](Manifest& m) { m.version = "2"; m.description = "new"; }, {}},
      {"webhook added", [](Manifest&) {}, [](Manifest& m) { m.triggers = {TriggerKind::webhook}; },
       {"trigger added webhook +"}},
      {"webhook removed", [](Manifest& m) { m.triggers = {TriggerKind::webhook}; }, [](Manifest&) {},
       {"trigger removed webhook"}},
      {"channels by their text", [](Manifest& m) { m.read.channels = {"#general"}; },
       [](Manifest& m) { m.read.channels = {"General", "#ops"}; }, {"channel added #ops +"}},
      {"a channel beside *", [](Manifest& m) { m.read.channels = {"*"}; },
       [](Manifest& m) { m.read.channels = {"*", "#ops"}; }, {"channel added #ops"}},
      {"a channel removed", [](Manifest& m) { m.read.channels = {"#ops"}; }, [](Manifest&) {},
       {"channel removed #ops"}},
      {"history up", [](Manifest& m) { m.read.history = 7; }, [](Manifest& m) { m.read.history = 30; },
       {"history increased 30 was 7 +"}},
      {"history down", [](Manifest& m) { m.read.history = 30; }, [](Manifest& m) { m.read.history = 7; },
       {"history decreased 7 was 30"}},
      {"quota down", [](Manifest& m) { m.state.quota = 512; }, [](Manifest&) {}, {"state_quota decreased 0 was 512"}},
      {"command becomes a request", [](Manifest& m) { m.commands = {{"deploy", "d", std::nullopt, false}}; },
       [](Manifest& m) { m.commands = {{"deploy", "other", "hint", true}}; }, {"command increased deploy was command +"}},
      {"request becomes a command", [](Manifest& m) { m.commands = {{"deploy", "d", std::nullopt, true}}; },
       [](Manifest& m) { m.commands = {{"deploy", "d", std::nullopt, false}}; },
       {"command increased deploy was request +"}},
      {"only the description changes", [](Manifest& m) { m.commands = {{"deploy", "d", std::nullopt, false}}; },
       [](Manifest& m) { m.commands = {{"deploy", "e", "x", false}}; }, {}},
      {"schedule more often", [](Manifest& m) { m.schedules = {{"tick", 3600, 0}}; },
       [](Manifest& m) { m.schedules = {{"tick", 60, 0}}; }, {"schedule increased tick every 60 was every 3600 +"}},
      {"schedule less often", [](Manifest& m) { m.schedules = {{"tick", 60, 0}}; },
       [](Manifest& m) { m.schedules = {{"tick", 3600, 0}}; }, {"schedule decreased tick every 3600 was every 60"}},
      {"offset alone", [](Manifest& m) { m.schedules = {{"tick", 60, 0}}; },
       [](Manifest& m) { m.schedules = {{"tick", 60, 5}}; }, {"schedule decreased tick every 60 was every 60"}},
      {"new schedule", [](Manifest&) {}, [](Manifest& m) { m.schedules = {{"tick", 60, 0}}; },
       {"schedule added tick every 60 +"}},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row keep one row's settings from leaking into the next.
    Manifest previous = base();
    Manifest next = base();
    c.previous(previous);
    c.next(next);
    EXPECT_EQ(diff(previous, next), c.changes) << c.what;
  }
}

// Sets every compared field differently on the two sides, so one result shows the whole sequence:
// triggers, channels, history, events, actions, egress, quota, commands, schedules. Code that
// shows or stores the list can rely on this order.
TEST(AppManifestChanges, ComeOutInStepOrderAddedBeforeRemoved) {
  Manifest previous = base();
  // The schedule trigger is on both sides and must not appear in the result; only messages and
  // webhook differ.
  previous.triggers = {TriggerKind::messages, TriggerKind::schedule};
  previous.read.channels = {"#b"};
  previous.read.history = 1;
  previous.read.events = {EventKind::created};
  previous.actions = {ActionKind::react};
  previous.egress = {"old.example"};
  previous.state.quota = 1;
  previous.commands = {{"gone", "d", std::nullopt, false}};
  previous.schedules = {{"old", 60, 0}};
  Manifest next = base();
  next.triggers = {TriggerKind::webhook, TriggerKind::schedule};
  next.read.channels = {"#a"};
  next.read.history = 2;
  next.read.events = {EventKind::edited};
  next.actions = {ActionKind::post};
  next.egress = {"new.example"};
  next.state.quota = 2;
  // Commands are matched by name, so a different name gives one addition and one removal rather
  // than a change to a single command. The schedules below behave the same way.
  next.commands = {{"new", "d", std::nullopt, false}};
  next.schedules = {{"fresh", 120, 0}};
  // An added schedule carries its period, "every 120", but a removed one does not show the period
  // it had.
  EXPECT_EQ(diff(previous, next), (std::vector<std::string>{
                                      "trigger added webhook +",
                                      "trigger removed messages",
                                      "channel added #a +",
                                      "channel removed #b",
                                      "history increased 2 was 1 +",
                                      "event added edited +",
                                      "event removed created",
                                      "action added post +",
                                      "action removed react",
                                      "egress added new.example +",
                                      "egress removed old.example",
                                      "state_quota increased 2 was 1 +",
                                      "command added new +",
                                      "command removed gone",
                                      "schedule added fresh every 120 +",
                                      "schedule removed old",
                                  }));
}

TEST(AppManifestChanges, WrittenFormLeavesOutAbsentKeys) {
  Manifest next = base();
  next.triggers = {TriggerKind::webhook};
  const auto changes = diff_manifests(base(), next);
  // Guards the access to changes[0] below.
  ASSERT_EQ(changes.size(), 1u);
  // Neither previous nor the two period keys appear, not even as null, because a trigger change
  // has no such values.
  EXPECT_EQ(*api::to_json_text(manifest_change_json(changes[0])),
            R"({"field":"trigger","kind":"added","value":"webhook","widening":true})");
  // Built by hand so that the writer is tested apart from the comparison. The values are
  // positional: no previous text, then the new period of 60, the old one of 3600, and the widening
  // flag.
  const ManifestChange schedule{ChangeField::schedule, ChangeKind::increased, "tick", std::nullopt, 60, 3600, true};
  // The keys keep a fixed written order with widening last, unlike an approval payload, where they
  // are sorted.
  EXPECT_EQ(*api::to_json_text(manifest_change_json(schedule)),
            R"({"field":"schedule","kind":"increased","value":"tick","every_secs":60,"previous_every_secs":3600,)"
            R"("widening":true})");
}

}  // namespace
}  // namespace venlox::app_manifest
