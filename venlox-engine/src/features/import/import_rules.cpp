/*
 * Holds the rules an import applies to single values: cleaned names, reactions, content types,
 * media addresses, item ids, channel choice, emoji steps, and the JSON form of failures and
 * missing files. The functions keep no state between calls; they share only the constant tables at
 * the top. Input that breaks a rule mostly comes back as an empty optional, so the caller decides
 * whether to skip it or report it.
 */
#include "venlox/engine/import/import_rules.hpp"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/content_types.hpp"
#include "venlox/core/net/http_types.hpp"
#include "venlox/core/unicode_class.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/import/parsed_export.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/text/ascii_case.hpp"

namespace venlox::engine::import {

namespace {

// Hashed ahead of the item's own texts, so changing this label changes every id that
// import_item_ulid gives.
constexpr std::string_view kUlidLabel = "venlox-import-history-v1";
// Indexed by a 5-bit value. The characters stand in ascending ASCII order, so ids compare as text
// in the same order as their bits.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// This is 2^48 - 1, the largest time that fits the six time bytes of an id.
constexpr std::uint64_t kUlidTimeMax = 281'474'976'710'655ULL;
// Slack's main domain, its edge content domain and its file domain.
constexpr std::array<std::string_view, 3> kSlackMediaDomains{"slack.com", "slack-edge.com", "slack-files.com"};
// Indexed by the numeric value of MissingReason, so the order here must follow the enum's.
constexpr std::array<std::string_view, 4> kMissingReasons{"not_in_export", "link_failed", "too_large",
                                                          "not_allowed_host"};

constexpr api::WireField<ImportFailure> kImportFailureFields[] = {api::field<&ImportFailure::kind>("kind"),
                                                                  api::field<&ImportFailure::name>("name"),
                                                                  api::field<&ImportFailure::error>("error")};
constexpr api::WireRecord<ImportFailure> kImportFailure{"struct ImportFailure", kImportFailureFields};

constexpr api::WireField<MissingFile> kMissingFileFields[] = {
    api::field<&MissingFile::name>("name"), api::field<&MissingFile::size_bytes>("size_bytes"),
    api::field<&MissingFile::message_id>("message_id"), api::field<&MissingFile::reason>("reason")};
constexpr api::WireRecord<MissingFile> kMissingFile{"struct MissingFile", kMissingFileFields};

constexpr api::WireField<MissingReport> kMissingReportFields[] = {api::field<&MissingReport::listed>("listed"),
                                                                  api::field<&MissingReport::unlisted>("unlisted")};
constexpr api::WireRecord<MissingReport> kMissingReport{"struct MissingReport", kMissingReportFields,
                                                        api::WireForms::object_or_array};


bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// At most `limit` characters of the text, control characters and those `also_dropped` names
// left out, then white space trimmed at both ends.
std::string kept_characters(std::string_view text, std::size_t limit, char32_t also_dropped) {
  // The limit counts decoded characters, not bytes, and dropped ones do not use it up. Trimming
  // comes last, so the result can be shorter than the limit: with a limit of 100, three spaces
  // followed by 100 letters give 97 letters.
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < limit;) {
    std::size_t length = 0;
    const char32_t c = text::decode_utf8_at(text, i, length);
    if (!is_control(c) && c != also_dropped) {
      kept.append(text.substr(i, length));
      ++count;
    }
    i += length;
  }
  return std::string(text::trim_unicode_white_space(kept));
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// The length goes in first, as eight bytes with the highest first, so the borders between texts
// count: "ab" then "c" hashes differently from "a" then "bc". A length of 258 ends in the bytes 1
// and 2.
void feed_length_prefixed(crypto::Hasher& hasher, std::string_view text) {
  std::array<std::uint8_t, 8> length{};
  const std::uint64_t n = text.size();
  for (int k = 0; k < 8; ++k) length[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(n >> (56 - 8 * k));
  hasher.update(length);
  hasher.update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

core::CoreError not_group_member_error() { return core::CoreError::user(core::CoreErrorCode::NotGroupMember); }

core::CoreError import_admin_only_error() {
  return core::CoreError::user_detail(core::CoreErrorCode::GroupAdminOnly, "only group admins can import into a group");
}

ImportFailure import_failure(std::string kind, std::string name, const core::CoreError& error) {
  return ImportFailure{.kind = std::move(kind), .name = std::move(name), .error = error.display()};
}

const api::WireRecord<ImportFailure>& wire_record(std::type_identity<ImportFailure>) { return kImportFailure; }

nlohmann::ordered_json import_failure_json(const ImportFailure& failure) { return api::to_wire_json(failure); }

std::string import_name_key(std::string_view name) { return core::to_lower_full(name); }

// The extension includes its dot, so a size below 2 means none or a bare dot. "Photo.PNG" is
// looked up as "png".
std::string guess_content_type(const std::filesystem::path& file_name) {
  const std::string extension = file_name.extension().string();
  if (extension.size() < 2 || !text::is_valid_utf8(extension)) return "application/octet-stream";
  return std::string(core::content_type_for_extension(text::ascii_lower(std::string_view(extension).substr(1))));
}

// Gives the address back exactly as written, or nothing when it must not be fetched. Exports from
// other sources get nothing at all.
std::optional<std::string> allowed_remote_media_url(bool is_slack_export, std::string_view url) {
  if (!is_slack_export) return std::nullopt;
  // The transport's parser lower-cases the scheme; the rule wants "https" exactly as written.
  if (!url.starts_with("https://")) return std::nullopt;
  auto parts = core::net::parse_url(url);
  if (!parts || parts->scheme != "https") return std::nullopt;
  const std::string host = text::ascii_lower(parts->host);
  for (std::string_view domain : kSlackMediaDomains) {
    if (host == domain) return std::string(url);
    // The character before the domain must be a dot: "files.slack.com" passes, while
    // "notslack.com" ends in the same letters and does not. The size test comes first, so the
    // index cannot fall below zero.
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return std::string(url);
    }
  }
  return std::nullopt;
}

// Uses no randomness or clock: the same four texts and time always give the same id, and swapping
// two different texts changes the hashed input.
std::string import_item_ulid(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                             std::uint64_t time_ms) {
  crypto::Hasher hasher(crypto::HashAlg::Sha256);
  hasher.update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(kUlidLabel.data()), kUlidLabel.size()));
  for (std::string_view text : {a, b, c, d}) feed_length_prefixed(hasher, text);
  const crypto::Bytes digest = hasher.finish();
  // 128 bits: 48 of time, then 80 of digest; written 5 bits at a time from the top (the
  // first character carries the top 3 bits, padded to 130).
  std::array<std::uint8_t, 16> value{};
  // A later time is held at the maximum; the shifts below would otherwise drop its upper bits and
  // give an unrelated, smaller time.
  const std::uint64_t time = std::min(time_ms, kUlidTimeMax);
  // The highest byte goes first, so ids of different times sort by time when compared as text.
  for (int k = 0; k < 6; ++k) value[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(time >> (40 - 8 * k));
  for (std::size_t k = 0; k < 10; ++k) value[6 + k] = digest[k];
  std::string out(26, '0');
  for (std::size_t ch = 0; ch < 26; ++ch) {
    unsigned v = 0;
    for (std::size_t bit = 0; bit < 5; ++bit) {
      const std::size_t position = ch * 5 + bit;  // of 130, the first two are padding zeros
      v <<= 1;
      if (position >= 2) {
        const std::size_t b128 = position - 2;
        // Bits are read from the top of each byte. Character 1 covers positions 5 to 9, which are
        // bits 3 to 7 of the value, the low five bits of the first byte.
        v |= (value[b128 / 8] >> (7 - b128 % 8)) & 1U;
      }
    }
    out[ch] = kCrockford[v];
  }
  return out;
}

// Splits at the first colon only, so "12:a:b" gives 12 and "a:b". One leading plus is accepted:
// "+7:x" gives 7 and "x", but "+:x" and "++7:x" give nothing.
std::optional<std::pair<std::uint64_t, std::string>> parse_count_prefix(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(0, colon);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // A number too large for 64 bits is refused here, not cut down; the digit loop above cannot
  // notice that.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::pair{number, std::string(text.substr(colon + 1))};
}

// Passing the null character drops nothing extra, since it is already a control character.
std::string sanitize_import_name(std::string_view name) { return kept_characters(name, 100, U'\0'); }

std::optional<ImportedReaction> reaction_from_export(const std::map<std::string, std::string>& standard_emoji,
                                                     std::string_view emoji_name, std::uint64_t count) {
  std::string_view name = emoji_name;
  // The lookup uses the name as exported, before any cleaning. The listed replacement is then
  // cleaned in the same way as an unlisted name.
  if (auto listed = standard_emoji.find(std::string(emoji_name)); listed != standard_emoji.end()) name = listed->second;
  // Colons are dropped, so ":party:" becomes "party"; a name of colons alone becomes empty and
  // gives no reaction.
  std::string cleaned = kept_characters(name, 48, U':');
  if (cleaned.empty() || count == 0) return std::nullopt;
  // Counts above the 32-bit maximum are held there, since a plain cast would wrap 4294967296 round
  // to 0.
  const auto held = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
  return ImportedReaction{.emoji = std::move(cleaned), .count = held};
}

// Only text channels with the wanted name compete, ignoring ASCII case. First choice is one whose
// category matches too, or that has none when none is wanted; next comes one without a category,
// then the first in list order. Nothing is returned only when no name matches.
std::optional<std::string> pick_target_channel(const std::vector<core::ChannelWire>& channels,
                                               const std::vector<core::ChannelCategoryWire>& categories,
                                               std::string_view wanted_name,
                                               const std::optional<std::string>& wanted_category) {
  auto category_name = [&](const core::ChannelWire& c) -> const std::string* {
    if (!c.category_id) return nullptr;
    for (const auto& k : categories) {
      if (k.id == *c.category_id) return &k.name;
    }
    // A category id missing from the list counts as no category in the first pass below.
    return nullptr;
  };
  std::vector<const core::ChannelWire*> candidates;
  for (const auto& c : channels) {
    if (c.channel_type == "text" && ascii_equal_ignoring_case(c.name, wanted_name)) candidates.push_back(&c);
  }
  if (candidates.empty()) return std::nullopt;
  for (const auto* c : candidates) {
    const std::string* in = category_name(*c);
    if (in != nullptr && wanted_category && ascii_equal_ignoring_case(*in, *wanted_category)) return c->id;
    if (in == nullptr && !wanted_category) return c->id;
  }
  // When "general" is wanted in "Ops" but exists only under "Sales" and outside any category, the
  // one outside is taken. If the first candidate has no category id, it is already the answer.
  if (candidates.front()->category_id) {
    for (const auto* c : candidates) {
      if (!c->category_id) return c->id;
    }
  }
  return candidates.front()->id;
}

std::string_view missing_reason_text(MissingReason reason) { return kMissingReasons[static_cast<std::size_t>(reason)]; }

std::span<const std::string_view> wire_kind_names(std::type_identity<MissingReason>) { return kMissingReasons; }
const api::WireRecord<MissingFile>& wire_record(std::type_identity<MissingFile>) { return kMissingFile; }
const api::WireRecord<MissingReport>& wire_record(std::type_identity<MissingReport>) { return kMissingReport; }

nlohmann::ordered_json missing_file_json(const MissingFile& file) { return api::to_wire_json(file); }

// The value is written out as text and read back, so it passes through the same wire reader as
// text input, and a mismatch becomes a serialization error.
core::CoreResult<MissingFile> read_missing_file(const nlohmann::json& value) {
  auto file = api::read_wire_text<MissingFile>(value.dump());
  if (!file) return std::unexpected(core::CoreError::serialization(std::move(file.error().message)));
  return std::move(*file);
}

// Gives nothing for an absent image, one that is not local, or a path where no regular file exists
// at this moment.
std::optional<std::filesystem::path> local_picture_file(const std::optional<venlox::import::MediaSource>& image) {
  if (!image) return std::nullopt;
  const auto* local = std::get_if<venlox::import::LocalMedia>(&*image);
  if (local == nullptr || !venlox::import::is_existing_regular_file(local->path)) return std::nullopt;
  return local->path;
}

EmojiApplyStep emoji_apply_step(const venlox::import::PlannedEmoji& emoji) {
  if (!emoji.shortcode || !emoji.image || !std::holds_alternative<venlox::import::LocalMedia>(*emoji.image)) return {};
  // Tested before the file is looked for, so an emoji that already exists needs no picture on
  // disk.
  if (emoji.exists) return {.action = EmojiApplyAction::existing};
  auto picture = local_picture_file(emoji.image);
  if (!picture) return {};
  return {.action = EmojiApplyAction::upload, .picture = std::move(*picture)};
}

}  // namespace venlox::engine::import
