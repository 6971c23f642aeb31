/*
 * Answers an import preview as one JSON object. import_preview reads the export and hands it to
 * preview_parsed_import, which lists the user's groups, settles on a target, plans against that
 * target or against none, and then fills in the reply. A failure at any of these steps ends the
 * preview with that error, so a reply always carries a whole plan.
 */
#include "venlox/engine/import/import_preview.hpp"

#include "venlox/api/json.hpp"
#include "venlox/engine/import/import_rules.hpp"
#include "venlox/engine/import/invite_sheet.hpp"
#include "venlox/engine/import/read_export.hpp"
#include "venlox/import/import_plan.hpp"

namespace venlox::engine::import {

namespace {

namespace asio = boost::asio;
namespace vi = venlox::import;

nlohmann::ordered_json candidate_json(std::string_view id, std::string_view name) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["group_id"] = id;
  out["name"] = name;
  return out;
}

}  // namespace

// There are three outcomes: an error when the chosen group fails its check, an empty optional when
// the plan is for a new group, and otherwise the group's record.
core::CoreResult<std::optional<GroupRecord>> resolve_preview_target(const std::vector<GroupRecord>& groups,
                                                                    const std::vector<ImportCandidate>& candidates,
                                                                    const std::optional<std::string>& target) {
  if (target && *target == "new") return std::optional<GroupRecord>{};
  // Without an explicit choice, a group is taken only when exactly one matches by name; none, or
  // two with the same name, leave the target empty.
  if (!target && candidates.size() != 1) return std::optional<GroupRecord>{};
  auto checked = check_import_target(groups, target ? *target : candidates.front().group_id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<GroupRecord>(std::move(*checked));
}

// The export is held by reference across the awaits, so the caller must keep it alive until this
// finishes; import_preview does so in its own frame.
asio::awaitable<core::CoreResult<nlohmann::ordered_json>> preview_parsed_import(std::shared_ptr<core::AppState> state,
                                                                                const vi::ParsedExport& source,
                                                                                ImportPreviewRequest request) {
  auto listing = list_import_groups(state, request.user_id);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const auto candidates = import_candidates(*listed, source.name);
  auto target = resolve_preview_target(*listed, candidates, request.target);
  if (!target) co_return std::unexpected(std::move(target.error()));

  vi::ImportPlan plan;
  // This tests the inner optional, since the outer result was checked above.
  if (*target) {
    auto planning = plan_for_target(state, request.user_id, source, **target, request.include_archived);
    auto planned = co_await std::move(planning);
    if (!planned) co_return std::unexpected(std::move(planned.error()));
    plan = std::move(*planned);
  } else {
    plan = plan_without_target(source, request.include_archived);
  }

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["source"] = vi::import_source_text(request.source);
  out["path"] = request.path;
  out["plan"] = vi::import_plan_json(plan);
  out["invite_sheet"] = invite_sheet(plan);
  // The key is present in either case, with null standing for no target.
  out["target"] = *target ? candidate_json((*target)->group.id, (*target)->group.name) : nlohmann::ordered_json(nullptr);
  out["candidates"] = nlohmann::ordered_json::array();
  for (const auto& candidate : candidates) out["candidates"].push_back(candidate_json(candidate.group_id, candidate.name));
  out["include_archived"] = request.include_archived;
  // A path that is not UTF-8 cannot travel as JSON text: fail here rather than at the reply.
  if (auto text = api::to_json_text(out); !text) co_return std::unexpected(core::CoreError::serialization(text.error().text()));
  co_return out;
}

asio::awaitable<core::CoreResult<nlohmann::ordered_json>> import_preview(std::shared_ptr<core::AppState> state,
                                                                         ImportPreviewRequest request) {
  // The path is copied here because the request is still needed whole for the preview below.
  auto reading = read_export(state->runtime(), request.path, request.source);
  auto parsed = co_await std::move(reading);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto previewing = preview_parsed_import(state, *parsed, std::move(request));
  co_return co_await std::move(previewing);
}

}  // namespace venlox::engine::import
