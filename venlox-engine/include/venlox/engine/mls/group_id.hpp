#pragma once
// How a conversation and a generation name an MLS group, and which generation this device
// reads and writes. A conversation that moved to a successor group (a new generation) has
// a second lineage that starts again at epoch 0; each lineage has its own group id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::mls {

// The conversation id itself for generation 0 or below, otherwise "<conversation>#g<n>".
std::string mls_group_id(std::string_view conversation_id, std::int64_t generation);
// The group id bytes the library stores and sends: the UTF-8 of mls_group_id.
crypto::Bytes generation_label(std::string_view conversation_id, std::int64_t generation);

struct ParsedGroupId {
  std::string conversation_id;
  std::int64_t generation = 0;
  friend bool operator==(const ParsedGroupId&, const ParsedGroupId&) = default;
};
// Splits at the last "#g": a positive decimal after it (optional sign, no overflow) and a
// non-empty conversation before it; anything else is (the whole text, 0).
ParsedGroupId parse_mls_group_id(std::string_view group_id);

// The group a sealed MLS message (private or public) names, and the epoch it was sealed at;
// none for bytes that are no such message.
struct SealedAt {
  ParsedGroupId group;
  std::uint64_t epoch = 0;
};
std::optional<SealedAt> sealed_message_group(crypto::ByteView message);

// The generation this device uses for the conversation; 0 when no row is kept and when the
// table cannot be read.
std::int64_t load_mls_generation(core::db::Connection& db, std::string_view conversation_id);
// Moves the conversation's generation forward; an equal or lower one changes nothing.
// A failure is logged, not returned.
void record_mls_generation(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation);

}  // namespace venlox::engine::mls
