// Canonical JSON and the manifest hash.
#include "venlox/app_manifest/app_hash.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/text/quoting.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::app_manifest {
namespace {

// A key as UTF-16 code units: a character above U+FFFF counts as its surrogate pair.
std::u16string utf16_units(std::string_view key) {
  // The reservation is an upper bound, since UTF-8 text never has more UTF-16 units than bytes:
  // one byte gives one unit, four bytes give two.
  std::u16string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    std::size_t length = 1;
    const char32_t c = text::decode_utf8_at(key, i, length);
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // U+1F600 less 0x10000 is 0xF600. Its upper bits give 0x3D and so 0xD83D, its low ten bits
      // give 0x200 and so 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    i += length;
  }
  return out;
}

// Only the lead byte of a four-byte UTF-8 sequence reaches 0xF0, so a scan of bytes is enough and
// nothing is decoded. The cast matters where char is signed: there such a byte is negative and
// would not pass the comparison.
bool has_supplementary(std::string_view key) {
  return std::ranges::any_of(key, [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
}

// Appends one value to `out` by recursion. The first failure is kept and `out` is then only a
// partial text, so canonical_of looks at `failure` before it takes the text.
struct Writer {
  std::string out;
  std::optional<ManifestError> failure;

  void string(std::string_view s) { text::append_json_string(out, s); }

  // An object's entries in key order, a repeated key by its last value. Byte order of UTF-8 is
  // code-point order, which is UTF-16 order unless a key holds a character above U+FFFF: only
  // then are units compared.
  static std::vector<std::pair<std::string_view, std::size_t>> sorted_entries(const api::JsonValue& object) {
    // Each pair is a key and its position in the document. The keys are views, so the object must
    // outlive the result.
    std::vector<std::pair<std::string_view, std::size_t>> entries(object.size());
    bool wide = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entries[i] = {object.key(i), i};
      wide = wide || has_supplementary(entries[i].first);
    }
    if (wide) {
      // The two orders differ for U+FF5E and U+1F600: by bytes EF comes before F0, but by units
      // D83D comes before FF5E. The sort must be stable in both branches, because the step that
      // merges repeated keys relies on their document order.
      std::ranges::stable_sort(entries, [](const auto& a, const auto& b) { return utf16_units(a.first) < utf16_units(b.first); });
    } else {
      std::ranges::stable_sort(entries, [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // Equal keys stand together in document order: keep the last of each run.
    std::vector<std::pair<std::string_view, std::size_t>> kept;
    kept.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // For keys a, b, a the sorted positions are 0, 2, 1. Position 0 is skipped because the next
      // key is equal, which leaves a from position 2 and b from position 1.
      if (i + 1 < entries.size() && entries[i].first == entries[i + 1].first) continue;
      kept.push_back(entries[i]);
    }
    return kept;
  }

  void value(const api::JsonValue& v) {
    // After a failure the enclosing loops still run to their end, but nested values return here
    // and the first failure is not overwritten.
    if (failure) return;
    switch (v.kind()) {
      case api::JsonKind::null: out += "null"; return;
      case api::JsonKind::boolean: out += v.as_bool() ? "true" : "false"; return;
      case api::JsonKind::unsigned_integer: fmt::format_to(std::back_inserter(out), "{}", v.as_u64()); return;
      case api::JsonKind::signed_integer: fmt::format_to(std::back_inserter(out), "{}", v.as_i64()); return;
      case api::JsonKind::floating: {
        // The shortest form that reads back as the same float, with its fraction kept (100.0).
        const auto shown = api::to_json_text(api::ordered_json(v.as_f64()));
        // The kind of the number decides, not its value, so 100.0 is refused although it is whole.
        failure = ManifestError{ManifestError::Kind::parse,
                                fmt::format("non-integer number {}; a manifest holds whole numbers only",
                                            shown ? *shown : std::string("NaN")),
                                {}};
        return;
      }
      case api::JsonKind::string: string(v.as_string()); return;
      case api::JsonKind::array: {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (i > 0) out += ',';
          value(v.item(i));
        }
        out += ']';
        return;
      }
      case api::JsonKind::object: {
        out += '{';
        bool first = true;
        // `i` is the entry's position in the document, not its place in the sorted list, so it can
        // be handed to entry() directly.
        for (const auto& [key, i] : sorted_entries(v)) {
          if (!first) out += ',';
          first = false;
          string(key);
          out += ':';
          value(v.entry(i));
        }
        out += '}';
        return;
      }
    }
  }
};

std::expected<std::string, ManifestError> canonical_of(const api::JsonValue& value, std::size_t size_hint) {
  Writer writer;
  writer.out.reserve(size_hint);
  writer.value(value);
  if (writer.failure) return std::unexpected(std::move(*writer.failure));
  return std::move(writer.out);
}

}  // namespace

// The value is turned into a JsonDoc so that both overloads and the hash share one writer. 256 is
// only a starting capacity.
std::expected<std::string, ManifestError> canonical_json(const api::ordered_json& value) {
  const api::JsonDoc doc = api::json_doc_from_value(value);
  return canonical_of(doc.root(), 256);
}

std::expected<std::string, ManifestError> canonical_json(const api::JsonValue& value) { return canonical_of(value, 256); }

// The hash covers the canonical text, so spacing and key order in the manifest text do not change
// it. Keys that the Manifest record does not know do count, because the text is read here as plain
// JSON and not as a record.
std::expected<Digest, ManifestError> compute_manifest_hash(std::string_view manifest_text) {
  const auto doc = api::parse_json(manifest_text);
  if (!doc) return std::unexpected(ManifestError{ManifestError::Kind::parse, doc.error().text(), {}});
  const auto canonical = canonical_of(doc->root(), manifest_text.size());
  if (!canonical) return std::unexpected(canonical.error());
  crypto::Hasher hasher(crypto::HashAlg::Sha256);
  // The label goes in before the text, and whoever recomputes the hash must feed both in this
  // order.
  hasher.update(crypto::as_bytes(kManifestHashLabel));
  hasher.update(crypto::as_bytes(*canonical));
  const crypto::Bytes digest = hasher.finish();
  Digest out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

std::string digest_hex(std::span<const std::uint8_t, 32> digest) { return api::hex_encode(digest); }

}  // namespace venlox::app_manifest
