#include "venlox/core/staged_attachments.hpp"

#include <map>
#include <mutex>

#include <fmt/core.h>

#include "venlox/api/ulid.hpp"

namespace venlox::core {

namespace {

struct StagedTable {
  std::mutex lock;
  std::map<std::string, StagedBytes, std::less<>> entries;
};

StagedTable& table() {
  static StagedTable instance;
  return instance;
}

std::uint64_t total_locked(const StagedTable& t) {
  std::uint64_t total = 0;
  for (const auto& [id, bytes] : t.entries) total += bytes->size();
  return total;
}

}  // namespace

CoreResult<StagedAttachment> stage_attachment_bytes(std::vector<std::uint8_t> bytes) {
  auto& t = table();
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

bool remove_staged_attachment(std::string_view staged_id) {
  auto& t = table();
  std::lock_guard lock(t.lock);
  auto it = t.entries.find(staged_id);
  if (it == t.entries.end()) return false;
  t.entries.erase(it);
  return true;
}

StagedBytes find_staged_attachment(std::string_view staged_id) {
  auto& t = table();
  std::lock_guard lock(t.lock);
  auto it = t.entries.find(staged_id);
  return it == t.entries.end() ? nullptr : it->second;
}

void clear_staged_attachments() {
  auto& t = table();
  std::lock_guard lock(t.lock);
  t.entries.clear();
}

std::uint64_t staged_attachment_total() {
  auto& t = table();
  std::lock_guard lock(t.lock);
  return total_locked(t);
}

}  // namespace venlox::core
