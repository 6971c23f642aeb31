#pragma once
// What a command body receives: the call, the shell, and its parameters decoded in
// declaration order. Bodies read their values by payload key or by managed type.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "venlox/commands/command_table.hpp"
#include "venlox/commands/invoke_call.hpp"
#include "venlox/commands/shell.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core {
class AppState;
}
namespace venlox::desktop {
class PathScope;
}

namespace venlox::commands {

class PendingJoinLink;
class TrayState;
struct PendingUpdate;
struct RevokeMediaOnExit;

template <class T>
struct managed_kind_of;
template <> struct managed_kind_of<core::AppState> { static constexpr ManagedKind value = ManagedKind::AppState; };
template <> struct managed_kind_of<desktop::PathScope> { static constexpr ManagedKind value = ManagedKind::PathScope; };
template <> struct managed_kind_of<PendingUpdate> { static constexpr ManagedKind value = ManagedKind::PendingUpdate; };
template <> struct managed_kind_of<PendingJoinLink> { static constexpr ManagedKind value = ManagedKind::PendingJoinLink; };
template <> struct managed_kind_of<TrayState> { static constexpr ManagedKind value = ManagedKind::TrayState; };
template <> struct managed_kind_of<RevokeMediaOnExit> { static constexpr ManagedKind value = ManagedKind::RevokeMediaOnExit; };

// One decoded parameter; monostate for an optional value that is absent.
using ArgValue = std::variant<std::monostate, std::string, bool, std::int64_t, std::uint64_t, double,
                              std::vector<std::string>, std::vector<std::uint8_t>, ordered_json, EventChannel,
                              std::shared_ptr<void>>;

// Reads every parameter of the entry from the call, stopping at the first failure,
// whose text is the one the interface receives.
std::expected<std::vector<ArgValue>, std::string> decode_params(Shell& shell, const CommandEntry& entry,
                                                                const InvokeCall& call);

class CommandContext {
 public:
  CommandContext(Shell& shell, InvokeCall& call, const CommandEntry& entry, std::vector<ArgValue> values)
      : shell_(shell), call_(call), entry_(entry), values_(std::move(values)) {}

  Shell& shell() { return shell_; }
  InvokeCall& call() { return call_; }
  std::string_view name() const { return entry_.name; }

  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  std::optional<std::string> optional_text(std::string_view key) const { return optional<std::string>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  std::optional<bool> optional_boolean(std::string_view key) const { return optional<bool>(key); }
  std::int64_t integer(std::string_view key) const { return get<std::int64_t>(key); }
  // u16, u32 and u64 values.
  std::uint64_t unsigned_integer(std::string_view key) const { return get<std::uint64_t>(key); }
  double number(std::string_view key) const { return get<double>(key); }
  const std::vector<std::uint8_t>& bytes(std::string_view key) const { return get<std::vector<std::uint8_t>>(key); }
  const std::vector<std::string>& text_list(std::string_view key) const { return get<std::vector<std::string>>(key); }
  // A record or list of records as sent; null when an optional one is absent.
  const ordered_json* record(std::string_view key) const;
  EventChannel channel(std::string_view key) const { return get<EventChannel>(key); }
  // The raw body of a raw-body command.
  const std::vector<std::uint8_t>& raw_body() const;

  template <class T>
  std::shared_ptr<T> managed() const {
    return std::static_pointer_cast<T>(managed_value(managed_kind_of<T>::value));
  }

 private:
  const ArgValue* find(std::string_view key) const;
  std::shared_ptr<void> managed_value(ManagedKind kind) const;
  template <class T>
  const T& get(std::string_view key) const {
    return std::get<T>(*find(key));
  }
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const ArgValue* v = find(key);
    if (const T* value = std::get_if<T>(v)) return *value;
    return std::nullopt;
  }

  Shell& shell_;
  InvokeCall& call_;
  const CommandEntry& entry_;
  std::vector<ArgValue> values_;
};

// The reply of a body that returns nothing: null, or the error's interface text.
Reply command_result_to_invoke(const core::CoreResult<void>& result);
// A CoreError as the interface receives it.
std::string core_error_into_invoke_error(const core::CoreError& error);

}  // namespace venlox::commands
