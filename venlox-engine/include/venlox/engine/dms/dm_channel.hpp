#pragma once
// The direct-message records the interface receives, made from the delivery service's
// directory and catch-up records or from its answer to a creation, and the order in which
// DMs are listed: latest activity first.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/api/rfc3339.hpp"
#include "venlox/core/ds/dm_calls.hpp"
#include "venlox/core/server/directory.hpp"

namespace venlox::engine::dms {

struct DmChannelMember {
  std::string user_id;
  std::optional<std::string> username;
  std::optional<std::string> preferred_name;
  std::optional<std::string> avatar_url;
  std::string added_by;
  std::string added_at;
  std::optional<std::string> accepted_at;  // none: the member has not accepted the DM
  friend bool operator==(const DmChannelMember&, const DmChannelMember&) = default;
};

struct DmChannel {
  std::string id;  // also the conversation id and the base of its MLS group id
  std::string created_by;
  std::string created_at;
  std::string last_activity_at;  // the creation time, or the latest local message's
  std::vector<DmChannelMember> members;
  friend bool operator==(const DmChannel&, const DmChannel&) = default;
};

// {"id","created_by","created_at","last_activity_at","members":[{"user_id","username",
// "preferred_name","avatar_url","added_by","added_at","accepted_at"}]}
nlohmann::ordered_json to_json(const DmChannel& dm);
nlohmann::ordered_json to_json(const std::vector<DmChannel>& dms);

// Every field copied; a member's missing `added_by` or `added_at` becomes the empty text.
DmChannel dm_channel_from_wire(const core::DmChannelWire& wire);
// The answer's DM: each member added by `creator_id` at `sent_created_at` (the time the
// request carried), also when the DM already existed.
DmChannel dm_channel_from_created(const core::CreatedDmOk& answer, const std::string& creator_id,
                                  const std::string& sent_created_at);

// An activity time: RFC 3339, or "YYYY-MM-DD HH:MM:SS[.fraction]" with no zone, read as UTC
// so that both forms compare on one line. None for any other text.
std::optional<api::UtcNanos> parse_activity_time(std::string_view text);

// Stable: a DM with a readable time before one without; the later time first; equal
// times, and two DMs without one, by id with the greater (byte order) first.
void sort_dms_by_activity(std::vector<DmChannel>& dms);

}  // namespace venlox::engine::dms
