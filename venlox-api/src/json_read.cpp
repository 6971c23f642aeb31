// Typed reading over a parsed document, and the plain accessors of its values.
#include <fmt/format.h>

#include "json_float_text.hpp"
#include "venlox/api/json.hpp"
#include "venlox/text/quoting.hpp"

namespace venlox::api {
namespace {

const JsonDoc::Node& node_of(const JsonDoc& doc, std::uint32_t node) { return doc.nodes[node]; }

// The view points into the pool of the document, so it must not be used after the document is gone
// or its pool has grown.
std::string_view pool_text(const JsonDoc& doc, std::uint32_t first, std::uint32_t size) {
  return std::string_view(doc.pool).substr(first, size);
}

// The offset after any white space at `offset` (the place a reader stops when it
// looks for the next token).
std::uint32_t after_whitespace(const JsonDoc& doc, std::uint32_t offset) {
  // A document built from a value has an empty source, so its offset, a token count, comes back
  // unchanged.
  const std::string& s = doc.source;
  while (offset < s.size() && (s[offset] == ' ' || s[offset] == '\n' || s[offset] == '\t' || s[offset] == '\r')) {
    ++offset;
  }
  return offset;
}

// How a value is named in "invalid type" and "invalid value" texts.
std::string unexpected_text(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return fmt::format("boolean `{}`", v.as_bool());
    case JsonKind::unsigned_integer: return fmt::format("integer `{}`", v.as_u64());
    case JsonKind::signed_integer: return fmt::format("integer `{}`", v.as_i64());
    case JsonKind::floating: return fmt::format("floating point `{}`", json_detail::float_message_text(v.as_f64()));
    case JsonKind::string: return "string " + text::debug_quoted(v.as_string());
    case JsonKind::array: return "sequence";
    case JsonKind::object: return "map";
  }
  return {};
}

// Gives "`a`", "`a` or `b`" or "one of `a`, `b`, `c`". Callers handle an empty list themselves,
// since it would leave "one of " with nothing after it.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

void add_from_value(JsonDoc& doc, const ordered_json& v, std::uint32_t& clock);

// Returns an index rather than a reference, because adding child nodes can move the node array.
std::uint32_t add_node(JsonDoc& doc, JsonKind kind, std::uint32_t& clock) {
  JsonDoc::Node n;
  n.kind = kind;
  n.begin = clock++;
  doc.nodes.push_back(n);
  return static_cast<std::uint32_t>(doc.nodes.size() - 1);
}

std::pair<std::uint32_t, std::uint32_t> add_string(JsonDoc& doc, std::string_view s) {
  const auto first = static_cast<std::uint32_t>(doc.pool.size());
  doc.pool.append(s);
  return {first, static_cast<std::uint32_t>(s.size())};
}

// Builds nodes in document order; begin/end count tokens so that errors of a
// document without text still rank in reading order.
void add_from_value(JsonDoc& doc, const ordered_json& v, std::uint32_t& clock) {
  using T = ordered_json::value_t;
  // For [true] the array begins at 0, the boolean spans 1 to 2 and the array ends at 3.
  std::uint32_t node = 0;
  switch (v.type()) {
    case T::boolean:
      node = add_node(doc, JsonKind::boolean, clock);
      doc.nodes[node].number.boolean = v.get<bool>();
      break;
    case T::number_unsigned:
      node = add_node(doc, JsonKind::unsigned_integer, clock);
      doc.nodes[node].number.u64 = v.get<std::uint64_t>();
      break;
    case T::number_integer: {
      const auto i = v.get<std::int64_t>();
      // The kind follows the sign, not the type held by the JSON library: a signed 5 becomes an
      // unsigned integer, so readers need to expect signed_integer only for negative numbers.
      node = add_node(doc, i < 0 ? JsonKind::signed_integer : JsonKind::unsigned_integer, clock);
      if (i < 0) doc.nodes[node].number.i64 = i;
      else doc.nodes[node].number.u64 = static_cast<std::uint64_t>(i);
      break;
    }
    case T::number_float:
      node = add_node(doc, JsonKind::floating, clock);
      doc.nodes[node].number.f64 = v.get<double>();
      break;
    case T::string: {
      node = add_node(doc, JsonKind::string, clock);
      const auto [first, size] = add_string(doc, v.get_ref<const std::string&>());
      doc.nodes[node].first = first;
      doc.nodes[node].count = size;
      break;
    }
    case T::array: {
      node = add_node(doc, JsonKind::array, clock);
      // Children are gathered locally because nested arrays add their own runs to doc.items
      // meanwhile, and each run must be contiguous. For [[1],2] the inner array stores node 2
      // first, then the outer one stores nodes 1 and 3, with first = 1.
      std::vector<std::uint32_t> children;
      for (const auto& item : v) {
        // The next free index is the child's own, since a node is added before its descendants.
        children.push_back(static_cast<std::uint32_t>(doc.nodes.size()));
        add_from_value(doc, item, clock);
      }
      doc.nodes[node].first = static_cast<std::uint32_t>(doc.items.size());
      doc.nodes[node].count = static_cast<std::uint32_t>(children.size());
      doc.items.insert(doc.items.end(), children.begin(), children.end());
      break;
    }
    case T::object: {
      node = add_node(doc, JsonKind::object, clock);
      std::vector<JsonDoc::Entry> children;
      for (auto it = v.begin(); it != v.end(); ++it) {
        const auto [first, size] = add_string(doc, it.key());
        // The key takes a clock tick of its own before the value, so a fault at the key ranks
        // ahead of one inside the value.
        children.push_back({first, size, clock++, static_cast<std::uint32_t>(doc.nodes.size())});
        add_from_value(doc, *it, clock);
      }
      doc.nodes[node].first = static_cast<std::uint32_t>(doc.entries.size());
      doc.nodes[node].count = static_cast<std::uint32_t>(children.size());
      doc.entries.insert(doc.entries.end(), children.begin(), children.end());
      break;
    }
    default:  // null, and binary/discarded values, which JSON text cannot hold
      node = add_node(doc, JsonKind::null, clock);
      break;
  }
  // Taken after the children, so a fault told at the end of a container ranks behind the faults
  // inside it.
  doc.nodes[node].end = clock++;
}

}  // namespace

// ---- JsonValue ----

JsonKind JsonValue::kind() const { return node_of(*doc_, node_).kind; }
// The number accessors do not check the kind, so callers look at kind() first.
bool JsonValue::as_bool() const { return node_of(*doc_, node_).number.boolean; }
std::uint64_t JsonValue::as_u64() const { return node_of(*doc_, node_).number.u64; }
std::int64_t JsonValue::as_i64() const { return node_of(*doc_, node_).number.i64; }

// Integers are widened, so a reader of doubles may accept them too. Above 2^53 the result can be
// rounded: 9007199254740993 becomes 9007199254740992.
double JsonValue::as_f64() const {
  const auto& n = node_of(*doc_, node_);
  switch (n.kind) {
    case JsonKind::unsigned_integer: return static_cast<double>(n.number.u64);
    case JsonKind::signed_integer: return static_cast<double>(n.number.i64);
    default: return n.number.f64;
  }
}

std::string_view JsonValue::as_string() const {
  const auto& n = node_of(*doc_, node_);
  return pool_text(*doc_, n.first, n.count);
}

// What is counted depends on the kind: bytes for a string, elements for an array, entries for an
// object.
std::size_t JsonValue::size() const { return node_of(*doc_, node_).count; }

// Goes through two tables: the node gives the start of its run in items, and items gives the index
// of the child node. The index i is not checked against size().
JsonValue JsonValue::item(std::size_t i) const {
  return {*doc_, doc_->items[node_of(*doc_, node_).first + i]};
}

std::string_view JsonValue::key(std::size_t i) const {
  const auto& e = doc_->entries[node_of(*doc_, node_).first + i];
  return pool_text(*doc_, e.key_first, e.key_size);
}

JsonValue JsonValue::entry(std::size_t i) const {
  return {*doc_, doc_->entries[node_of(*doc_, node_).first + i].value};
}

ordered_json JsonValue::to_ordered_json() const {
  switch (kind()) {
    case JsonKind::null: return nullptr;
    case JsonKind::boolean: return as_bool();
    case JsonKind::unsigned_integer: return as_u64();
    case JsonKind::signed_integer: return as_i64();
    case JsonKind::floating: return as_f64();
    case JsonKind::string: return std::string(as_string());
    case JsonKind::array: {
      ordered_json out = ordered_json::array();
      for (std::size_t i = 0; i < size(); ++i) out.push_back(item(i).to_ordered_json());
      return out;
    }
    case JsonKind::object: {
      ordered_json out = ordered_json::object();
      // With a repeated key the last value wins here, while ObjectReader::field returns the first
      // and records a failure.
      for (std::size_t i = 0; i < size(); ++i) out[std::string(key(i))] = entry(i).to_ordered_json();
      return out;
    }
  }
  return nullptr;
}

// The source stays empty, so begin and end in this document are token counts that only serve to
// rank faults.
JsonDoc json_doc_from_value(const ordered_json& value) {
  JsonDoc doc;
  std::uint32_t clock = 0;
  add_from_value(doc, value, clock);
  return doc;
}

// ---- texts ----

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}

std::string unknown_field_text(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, one_of(expected));
}

// ---- JsonReader ----

void JsonReader::fail(std::string message, std::uint32_t offset) {
  // Keeps the fault nearest the start of the document, whatever order the checks run in: after one
  // at 40, one at 12 replaces it. At equal offsets the first recorded stays.
  if (!first_ || offset < first_->first) first_.emplace(offset, std::move(message));
}

std::optional<JsonError> JsonReader::finish() const {
  if (!first_) return std::nullopt;
  // Without text the offset is a token count, so no line or column is derived from it.
  if (!doc_->has_source()) return JsonError{first_->second};
  const auto [line, column] = doc_->position_of(first_->first);
  return JsonError{first_->second, line, column};
}

// ---- ValueReader ----

JsonValue ValueReader::value() const { return {reader_->doc(), node_}; }

void ValueReader::fail_invalid_type(std::string_view expecting) const {
  const JsonValue v = value();
  const auto& n = node_of(reader_->doc(), node_);
  // A sequence or map is refused before it is entered; other values after.
  const bool container = n.kind == JsonKind::array || n.kind == JsonKind::object;
  reader_->fail(fmt::format("invalid type: {}, expected {}", unexpected_text(v), expecting),
                container ? n.begin : n.end);
}

// For a value of an accepted type that is itself not acceptable. It is reported after the value,
// whatever its kind.
void ValueReader::fail_invalid_value(std::string_view expecting) const {
  reader_->fail(fmt::format("invalid value: {}, expected {}", unexpected_text(value()), expecting),
                node_of(reader_->doc(), node_).end);
}

// On a wrong type the result has no node: its field lookups return nothing and add no faults, so
// the caller can read on without flooding the reader with missing fields.
ObjectReader ValueReader::object(std::string_view expecting) const {
  if (value().kind() == JsonKind::object) return {*reader_, node_};
  fail_invalid_type(expecting);
  return {*reader_, std::nullopt};
}

// On a wrong type the result has size 0, so a loop over it does nothing. Its elements must not be
// indexed, as operator[] needs a node.
ArrayReader ValueReader::array() const {
  if (value().kind() == JsonKind::array) return {*reader_, node_};
  fail_invalid_type("a sequence");
  return {*reader_, std::nullopt};
}

// Returns the index of the name in `names`. On failure it returns 0, which is also the index of
// the first name, so the result counts only if the reader holds no fault.
std::size_t ValueReader::variant(std::span<const std::string_view> names) const {
  const JsonDoc& doc = reader_->doc();
  const auto& n = node_of(doc, node_);
  const JsonValue v = value();
  if (n.kind == JsonKind::string) {
    if (auto i = index_of(names, v.as_string())) return *i;
    reader_->fail(unknown_variant_text(v.as_string(), names), n.end);
    return 0;
  }
  if (n.kind != JsonKind::object) {
    reader_->fail("expected value", n.begin + 1);
    return 0;
  }
  // {"name": null}: the one-entry form of a unit variant.
  if (v.size() == 0) {
    // For "{ }" starting at offset 5, the search begins at 6, finds the closing brace at 7 and
    // reports 8, one past it.
    reader_->fail("expected value", after_whitespace(doc, n.begin + 1) + 1);
    return 0;
  }
  const auto& entry = doc.entries[n.first];
  const auto index = index_of(names, v.key(0));
  if (!index) {
    reader_->fail(unknown_variant_text(v.key(0), names), entry.key_end);
    return 0;
  }
  const ValueReader unit(*reader_, entry.value);
  if (!unit.is_null()) {
    unit.fail_invalid_type("unit");
    return 0;
  }
  // The first entry was good, so the fault lies with what follows its value: the offset is that of
  // the comma.
  if (v.size() > 1) reader_->fail("expected value", after_whitespace(doc, node_of(doc, entry.value).end));
  return *index;
}

// ---- ObjectReader ----

std::optional<ValueReader> ObjectReader::field(std::string_view key) const {
  if (!node_) return std::nullopt;
  const JsonDoc& doc = reader_->doc();
  const JsonValue object(doc, *node_);
  // The scan goes on after the first match, to notice a repeated key. The first value is returned
  // even then, and the recorded fault refuses the document.
  std::optional<std::uint32_t> found;
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (object.key(i) != key) continue;
    if (!found) {
      found = doc.entries[doc.nodes[*node_].first + i].value;
      continue;
    }
    // A known key met again: refused right after that key is read.
    const auto& again = doc.entries[doc.nodes[*node_].first + i];
    reader_->fail(fmt::format("duplicate field `{}`", key), after_whitespace(doc, again.key_end));
    break;
  }
  if (!found) return std::nullopt;
  return ValueReader(*reader_, *found);
}

std::optional<ValueReader> ObjectReader::required_field(std::string_view key) const {
  if (!node_) return std::nullopt;
  auto v = field(key);
  // Told at the end of the object, where its absence is certain, so a fault inside the object
  // takes precedence. A key present with null counts as found here.
  if (!v) reader_->fail(fmt::format("missing field `{}`", key), reader_->doc().nodes[*node_].end);
  return v;
}

std::optional<ValueReader> ObjectReader::optional_field(std::string_view key) const {
  auto v = field(key);
  // Null and an absent key look the same to the caller. A repeated key has been recorded by
  // field() even so.
  if (v && v->is_null()) return std::nullopt;
  return v;
}

void ObjectReader::deny_unknown_fields(std::span<const std::string_view> known) const {
  if (!node_) return;
  const JsonDoc& doc = reader_->doc();
  const JsonValue object(doc, *node_);
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (index_of(known, object.key(i))) continue;
    reader_->fail(unknown_field_text(object.key(i), known),
                  after_whitespace(doc, doc.entries[doc.nodes[*node_].first + i].key_end));
    // Entries are in document order, so a later unknown key could not displace this fault.
    return;
  }
}

// The reader is shared by the whole document, so this gives its earliest fault, not just one from
// this object.
std::optional<JsonError> ObjectReader::finish() const { return reader_->finish(); }

// ---- ArrayReader ----

std::size_t ArrayReader::size() const { return node_ ? reader_->doc().nodes[*node_].count : 0; }

// Needs an array that was really there and i below size(); neither is checked.
ValueReader ArrayReader::operator[](std::size_t i) const {
  const JsonDoc& doc = reader_->doc();
  return {*reader_, doc.items[doc.nodes[*node_].first + i]};
}

}  // namespace venlox::api
