#include "venlox/core/db/message_row.hpp"

#include <cctype>

#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"
#include "venlox/api/utf8.hpp"

namespace venlox::core::db {
namespace {

constexpr std::size_t kMaxOriginBytes = 2048;

// Passes the first read error of a row up by value.
#define VENLOX_READ(target, expr)               \
  do {                                          \
    auto read_ = (expr);                        \
    if (!read_) return std::unexpected(read_.error()); \
    target = std::move(*read_);                 \
  } while (0)

PreviewImage read_image(const api::ObjectReader& o) {
  PreviewImage img;
  img.key = o.required<std::string>("key");
  img.url = o.required<std::string>("url");
  img.hash = o.required<std::string>("hash");
  img.sha = o.required<std::string>("sha");
  img.ct = o.required<std::string>("ct");
  img.kv = o.required<std::uint64_t>("kv");
  img.size = o.required<std::uint64_t>("size");
  img.w = o.required<std::uint32_t>("w");
  img.h = o.required<std::uint32_t>("h");
  img.v = o.optional<std::uint8_t>("v");
  img.bh = o.optional<std::string>("bh");
  return img;
}

std::optional<PreviewImage> read_optional_image(std::optional<api::ValueReader> v) {
  if (!v || v->is_null()) return std::nullopt;
  return read_image(v->object("struct PreviewImage"));
}

bool is_hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Control and direction-override characters removed, white space collapsed to single
// spaces and trimmed, then cut to `limit` characters.
std::string clean_preview_text(std::string_view text, std::size_t limit) {
  std::string out;
  bool space = false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < limit;) {
    std::size_t len = 1;
    const char32_t c = api::decode_utf8_at(text, i, len);
    const std::string_view piece = text.substr(i, len);
    i += len;
    if (api::is_unicode_white_space(c)) {
      space = !out.empty();
      continue;
    }
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool direction = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F;
    if (control || direction) continue;
    if (space && chars + 1 < limit) {
      out += ' ';
      ++chars;
    }
    space = false;
    out += piece;
    ++chars;
  }
  return out;
}

// The URL stands in the text as a link of its own: bounded before by the start, white
// space, an opening bracket or a quote, and after by the end, white space, closing
// punctuation or a quote.
bool stands_alone_in(std::string_view text, std::string_view url) {
  constexpr std::string_view kBefore = "([{<\"'";
  constexpr std::string_view kAfter = ")]}>.,;:!?\"'";
  for (std::size_t at = text.find(url); at != std::string_view::npos; at = text.find(url, at + 1)) {
    const bool start_ok = at == 0 || std::isspace(static_cast<unsigned char>(text[at - 1])) ||
                          kBefore.find(text[at - 1]) != std::string_view::npos;
    const std::size_t end = at + url.size();
    const bool end_ok = end == text.size() || std::isspace(static_cast<unsigned char>(text[end])) ||
                        kAfter.find(text[end]) != std::string_view::npos;
    if (start_ok && end_ok) return true;
  }
  return false;
}

}  // namespace

std::optional<LinkPreview> parse_link_preview(std::string_view json) {
  auto doc = api::parse_json(json);
  if (!doc) return std::nullopt;
  api::JsonReader reader(*doc);
  LinkPreview p;
  const auto root = reader.root();
  if (root.value().kind() == api::JsonKind::array) {
    const auto items = root.array();
    if (items.size() < 2 || items.size() > 4) return std::nullopt;
    p.url = items[0].get<std::string>();
    p.title = items[1].get<std::string>();
    if (items.size() > 2 && !items[2].is_null()) p.description = items[2].get<std::string>();
    if (items.size() > 3) p.image = read_optional_image(items[3]);
  } else {
    const auto o = root.object("struct LinkPreview");
    p.url = o.required<std::string>("url");
    p.title = o.required<std::string>("title");
    p.description = o.optional<std::string>("description");
    p.image = read_optional_image(o.optional_field("image"));
  }
  if (reader.finish()) return std::nullopt;
  return p;
}

std::optional<LinkPreview> link_preview_for_message(std::string_view stored, std::string_view message_text) {
  auto p = parse_link_preview(stored);
  if (!p) return std::nullopt;
  if (!p->url.starts_with("https://") || p->url.size() <= 8 || p->url.size() > 2048) return std::nullopt;
  if (!stands_alone_in(message_text, p->url)) return std::nullopt;
  p->title = clean_preview_text(p->title, 200);
  if (p->title.empty()) return std::nullopt;
  if (p->description) {
    p->description = clean_preview_text(*p->description, 300);
    if (p->description->empty()) p->description.reset();
  }
  if (p->image && (!is_hex64(p->image->hash) || !is_hex64(p->image->sha) || p->image->ct != "image/jpeg"))
    p->image.reset();
  return p;
}

CoreResult<MessageRecord> message_from_row(const Statement& row) {
  MessageRecord m;
  std::vector<std::uint8_t> ciphertext;
  VENLOX_READ(ciphertext, row.bytes(3));
  VENLOX_READ(m.content, row.optional_text(4));
  VENLOX_READ(m.deleted_at, row.optional_text(8));
  if (m.deleted_at) m.content.reset();
  VENLOX_READ(m.id, row.text(0));
  VENLOX_READ(m.conversation_id, row.text(1));
  VENLOX_READ(m.sender_id, row.text(2));
  m.ciphertext = "mls:" + api::hex_encode(ciphertext);
  VENLOX_READ(m.reply_to_id, row.optional_text(5));
  VENLOX_READ(m.thread_id, row.optional_text(9));
  VENLOX_READ(m.sent_at, row.text(6));
  VENLOX_READ(m.edited_at, row.optional_text(7));
  std::optional<std::string> undecryptable;
  VENLOX_READ(undecryptable, row.optional_text(10));
  m.undecryptable = undecryptable.has_value();
  VENLOX_READ(m.send_state, row.optional_text(11));
  std::optional<std::string> preview;
  VENLOX_READ(preview, row.optional_text(12));
  if (m.content && preview) m.link_preview = link_preview_for_message(*preview, *m.content);
  if (m.content) {
    std::optional<std::string> origin;
    VENLOX_READ(origin, row.optional_text(13));
    if (origin && origin->size() <= kMaxOriginBytes) {
      auto doc = api::parse_json(*origin);
      if (doc && api::JsonReader(*doc).root().value().kind() == api::JsonKind::object) m.origin_json = std::move(*origin);
    }
  }
  return m;
}

CoreResult<LocalTransferRow> local_transfer_from_row(const Statement& row) {
  LocalTransferRow t;
  VENLOX_READ(t.transfer_id, row.text(0));
  VENLOX_READ(t.role, row.text(1));
  VENLOX_READ(t.peer_device_id, row.text(2));
  VENLOX_READ(t.peer_device_name, row.optional_text(3));
  VENLOX_READ(t.via, row.text(4));
  VENLOX_READ(t.state, row.text(5));
  VENLOX_READ(t.kem_sk, row.optional_bytes(6));
  VENLOX_READ(t.transfer_key, row.optional_bytes(7));
  VENLOX_READ(t.req, row.bytes(8));
  VENLOX_READ(t.acc, row.optional_bytes(9));
  VENLOX_READ(t.plan, row.optional_text(10));
  VENLOX_READ(t.cursor, row.optional_text(11));
  VENLOX_READ(t.next_index, row.integer(12));
  VENLOX_READ(t.prev_hash, row.bytes(13));
  VENLOX_READ(t.final_index, row.optional_integer(14));
  VENLOX_READ(t.chunks_done, row.integer(15));
  VENLOX_READ(t.rows_done, row.integer(16));
  VENLOX_READ(t.rows_skipped, row.integer(17));
  VENLOX_READ(t.deferred_count, row.integer(18));
  VENLOX_READ(t.error, row.optional_text(19));
  VENLOX_READ(t.updated_at, row.text(20));
  VENLOX_READ(t.estimated_total, row.optional_integer(21));
  VENLOX_READ(t.local_deferred, row.integer(22));
  return t;
}

#undef VENLOX_READ

}  // namespace venlox::core::db
