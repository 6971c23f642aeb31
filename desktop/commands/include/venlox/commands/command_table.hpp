#pragma once
// The command table: every command the interface may call, as data. Each entry names
// the command, says whether it runs on the calling thread or as a task, lists its
// parameters in declaration order (payload keys with their kinds, managed values, the
// raw body and headers) and points at its body. An entry without a body is a feature
// not built yet: its arguments are still decoded, then it answers
// "<name>: not available in this build yet".
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/commands/invoke_call.hpp"

namespace venlox::commands {

enum class CommandMode : std::uint8_t { Sync, Async };

enum class ParamSort : std::uint8_t { Payload, Managed, RawBody, Header };

enum class ArgKind : std::uint8_t {
  Text,
  SecretText,  // a text kept in a wiping buffer (core::SecretText)
  Bool,
  Integer,  // signed 64-bit
  U32,
  U16,
  U64,
  TextList,
  ByteList,
  Number,
  Record,      // kept as JSON; the feature reads it
  RecordList,  // an array, kept as JSON
  EventChannel,
  None,
};

enum class ManagedKind : std::uint8_t { AppState, PathScope, PendingUpdate, PendingJoinLink, TrayState, RevokeMediaOnExit };

// Checks a record argument; answers the reason it is refused, or an empty text.
using RecordReader = std::string (*)(const api::JsonValue& value);

struct Param {
  ParamSort sort = ParamSort::Payload;
  // The payload key, the managed value's parameter name, or the header name.
  std::string_view name;
  ArgKind kind = ArgKind::None;
  bool optional = false;
  ManagedKind managed = ManagedKind::AppState;
  RecordReader record_reader = nullptr;
  // The raw-body and header parameters' own failure text.
  std::string_view failure;
};

class CommandContext;
using SyncBody = Reply (*)(CommandContext& context);
using AsyncBody = boost::asio::awaitable<Reply> (*)(CommandContext& context);

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  std::span<const Param> params;
  SyncBody sync_body = nullptr;
  AsyncBody async_body = nullptr;
};

// The whole table, sorted by name (byte order).
std::span<const CommandEntry> command_table();

// Exact, case-sensitive match of the whole name; allocates nothing.
const CommandEntry* find_command(std::string_view name);

// The parameter name under which a managed value is reported ("state", "scope", ...).
std::string_view managed_param_name(ManagedKind kind);

}  // namespace venlox::commands
