/*
 * Turns a raw invoke call into the argument values a command body receives, and engine results
 * back into replies. decode_params walks the entry's parameter list and takes each value from the
 * JSON payload, the managed store, the raw body or a header; the first failure ends decoding with
 * an error text. Payload values pass through read_payload_param, which settles absent and null
 * keys, and then read_kind, which applies the type. The helpers at the end give commands one
 * common mapping from core errors to reply text.
 */
#include "venlox/commands/command_context.hpp"

#include <typeindex>

#include <fmt/core.h>

#include "venlox/commands/managed_slots.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/core/state.hpp"

namespace venlox::commands {

namespace {

std::string argument_error(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Managed values are stored by C++ type, so the table's enum kind has to be translated before the
// lookup in decode_params. A new ManagedKind needs a case here and in managed_param_name.
std::type_index managed_type(ManagedKind kind) {
  switch (kind) {
    case ManagedKind::AppState: return typeid(core::AppState);
    case ManagedKind::PathScope: return typeid(desktop::PathScope);
    case ManagedKind::PendingUpdate: return typeid(PendingUpdate);
    case ManagedKind::PendingJoinLink: return typeid(PendingJoinLink);
    case ManagedKind::TrayState: return typeid(TrayState);
    case ManagedKind::RevokeMediaOnExit: return typeid(RevokeMediaOnExit);
  }
  return typeid(void);
}

// The value of a key of a JSON object payload; the last one when the key repeats, as a
// map built from the payload would keep it.
std::optional<api::JsonValue> payload_value(const api::JsonDoc& doc, std::string_view key) {
  const api::JsonValue root = doc.root();
  // A root that is not an object has no keys, so the caller sees the same result as for a missing
  // key.
  if (root.kind() != api::JsonKind::object) return std::nullopt;
  std::optional<api::JsonValue> found;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root.key(i) == key) found = root.entry(i);
  }
  return found;
}

// Brings 16-bit and 32-bit unsigned values to std::uint64_t, the type U64 is stored as too. A
// stored value therefore no longer shows which of the three kinds it was read as.
template <class T>
ArgValue widen(T value) {
  if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t>) {
    return static_cast<std::uint64_t>(value);
  } else {
    return value;
  }
}

// Reads one present, non-null (or required) value by its kind; the reason on failure.
std::expected<ArgValue, std::string> read_kind(Shell& shell, const Param& param, const api::JsonValue& value) {
  // Type errors collect in the reader instead of being returned by each get, so the switch runs to
  // its end and finish() decides. Until then `out` may hold a value that will be thrown away.
  api::JsonReader reader(value.doc());
  const api::ValueReader v(reader, value.node());
  ArgValue out;
  switch (param.kind) {
    case ArgKind::Text: out = v.get<std::string>(); break;
    case ArgKind::SecretText: {
      std::string text = v.get<std::string>();
      out = core::SecretText::take(text);
      break;
    }
    case ArgKind::Bool: out = v.get<bool>(); break;
    case ArgKind::Integer: out = v.get<std::int64_t>(); break;
    case ArgKind::U32: out = widen(v.get<std::uint32_t>()); break;
    case ArgKind::U16: out = widen(v.get<std::uint16_t>()); break;
    case ArgKind::U64: out = v.get<std::uint64_t>(); break;
    case ArgKind::Number: out = v.get<double>(); break;
    case ArgKind::TextList: out = v.list<std::string>(); break;
    case ArgKind::ByteList: out = v.list<std::uint8_t>(); break;
    case ArgKind::Record:
      // An empty string from the record reader means the record is accepted; other text is the
      // reason for refusal. Without a record reader the JSON is passed on as it came.
      if (param.record_reader) {
        if (std::string reason = param.record_reader(value); !reason.empty()) return std::unexpected(reason);
      }
      out = value.to_ordered_json();
      break;
    case ArgKind::RecordList:
      (void)v.array();
      // The record reader sees only real arrays. For another kind this step is skipped, and the
      // mismatch is left to the array() call above, whose result is discarded and whose error
      // comes out of finish().
      if (param.record_reader && value.kind() == api::JsonKind::array) {
        if (std::string reason = param.record_reader(value); !reason.empty()) return std::unexpected(reason);
      }
      out = value.to_ordered_json();
      break;
    case ArgKind::EventChannel: {
      // The JSON value goes to the host, which opens the channel; if it fails, its error becomes
      // the reason for this argument.
      auto channel = shell.host().open_channel(value.to_ordered_json());
      if (!channel) return std::unexpected(channel.error());
      out = std::move(*channel);
      break;
    }
    case ArgKind::None: break;
  }
  // The reader's own text, without a position: the value was taken from the payload.
  if (auto error = reader.finish()) return std::unexpected(error->message);
  return out;
}

std::expected<ArgValue, std::string> read_payload_param(Shell& shell, const CommandEntry& entry, const Param& param,
                                                        const InvokeCall& call) {
  // This test comes before the one for optional parameters, so even an optional payload parameter
  // fails when the call carries no JSON document.
  const auto* doc = std::get_if<api::JsonDoc>(&call.payload);
  if (doc == nullptr) {
    return std::unexpected(argument_error(
        param.name, entry.name,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", entry.name,
                    param.name)));
  }
  const auto value = payload_value(*doc, param.name);
  // For an optional parameter a missing key and an explicit null both give an empty ArgValue. For
  // a required one only the missing key fails here; a null goes on to read_kind, where the
  // parameter's kind decides.
  if (!value || (param.optional && value->is_null())) {
    if (param.optional) return ArgValue{};
    return std::unexpected(argument_error(
        param.name, entry.name, fmt::format("command {} missing required key {}", entry.name, param.name)));
  }
  auto read = read_kind(shell, param, *value);
  if (!read) return std::unexpected(argument_error(param.name, entry.name, read.error()));
  return read;
}

// Accepts tab and the bytes 0x20 to 0x7E. An "é" in UTF-8 starts with 0xC3, which is above 0x7E,
// so it is refused; an empty value passes because the loop finds nothing to refuse.
bool visible_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

}  // namespace

// Each parameter adds exactly one value, even an absent optional one, so values[i] belongs to
// entry.params[i].
std::expected<std::vector<ArgValue>, std::string> decode_params(Shell& shell, const CommandEntry& entry,
                                                                const InvokeCall& call) {
  std::vector<ArgValue> values;
  values.reserve(entry.params.size());
  for (const Param& param : entry.params) {
    switch (param.sort) {
      case ParamSort::Payload: {
        auto value = read_payload_param(shell, entry, param, call);
        if (!value) return std::unexpected(value.error());
        values.push_back(std::move(*value));
        break;
      }
      case ParamSort::Managed: {
        auto value = shell.managed().get(managed_type(param.managed));
        if (!value) {
          return std::unexpected(fmt::format("command `{}` needs the managed value `{}`, which was never registered",
                                             entry.name, managed_param_name(param.managed)));
        }
        values.emplace_back(std::move(value));
        break;
      }
      case ParamSort::RawBody: {
        const auto* body = std::get_if<RawBody>(&call.payload);
        // Raw body and header failures use the text stored with the parameter, not the
        // argument_error format. A missing header and one with forbidden bytes give the same text.
        if (body == nullptr) return std::unexpected(std::string(param.failure));
        values.emplace_back(*body);
        break;
      }
      case ParamSort::Header: {
        // A header value is visible ASCII (space included) or tabs, taken exactly as sent.
        auto value = call.header(param.name);
        if (!value || !visible_header_value(*value)) return std::unexpected(std::string(param.failure));
        values.emplace_back(std::move(*value));
        break;
      }
    }
  }
  return values;
}

std::string core_error_into_invoke_error(const core::CoreError& error) { return core::core_error_to_string(error); }

Reply failure(const core::CoreError& error) { return std::unexpected(core_error_into_invoke_error(error)); }

// The condition tests whether the call succeeded, not the flag. A successful false is answered as
// JSON false; only a CoreError becomes an invoke error.
Reply command_reply_from_flag_result(const core::CoreResult<bool>& result) {
  if (result) return ordered_json(*result);
  return std::unexpected(core_error_into_invoke_error(result.error()));
}

Reply command_result_to_invoke(const core::CoreResult<void>& result) {
  if (result) return ordered_json(nullptr);
  return std::unexpected(core_error_into_invoke_error(result.error()));
}

}  // namespace venlox::commands
