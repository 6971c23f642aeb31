#pragma once
// The typed arguments of each command, generated from command_list.inc: for every
// command a record venlox::commands::args::<name> with one accessor per declared
// parameter (the payload key, or the header's accessor name) returning the decoded value
// in its type. A body receives its command's record, so asking for a key the command does
// not declare, or for a managed value it does not take, fails to compile.
//
// Accessor types: text `const std::string&`, secret text `const core::SecretText&` (optional:
// a pointer, null when absent), boolean `bool`, integer `std::int64_t`,
// u16/u32/u64 their unsigned type, number `double`, lists `const std::vector<...>&`,
// records `const ordered_json&`, event channels `const EventChannel&`; an optional
// parameter gives `std::optional<...>` (records: a pointer, null when absent).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "venlox/commands/command_context.hpp"
#include "venlox/commands/command_table.hpp"
#include "venlox/commands/dialog_options.hpp"

namespace venlox::commands {

// Record reader of the message-cursor arguments; empty when valid, else the reason.
std::string read_message_cursor_reason(const api::JsonValue& value);
// Record reader of the security log's page cursor: both "created_at" and "id" as texts.
std::string read_security_event_cursor_reason(const api::JsonValue& value);
// Record readers of the search page's arguments: "sort" one of "recent" and "relevant",
// "cursor" an object whose "offset" is a signed 64-bit integer (other keys ignored).
std::string read_search_sort_reason(const api::JsonValue& value);
std::string read_search_cursor_reason(const api::JsonValue& value);
// Record reader of an attachment's key scope (media_commands.cpp).
std::string read_attachment_key_scope_reason(const api::JsonValue& value);
// Record reader of an export's missing-attachment list, each element in turn
// (export_commands.cpp).
std::string read_missing_attachments_reason(const api::JsonValue& value);
// Record readers of the import commands (import_commands.cpp): "source" the source's text or
// {"<source>": null}; "options" an object of two optional booleans or the two as an array.
std::string read_import_source_reason(const api::JsonValue& value);
std::string read_import_apply_options_reason(const api::JsonValue& value);
// "standardEmoji": an object of texts (shortcode to emoji character), or null.
std::string read_standard_emoji_reason(const api::JsonValue& value);
// Record reader of an App approval's input (bot_commands.cpp).
std::string read_approve_bot_app_input_reason(const api::JsonValue& value);
// Record reader of a bot creation's input (bot_commands.cpp).
std::string read_create_bot_input_reason(const api::JsonValue& value);
// Record reader of the Discord bridge's apply input (discord_commands.cpp).
std::string read_discord_bridge_apply_input_reason(const api::JsonValue& value);
// Record reader of the relay-serving setting: an object of three booleans or up to three as an
// array (relay_serving_commands.cpp).
std::string read_relay_serving_config_reason(const api::JsonValue& value);
// Record reader of the microphone's processing settings (voice_commands.cpp).
std::string read_apm_config_reason(const api::JsonValue& value);
// Record readers of the screen share (screenshare_commands.cpp): a "selection" is a capture
// selection; "wants" has width, height and fps, each an unsigned 32-bit integer.
std::string read_share_selection_reason(const api::JsonValue& value);
std::string read_video_wants_reason(const api::JsonValue& value);

namespace args {

inline constexpr std::size_t kNotDeclared = static_cast<std::size_t>(-1);

// Position of a payload or header parameter by its key.
consteval std::size_t key_index(std::span<const Param> params, std::string_view key) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const bool keyed = params[i].sort == ParamSort::Payload || params[i].sort == ParamSort::Header;
    if (keyed && params[i].name == key) return i;
  }
  return kNotDeclared;
}

consteval std::size_t managed_index(std::span<const Param> params, ManagedKind kind) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].sort == ParamSort::Managed && params[i].managed == kind) return i;
  }
  return kNotDeclared;
}

consteval std::size_t raw_body_index(std::span<const Param> params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].sort == ParamSort::RawBody) return i;
  }
  return kNotDeclared;
}

// The declared parameters of a list written with a closing sentinel (a command may
// declare none, and an array cannot be empty).
template <std::size_t N>
consteval std::span<const Param> without_sentinel(const Param (&list)[N]) {
  return std::span<const Param>(list, N - 1);
}

// What every command's record offers besides its own accessors: the shell, the call and
// the command's managed values.
template <class Command>
class CommandArgs {
 public:
  explicit CommandArgs(CommandContext& context) : context_(&context) {}

  Shell& shell() const { return context_->shell(); }
  InvokeCall& call() const { return context_->call(); }

  template <class T>
  std::shared_ptr<T> managed() const {
    constexpr std::size_t i = managed_index(Command::kParams, managed_kind_of<T>::value);
    static_assert(i != kNotDeclared, "the command does not declare this managed value");
    return std::static_pointer_cast<T>(std::get<std::shared_ptr<void>>(context_->value(i)));
  }

 protected:
  template <ArgKind kind, bool optional>
  decltype(auto) decoded(std::size_t i) const {
    const ArgValue& value = context_->value(i);
    if constexpr (kind == ArgKind::Text) return pick<std::string, optional>(value);
    else if constexpr (kind == ArgKind::SecretText && optional) return std::get_if<core::SecretText>(&value);
    else if constexpr (kind == ArgKind::SecretText) return static_cast<const core::SecretText&>(std::get<core::SecretText>(value));
    else if constexpr (kind == ArgKind::Bool) return pick<bool, optional>(value);
    else if constexpr (kind == ArgKind::Integer) return pick<std::int64_t, optional>(value);
    else if constexpr (kind == ArgKind::U16) return narrow<std::uint16_t, optional>(value);
    else if constexpr (kind == ArgKind::U32) return narrow<std::uint32_t, optional>(value);
    else if constexpr (kind == ArgKind::U64) return pick<std::uint64_t, optional>(value);
    else if constexpr (kind == ArgKind::Number) return pick<double, optional>(value);
    else if constexpr (kind == ArgKind::TextList) return pick<std::vector<std::string>, optional>(value);
    else if constexpr (kind == ArgKind::ByteList) return pick<std::vector<std::uint8_t>, optional>(value);
    else if constexpr (kind == ArgKind::EventChannel) return pick<EventChannel, optional>(value);
    else if constexpr (optional) return std::get_if<ordered_json>(&value);  // records
    else return static_cast<const ordered_json&>(std::get<ordered_json>(value));
  }
  const std::string& header_value(std::size_t i) const { return std::get<std::string>(context_->value(i)); }
  const std::vector<std::uint8_t>& body_value(std::size_t i) const {
    return std::get<std::vector<std::uint8_t>>(context_->value(i));
  }

 private:
  template <class T, bool optional>
  static decltype(auto) pick(const ArgValue& value) {
    if constexpr (optional) {
      const T* present = std::get_if<T>(&value);
      return present ? std::optional<T>(*present) : std::optional<T>();
    } else {
      return static_cast<const T&>(std::get<T>(value));
    }
  }
  // u16 and u32 values are decoded in range and kept widened.
  template <class T, bool optional>
  static auto narrow(const ArgValue& value) {
    if constexpr (optional) {
      const auto* present = std::get_if<std::uint64_t>(&value);
      return present ? std::optional<T>(static_cast<T>(*present)) : std::optional<T>();
    } else {
      return static_cast<T>(std::get<std::uint64_t>(value));
    }
  }

  CommandContext* context_;
};

// ---- the parameter lists --------------------------------------------------------------

namespace params {
#define VENLOX_PAYLOAD(key, kind_, optional_, reader)                                                     \
  Param{.sort = ParamSort::Payload, .name = #key, .kind = ArgKind::kind_, .optional = optional_, \
        .record_reader = reader},
#define VENLOX_MANAGED(kind_) Param{.sort = ParamSort::Managed, .managed = ManagedKind::kind_},
#define VENLOX_RAW_BODY(failure_) Param{.sort = ParamSort::RawBody, .failure = failure_},
#define VENLOX_HEADER(accessor, name_, failure_) Param{.sort = ParamSort::Header, .name = name_, .failure = failure_},
#define VENLOX_COMMAND(command, mode, body, parameters) inline constexpr Param command[] = {parameters Param{}};
#include "venlox/contracts/command_list.inc"
#undef VENLOX_COMMAND
#undef VENLOX_HEADER
#undef VENLOX_RAW_BODY
#undef VENLOX_MANAGED
#undef VENLOX_PAYLOAD
}  // namespace params

// ---- one record per command -----------------------------------------------------------

#define VENLOX_PAYLOAD(key, kind_, optional_, reader)                 \
  decltype(auto) key() const {                                        \
    constexpr std::size_t i = key_index(kParams, #key);               \
    return this->template decoded<ArgKind::kind_, optional_>(i);      \
  }
#define VENLOX_MANAGED(kind_)
#define VENLOX_RAW_BODY(failure_) \
  const std::vector<std::uint8_t>& raw_body() const { return this->body_value(raw_body_index(kParams)); }
#define VENLOX_HEADER(accessor, name_, failure_) \
  const std::string& accessor() const { return this->header_value(key_index(kParams, name_)); }
#define VENLOX_COMMAND(command, mode, body, parameters)                                 \
  struct command : CommandArgs<command> {                                               \
    static constexpr std::span<const Param> kParams = without_sentinel(params::command); \
    using CommandArgs<command>::CommandArgs;                                            \
    parameters                                                                          \
  };
#include "venlox/contracts/command_list.inc"
#undef VENLOX_COMMAND
#undef VENLOX_HEADER
#undef VENLOX_RAW_BODY
#undef VENLOX_MANAGED
#undef VENLOX_PAYLOAD

}  // namespace args
}  // namespace venlox::commands
