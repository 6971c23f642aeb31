/*
 * Holds attachment bytes in memory under fresh ids until they are removed or cleared, and limits
 * their total size. The functions that work on the table take its lock themselves, while
 * total_locked relies on its caller for that. content_has_attachments uses no table and only
 * inspects message content.
 */
#include "venlox/core/staged_attachments.hpp"

#include <map>
#include <mutex>

#include <fmt/core.h>

#include "venlox/api/attachment_content.hpp"
#include "venlox/api/json.hpp"
#include "venlox/api/ulid.hpp"

namespace venlox::core {

namespace {

// The caller must hold the table's lock. The sum is taken anew each time, so there is no running
// counter to keep in step with the entries.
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
  // Reaching the ceiling exactly is allowed: with a ceiling of 100 and 60 staged, 40 more bytes
  // fit and 41 are refused.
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
  // The result shares ownership, so the bytes stay valid for the caller after the entry is
  // removed, though they no longer count towards the ceiling.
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

bool content_has_attachments(std::string_view content) {
  // Plain text is turned away without parsing; so is JSON with white space before the brace.
  if (content.empty() || content.front() != '{') return false;
  auto doc = api::parse_json(content);
  if (!doc) return false;
  const auto parts = api::content_parts(doc->root());
  if (!parts || !parts->attachments || parts->attachments->kind() != api::JsonKind::array) return false;
  for (std::size_t i = 0; i < parts->attachments->size(); ++i) {
    const auto entry = api::attachment_entry_as_written(parts->attachments->item(i));
    // One entry with both a hash and a key is enough; entries lacking either are passed over.
    if (entry && entry->hash && entry->key) return true;
  }
  return false;
}

}  // namespace venlox::core
