/*
 * Turns a conversation id and a generation into an MLS group id and back, and keeps a
 * conversation's generation in the mls_generation table. Generation 0 is the bare conversation id,
 * and later ones add the mark and the number, so the writing and parsing sides have to agree on
 * that form. A missing table row reads as generation 0, which matches the bare id.
 */
#include "venlox/engine/mls/group_id.hpp"

#include <charconv>

#include <fmt/core.h>
#include <grovekit/framing.hpp>

#include "venlox/core/diag.hpp"

namespace venlox::engine::mls {

namespace {

constexpr std::string_view kGenerationMark = "#g";

// A signed decimal: an optional "+" or "-", then digits only, within 64 bits.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  // The sign is taken off by hand because from_chars accepts no sign for an unsigned value; a
  // second sign, as in "+-5", therefore fails.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Digits that stop before the end of the text, as in "12x", are refused like an overflow.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive one. The magnitude
    // 9223372036854775808 does not fit a signed value to be negated, so the minimum is returned
    // directly.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// For "c1", generation 2 gives "c1#g2", while 0 and negative values give "c1". The stored rows are
// found by this text, so changing the form would leave existing groups under ids nobody asks for.
std::string mls_group_id(std::string_view conversation_id, std::int64_t generation) {
  if (generation <= 0) return std::string(conversation_id);
  return fmt::format("{}{}{}", conversation_id, kGenerationMark, generation);
}

crypto::Bytes generation_label(std::string_view conversation_id, std::int64_t generation) {
  const std::string id = mls_group_id(conversation_id, generation);
  return crypto::Bytes(id.begin(), id.end());
}

// The last mark counts: "a#g1#g2" is generation 2 of "a#g1". Text that does not end in a mark and
// a positive number, such as "c1#g0" or "c1#gx", is taken whole as a conversation id at generation
// 0, and so is "#g3", which has nothing before the mark.
ParsedGroupId parse_mls_group_id(std::string_view group_id) {
  const ParsedGroupId whole{std::string(group_id), 0};
  const auto mark = group_id.rfind(kGenerationMark);
  if (mark == std::string_view::npos || mark == 0) return whole;
  const auto generation = signed_decimal(group_id.substr(mark + kGenerationMark.size()));
  if (!generation || *generation <= 0) return whole;
  return ParsedGroupId{std::string(group_id.substr(0, mark)), *generation};
}

// A failed query gives 0 just as a missing row does, so a caller cannot tell the two apart.
std::int64_t load_mls_generation(core::db::Connection& db, std::string_view conversation_id) {
  auto generation =
      db.query_optional_integer("SELECT generation FROM mls_generation WHERE conversation_id = ?1", {conversation_id});
  if (!generation || !*generation) return 0;
  return **generation;
}

// The stored generation moves only forward: with 3 stored, recording 2 or 3 changes neither the
// number nor updated_at. A failure is logged and not returned, so the caller goes on as if it had
// been recorded.
void record_mls_generation(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation) {
  auto recorded = db.execute(
      "INSERT INTO mls_generation (conversation_id, generation, updated_at) VALUES (?1, ?2, datetime('now')) "
      "ON CONFLICT(conversation_id) DO UPDATE SET generation = excluded.generation, updated_at = excluded.updated_at "
      "WHERE excluded.generation > mls_generation.generation",
      {conversation_id, generation});
  if (!recorded) {
    core::diag_logf("[mls] generation: recording generation {} for {} failed: {}", generation, conversation_id,
                    recorded.error().display());
  }
}

std::optional<SealedAt> sealed_message_group(crypto::ByteView message) {
  auto decoded = grovekit::decode_exact_with(message, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
  if (!decoded) return std::nullopt;
  // Borrowed from decoded, and copied into a string before that goes out of scope.
  const grovekit::Bytes* group = nullptr;
  std::uint64_t epoch = 0;
  if (const auto* priv = std::get_if<grovekit::PrivateMessage>(&decoded->body)) {
    group = &priv->group_id;
    epoch = priv->epoch;
  } else if (const auto* pub = std::get_if<grovekit::PublicMessage>(&decoded->body)) {
    group = &pub->content.group_id;
    epoch = pub->content.epoch;
  } else {
    return std::nullopt;
  }
  return SealedAt{parse_mls_group_id(std::string(group->begin(), group->end())), epoch};
}

}  // namespace venlox::engine::mls
