#pragma once
// The rooms of the stand-in room server as plain records, and the rules that do not need a
// socket: who may join with a token, what a participant looks like to the others, who
// receives a data packet and under whose name, and which metadata updates are allowed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "livekit_models.pb.h"
#include "livekit_rtc.pb.h"
#include "venlox/crypto/bytes.hpp"

namespace venlox::sfu {

// What a valid room token lets its holder do.
struct JoinGrant {
  std::string room;
  std::string identity;
  std::string name;
  std::string metadata;
  std::string kind;
  std::map<std::string, std::string> attributes;
  bool can_publish = false;  // audio and video tracks
  bool can_publish_data = false;
  bool can_subscribe = false;
  bool can_update_own_metadata = false;
};

// An HTTP status and why: 401 for a token that is not ours or no longer valid, 403 for a
// valid token without the grant asked for.
struct Refusal {
  unsigned status = 401;
  std::string reason;
};

// Checks the signature under the shared key, the expiry by `now`, and the room join grant.
std::expected<JoinGrant, Refusal> check_join_token(crypto::ByteView secret, std::string_view token,
                                                   std::chrono::system_clock::time_point now);
// The bearer token of an admin call: signed under the shared key, valid at `now`, with
// the "roomAdmin" grant.
std::expected<void, Refusal> check_admin_token(crypto::ByteView secret, std::string_view token,
                                               std::chrono::system_clock::time_point now);

struct PublishedTrack {
  std::string cid;  // the publisher's own id for it
  livekit::TrackInfo info;
};

struct Member {
  std::string sid;
  std::string identity;
  std::string name;
  std::string metadata;
  std::map<std::string, std::string> attributes;
  std::int64_t joined_at_ms = 0;
  std::uint32_t version = 1;
  JoinGrant grant;
  std::vector<PublishedTrack> tracks;  // in the order they were accepted
};

struct RoomRecord {
  std::string name;
  std::string sid;
  std::int64_t created_ms = 0;
  std::vector<Member> members;  // in the order they joined
};

struct PingSettings {
  std::int32_t interval_seconds = 5;
  std::int32_t timeout_seconds = 15;
};

// "<prefix>" and 12 random hexadecimal digits ("PA_", "RM_").
std::string new_sid(std::string_view prefix);

Member member_from_grant(const JoinGrant& grant, std::int64_t now_ms);
const Member* find_member(const RoomRecord& room, std::string_view identity);
Member* find_member(RoomRecord& room, std::string_view identity);

livekit::ParticipantInfo participant_info(const Member& member, livekit::ParticipantInfo::State state);
livekit::Room room_info(const RoomRecord& room);
livekit::JoinResponse join_response(const RoomRecord& room, const Member& self, PingSettings ping);

// The identities a packet from `sender_identity` goes to: everyone else in the room, or
// only those of them named in its destination identities when it names any.
std::vector<std::string> recipients(const RoomRecord& room, std::string_view sender_identity,
                                    const livekit::DataPacket& packet);
// Puts the sender's identity and sid (and the packet's reliability) into the packet,
// replacing whatever the sender claimed.
void stamp_sender(livekit::DataPacket& packet, std::string_view identity, std::string_view sid, bool reliable);

// A track the participant asks to publish: refused without the publish grant (NOT_ALLOWED),
// without a client id, or when the id is already published (INVALID_REQUEST). On success the
// track is the member's, with a fresh "TR_" sid.
struct TrackRefusal {
  livekit::RequestResponse::Reason reason = livekit::RequestResponse::NOT_ALLOWED;
  std::string message;
};
std::expected<livekit::TrackInfo, TrackRefusal> accept_track(Member& member, const livekit::AddTrackRequest& request);
// Sets a published track's muted flag (NOT_FOUND for a sid the member does not publish);
// answers whether it changed.
std::expected<bool, TrackRefusal> mute_track(Member& member, std::string_view track_sid, bool muted);
livekit::TrackInfo* find_track(Member& member, std::string_view track_sid);

// Applies an update of a participant's own attributes (an empty value removes one), name
// and metadata; refused without the grant. Answers whether anything changed.
std::expected<bool, Refusal> apply_metadata_update(Member& member, const livekit::UpdateParticipantMetadata& update);

}  // namespace venlox::sfu
