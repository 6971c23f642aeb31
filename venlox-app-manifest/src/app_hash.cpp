// Canonical JSON and the manifest hash.
#include "venlox/app_manifest/app_hash.hpp"

#include <algorithm>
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
  std::u16string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    std::size_t length = 1;
    const char32_t c = text::decode_utf8_at(key, i, length);
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    i += length;
  }
  return out;
}

bool has_supplementary(std::string_view key) {
  return std::ranges::any_of(key, [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
}

struct Writer {
  std::string out;
  std::optional<ManifestError> failure;

  void string(std::string_view s) { text::append_json_string(out, s); }

  // The members of an object in key order. Byte order of UTF-8 is code-point order, which is
  // UTF-16 order unless a key holds a character above U+FFFF: only then are units compared.
  std::vector<const api::ordered_json::object_t::value_type*> sorted_members(const api::ordered_json& object) {
    std::vector<const api::ordered_json::object_t::value_type*> members;
    members.reserve(object.size());
    bool wide = false;
    for (const auto& member : object.get_ref<const api::ordered_json::object_t&>()) {
      members.push_back(&member);
      wide = wide || has_supplementary(member.first);
    }
    if (!wide) {
      std::ranges::sort(members, [](auto* a, auto* b) { return a->first < b->first; });
      return members;
    }
    std::ranges::sort(members, [](auto* a, auto* b) { return utf16_units(a->first) < utf16_units(b->first); });
    return members;
  }

  void value(const api::ordered_json& v) {
    using T = api::ordered_json::value_t;
    if (failure) return;
    switch (v.type()) {
      case T::null: out += "null"; return;
      case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
      case T::number_unsigned: out += fmt::format("{}", v.get<std::uint64_t>()); return;
      case T::number_integer: out += fmt::format("{}", v.get<std::int64_t>()); return;
      case T::number_float: {
        // The shortest form that reads back as the same float, with its fraction kept (100.0).
        const auto shown = api::to_json_text(v);
        failure = ManifestError{ManifestError::Kind::parse,
                                fmt::format("non-integer number {}; a manifest holds whole numbers only",
                                            shown ? *shown : std::string("NaN")),
                                {}};
        return;
      }
      case T::string: string(v.get_ref<const std::string&>()); return;
      case T::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += ',';
          first = false;
          value(item);
        }
        out += ']';
        return;
      }
      case T::object: {
        out += '{';
        bool first = true;
        for (const auto* member : sorted_members(v)) {
          if (!first) out += ',';
          first = false;
          string(member->first);
          out += ':';
          value(member->second);
        }
        out += '}';
        return;
      }
      default: out += "null"; return;  // binary and discarded values never come from JSON text
    }
  }
};

}  // namespace

std::expected<std::string, ManifestError> canonical_json(const api::ordered_json& value) {
  Writer writer;
  writer.out.reserve(256);
  writer.value(value);
  if (writer.failure) return std::unexpected(std::move(*writer.failure));
  return std::move(writer.out);
}

std::expected<Digest, ManifestError> compute_manifest_hash(std::string_view manifest_text) {
  const auto doc = api::parse_json(manifest_text);
  if (!doc) return std::unexpected(ManifestError{ManifestError::Kind::parse, doc.error().text(), {}});
  const auto canonical = canonical_json(doc->root().to_ordered_json());
  if (!canonical) return std::unexpected(canonical.error());
  crypto::Hasher hasher(crypto::HashAlg::Sha256);
  hasher.update(crypto::as_bytes(kManifestHashLabel));
  hasher.update(crypto::as_bytes(*canonical));
  const crypto::Bytes digest = hasher.finish();
  Digest out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

std::string digest_hex(std::span<const std::uint8_t, 32> digest) { return api::hex_encode(digest); }

}  // namespace venlox::app_manifest
