#pragma once
// The call, the shell and a command's parameters decoded in declaration order, and the
// conversion of core errors into the text the interface receives.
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
#include "venlox/core/secret_text.hpp"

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
                              std::shared_ptr<void>, core::SecretText>;

// Reads every parameter of the entry from the call, stopping at the first failure,
// whose text is the one the interface receives.
std::expected<std::vector<ArgValue>, std::string> decode_params(Shell& shell, const CommandEntry& entry,
                                                                const InvokeCall& call);

// The decoded call a body's typed arguments (command_args.hpp) read from. Values are
// found by their position in the command's parameter list, which the typed arguments
// know at compile time.
class CommandContext {
 public:
  CommandContext(Shell& shell, InvokeCall& call, const CommandEntry& entry, std::vector<ArgValue> values)
      : shell_(shell), call_(call), entry_(entry), values_(std::move(values)) {}

  Shell& shell() { return shell_; }
  InvokeCall& call() { return call_; }
  std::string_view name() const { return entry_.name; }
  const ArgValue& value(std::size_t index) const { return values_[index]; }

 private:
  Shell& shell_;
  InvokeCall& call_;
  const CommandEntry& entry_;
  std::vector<ArgValue> values_;
};

// The reply of a body that returns nothing: null, or the error's interface text.
Reply command_result_to_invoke(const core::CoreResult<void>& result);
// A CoreError as the interface receives it.
std::string core_error_into_invoke_error(const core::CoreError& error);
// The reply of a body whose answer is a flag: the JSON boolean, or the error's interface text.
Reply command_reply_from_flag_result(const core::CoreResult<bool>& result);
// The failed reply carrying that text.
Reply failure(const core::CoreError& error);

}  // namespace venlox::commands
