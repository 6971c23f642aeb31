#pragma once
// The table of staged attachments: file bytes that the interface handed
// over before a message is sent (pasted images, files known only as bytes), kept in
// memory under a staged id until a send uses them or they are discarded.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/error.hpp"

namespace venlox::core {

// The most bytes the table holds at once, all entries together.
inline constexpr std::uint64_t kStagedAttachmentCeiling = 536870912;

using StagedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The table itself, one per process context.
struct StagedTable {
  std::mutex lock;
  std::map<std::string, StagedBytes, std::less<>> entries;
};

struct StagedAttachment {
  std::string id;  // a ULID
  std::uint64_t size_bytes = 0;
};

// Stores the bytes under a new staged id, or refuses when the table would pass its
// ceiling ("cannot stage another <n> bytes: <m> are already staged and the ceiling is
// 536870912"). The sum and the insertion happen under one lock.
CoreResult<StagedAttachment> stage_attachment_bytes(StagedTable& table, std::vector<std::uint8_t> bytes);

// Removes the entry with exactly this id; true when one was removed.
bool remove_staged_attachment(StagedTable& table, std::string_view staged_id);

// The staged bytes of an id, shared (not copied), or null.
StagedBytes find_staged_attachment(StagedTable& table, std::string_view staged_id);

// Empties the table (lock, sign-out, account deletion, local wipe).
void clear_staged_attachments(StagedTable& table);

// True when the message content (a MessageContent JSON object) lists at least one
// attachment reference under "_att": an element with both a string "hash" and a string "key".
bool content_has_attachments(std::string_view content);

// Bytes held by all entries.
std::uint64_t staged_attachment_total(StagedTable& table);

}  // namespace venlox::core
