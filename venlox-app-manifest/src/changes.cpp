// The list of changes between two validated manifests.
#include "venlox/app_manifest/changes.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "venlox/api/wire_record_partial.hpp"

namespace venlox::app_manifest {
namespace {

// Indexed by the ordinal of ChangeField and also used as its JSON names, so the order must follow
// the enum. A swapped pair would still compile and mislabel changes.
constexpr std::string_view kFieldNames[] = {"trigger", "channel",     "history", "event",   "action",
                                            "egress",  "state_quota", "command", "schedule"};
// The same rule ties this table to the order of ChangeKind.
constexpr std::string_view kKindNames[] = {"added", "removed", "increased", "decreased"};

// Entries stay in the order they are added, so the sequence of calls in diff_manifests is the
// order of the result.
struct ChangeList {
  std::vector<ManifestChange> out;

  // The three optional fields start empty. Callers that need them fill them through out.back()
  // right after this call, before another entry is added.
  void add(ChangeField field, ChangeKind kind, std::string value, bool widening) {
    out.push_back(ManifestChange{field, kind, std::move(value), std::nullopt, std::nullopt, std::nullopt, widening});
  }

  // Elements of `next` that `previous` lacks as added, then those of `previous` that `next`
  // lacks as removed, each in the set's own order.
  template <class T, class Name>
  void set_difference(ChangeField field, const std::set<T>& previous, const std::set<T>& next, Name name,
                      bool added_widens = true) {
    // From {a, b} to {b, c} this gives c as added, then a as removed. A removal does not count as
    // widening, whatever `added_widens` says.
    for (const auto& item : next) {
      if (!previous.contains(item)) add(field, ChangeKind::added, std::string(name(item)), added_widens);
    }
    for (const auto& item : previous) {
      if (!next.contains(item)) add(field, ChangeKind::removed, std::string(name(item)), false);
    }
  }

  // History going from 7 to 30 gives an increased entry with value "30" and previous "7", marked
  // as widening. From 30 to 7 it is decreased and not widening, and equal numbers give no entry.
  void number(ChangeField field, std::uint64_t previous, std::uint64_t next) {
    if (previous == next) return;
    const bool more = next > previous;
    add(field, more ? ChangeKind::increased : ChangeKind::decreased, fmt::format("{}", next), more);
    out.back().previous = fmt::format("{}", previous);
  }
};

// Returns the first element of that name, or null. The pointer goes into the list, so it holds
// only while the list is alive and unchanged.
template <class T>
const T* find_named(const std::vector<T>& list, const std::string& name) {
  const auto it = std::ranges::find(list, name, &T::name);
  return it == list.end() ? nullptr : &*it;
}

// Compares patterns in their written form, so "#General" and "#general" become one element and a
// change of case alone is not reported.
std::set<std::string> channel_texts(const Manifest& manifest) {
  std::set<std::string> out;
  for (const auto& pattern : manifest.read.channels) out.insert(channel_pattern_text(pattern));
  return out;
}

}  // namespace

std::string_view change_field_name(ChangeField field) { return kFieldNames[static_cast<std::size_t>(field)]; }
std::string_view change_kind_name(ChangeKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

// Name, version and description of the manifests are not compared, so two manifests that differ
// only there give an empty list.
std::vector<ManifestChange> diff_manifests(const Manifest& previous, const Manifest& next) {
  ChangeList list;
  const auto kind = [](auto k) { return kind_name(k); };
  const auto itself = [](const std::string& s) -> const std::string& { return s; };

  list.set_difference(ChangeField::trigger, previous.triggers, next.triggers, kind);
  // Kept in a variable because it is needed twice: for the difference and for the test for "*". If
  // the earlier manifest had "*", a newly named channel was already covered: going from "*" to
  // "#general" lists "#general" as added without widening, then "*" as removed.
  const auto previous_channels = channel_texts(previous);
  list.set_difference(ChangeField::channel, previous_channels, channel_texts(next), itself,
                      !previous_channels.contains("*"));
  list.number(ChangeField::history, previous.read.history, next.read.history);
  list.set_difference(ChangeField::event, previous.read.events, next.read.events, kind);
  list.set_difference(ChangeField::action, previous.actions, next.actions, kind);
  list.set_difference(ChangeField::egress, previous.egress, next.egress, itself);
  list.number(ChangeField::state_quota, previous.state.quota, next.state.quota);

  // Commands are matched by name, so a renamed one appears as one added and one removed. For a
  // match only `request` is compared; a new description or argument hint gives no entry.
  for (const auto& command : next.commands) {
    const CommandSpec* before = find_named(previous.commands, command.name);
    if (!before) {
      list.add(ChangeField::command, ChangeKind::added, command.name, true);
    } else if (before->request != command.request) {
      // Either way round a changed mode is reported as asking for more.
      list.add(ChangeField::command, ChangeKind::increased, command.name, true);
      // `value` already holds the command's name, so the earlier mode goes into `previous`; the
      // new mode is the other one.
      list.out.back().previous = before->request ? "request" : "command";
    }
  }
  for (const auto& command : previous.commands) {
    if (!find_named(next.commands, command.name)) list.add(ChangeField::command, ChangeKind::removed, command.name, false);
  }

  for (const auto& schedule : next.schedules) {
    const ScheduleSpec* before = find_named(previous.schedules, schedule.name);
    if (!before) {
      list.add(ChangeField::schedule, ChangeKind::added, schedule.name, true);
      list.out.back().every_secs = schedule.every;
    } else if (before->every != schedule.every || before->offset != schedule.offset) {
      // Running more often is what asks for more; an offset alone does not.
      const bool more_often = schedule.every < before->every;
      // An interval going from 3600 to 600 seconds is increased and widening, and the reverse is
      // decreased. When only the offset changed, `more_often` is false, so the entry is decreased
      // and shows the same interval twice.
      list.add(ChangeField::schedule, more_often ? ChangeKind::increased : ChangeKind::decreased, schedule.name,
               more_often);
      list.out.back().every_secs = schedule.every;
      list.out.back().previous_every_secs = before->every;
    }
  }
  // A removed schedule carries only its name; both interval fields stay empty.
  for (const auto& schedule : previous.schedules) {
    if (!find_named(next.schedules, schedule.name))
      list.add(ChangeField::schedule, ChangeKind::removed, schedule.name, false);
  }
  return std::move(list.out);
}

std::span<const std::string_view> wire_kind_names(std::type_identity<ChangeField>) { return kFieldNames; }
std::span<const std::string_view> wire_kind_names(std::type_identity<ChangeKind>) { return kKindNames; }

namespace {
// An entry without an earlier value or interval has no such keys in its JSON, while `widening` is
// written even when false.
constexpr api::WireField<ManifestChange> kManifestChangeFields[] = {
    api::field<&ManifestChange::field>("field"),
    api::field<&ManifestChange::kind>("kind"),
    api::field<&ManifestChange::value>("value"),
    api::field_left_out_when_default<&ManifestChange::previous>("previous"),
    api::field_left_out_when_default<&ManifestChange::every_secs>("every_secs"),
    api::field_left_out_when_default<&ManifestChange::previous_every_secs>("previous_every_secs"),
    api::field<&ManifestChange::widening>("widening")};
constexpr api::WireRecord<ManifestChange> kManifestChange{"struct ManifestChange", kManifestChangeFields};
}  // namespace

const api::WireRecord<ManifestChange>& wire_record(std::type_identity<ManifestChange>) { return kManifestChange; }

api::ordered_json manifest_change_json(const ManifestChange& change) { return api::to_wire_json(change); }

}  // namespace venlox::app_manifest
