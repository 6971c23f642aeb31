#include "venlox/core/staged_attachments.hpp"

#include <map>
#include <mutex>

#include <fmt/core.h>

#include "venlox/api/json.hpp"
#include "venlox/api/ulid.hpp"

namespace venlox::core {

namespace {

std::uint64_t total_locked(const StagedTable& t) {
  std::uint64_t total = 0;
  for (const auto& [id, bytes] : t.entries) total += bytes->size();
  return total;
}

}  // namespace

CoreResult<StagedAttachment> stage_attachment_bytes(StagedTable& t, std::vector<std::uint8_t> bytes) {
  const std::uint64_t size = bytes.size();
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  std::lock_guard lock(t.lock);
  const std::uint64_t staged = total_locked(t);
  if (staged + size > kStagedAttachmentCeiling) {
    return std::unexpected(CoreError::message(fmt::format(
        "cannot stage another {} bytes: {} are already staged and the ceiling is {}", size, staged,
        kStagedAttachmentCeiling)));
  }
  auto id = api::new_ulid();
  if (!id) return std::unexpected(CoreError::crypto("stage attachment id: random source failed"));
  t.entries.emplace(*id, std::move(shared));
  return StagedAttachment{*id, size};
}

bool remove_staged_attachment(StagedTable& t, std::string_view staged_id) {
  std::lock_guard lock(t.lock);
  auto it = t.entries.find(staged_id);
  if (it == t.entries.end()) return false;
  t.entries.erase(it);
  return true;
}

StagedBytes find_staged_attachment(StagedTable& t, std::string_view staged_id) {
  std::lock_guard lock(t.lock);
  auto it = t.entries.find(staged_id);
  return it == t.entries.end() ? nullptr : it->second;
}

void clear_staged_attachments(StagedTable& t) {
  std::lock_guard lock(t.lock);
  t.entries.clear();
}

std::uint64_t staged_attachment_total(StagedTable& t) {
  std::lock_guard lock(t.lock);
  return total_locked(t);
}

namespace {
// The value under `key` of an object (the last one when the key repeats), if any.
std::optional<api::JsonValue> member(const api::JsonValue& object, std::string_view key) {
  std::optional<api::JsonValue> found;
  for (std::size_t i = 0; i < object.size(); ++i)
    if (object.key(i) == key) found = object.entry(i);
  return found;
}
}  // namespace

bool content_has_attachments(std::string_view content) {
  if (content.empty() || content.front() != '{') return false;
  auto doc = api::parse_json(content);
  if (!doc || doc->root().kind() != api::JsonKind::object) return false;
  const auto list = member(doc->root(), "_att");
  if (!list || list->kind() != api::JsonKind::array) return false;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const api::JsonValue item = list->item(i);
    if (item.kind() != api::JsonKind::object) continue;
    const auto hash = member(item, "hash");
    const auto key = member(item, "key");
    if (hash && key && hash->kind() == api::JsonKind::string && key->kind() == api::JsonKind::string) return true;
  }
  return false;
}

}  // namespace venlox::core
