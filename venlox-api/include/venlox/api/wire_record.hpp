#pragma once
// Records declared once. A record's declaration is a table of its fields (JSON key,
// member, whether it may be absent) and the forms it is read from; the strict reader,
// the writer (keys in declared order) and the set of allowed keys all follow from it.
//
//   struct Point { std::int64_t x = 0; std::optional<std::string> label; };
//   constexpr api::WireField<Point> kPointFields[] = {api::field<&Point::x>("x"),
//                                                     api::field<&Point::label>("label")};
//   constexpr api::WireRecord<Point> kPoint{"struct Point", kPointFields, api::WireForms::object_or_array};
//   // Found by argument-dependent lookup wherever a Point is read or written:
//   const api::WireRecord<Point>& wire_record(std::type_identity<Point>) { return kPoint; }
//
// Member types: std::string, bool, double, integers up to 64 bits, ordered_json (any
// value, kept as read), std::optional<T>, std::vector<T>, std::set<T> (an ordered set, below),
// kinds (below), and records that have their own declaration. A member of another type names
// its codec (field_with).
//
// A kind is an enumeration without payload whose names, in ordinal order, are declared where
// the enumeration is, found by argument-dependent lookup:
//   enum class Colour { red, green };
//   std::span<const std::string_view> wire_kind_names(std::type_identity<Colour>);
// It is read from its name as a string, or from an object whose one key is the name and holds
// null ({"red": null}); another name is an "unknown variant" listing the declared names. It is
// written as its name.
//
// A std::set is read from an array like a list, but its elements are inserted one by one: a
// repeated element is merged without error, and the set keeps its own order (texts byte-wise,
// kinds by ordinal, not by name). It is written as an array in that order.
//
// Reading rules, the same for every record:
//  - a std::optional member: absent or null gives none; it is written as null;
//  - any other member is required ("missing field `x`") unless declared `or_default`, when
//    absence keeps the member's default value (null is still a wrong type);
//  - a key given twice is refused ("duplicate field `x`"); other keys are skipped, or
//    refused when the record declares UnknownKeys::refuse;
//  - the array form, when the record accepts it, holds the values in field order; values
//    left out at the end count as absent, values beyond the last field are refused, and an
//    empty array is refused (it would read as a record with nothing in it);
//  - a record read from another service's files (WireForms::foreign) is an object or an
//    array, and every value may be left out of either: an absent key, or an array that ends
//    early ([] included), leaves every member at its default, "or_default" or not. Null is
//    still read only into an optional member. A foreign record flattens no other record.
// Errors are recorded on the JsonReader, whose first error in text order wins.
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/json.hpp"

namespace venlox::api {

enum class WireForms : std::uint8_t { object, object_or_array, foreign };
enum class UnknownKeys : std::uint8_t { skip, refuse };
enum class Absent : std::uint8_t { required, or_default };

// Where one record's values come from while it is read: an object's entries by key, or an
// array's items by position.
class FieldSource {
 public:
  // Opens `value` as a record: an object, or an array when `forms` allows it. Records the
  // error and gives nothing for any other value, for an array longer than `field_count`, and
  // (when `allowed` is given) for an object holding a key outside it.
  static std::optional<FieldSource> open(const ValueReader& value, std::string_view expecting, WireForms forms,
                                         std::size_t field_count,
                                         std::optional<std::span<const std::string_view>> allowed);

  // The value of field number `index` named `key`; nothing when absent.
  std::optional<ValueReader> find(std::size_t index, std::string_view key) const;
  // Records that the required value of field number `index` is absent; a short array names
  // that field's position (the optional fields before it read as absent).
  void missing(std::size_t index, std::string_view key) const;
  // Whether an absent value leaves its member at its default (a foreign record).
  bool absent_is_default() const { return absent_is_default_; }

 private:
  FieldSource(const ValueReader& record, std::string_view expecting, std::size_t field_count, bool is_array,
              bool absent_is_default)
      : record_(record),
        expecting_(expecting),
        field_count_(field_count),
        is_array_(is_array),
        absent_is_default_(absent_is_default) {}
  ValueReader record_;
  std::string_view expecting_;
  std::size_t field_count_;
  bool is_array_;
  bool absent_is_default_;
};

template <class R>
struct WireField {
  std::string_view key;  // empty for a record flattened into this one
  Absent absent = Absent::required;
  void (*read)(const FieldSource& source, std::size_t index, const WireField& field, R& out) = nullptr;
  void (*write)(const R& in, const WireField& field, ordered_json& object) = nullptr;
  // The same entry appended to an object's compact text (a comma first unless `first`, which
  // it clears): what `write` puts in the object, written without building it. A field without
  // one is written through `write`.
  std::expected<void, JsonError> (*write_text)(const R& in, const WireField& field, std::string& out,
                                               bool& first) = nullptr;
  // A flattened record's own keys, appended to `keys`.
  void (*flattened_keys)(std::vector<std::string_view>& keys) = nullptr;
};

template <class R>
struct WireRecord {
  std::string_view expecting;  // how a wrong value names it: "struct Point"
  std::span<const WireField<R>> fields;
  WireForms forms = WireForms::object;  // a record with a flattened field has the object form only
  UnknownKeys unknown_keys = UnknownKeys::skip;

  // Every key the object form may hold, in declared order.
  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> out;
    for (const auto& f : fields) {
      if (f.flattened_keys) f.flattened_keys(out);
      else out.push_back(f.key);
    }
    return out;
  }
};

namespace wire_detail {

template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
  using record = C;
  using type = T;
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool is_set = false;
template <class T, class C, class A>
inline constexpr bool is_set<std::set<T, C, A>> = true;
template <class T>
inline constexpr bool is_scalar =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_integral_v<T>;

template <class T>
const WireRecord<T>& declaration_of() {
  return wire_record(std::type_identity<T>{});  // the record's own declaration, by ADL
}

}  // namespace wire_detail

template <class T>
void read_wire_value(const ValueReader& value, T& out);
template <class T>
ordered_json write_wire_value(const T& in);
template <class T>
std::expected<void, JsonError> write_wire_text_value(const T& in, std::string& out);

namespace wire_detail {

// An object's key in its compact text, after the comma that separates it from the entry before.
inline std::expected<void, JsonError> append_key(std::string& out, std::string_view key, bool& first) {
  if (!first) out += ',';
  first = false;
  if (auto written = json_text::append_string(out, key); !written) return written;
  out += ':';
  return {};
}

}  // namespace wire_detail

template <class R>
void read_wire_fields(const WireRecord<R>& record, const FieldSource& source, R& out) {
  for (std::size_t i = 0; i < record.fields.size(); ++i) record.fields[i].read(source, i, record.fields[i], out);
}

template <class R>
void write_wire_fields(const WireRecord<R>& record, const R& in, ordered_json& object) {
  for (const auto& f : record.fields) f.write(in, f, object);
}

template <class R>
std::expected<void, JsonError> write_wire_text_fields(const WireRecord<R>& record, const R& in, std::string& out,
                                                      bool& first) {
  for (const auto& f : record.fields) {
    if (f.write_text) {
      if (auto written = f.write_text(in, f, out, first); !written) return written;
      continue;
    }
    ordered_json object = ordered_json::object();
    f.write(in, f, object);
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (auto written = wire_detail::append_key(out, it.key(), first); !written) return written;
      if (auto written = json_text::append_value(out, *it); !written) return written;
    }
  }
  return {};
}

// Reads one record into `out`; errors go to the value's JsonReader.
template <class R>
void read_wire_record(const WireRecord<R>& record, const ValueReader& value, R& out) {
  std::optional<std::vector<std::string_view>> allowed;
  if (record.unknown_keys == UnknownKeys::refuse) allowed = record.keys();
  // Positions cannot name a flattened record's fields, so such a record has no array form.
  WireForms forms = record.forms;
  for (const auto& f : record.fields) forms = f.flattened_keys && forms == WireForms::object_or_array ? WireForms::object : forms;
  const auto source = FieldSource::open(value, record.expecting, forms, record.fields.size(),
                                        allowed ? std::optional<std::span<const std::string_view>>(*allowed)
                                                : std::nullopt);
  if (source) read_wire_fields(record, *source, out);
}

// The object form, keys in declared order.
template <class R>
ordered_json write_wire_record(const WireRecord<R>& record, const R& in) {
  ordered_json out = ordered_json::object();
  write_wire_fields(record, in, out);
  return out;
}

template <class T>
void read_wire_value(const ValueReader& value, T& out) {
  using namespace wire_detail;
  if constexpr (is_optional<T>) {
    if (value.is_null()) {
      out.reset();
    } else {
      out.emplace();
      read_wire_value(value, *out);
    }
  } else if constexpr (is_vector<T>) {
    const ArrayReader items = value.array();
    out.clear();
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      typename T::value_type item{};
      read_wire_value(items[i], item);
      out.push_back(std::move(item));
    }
  } else if constexpr (is_set<T>) {
    const ArrayReader items = value.array();
    out.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      typename T::value_type item{};
      read_wire_value(items[i], item);
      out.insert(std::move(item));
    }
  } else if constexpr (std::is_enum_v<T>) {
    out = static_cast<T>(value.variant(wire_kind_names(std::type_identity<T>{})));
  } else if constexpr (std::is_same_v<T, ordered_json>) {
    out = value.value().to_ordered_json();
  } else if constexpr (is_scalar<T>) {
    out = value.get<T>();
  } else {
    read_wire_record(declaration_of<T>(), value, out);
  }
}

template <class T>
ordered_json write_wire_value(const T& in) {
  using namespace wire_detail;
  if constexpr (is_optional<T>) {
    return in ? write_wire_value(*in) : ordered_json(nullptr);
  } else if constexpr (is_vector<T> || is_set<T>) {
    ordered_json out = ordered_json::array();
    for (const auto& item : in) out.push_back(write_wire_value(item));
    return out;
  } else if constexpr (std::is_enum_v<T>) {
    return ordered_json(std::string(wire_kind_names(std::type_identity<T>{})[static_cast<std::size_t>(in)]));
  } else if constexpr (std::is_same_v<T, ordered_json> || is_scalar<T>) {
    return ordered_json(in);
  } else {
    return write_wire_record(declaration_of<T>(), in);
  }
}

// The compact text of a value, appended to `out`: what to_json_text(write_wire_value(in))
// writes, without the value tree (a large record, a history chunk of thousands of rows, is
// written in a fraction of the time).
template <class T>
std::expected<void, JsonError> write_wire_text_value(const T& in, std::string& out) {
  using namespace wire_detail;
  if constexpr (is_optional<T>) {
    if (!in) {
      out += "null";
      return {};
    }
    return write_wire_text_value(*in, out);
  } else if constexpr (is_vector<T> || is_set<T>) {
    out += '[';
    bool first = true;
    for (const auto& item : in) {
      if (!first) out += ',';
      first = false;
      if (auto written = write_wire_text_value(item, out); !written) return written;
    }
    out += ']';
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    return json_text::append_string(out, wire_kind_names(std::type_identity<T>{})[static_cast<std::size_t>(in)]);
  } else if constexpr (std::is_same_v<T, ordered_json>) {
    return json_text::append_value(out, in);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json_text::append_string(out, in);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += in ? "true" : "false";
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    json_text::append_double(out, in);
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    json_text::append_integer(out, in);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    json_text::append_unsigned(out, in);
    return {};
  } else {
    out += '{';
    bool first = true;
    if (auto written = write_wire_text_fields(declaration_of<T>(), in, out, first); !written) return written;
    out += '}';
    return {};
  }
}

// The compact text of a record (or any value a record may hold).
template <class R>
[[nodiscard]] std::expected<std::string, JsonError> to_wire_text(const R& in) {
  std::string out;
  if (auto written = write_wire_text_value(in, out); !written) return std::unexpected(std::move(written.error()));
  return out;
}

// ---- declaring fields ----

// A member of a type without a rule of its own, read and written by `Read` and `Write`:
// void Read(const ValueReader&, T&) and ordered_json Write(const T&).
template <auto Member, auto Read, auto Write>
constexpr auto field_with(std::string_view key, Absent absent = Absent::required) {
  using R = typename wire_detail::member_of<decltype(Member)>::record;
  using T = typename wire_detail::member_of<decltype(Member)>::type;
  WireField<R> f;
  f.key = key;
  f.absent = absent;
  f.read = [](const FieldSource& source, std::size_t index, const WireField<R>& self, R& out) {
    const auto value = source.find(index, self.key);
    if (!value) {
      if constexpr (wire_detail::is_optional<T>) (out.*Member).reset();
      else if (self.absent == Absent::required && !source.absent_is_default()) source.missing(index, self.key);
      return;
    }
    Read(*value, out.*Member);
  };
  f.write = [](const R& in, const WireField<R>& self, ordered_json& object) {
    object[std::string(self.key)] = Write(in.*Member);
  };
  f.write_text = [](const R& in, const WireField<R>& self, std::string& out,
                    bool& first) -> std::expected<void, JsonError> {
    if (auto written = wire_detail::append_key(out, self.key, first); !written) return written;
    return json_text::append_value(out, Write(in.*Member));
  };
  return f;
}

// The member `Member` under `key`, read and written by its type's rules.
template <auto Member>
constexpr auto field(std::string_view key, Absent absent = Absent::required) {
  using R = typename wire_detail::member_of<decltype(Member)>::record;
  using T = typename wire_detail::member_of<decltype(Member)>::type;
  auto f = field_with<Member, &read_wire_value<T>, &write_wire_value<T>>(key, absent);
  f.write_text = [](const R& in, const WireField<R>& self, std::string& out,
                    bool& first) -> std::expected<void, JsonError> {
    if (auto written = wire_detail::append_key(out, self.key, first); !written) return written;
    return write_wire_text_value(in.*Member, out);
  };
  return f;
}

// A record member whose fields stand in this record's own object.
template <auto Member>
constexpr auto flatten() {
  using R = typename wire_detail::member_of<decltype(Member)>::record;
  using T = typename wire_detail::member_of<decltype(Member)>::type;
  WireField<R> f;
  f.read = [](const FieldSource& source, std::size_t, const WireField<R>&, R& out) {
    read_wire_fields(wire_detail::declaration_of<T>(), source, out.*Member);
  };
  f.write = [](const R& in, const WireField<R>&, ordered_json& object) {
    write_wire_fields(wire_detail::declaration_of<T>(), in.*Member, object);
  };
  f.write_text = [](const R& in, const WireField<R>&, std::string& out, bool& first) {
    return write_wire_text_fields(wire_detail::declaration_of<T>(), in.*Member, out, first);
  };
  f.flattened_keys = [](std::vector<std::string_view>& keys) {
    for (auto key : wire_detail::declaration_of<T>().keys()) keys.push_back(key);
  };
  return f;
}

// ---- reading and writing whole records ----

// A record read from a value on its own reader: the record, or the first error (with a
// position when the document was read from text).
template <class R>
[[nodiscard]] std::expected<R, JsonError> read_wire(const JsonValue& value) {
  JsonReader reader(value.doc());
  R out{};
  read_wire_value(ValueReader(reader, value.node()), out);
  if (auto error = reader.finish()) return std::unexpected(std::move(*error));
  return out;
}

// A record read from a whole JSON text.
template <class R>
[[nodiscard]] std::expected<R, JsonError> read_wire_text(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_wire<R>(doc->root());
}

template <class R>
ordered_json to_wire_json(const R& in) {
  return write_wire_value(in);
}

// The keys a record's object form may hold.
template <class R>
std::vector<std::string_view> wire_keys() {
  return wire_detail::declaration_of<R>().keys();
}

}  // namespace venlox::api
