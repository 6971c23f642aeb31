/*
 * Recreates a parsed export inside a group: the import makes or picks the group, builds a plan,
 * then applies it in the order icon, categories, channels, channel order, emoji, invite link,
 * email invites. Errors that leave no group or no plan to work with end the run; later ones for a
 * single item are mostly collected in the result's failure list so that the rest still goes ahead.
 * Existing items are matched by normalised name, which lets a repeated import into the same group
 * skip what is there. Files named by the export are resolved and checked against its root before
 * they are read or uploaded.
 */
#include "venlox/engine/import/import_apply.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "venlox/api/import_source.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/attachments/public_files.hpp"
#include "venlox/engine/emoji/group_emoji.hpp"
#include "venlox/engine/groups/channels.hpp"
#include "venlox/engine/groups/groups.hpp"
#include "venlox/engine/import/read_export.hpp"
#include "venlox/engine/invites/group_invites.hpp"
#include "venlox/engine/media/square_icon.hpp"
#include "crash_point.hpp"

namespace venlox::engine::import {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace vi = venlox::import;

// 168 hours is seven days.
constexpr std::int64_t kImportInviteLinkHours = 168;

std::string_view source_title(vi::SourceKind source) { return venlox::api::import_source_title(source);
}

// No name stays no name instead of becoming an empty key, so channels without a category form a
// group of their own when keys are compared. Both sides of a comparison must go through this
// function.
std::optional<std::string> key_of(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return import_name_key(*name);
}

// A channel's category name in the record; none for no category or an unknown one.
std::optional<std::string> category_name_of(const GroupRecord& group, const core::ChannelWire& channel) {
  if (!channel.category_id) return std::nullopt;
  for (const auto& category : group.categories) {
    if (category.id == *channel.category_id) return category.name;
  }
  // A channel whose category id matches nothing is treated like one without a category, both when
  // looking for existing channels and when working out their order.
  return std::nullopt;
}

// Lower-cased category name -> id; when two share a name, the first keeps the entry.
std::map<std::string, std::string> category_ids_by_name(const GroupRecord& group) {
  std::map<std::string, std::string> out;
  for (const auto& category : group.categories) out.emplace(import_name_key(category.name), category.id);
  return out;
}

// The pointer leads into `media`, so it is usable only while that optional lives unchanged. Null
// covers both no media at all and media that is not a local file.
const fs::path* local_path(const std::optional<vi::MediaSource>& media) {
  if (!media) return nullptr;
  const auto* local = std::get_if<vi::LocalMedia>(&*media);
  return local == nullptr ? nullptr : &local->path;
}

std::string email_outcome_text(invites::InviteOutcome outcome) {
  switch (outcome) {
    case invites::InviteOutcome::created: return "invited";
    case invites::InviteOutcome::already_invited: return "already_invited";
    case invites::InviteOutcome::already_member: return "already_member";
    case invites::InviteOutcome::self_invite: return "you";
    // A person who blocked the importer is told apart from nobody: the importer learns
    // nothing of who blocked them.
    case invites::InviteOutcome::no_such_user:
    case invites::InviteOutcome::blocked: return "no_account";
  }
  // Reached only by a value outside the listed cases. The caller uses the same word when sending
  // an invite returns an error.
  return "failed";
}

// Read, prepare, upload as a public file and set as the group's icon.
asio::awaitable<core::CoreResult<void>> set_group_icon(std::shared_ptr<core::AppState> state,
                                                       const std::string& group_id, const std::string& user_id,
                                                       const fs::path& root, const fs::path& icon,
                                                       const std::string& name) {
  // From here on only the resolved path is used, so the size check and the read apply to the path
  // that was checked against the root. The reference parameters must outlive this coroutine; the
  // caller awaits it while its own variables still hold them.
  auto inside = file_inside_export(root, icon, name);
  if (!inside) co_return std::unexpected(std::move(inside.error()));
  // The size is known before a byte is read: a huge file is never loaded.
  std::error_code size_error;
  const auto size = fs::file_size(*inside, size_error);
  if (size_error) co_return std::unexpected(core::CoreError::message("read icon: " + size_error.message()));
  // A file of exactly the limit still passes.
  if (size > media::kIconSourceMax) {
    co_return std::unexpected(core::CoreError::user_detail(core::CoreErrorCode::ImageTooLarge, "that image is too large"));
  }
  auto bytes = core::read_file_bytes(*inside);
  if (!bytes) co_return std::unexpected(core::CoreError::message("read icon: " + bytes.error().message()));
  // Holds an error until the work has run, since the variable must exist before the try block and
  // be readable after it. Both the normal path and the catch replace this text.
  core::CoreResult<media::SquareIcon> prepared = std::unexpected(core::CoreError::message("prepare icon: not run"));
  try {
    auto preparing = core::on_blocking_pool(state->runtime().blocking_pool(),
                                            [bytes = std::move(*bytes)]() -> core::CoreResult<media::SquareIcon> {
                                              // An exception from preparing the picture becomes an
                                              // ordinary error on the pool thread; the outer catch
                                              // deals with what is thrown while handing over the
                                              // work or waiting for it.
                                              try {
                                                return media::prepare_square_icon(bytes);
                                              } catch (const std::exception& e) {
                                                return std::unexpected(core::CoreError::message(
                                                    std::string("prepare icon: ") + e.what()));
                                              }
                                            });
    prepared = co_await std::move(preparing);
  } catch (const std::exception& e) {
    prepared = std::unexpected(core::CoreError::message(std::string("prepare icon: ") + e.what()));
  }
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Uploading comes before the group update because the update needs the URL it returns. If the
  // upload fails, the group is not touched.
  auto uploading = attachments::upload_public_object(state, "group-icons/" + group_id, std::move(prepared->bytes),
                                                     prepared->content_type);
  auto uploaded = co_await std::move(uploading);
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  auto updating = groups::update_group(state, group_id, user_id, std::nullopt, std::nullopt, uploaded->url);
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return core::CoreResult<void>{};
}

}  // namespace

// Accepts the options as nothing, null, a two-element array or an object. Missing or null input
// gives the defaults, and any other shape is refused with a serialization error.
core::CoreResult<ImportApplyOptions> read_import_apply_options(const nlohmann::ordered_json* value) {
  ImportApplyOptions options;
  if (value == nullptr || value->is_null()) return options;
  auto refuse = [](std::string text) { return std::unexpected(core::CoreError::serialization(std::move(text))); };
  if (value->is_array()) {
    if (value->size() != 2) {
      return refuse(fmt::format("invalid length {}, expected struct ImportApplyOptions with 2 elements", value->size()));
    }
    // Both elements are checked before either is stored. Null is allowed and reads as false:
    // [true, null] includes archived channels and sends no email invites, while [true] was already
    // refused for its length of 1.
    for (const auto& flag : *value) {
      if (!flag.is_null() && !flag.is_boolean()) return refuse("invalid type: expected a boolean");
    }
    options.include_archived = (*value)[0].is_boolean() && (*value)[0].get<bool>();
    options.invite_by_email = (*value)[1].is_boolean() && (*value)[1].get<bool>();
    return options;
  }
  if (!value->is_object()) return refuse("invalid type: expected struct ImportApplyOptions");
  for (const auto& [key, flag] : value->items()) {
    // Unknown keys are skipped whatever their value, so extra fields do not make the request fail.
    // A null under a known key keeps that option's default, unlike null in the array form, which
    // sets false.
    if (key != "include_archived" && key != "invite_by_email") continue;
    if (flag.is_null()) continue;
    if (!flag.is_boolean()) return refuse(fmt::format("invalid type for `{}`: expected a boolean", key));
    (key == "include_archived" ? options.include_archived : options.invite_by_email) = flag.get<bool>();
  }
  return options;
}

namespace {

constexpr api::WireField<EmailInviteResult> kEmailInviteResultFields[] = {
    api::field<&EmailInviteResult::username>("username"), api::field<&EmailInviteResult::display_name>("display_name"),
    api::field<&EmailInviteResult::email>("email"), api::field<&EmailInviteResult::outcome>("outcome")};
constexpr api::WireRecord<EmailInviteResult> kEmailInviteResult{"struct EmailInviteResult", kEmailInviteResultFields};

constexpr api::WireField<ImportApplyResult> kImportApplyResultFields[] = {
    api::field<&ImportApplyResult::group_id>("group_id"),
    api::field<&ImportApplyResult::group_name>("group_name"),
    api::field<&ImportApplyResult::created_group>("created_group"),
    api::field<&ImportApplyResult::icon_set>("icon_set"),
    api::field<&ImportApplyResult::categories_created>("categories_created"),
    api::field<&ImportApplyResult::channels_created>("channels_created"),
    api::field<&ImportApplyResult::channels_moved>("channels_moved"),
    api::field<&ImportApplyResult::emoji_uploaded>("emoji_uploaded"),
    api::field<&ImportApplyResult::categories_existing>("categories_existing"),
    api::field<&ImportApplyResult::channels_existing>("channels_existing"),
    api::field<&ImportApplyResult::emoji_existing>("emoji_existing"),
    api::field<&ImportApplyResult::failures>("failures"),
    api::field<&ImportApplyResult::invite_link>("invite_link"),
    api::field<&ImportApplyResult::invite_link_existing>("invite_link_existing"),
    api::field<&ImportApplyResult::email_invites>("email_invites")};
constexpr api::WireRecord<ImportApplyResult> kImportApplyResult{"struct ImportApplyResult", kImportApplyResultFields};

}  // namespace

// The empty tag argument picks the overload by type without needing a value of it. The returned
// reference stays valid because the record is a constant at namespace scope.
const api::WireRecord<EmailInviteResult>& wire_record(std::type_identity<EmailInviteResult>) {
  return kEmailInviteResult;
}
const api::WireRecord<ImportApplyResult>& wire_record(std::type_identity<ImportApplyResult>) {
  return kImportApplyResult;
}

nlohmann::ordered_json import_apply_result_json(const ImportApplyResult& result) { return api::to_wire_json(result); }

// A picked directory is its own root; a picked file has the folder holding it as root, after
// symbolic links are resolved. If the path cannot be resolved, the parent of the path as given is
// used, and the check in file_inside_export still has to resolve that.
fs::path export_root_of(const fs::path& picked) {
  std::error_code error;
  const fs::path resolved = fs::canonical(picked, error);
  if (error) return picked.parent_path();
  return fs::is_directory(resolved, error) ? resolved : resolved.parent_path();
}

namespace {

// Whether `path` names something below `root` (both already free of "." and "..").
bool lies_below(const fs::path& root, const fs::path& path) {
  // Compares whole path components rather than text, so /data/exp does not count
  // /data/export2/a.png as its own, though the strings share a prefix. For /data/exp/a.png the
  // loop uses up the root and stops at a.png, which makes it true.
  auto r = root.begin();
  auto f = path.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == path.end() || *r != *f) return false;
  }
  return f != path.end();  // the root itself is no file of it
}

}  // namespace

// Returns the resolved path, and callers should open that one rather than `file`. Resolving both
// sides first means a link inside the export that leads elsewhere is judged by where it leads.
// `name` serves only to label the error.
core::CoreResult<fs::path> file_inside_export(const fs::path& root, const fs::path& file, std::string_view name) {
  auto outside = [&] { return std::unexpected(core::CoreError::message(fmt::format("{}: the file is outside the export", name))); };
  std::error_code error;
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return outside();
  const fs::path canonical_file = fs::canonical(file, error);
  if (error) {
    // A file the export names inside itself but does not hold is missing, not outside.
    std::error_code weak_error;
    // A plain canonical path needs the file to exist, so the weak form is used to place a missing
    // one. With root /e, a missing /e/icons/a.png is reported as missing, while /e/../x.png
    // becomes /x.png and is reported as outside.
    const fs::path weak = fs::weakly_canonical(file, weak_error);
    if (error == std::errc::no_such_file_or_directory && !weak_error && lies_below(canonical_root, weak)) {
      return std::unexpected(core::CoreError::message(fmt::format("{}: the file is missing from the export", name)));
    }
    return outside();
  }
  if (!lies_below(canonical_root, canonical_file)) return outside();
  return canonical_file;
}

// Lists the moves that bring the group's channels into the plan's order, one category at a time.
// Each move is also played out on a local copy, so later positions assume the earlier moves were
// done, and the list must be applied in order. With c, a, b in the group and a, b, c planned, it
// gives a to 0 (a, c, b) and b to 1 (a, b, c); c then already sits at 2.
std::vector<ChannelMove> channel_order_moves(const GroupRecord& group, const vi::ImportPlan& plan) {
  const auto category_ids = category_ids_by_name(group);
  // The first slot stands for channels without a category; the planned categories follow.
  std::vector<std::optional<std::string>> slots{std::nullopt};
  for (const auto& category : plan.categories) slots.emplace_back(category.name);
  std::vector<ChannelMove> moves;
  for (const auto& slot : slots) {
    const auto slot_key = key_of(slot);
    std::optional<std::string> category_id;
    if (slot_key) {
      auto found = category_ids.find(*slot_key);
      // A planned category the group does not have, for instance because creating it failed, has
      // no channels to order.
      if (found == category_ids.end()) continue;
      category_id = found->second;
    }
    std::vector<std::pair<std::string, std::string>> current;  // (id, lower-cased name)
    for (const auto& channel : group.channels) {
      if (key_of(category_name_of(group, channel)) == slot_key) current.emplace_back(channel.id, import_name_key(channel.name));
    }
    std::uint32_t index = 0;
    for (const auto& planned : plan.channels) {
      if (key_of(planned.category) != slot_key) continue;
      // Counts each planned channel of the slot, even one the group turns out not to hold, so
      // positions follow the plan. Channels in the group that the plan does not name get pushed
      // back: x, a with only a planned becomes a, x.
      const std::uint32_t i = index++;
      const std::string wanted = import_name_key(planned.name);
      auto found = std::find_if(current.begin(), current.end(), [&](const auto& c) { return c.second == wanted; });
      if (found == current.end()) continue;
      const auto j = static_cast<std::size_t>(found - current.begin());
      if (j == i) continue;
      // Taken out before the erase, which invalidates `found`. The recorded move copies the id
      // before the entry is moved back into the list.
      auto entry = std::move(*found);
      current.erase(found);
      moves.push_back(ChannelMove{.channel_id = entry.first, .category_id = category_id, .position = i});
      // The clamp matters when planned channels are absent. If a, b, c are planned and only c
      // exists, i is 2 but the list is empty after the erase, so c goes in at 0 instead of past
      // the end.
      current.insert(current.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(i, current.size())),
                     std::move(entry));
    }
  }
  return moves;
}

std::string import_apply_log_line(vi::SourceKind source, const ImportApplyResult& result) {
  // Counts invites that were newly created; people already invited, already members or without an
  // account do not add to the number.
  const auto invited = std::count_if(result.email_invites.begin(), result.email_invites.end(),
                                     [](const EmailInviteResult& r) { return r.outcome == "invited"; });
  return fmt::format("[import] {} into {}: +{} categories, +{} channels, +{} emoji, +{} invites, {} failures",
                     source_title(source), result.group_name, result.categories_created, result.channels_created,
                     result.emoji_uploaded, invited, result.failures.size());
}

// `source` is held by reference across every suspension, so the caller must keep it alive until
// this finishes. A returned result can still carry failures: success means the run reached its
// end, not that each item worked.
asio::awaitable<core::CoreResult<ImportApplyResult>> apply_parsed_import(std::shared_ptr<core::AppState> state,
                                                                         const vi::ParsedExport& source,
                                                                         fs::path export_root,
                                                                         ImportApplyRequest request) {
  const std::string& user_id = request.user_id;
  ImportApplyResult result;
  vi::ImportPlan plan;
  // A missing target and the word "new" mean the same: create a group named by the plan.
  if (!request.target || *request.target == "new") {
    plan = plan_without_target(source, request.options.include_archived);
    auto creating = groups::create_group(state, plan.group_name, std::nullopt, user_id, false, false);
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created.error()));
    result.group_id = created->id;
    result.group_name = created->name;
    result.created_group = true;
  } else {
    auto listing = list_import_groups(state, user_id);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    // The requested group is checked against the list fetched for this user before anything is
    // planned or changed.
    auto target = check_import_target(*listed, *request.target);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto planning = plan_for_target(state, user_id, source, *target, request.options.include_archived);
    auto planned = co_await std::move(planning);
    if (!planned) co_return std::unexpected(std::move(planned.error()));
    plan = std::move(*planned);
    result.group_id = target->group.id;
    result.group_name = target->group.name;
  }
  // Refers into `result`, whose id was set by whichever branch ran, and is passed on to the calls
  // below. The id must stay unchanged until the end.
  const std::string& group_id = result.group_id;

  // Only a group made by this run gets the export's icon; an existing group keeps its own. A
  // failure is noted and the import goes on.
  if (const fs::path* icon = local_path(plan.group_icon); result.created_group && icon != nullptr) {
    auto setting = set_group_icon(state, group_id, user_id, export_root, *icon, plan.group_name);
    auto set = co_await std::move(setting);
    if (set) result.icon_set = true;
    else result.failures.push_back(import_failure("icon", plan.group_name, set.error()));
  }

  // A group just created is read as well, so the name checks below compare with what it really
  // holds instead of assuming it is empty. Without this record existing and missing items cannot
  // be told apart, so a failed read ends the run.
  auto reading = fetch_target_group(state, user_id, group_id);
  auto fresh = co_await std::move(reading);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));

  auto category_ids = category_ids_by_name(*fresh);
  for (const auto& category : plan.categories) {
    const std::string key = import_name_key(category.name);
    if (category_ids.contains(key)) {
      ++result.categories_existing;
      continue;
    }
    auto creating = groups::create_channel_category(state, group_id, category.name, user_id);
    auto created = co_await std::move(creating);
    if (!created) {
      result.failures.push_back(import_failure("category", category.name, created.error()));
      continue;
    }
    // Channels below look up their category id here. It also makes a second planned category with
    // the same key count as existing instead of being created twice. A failed category stays out
    // of the map, which is how its channels come to be skipped.
    category_ids.emplace(key, created->id);
    ++result.categories_created;
  }
  // A run that stops here has made its categories but none of the planned channels. Another run
  // into the same group finds those categories by name and carries on with the channels.
  crash_point("import_apply:after_categories");

  // The key is category and name together, so "general" under two categories is two channels. The
  // first part is empty for a channel without a category.
  std::set<std::pair<std::optional<std::string>, std::string>> existing_channels;
  for (const auto& channel : fresh->channels) {
    existing_channels.emplace(key_of(category_name_of(*fresh, channel)), import_name_key(channel.name));
  }
  for (const auto& channel : plan.channels) {
    if (existing_channels.contains({key_of(channel.category), import_name_key(channel.name)})) {
      ++result.channels_existing;
      continue;
    }
    std::optional<std::string> category_id;
    if (channel.category) {
      auto found = category_ids.find(import_name_key(*channel.category));
      if (found == category_ids.end()) continue;  // its category failed: that failure says it
      category_id = found->second;
    }
    auto creating = groups::create_channel(state, group_id, channel.name, channel.description,
                                           std::string(channel.is_voice ? "voice" : "text"), user_id, category_id);
    auto created = co_await std::move(creating);
    if (created) ++result.channels_created;
    else result.failures.push_back(import_failure("channel", channel.name, created.error()));
  }

  // Order is touched only when this run added channels to a group that already held some of the
  // planned ones. A repeat import that creates no channel therefore leaves alone an order people
  // have since arranged by hand.
  if (!result.created_group && result.channels_created > 0 && result.channels_existing > 0) {
    // The ids of the new channels were not kept and `fresh` predates them, so the group must be
    // read again before moves can be worked out.
    auto rereading = fetch_target_group(state, user_id, group_id);
    auto current = co_await std::move(rereading);
    if (!current) {
      result.failures.push_back(import_failure("order", result.group_name, current.error()));
    } else {
      std::uint32_t moved = 0;
      for (const auto& move : channel_order_moves(*current, plan)) {
        auto moving = groups::move_channel(state, group_id, move.channel_id, move.category_id, move.position, user_id);
        auto done = co_await std::move(moving);
        // The remaining moves were computed as if this one had happened, so they are dropped
        // rather than applied to a different order.
        if (!done) {
          result.failures.push_back(import_failure("order", result.group_name, done.error()));
          moved = 0;
          break;
        }
        ++moved;
      }
      result.channels_moved = moved;
    }
  }

  for (const vi::PlannedEmoji& e : plan.emoji) {
    const EmojiApplyStep step = emoji_apply_step(e);
    if (step.action == EmojiApplyAction::existing) ++result.emoji_existing;
    // Actions other than existing and upload are passed over without a count or a failure. The
    // dereferences of the shortcode below rely on upload being chosen only for an emoji that has
    // one.
    if (step.action != EmojiApplyAction::upload) continue;
    auto inside = file_inside_export(export_root, step.picture, *e.shortcode);
    if (!inside) {
      result.failures.push_back(import_failure("emoji", *e.shortcode, inside.error()));
      continue;
    }
    auto uploading = emoji::create_group_emoji(state, group_id, *e.shortcode, *inside);
    auto uploaded = co_await std::move(uploading);
    if (uploaded) ++result.emoji_uploaded;
    else result.failures.push_back(import_failure("emoji", *e.shortcode, uploaded.error()));
  }

  auto link_listing = invites::list_group_invite_links(state, group_id, user_id);
  auto links = co_await std::move(link_listing);
  // A live link is reused, so repeated imports do not pile up links. If the links cannot be
  // listed, a new one is tried instead, and only an error from that attempt is recorded.
  if (links && std::any_of(links->begin(), links->end(), [](const core::InviteLinkWire& l) { return l.is_live; })) {
    result.invite_link_existing = true;
  } else {
    auto creating = invites::create_group_invite_link(state, group_id, user_id, kImportInviteLinkHours, std::nullopt);
    auto created = co_await std::move(creating);
    if (created) result.invite_link = invites::created_invite_link_json(*created);
    else result.failures.push_back(import_failure("invite_link", result.group_name, created.error()));
  }

  if (request.options.invite_by_email) {
    for (const auto& person : plan.people) {
      // Bots and people without an email address get no entry in the results at all.
      if (person.is_bot || !person.email) continue;
      EmailInviteResult entry{.username = person.username, .display_name = person.display_name, .email = *person.email};
      auto sending = invites::send_group_invite_outcome(state, group_id, user_id, *person.email);
      auto sent = co_await std::move(sending);
      // Outcomes such as already_member are normal answers and appear only in the person's entry.
      // A real error appears twice, as "failed" in the entry and with its details in the failure
      // list.
      if (sent) {
        entry.outcome = email_outcome_text(*sent);
      } else {
        entry.outcome = "failed";
        result.failures.push_back(import_failure("invite", person.display_name, sent.error()));
      }
      result.email_invites.push_back(std::move(entry));
    }
  }

  core::diag_log(import_apply_log_line(plan.source, result));
  co_return result;
}

// Reads the export at `path` and applies it; a read error is returned before any group is touched.
asio::awaitable<core::CoreResult<ImportApplyResult>> import_apply(std::shared_ptr<core::AppState> state,
                                                                  vi::ImportSource source, std::string path,
                                                                  ImportApplyRequest request) {
  auto reading = read_export(state->runtime(), path, source);
  auto parsed = co_await std::move(reading);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto applying = apply_parsed_import(state, *parsed, export_root_of(path), std::move(request));
  // Awaited here rather than handed back, because the parsed export lives in this coroutine's
  // frame and is used by reference until the import ends.
  co_return co_await std::move(applying);
}

}  // namespace venlox::engine::import
