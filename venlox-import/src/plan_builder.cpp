/*
 * Turns a parsed chat export and the state of the target group into an ImportPlan: what would be
 * created, renamed, matched or skipped, with totals and notes. A Builder holds the growing plan
 * and a few lookup indexes, and build() runs its steps in a fixed order because later steps read
 * what earlier ones stored. Threads are grouped by parent and categories named first, channels are
 * planned from both, and people are then tied to the planned channels. Totals are counted from the
 * finished lists, and most notes are drawn from the totals. The indexes keep pointers into the
 * source export, which must stay unchanged while the plan is built.
 */
#include "venlox/import/plan_builder.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "venlox/core/unicode_class.hpp"
#include "venlox/import/import_text.hpp"
#include "venlox/import/plan_stats.hpp"
#include "venlox/import/shortcode.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {
namespace {

// Discord's Administrator (bit 3) and Manage Server (bit 5): either makes a role's holders
// administrators of the group.
constexpr std::uint64_t kAdminBits = (1ULL << 3) | (1ULL << 5);
// The Discord View Channel bit: the everyone role denied it makes a channel private.
constexpr std::uint64_t kViewBit = 1ULL << 10;

std::string lower(std::string_view s) { return core::to_lower_full(s); }

// A role whose permissions are absent counts as having no admin bits. Permissions of 8, 32 or 40
// match the mask; 1024 does not.
bool has_admin_bits(const ExportRole& role) { return role.permissions && (*role.permissions & kAdminBits) != 0; }

// A missing position becomes the largest value, so such entries sort after positioned ones. Two
// missing positions compare equal, which leaves the decision to the id.
std::int64_t position_or_last(const std::optional<std::int64_t>& position) {
  return position.value_or(std::numeric_limits<std::int64_t>::max());
}

// A topic without control characters (line feeds stay), trimmed; none when nothing is left.
std::optional<std::string> channel_description(const std::optional<std::string>& topic) {
  if (!topic) return std::nullopt;
  std::string kept;
  kept.reserve(topic->size());
  // Advances by the decoded length, so a multi-byte character is tested as one code point and
  // copied with its source bytes. A bytewise test for 0x80 to 0x9F would also hit the continuation
  // bytes of ordinary letters.
  for (std::size_t i = 0; i < topic->size();) {
    std::size_t length = 0;
    const char32_t c = venlox::text::decode_utf8_at(*topic, i, length);
    // Drops the C0 controls except the line feed, then DEL and the C1 controls. A tab between two
    // words vanishes without leaving a space.
    if (!((c < 0x20 && c != U'\n') || (c >= 0x7F && c <= 0x9F))) kept.append(*topic, i, length);
    i += length;
  }
  // Trimming follows the filter, because a control character at the edge could otherwise shield
  // white space behind it. A topic made only of controls and spaces ends up as none.
  const std::string_view trimmed = venlox::text::trim_unicode_white_space(kept);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view group_label(ExportFormat format) {
  const std::string_view word = import_source_facts(format).group_word;
  return word.empty() ? "server" : word;
}

// Stretches the range to cover h. An unset end takes the value from h, and a history without times
// changes nothing. The optionals matter: a start value of 0 would win every comparison for the
// earliest time.
void widen(std::optional<std::int64_t>& first, std::optional<std::int64_t>& last, const HistorySummary& h) {
  if (h.first_ms) first = first ? std::min(*first, *h.first_ms) : *h.first_ms;
  if (h.last_ms) last = last ? std::max(*last, *h.last_ms) : *h.last_ms;
}

// Working state for a single plan. build() moves the plan out at the end, so a Builder is good for
// one call; source and target are references and must outlive it.
struct Builder {
  const ParsedExport& source;
  const ImportTargetState& target;
  ImportPlan plan;

  const ImportSourceTraits& traits() const { return import_source_facts(source.format).traits; }

  // Parent id to its threads in export order, filled by sort_threads and read by plan_channels.
  std::map<std::string, std::vector<const ExportChannel*>> threads_by_parent;
  std::map<std::string, std::string> category_names;  // category id -> final name
  // Filled at the start of plan_channels, then read by overwrite_target and plan_people, so
  // neither may run earlier.
  std::map<std::string, const ExportRole*> roles_index;
  std::vector<std::string> channel_labels;                          // by planned channel index
  std::map<std::string, std::size_t> channel_index;                 // channel and thread ids

  // Gathers all ids before looking at parents, so a thread may stand ahead of its parent in the
  // export. A thread with no parent id, or with one that matches no channel of the export, is
  // reported as an orphan.
  void sort_threads() {
    std::set<std::string_view> ids;
    for (const auto& c : source.channels) ids.insert(c.id);
    for (const auto& c : source.channels) {
      if (c.kind.tag != ChannelKind::thread) continue;
      if (!c.parent_id || !ids.contains(*c.parent_id)) {
        plan.skipped_channels.push_back({c.name, {SkipReason::orphan_thread, {}}});
        continue;
      }
      threads_by_parent[*c.parent_id].push_back(&c);
    }
  }

  // Fixes the order and final names of the categories. plan_channels depends on both:
  // channel_plan_order ranks by place in plan.categories, and category_names supplies the name
  // stored with a channel.
  void plan_categories() {
    std::vector<const ExportCategory*> order;
    for (const auto& c : source.categories) order.push_back(&c);
    // Positions 2, none and 1 come out as 1, 2, none. Equal positions are settled by id, so the
    // result does not hinge on the order of the export.
    std::stable_sort(order.begin(), order.end(), [](const ExportCategory* a, const ExportCategory* b) {
      if (position_or_last(a->position) != position_or_last(b->position))
        return position_or_last(a->position) < position_or_last(b->position);
      return numeric_text_less(a->id, b->id);
    });
    std::set<std::string> existing;
    for (const auto& name : target.existing_categories) existing.insert(lower(name));
    std::set<std::string> used;
    for (const ExportCategory* c : order) {
      std::string name = dedupe_name(sanitize_name(c->name, "category", c->id), used);
      category_names.insert_or_assign(c->id, name);
      // Tests the final name, after cleaning and deduplication and without regard to case:
      // "Projects" matches an existing "projects". It has to happen before the next statement
      // moves name away.
      const bool exists = existing.contains(lower(name));
      plan.categories.push_back({c->id, std::move(name), exists});
    }
  }

  // Gives an overwrite's target a readable name. An id that the export does not describe still
  // yields a label, such as "role 42" or "user 42".
  std::string overwrite_target(const ExportOverwrite& o) const {
    if (o.is_member) {
      const auto person = source.people.find(o.target_id);
      return person != source.people.end() ? person->second.name : "user " + o.target_id;
    }
    const auto role = roles_index.find(o.target_id);
    return role != roles_index.end() ? role->second->name : "role " + o.target_id;
  }

  // Plans the importable channels and records a reason for direct, unsupported and, unless the
  // target includes them, archived ones. Needs the results of sort_threads and plan_categories.
  void plan_channels() {
    // Keyed by name and category together, both lower-cased, so a "general" inside a category does
    // not match a "general" outside one.
    std::set<std::pair<std::string, std::optional<std::string>>> existing;
    for (const auto& [name, category] : target.existing_channels)
      existing.emplace(lower(name), category ? std::optional<std::string>(lower(*category)) : std::nullopt);
    for (const auto& r : source.roles) roles_index.insert_or_assign(r.id, &r);

    std::vector<const ExportChannel*> order;
    for (const auto& c : source.channels) order.push_back(&c);
    // Sorting comes before naming because the sets of used names fill along the way: the order
    // decides which of two equal names is met first.
    std::stable_sort(order.begin(), order.end(), [this](const ExportChannel* a, const ExportChannel* b) {
      return channel_plan_order(plan.categories, *a, *b);
    });

    std::map<std::optional<std::string>, std::set<std::string>> used_names;  // one set per category
    for (const ExportChannel* c : order) {
      if (c->is_archived && !target.include_archived) {
        plan.skipped_channels.push_back({c->name, {SkipReason::archived, {}}});
        continue;
      }
      PlannedChannel p;
      // In this switch, continue goes on to the next channel, while break falls out to plan the
      // current one. A new kind has to choose between the two.
      switch (c->kind.tag) {
        case ChannelKind::thread: continue;  // planned under its parent
        case ChannelKind::direct: plan.skipped_channels.push_back({c->name, {SkipReason::direct, {}}}); continue;
        case ChannelKind::unsupported:
          plan.skipped_channels.push_back({c->name, {SkipReason::unsupported, c->kind.source_type}});
          continue;
        case ChannelKind::announcement: p.notes.push_back({ChannelNote::announcement, {}}); break;
        case ChannelKind::forum: p.notes.push_back({ChannelNote::forum, {}}); break;
        case ChannelKind::stage: p.notes.push_back({ChannelNote::stage, {}}); break;
        case ChannelKind::text:
        case ChannelKind::voice: break;
      }
      // A stage channel is planned as a voice channel; the note added above keeps the difference
      // visible.
      p.is_voice = c->kind.tag == ChannelKind::voice || c->kind.tag == ChannelKind::stage;
      if (c->is_archived) p.notes.push_back({ChannelNote::archived, {}});
      // A category id that was not planned leaves p.category empty. This agrees with
      // category_rank, which sorts such a channel among those without a category.
      if (c->category) {
        if (const auto name = category_names.find(c->category->id); name != category_names.end()) p.category = name->second;
      }
      p.source_id = c->id;
      p.source_name = c->name;
      // p.category must be set by now, since it selects the set of names to check against. Two
      // channels named "general" in different categories therefore do not compete.
      p.name = dedupe_name(sanitize_name(c->name, "channel", c->id), used_names[p.category]);
      // Compares with the raw export name, so a change by cleaning counts as a rename just as one
      // by deduplication does. The note carries the old name.
      if (p.name != c->name) p.notes.push_back({ChannelNote::renamed, c->name});

      bool everyone_denied_view = false;
      for (const ExportOverwrite& o : c->overwrites) {
        PermissionList allow = permission_list(o.allow);
        PermissionList deny = permission_list(o.deny);
        // Only the two permission lists are moved out, so the counts of other bits can still be
        // read for the sum.
        p.overwrites.push_back({overwrite_target(o), std::move(allow.permissions), std::move(deny.permissions),
                                allow.other_bits + deny.other_bits, o.is_member});
        // Discord gives the everyone role the same id as its server, which is why source_id
        // identifies it. A deny value of 3072 (1024 + 2048) contains the view bit and makes the
        // channel private; the same value on a member or another role does not.
        if (!o.is_member && o.target_id == source.source_id && (o.deny & kViewBit) != 0) everyone_denied_view = true;
      }
      p.is_private = c->is_private || everyone_denied_view;

      if (const auto threads = threads_by_parent.find(c->id); threads != threads_by_parent.end()) {
        for (const ExportChannel* t : threads->second) {
          PlannedThread thread{summarize_history(t->messages), t->id, t->name, std::nullopt};
          // A Discord thread started from a message shares that message's id, so the thread id is
          // searched for among the parent's messages. Without a match the thread is planned with
          // no root message.
          const bool root_here = std::any_of(c->messages.begin(), c->messages.end(),
                                             [&](const ExportMessage& m) { return m.id == t->id; });
          if (root_here) thread.root_message_id = t->id;
          p.threads.push_back(std::move(thread));
        }
      }
      p.description = channel_description(c->topic);
      // Uses the final name and category, folded like the keys built above, so a renamed channel
      // is matched by its new name.
      p.exists = existing.contains(
          {lower(p.name), p.category ? std::optional<std::string>(lower(*p.category)) : std::nullopt});
      p.history = summarize_history(c->messages);
      p.archived = c->is_archived;
      plan.channels.push_back(std::move(p));
    }
  }

  // Shortcodes are claimed in turn: first those the target already has, then plain emoji, then
  // aliases. Placing aliases last keeps them from taking a code that a plain emoji wants, and
  // ensures that with_shortcode is complete when they look up their targets.
  void plan_emoji_list() {
    std::set<std::string> used;
    // Lower-cased to be comparable with normalize_shortcode, whose results contain no ASCII
    // capitals.
    for (const auto& shortcode : target.existing_emoji) used.insert(lower(shortcode));
    std::vector<const ExportEmoji*> plain;
    std::vector<const ExportEmoji*> aliases;
    for (const auto& [id, e] : source.emoji) (e.alias_of ? aliases : plain).push_back(&e);
    const auto by_claim = [](const ExportEmoji* a, const ExportEmoji* b) { return emoji_plan_order(*a, *b); };
    std::stable_sort(plain.begin(), plain.end(), by_claim);
    std::stable_sort(aliases.begin(), aliases.end(), by_claim);

    std::set<std::string> with_shortcode;  // plain emoji ids that got one
    for (const ExportEmoji* e : plain) {
      PlannedEmoji entry = plan_emoji(*e, std::nullopt, target.known_emoji, used);
      if (entry.shortcode) with_shortcode.insert(e->id);
      plan.emoji.push_back(std::move(entry));
    }
    for (const ExportEmoji* a : aliases) {
      const auto aliased = source.emoji.find(*a->alias_of);
      std::string alias_name = aliased != source.emoji.end() ? aliased->second.name : *a->alias_of;
      // with_shortcode holds plain emoji only. An alias of another alias is therefore treated like
      // one whose target got no shortcode: it is listed with a note and claims nothing.
      if (with_shortcode.contains(*a->alias_of)) {
        plan.emoji.push_back(plan_emoji(*a, std::move(alias_name), target.known_emoji, used));
      } else {
        PlannedEmoji entry = emoji_plan_base(*a, std::move(alias_name));
        entry.note = EmojiNote{EmojiNote::alias_target_missing, {}};
        plan.emoji.push_back(std::move(entry));
      }
    }
  }

  // Runs once plan.channels is complete, because the stored indexes must stay valid. A channel
  // "design" in "Projects" is labelled "Projects / design". Thread ids map to the parent's index,
  // so plan_people credits thread messages to the parent channel.
  void label_channels() {
    for (std::size_t i = 0; i < plan.channels.size(); ++i) {
      const PlannedChannel& c = plan.channels[i];
      channel_labels.push_back(c.category ? fmt::format("{} / {}", *c.category, c.name) : c.name);
      channel_index.insert_or_assign(c.source_id, i);
      for (const PlannedThread& t : c.threads) channel_index.insert_or_assign(t.source_id, i);
    }
  }

  // One author's ordinary messages across the planned channels. The two times have meaning only
  // once messages is above 0.
  struct Activity {
    std::uint64_t messages = 0;
    std::int64_t first_ms = 0;
    std::int64_t last_ms = 0;
    std::set<std::size_t> channels;
  };

  // Walks the export's channels, which hold the messages and member ids, and uses channel_index to
  // reach the planned ones. Conversations without an index, such as direct ones, add neither
  // activity nor membership.
  void plan_people() {
    std::map<std::string, Activity> activity;
    std::map<std::string, std::set<std::size_t>> member_channels;
    for (const ExportChannel& c : source.channels) {
      const auto index = channel_index.find(c.id);
      if (index == channel_index.end()) continue;
      for (const ExportMessage& m : c.messages) {
        if (m.system_kind) continue;
        // The first message of an author sets both times directly; taking the minimum with the
        // initial 0 would pin first_ms there. Times 500, 300 and 900 give a first of 300 and a
        // last of 900.
        auto [it, fresh] = activity.try_emplace(m.author_id);
        Activity& a = it->second;
        a.first_ms = fresh ? m.timestamp_ms : std::min(a.first_ms, m.timestamp_ms);
        a.last_ms = fresh ? m.timestamp_ms : std::max(a.last_ms, m.timestamp_ms);
        ++a.messages;
        a.channels.insert(index->second);
      }
      for (const std::string& member : c.member_ids) member_channels[member].insert(index->second);
    }

    std::vector<std::pair<std::string, PlannedPerson>> people;  // (lower-cased username, person)
    for (const auto& [id, person] : source.people) {
      if (person.is_deleted) continue;
      const auto active = activity.find(id);
      // A deactivated person stays in the plan after writing an ordinary message in a planned
      // channel. Channel membership alone does not keep them, and a deleted person is left out in
      // either case.
      if (active == activity.end() && !person.is_active) continue;
      PlannedPerson p;
      p.source_id = id;
      p.username = person.name;
      p.display_name = person.display_name.value_or(person.name);
      p.is_bot = person.is_bot;
      if (!person.is_bot) p.email = person.email;
      bool role_admin = false;
      for (const std::string& role_id : person.role_ids) {
        const auto role = roles_index.find(role_id);
        if (role == roles_index.end()) continue;
        // The everyone role is checked for admin bits as well, though it is not listed among the
        // person's roles.
        role_admin = role_admin || has_admin_bits(*role->second);
        if (!role->second->is_everyone) p.roles.push_back(role->second->name);
      }
      // Ownership, the export's admin flag or one admin role is enough on its own. None of them
      // makes a bot an administrator.
      p.admin = !person.is_bot && (source.owner_id == id || person.is_admin || role_admin);
      // Merges channels written in with channels joined, without duplicates and in plan order:
      // writing in 3 and 0 and joining 0 and 2 gives the labels of 0, 2 and 3.
      std::set<std::size_t> channels;
      if (active != activity.end()) {
        p.messages = active->second.messages;
        p.first_ms = active->second.first_ms;
        p.last_ms = active->second.last_ms;
        channels = active->second.channels;
      }
      if (const auto member = member_channels.find(id); member != member_channels.end())
        channels.insert(member->second.begin(), member->second.end());
      for (std::size_t index : channels) p.channels.push_back(channel_labels[index]);
      // Stores the folded username beside the person so that the sort does not fold it again at
      // each comparison.
      people.emplace_back(lower(p.username), std::move(p));
    }
    // Administrators come first, then the busier writers, then usernames. An administrator with 0
    // messages precedes a member with 500.
    std::stable_sort(people.begin(), people.end(), [](const auto& a, const auto& b) {
      if (a.second.admin != b.second.admin) return a.second.admin;
      if (a.second.messages != b.second.messages) return a.second.messages > b.second.messages;
      return a.first < b.first;
    });
    for (auto& [key, p] : people) plan.people.push_back(std::move(p));
  }

  // Replaces member ids by display names, or usernames where no display name is set. Unknown and
  // deleted people are dropped, so a group can end up with no members and is still listed.
  void plan_user_groups() {
    for (const ExportUserGroup& g : source.user_groups) {
      ExportUserGroup out{g.source_id, g.handle, g.name, {}, std::nullopt};
      // A blank description counts as none; any other is kept unchanged, outer spaces included.
      if (g.description && !venlox::text::trim_unicode_white_space(*g.description).empty()) out.description = g.description;
      for (const std::string& member : g.members) {
        const auto person = source.people.find(member);
        if (person == source.people.end() || person->second.is_deleted) continue;
        out.members.push_back(person->second.display_name.value_or(person->second.name));
      }
      plan.user_groups.push_back(std::move(out));
    }
    std::stable_sort(plan.user_groups.begin(), plan.user_groups.end(),
                     [](const ExportUserGroup& a, const ExportUserGroup& b) { return a.handle < b.handle; });
  }

  // Lists roles from the highest position down and decides what each becomes in the target.
  void plan_roles() {
    std::vector<const ExportRole*> order;
    for (const auto& r : source.roles) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(), [](const ExportRole* a, const ExportRole* b) {
      if (a->position != b->position) return a->position > b->position;
      return numeric_text_less(a->id, b->id);
    });
    for (const ExportRole* r : order) {
      PlannedRole p{r->id, r->name, 0, RoleMapping::discarded};
      // Holders of the everyone role are counted as all people who are not bots, without
      // consulting role_ids. The other roles are counted from role_ids, and there bots do count.
      if (r->is_everyone) {
        p.maps_to = RoleMapping::member;
        p.holders = static_cast<std::uint64_t>(std::count_if(source.people.begin(), source.people.end(),
                                                             [](const auto& e) { return !e.second.is_bot; }));
      } else {
        // The managed test comes first, so a managed role with the Administrator bit still maps to
        // bot. A role with unknown permissions has no admin bits and is discarded.
        p.maps_to = r->is_managed ? RoleMapping::bot : has_admin_bits(*r) ? RoleMapping::admin : RoleMapping::discarded;
        p.holders = static_cast<std::uint64_t>(std::count_if(source.people.begin(), source.people.end(), [&](const auto& e) {
          const auto& ids = e.second.role_ids;
          return std::find(ids.begin(), ids.end(), r->id) != ids.end();
        }));
      }
      plan.roles.push_back(std::move(p));
    }
  }

  // Derives the totals from the finished plan rather than the export, so histories of skipped
  // channels are not included. Must run after the lists are filled and before add_notes.
  void count_totals() {
    PlanTotals& t = plan.totals;
    t.categories = plan.categories.size();
    t.channels = plan.channels.size();
    for (const auto& c : plan.categories) t.to_create_categories += c.exists ? 0 : 1;
    // Shared by channels and their threads. Saturating sums keep a huge size in the export from
    // wrapping round to a small total.
    const auto add_history = [&t](const HistorySummary& h) {
      t.messages = saturating_add(t.messages, h.messages);
      t.system_messages = saturating_add(t.system_messages, h.system_messages);
      t.media_files = saturating_add(t.media_files, h.media.files);
      t.media_bytes = saturating_add(t.media_bytes, h.media.bytes);
      t.media_missing = saturating_add(t.media_missing, h.media.local_missing.size());
      t.media_remote_only = saturating_add(t.media_remote_only, h.media.remote_only);
      t.undecryptable = saturating_add(t.undecryptable, h.undecryptable);
      widen(t.first_ms, t.last_ms, h);
    };
    for (const auto& c : plan.channels) {
      t.to_create_channels += c.exists ? 0 : 1;
      t.overwrites += c.overwrites.size();
      t.private_channels += c.is_private ? 1 : 0;
      t.threads += c.threads.size();
      add_history(c.history);
      for (const auto& thread : c.threads) add_history(thread.history);
    }
    for (const auto& e : plan.emoji) {
      // An emoji without a shortcode is not going to be imported, so it counts neither as an emoji
      // nor as an upload.
      t.emoji += e.shortcode ? 1 : 0;
      t.to_upload_emoji += e.shortcode && !e.exists ? 1 : 0;
    }
    for (const auto& p : plan.people) {
      t.people += p.is_bot ? 0 : 1;
      t.people_with_email += !p.is_bot && p.email ? 1 : 0;
    }
    t.user_groups = plan.user_groups.size();
    for (const auto& s : plan.skipped_channels) t.archived_skipped += s.reason.kind == SkipReason::archived ? 1 : 0;
  }

  // Needs the totals and plan.roles. Notes are appended in a fixed order, and those that concern a
  // count appear only when it is above 0.
  void add_notes() {
    const PlanTotals& t = plan.totals;
    auto& notes = plan.notes;
    // The second figure is the people without an address. It cannot wrap, because both totals
    // count non-bots only and one is a subset of the other.
    if (t.people_with_email > 0) notes.push_back({PlanNote::email_invites, {t.people_with_email, t.people - t.people_with_email}});
    else notes.push_back({PlanNote::no_emails, {}});
    if (!source.has_snapshot && is_discord(source.format)) notes.push_back({PlanNote::no_snapshot, {}});
    if (!source.has_snapshot && traits().workspace_snapshot_note) notes.push_back({PlanNote::no_workspace_snapshot, {}});
    if (t.archived_skipped > 0) notes.push_back({PlanNote::archived_skipped, {t.archived_skipped}});
    if (t.user_groups > 0) notes.push_back({PlanNote::user_groups_not_imported, {t.user_groups}});
    if (t.private_channels > 0) notes.push_back({PlanNote::private_channels, {t.private_channels}});
    const auto discarded = static_cast<std::uint64_t>(std::count_if(
        plan.roles.begin(), plan.roles.end(), [](const PlannedRole& r) { return r.maps_to == RoleMapping::discarded; }));
    if (discarded > 0) notes.push_back({PlanNote::roles_collapsed, {discarded}});
    if (t.messages > 0) {
      if (!traits().history_imported) notes.push_back({PlanNote::history_not_imported, {t.messages}});
      else notes.push_back({PlanNote::history_importable, {t.messages, t.media_files, t.media_bytes}});
    }
    if (t.undecryptable > 0) notes.push_back({PlanNote::undecryptable, {t.undecryptable}});
    if (traits().remote_media_note && t.media_remote_only > 0)
      notes.push_back({PlanNote::files_not_in_export, {t.media_remote_only}});
  }

  // The order of the calls is a dependency chain: label_channels needs the planned channels,
  // plan_people needs the labels and roles_index, and count_totals needs all the lists.
  ImportPlan build() {
    sort_threads();
    plan_categories();
    plan_channels();
    plan_emoji_list();
    label_channels();
    plan_people();
    plan_user_groups();
    plan_roles();
    // One role with a permissions value is enough, even if that value is 0, because what counts is
    // that the export recorded it.
    plan.permissions_known =
        traits().permissions_known ||
        std::any_of(source.roles.begin(), source.roles.end(), [](const ExportRole& r) { return r.permissions.has_value(); });
    count_totals();
    add_notes();
    plan.group_name = sanitize_name(source.name, group_label(source.format), source.source_id);
    plan.group_icon = source.icon;
    plan.warnings = source.warnings;
    plan.source = source_kind_of(source.format);
    // plan is a member, so a plain return would copy it; the move leaves the Builder spent.
    return std::move(plan);
  }
};

}  // namespace

ImportPlan build_import_plan(const ParsedExport& source, const ImportTargetState& target) {
  // Aggregate initialisation follows the order of declaration, so source and target must remain
  // the first two members of Builder.
  Builder builder{source, target, {}, {}, {}, {}, {}, {}};
  return builder.build();
}

}  // namespace venlox::import
