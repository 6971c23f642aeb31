#include "venlox/engine/realtime/realtime_event.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "venlox/api/json.hpp"
#include "venlox/core/ds/room_notices.hpp"

namespace venlox::engine::realtime {

namespace {

// Who may have sent a packet of a type.
enum class SenderRule : std::uint8_t {
  any,
  user_required,   // only from a participant that names a user
  no_user,         // only from the service's own participants
  never,           // raised here for the interface, never taken from a room
};

// Where a key's value comes from when a packet is read.
enum class Source : std::uint8_t {
  required_text,          // the payload's text under the key; the packet is ignored without it
  optional_text,          // the payload's text under the key, when there is one
  optional_nonempty_text, // the same, an empty text counting as none
  group_or_conversation,  // "group_id", or "conversation_id" when "group_id" is missing
  true_only,              // true only for the JSON boolean true
  lenient_i64,            // an integer that fits 64 signed bits, else 0
  required_u64,           // a non-negative integer; anything else ignores the packet
  sender_id,              // the user sender's id
  sender_name_or_id,      // the user sender's name, else its id
  sender_name,            // the user sender's name, when it has one
  data_sender_id,         // the relayed sender's id, when there is one
  data_sender_name,       // the relayed sender's name, when there is one
  data_sender_id_required,       // the relayed sender's id; the packet is ignored without one
  data_sender_name_or_id,        // the relayed sender's name, else its id
  none,                   // never read (types that are never accepted)
  left_out,               // a key of the service's notice that the interface is not given
};

struct KeyRule {
  std::string_view key;
  FieldForm form;
  Source source;
  // The payload key read, when it differs from the key written.
  std::string_view payload_key = {};
};

struct TypeRule {
  std::string_view type;
  SenderRule sender;
  std::span<const KeyRule> keys;
};

using F = FieldForm;
using S = Source;

struct KeyRead {
  FieldForm form;
  Source source;
};

// The keys of a notice the service declares (venlox/core/ds/room_notices.hpp) after its
// "type", which comes first, each paired in order with how it is read here: one read per key.
template <class R, std::size_t N, std::size_t M>
constexpr std::array<KeyRule, M> notice_keys(const api::WireField<R> (&fields)[N], const KeyRead (&reads)[M]) {
  static_assert(M + 1 == N, "one read for each key of the notice after its type");
  std::array<KeyRule, M> out{};
  for (std::size_t i = 0; i < M; ++i) out[i] = KeyRule{fields[i + 1].key, reads[i].form, reads[i].source};
  return out;
}

constexpr KeyRule kNewMessage[] = {{"channel_id", F::text_or_null, S::optional_text},
                                   {"conversation_id", F::text_or_null, S::optional_text}};
constexpr KeyRule kDmCreated[] = {{"conversation_id", F::text, S::required_text},
                                  {"sender_id", F::optional_text, S::data_sender_id},
                                  {"sender_username", F::optional_text, S::data_sender_name}};
constexpr KeyRule kMembershipChanged[] = {{"conversation_id", F::text_or_null, S::group_or_conversation},
                                          {"kind", F::optional_text, S::optional_text},
                                          {"inviter_username", F::optional_text, S::data_sender_name},
                                          {"group_name", F::optional_text, S::optional_text}};
constexpr KeyRule kVoiceJoined[] = {{"channel_id", F::text, S::required_text},
                                    {"user_id", F::text, S::sender_id},
                                    {"display_name", F::text, S::sender_name_or_id}};
constexpr KeyRule kVoiceLeft[] = {{"channel_id", F::text, S::required_text}, {"user_id", F::text, S::sender_id}};
constexpr KeyRule kChannelOnly[] = {{"channel_id", F::text, S::required_text}};
constexpr KeyRule kGroupOnly[] = {{"group_id", F::text, S::required_text}};
constexpr KeyRule kMessageChange[] = {{"channel_id", F::text_or_null, S::optional_text},
                                      {"conversation_id", F::text_or_null, S::optional_text},
                                      {"message_id", F::text, S::required_text}};
constexpr auto kEnrollmentRequested =
    notice_keys(core::kEnrollmentRequestedNoticeFields, {{F::text, S::required_text},
                                                         {F::text, S::required_text},
                                                         {F::text_or_null, S::optional_nonempty_text}});
constexpr auto kGroupAliases = notice_keys(core::kGroupNoticeFields, {{F::optional_text, S::optional_text}});
constexpr auto kBotsChanged = notice_keys(core::kGroupNoticeFields, {{F::text, S::required_text}});
constexpr auto kProfileChanged = notice_keys(core::kProfileChangedNoticeFields, {{F::text, S::required_text}});
constexpr KeyRule kReconnected[] = {{"room_id", F::text, S::none}};
constexpr KeyRule kCallInvite[] = {{"call_id", F::text, S::required_text},
                                   {"room_name", F::text, S::required_text},
                                   {"caller_id", F::text, S::data_sender_id_required},
                                   {"caller_username", F::text, S::data_sender_name_or_id}};
constexpr KeyRule kCallCanceled[] = {{"call_id", F::text, S::required_text}};
constexpr KeyRule kTyping[] = {{"channel_id", F::text_or_null, S::optional_text},
                               {"conversation_id", F::text_or_null, S::optional_text},
                               {"user_id", F::text, S::sender_id},
                               {"username", F::optional_text, S::sender_name},
                               {"is_typing", F::boolean, S::true_only}};
constexpr KeyRule kPresenceChanged[] = {{"user_id", F::text, S::none},
                                        {"room_id", F::text, S::none},
                                        {"present", F::boolean, S::none},
                                        {"active", F::boolean, S::none}};
constexpr KeyRule kKeyChanged[] = {{"peer_user_id", F::text, S::none},
                                   {"peer_identity_version", F::signed_integer, S::none}};
constexpr auto kHistoryTransfer =
    notice_keys(core::kHistoryTransferNoticeFields, {{F::text, S::required_text}, {F::text, S::required_text}});
constexpr auto kBotHostApproval = notice_keys(core::kBotHostApprovalNoticeFields, {{F::text, S::required_text}});
// The interface is given the approval's sequence number alone: the bot and the group are the
// inbox's own.
constexpr auto kBotAppApproval = notice_keys(
    core::kBotAppApprovalNoticeFields,
    {{F::text, S::left_out}, {F::text, S::left_out}, {F::signed_integer, S::lenient_i64}});
constexpr auto kRosterChanged = notice_keys(core::kRosterChangedNoticeFields,
                                            {{F::text, S::required_text},
                                             {F::unsigned_integer, S::required_u64},
                                             {F::unsigned_integer, S::required_u64}});

constexpr TypeRule kTypes[] = {
    {"new_message", SenderRule::any, kNewMessage},
    {"dm_created", SenderRule::any, kDmCreated},
    {"membership_changed", SenderRule::any, kMembershipChanged},
    {"voice_joined", SenderRule::user_required, kVoiceJoined},
    {"voice_left", SenderRule::user_required, kVoiceLeft},
    {"voice_roster_changed", SenderRule::any, kChannelOnly},
    {"member_role_changed", SenderRule::any, kGroupOnly},
    {"join_requests_changed", SenderRule::any, kGroupOnly},
    {"edited_message", SenderRule::any, kMessageChange},
    {"deleted_message", SenderRule::any, kMessageChange},
    {core::EnrollmentRequestedNotice::kType, SenderRule::no_user, kEnrollmentRequested},
    {core::RoomNotice::kChannelMutesChanged, SenderRule::no_user, {}},
    {core::GroupNotice::kGroupAliasesChanged, SenderRule::no_user, kGroupAliases},
    {core::ProfileChangedNotice::kType, SenderRule::no_user, kProfileChanged},
    {core::RoomNotice::kReadCursorsChanged, SenderRule::no_user, {}},
    {core::RoomNotice::kVerificationsChanged, SenderRule::no_user, {}},
    {"realtime_reconnected", SenderRule::never, kReconnected},
    {"call_invite", SenderRule::any, kCallInvite},
    {"call_canceled", SenderRule::any, kCallCanceled},
    {"typing", SenderRule::user_required, kTyping},
    {"presence_changed", SenderRule::never, kPresenceChanged},
    {"key_changed", SenderRule::never, kKeyChanged},
    {core::HistoryTransferNotice::kType, SenderRule::no_user, kHistoryTransfer},
    {core::BotHostApprovalNotice::kType, SenderRule::no_user, kBotHostApproval},
    {core::BotAppApprovalNotice::kType, SenderRule::no_user, kBotAppApproval},
    {core::GroupNotice::kBotsChanged, SenderRule::no_user, kBotsChanged},
    {core::RosterChangedNotice::kType, SenderRule::any, kRosterChanged},
};

// Every type the service keeps to itself is taken from the service's own participants only.
constexpr bool service_notices_come_from_no_user() {
  for (std::string_view type : core::kServiceNoticeTypes) {
    const auto found = std::ranges::find(kTypes, type, &TypeRule::type);
    if (found == std::end(kTypes) || found->sender != SenderRule::no_user) return false;
  }
  return true;
}
static_assert(service_notices_come_from_no_user(), "a notice only the service publishes is read from no user");

const TypeRule* rule_of(std::string_view type) {
  const auto found = std::find_if(std::begin(kTypes), std::end(kTypes), [&](const TypeRule& r) { return r.type == type; });
  return found == std::end(kTypes) ? nullptr : found;
}

// A key counts as present only when it holds a string.
std::optional<std::string> payload_text(const nlohmann::json& payload, std::string_view key) {
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

FieldValue text_value(std::optional<std::string> text) {
  if (!text) return std::monostate{};
  return std::move(*text);
}

// The value of one key, or none when the packet is to be ignored.
std::optional<FieldValue> read_key(const KeyRule& rule, const nlohmann::json& payload, const std::optional<DataSender>& sender,
                                   const std::optional<DataSender>& data_sender) {
  switch (rule.source) {
    case S::required_text: {
      auto text = payload_text(payload, rule.key);
      if (!text) return std::nullopt;
      return FieldValue(std::move(*text));
    }
    case S::optional_text:
      return text_value(payload_text(payload, rule.key));
    case S::optional_nonempty_text: {
      auto text = payload_text(payload, rule.key);
      if (text && text->empty()) text.reset();
      return text_value(std::move(text));
    }
    case S::group_or_conversation:
      // A "group_id" that exists but is no text gives no value; the fallback is only for a missing key.
      if (payload.contains("group_id")) return text_value(payload_text(payload, "group_id"));
      return text_value(payload_text(payload, "conversation_id"));
    case S::true_only: {
      const auto found = payload.find(rule.key);
      return FieldValue(found != payload.end() && found->is_boolean() && found->get<bool>());
    }
    case S::lenient_i64: {
      const auto found = payload.find(rule.key);
      if (found == payload.end()) return FieldValue(std::int64_t{0});
      if (found->is_number_integer() && !found->is_number_unsigned()) return FieldValue(found->get<std::int64_t>());
      if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return FieldValue(static_cast<std::int64_t>(value));
        }
      }
      return FieldValue(std::int64_t{0});
    }
    case S::required_u64: {
      const auto found = payload.find(rule.key);
      if (found == payload.end() || !found->is_number_unsigned()) return std::nullopt;
      return FieldValue(found->get<std::uint64_t>());
    }
    case S::sender_id:
      return FieldValue(sender->user_id);
    case S::sender_name_or_id:
      return FieldValue(sender->name.value_or(sender->user_id));
    case S::sender_name:
      return text_value(sender->name);
    case S::data_sender_id:
      return data_sender ? FieldValue(data_sender->user_id) : FieldValue(std::monostate{});
    case S::data_sender_name:
      return data_sender ? text_value(data_sender->name) : FieldValue(std::monostate{});
    case S::data_sender_id_required:
      if (!data_sender) return std::nullopt;
      return FieldValue(data_sender->user_id);
    case S::data_sender_name_or_id:
      if (!data_sender) return std::nullopt;
      return FieldValue(data_sender->name.value_or(data_sender->user_id));
    case S::none:
    case S::left_out:
      return std::nullopt;
  }
  return std::nullopt;
}

nlohmann::ordered_json json_of(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else {
          return v;
        }
      },
      value);
}

}  // namespace

std::span<const EventKey> realtime_event_keys(std::string_view type) {
  // The writer's view of the table: key and form only.
  static const auto keys_by_type = [] {
    std::vector<std::pair<std::string_view, std::vector<EventKey>>> out;
    for (const TypeRule& rule : kTypes) {
      std::vector<EventKey> keys;
      for (const KeyRule& key : rule.keys) {
        if (key.source != S::left_out) keys.push_back({key.key, key.form});
      }
      out.emplace_back(rule.type, std::move(keys));
    }
    return out;
  }();
  for (const auto& [name, keys] : keys_by_type) {
    if (name == type) return keys;
  }
  return {};
}

const FieldValue* RealtimeEvent::value(std::string_view key) const {
  const auto keys = realtime_event_keys(type);
  for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) {
    if (keys[i].key == key) return &values[i];
  }
  return nullptr;
}

std::optional<std::string> RealtimeEvent::text(std::string_view key) const {
  const FieldValue* found = value(key);
  if (found == nullptr || !std::holds_alternative<std::string>(*found)) return std::nullopt;
  return std::get<std::string>(*found);
}

nlohmann::ordered_json realtime_event_json(const RealtimeEvent& event) {
  nlohmann::ordered_json object;
  object["type"] = event.type;
  const auto keys = realtime_event_keys(event.type);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const FieldValue value = i < event.values.size() ? event.values[i] : FieldValue{};
    if (keys[i].form == FieldForm::optional_text && std::holds_alternative<std::monostate>(value)) continue;
    object[std::string(keys[i].key)] = json_of(value);
  }
  return object;
}

void write_realtime_event(const RealtimeEvent& event, std::string& out) {
  // Texts reach here from parsed JSON or from our own ids; a text that is no UTF-8 is written
  // with its bad bytes replaced rather than failing the interface's channel.
  out += realtime_event_json(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string realtime_event_text(const RealtimeEvent& event) {
  std::string out;
  out.reserve(128);
  write_realtime_event(event, out);
  return out;
}

std::optional<DataSender> realtime_data_sender(const std::optional<DataSender>& sender, const nlohmann::json& payload) {
  if (sender) return sender;
  if (!payload.is_object()) return std::nullopt;
  auto id = payload_text(payload, "sender_id");
  if (!id) return std::nullopt;
  return DataSender{.user_id = std::move(*id), .name = payload_text(payload, "sender_username")};
}

std::optional<RealtimeEvent> decode_realtime_packet(std::string_view payload, const std::optional<DataSender>& sender) {
  if (payload.size() > kMaxRealtimePayload) return std::nullopt;
  // The parser refuses text that is not UTF-8; a refusal means the packet is ignored.
  const nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  const auto type = payload_text(parsed, "type");
  if (!type) return std::nullopt;
  const TypeRule* rule = rule_of(*type);
  if (rule == nullptr) return std::nullopt;
  switch (rule->sender) {
    case SenderRule::never:
      return std::nullopt;
    case SenderRule::user_required:
      if (!sender) return std::nullopt;
      break;
    case SenderRule::no_user:
      if (sender) return std::nullopt;
      break;
    case SenderRule::any:
      break;
  }
  const std::optional<DataSender> data_sender = realtime_data_sender(sender, parsed);
  RealtimeEvent event{.type = std::string(rule->type), .values = {}};
  event.values.reserve(rule->keys.size());
  for (const KeyRule& key : rule->keys) {
    if (key.source == S::left_out) continue;
    auto value = read_key(key, parsed, sender, data_sender);
    if (!value) return std::nullopt;
    event.values.push_back(std::move(*value));
  }
  return event;
}

RealtimeEvent presence_changed_event(std::string user_id, std::string room_id, bool present, bool active) {
  return RealtimeEvent{.type = "presence_changed",
                       .values = {std::move(user_id), std::move(room_id), present, active}};
}

RealtimeEvent realtime_reconnected_event(std::string room_id) {
  return RealtimeEvent{.type = "realtime_reconnected", .values = {std::move(room_id)}};
}

RealtimeEvent key_changed_event(std::string peer_user_id, std::int64_t peer_identity_version) {
  return RealtimeEvent{.type = "key_changed", .values = {std::move(peer_user_id), peer_identity_version}};
}

}  // namespace venlox::engine::realtime
