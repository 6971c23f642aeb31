/*
 * Holds the rules of a room as plain functions over its records, with no sockets of their own. A
 * token is checked into a JoinGrant, the grant becomes a Member, and the later functions read or
 * change that Member and turn it into protocol messages. Refusals come back as values and leave
 * the record untouched. An accepted change raises the member's version, so the caller only has to
 * announce it. The functions take no locks, so calls that change one room must not overlap.
 */
#include "venlox/sfu/room_book.hpp"

#include <algorithm>
#include <set>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/testbed/livekit_token.hpp"

// Older clients still name senders and destinations inside the user packet; those fields are
// marked deprecated in the published definitions but must be honoured and overwritten.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace venlox::sfu {

namespace {

// A missing token and a bad one are both 401; what a valid token permits is left to the callers,
// which answer 403.
std::expected<testbed::RoomTokenClaims, Refusal> verified_claims(crypto::ByteView secret, std::string_view token,
                                                                  std::chrono::system_clock::time_point now) {
  if (token.empty()) return std::unexpected(Refusal{401, "no access token"});
  auto claims = testbed::verify_livekit_token(secret, token, now);
  if (!claims) return std::unexpected(Refusal{401, claims.error()});
  return std::move(*claims);
}

}  // namespace

std::expected<JoinGrant, Refusal> check_join_token(crypto::ByteView secret, std::string_view token,
                                                   std::chrono::system_clock::time_point now) {
  auto claims = verified_claims(secret, token, now);
  if (!claims) return std::unexpected(claims.error());
  // Members are looked up by identity, so a token without one cannot become a member.
  if (claims->sub.empty()) return std::unexpected(Refusal{401, "the token names no identity"});
  const testbed::RoomVideoGrant& video = claims->video;
  if (!video.room_join) return std::unexpected(Refusal{403, "the token does not grant joining a room"});
  if (video.room.empty()) return std::unexpected(Refusal{403, "the token names no room"});
  return JoinGrant{.room = video.room,
                   .identity = claims->sub,
                   .name = claims->name.value_or(""),
                   .metadata = claims->metadata,
                   .kind = claims->kind.value_or(""),
                   .attributes = claims->attributes,
                   .can_publish = video.can_publish,
                   .can_publish_data = video.can_publish_data,
                   .can_subscribe = video.can_subscribe,
                   .can_update_own_metadata = video.can_update_own_metadata};
}

std::expected<void, Refusal> check_admin_token(crypto::ByteView secret, std::string_view token,
                                               std::chrono::system_clock::time_point now) {
  auto claims = verified_claims(secret, token, now);
  if (!claims) return std::unexpected(claims.error());
  if (!claims->video.room_admin) return std::unexpected(Refusal{403, "the token does not grant administering rooms"});
  return {};
}

// Six random bytes become twelve hex digits, so a PA_ sid is 15 characters long.
std::string new_sid(std::string_view prefix) {
  auto bytes = crypto::random_bytes(6);
  return std::string(prefix) + (bytes ? api::hex_encode(*bytes) : std::string("000000000000"));
}

// The whole grant is kept in the member because later checks, such as accept_track and
// apply_metadata_update, read their permissions from it rather than from the token.
Member member_from_grant(const JoinGrant& grant, std::int64_t now_ms) {
  return Member{.sid = new_sid("PA_"),
                .identity = grant.identity,
                .name = grant.name,
                .metadata = grant.metadata,
                .attributes = grant.attributes,
                .joined_at_ms = now_ms,
                .version = 1,
                .grant = grant};
}

// Returns a pointer into room.members, null when nobody has the identity. It must not be used
// after members are added or removed.
const Member* find_member(const RoomRecord& room, std::string_view identity) {
  const auto found = std::find_if(room.members.begin(), room.members.end(),
                                  [&](const Member& member) { return member.identity == identity; });
  return found == room.members.end() ? nullptr : &*found;
}

Member* find_member(RoomRecord& room, std::string_view identity) {
  // Casting const away is allowed as room itself was passed as non-const.
  return const_cast<Member*>(find_member(static_cast<const RoomRecord&>(room), identity));
}

livekit::ParticipantInfo participant_info(const Member& member, livekit::ParticipantInfo::State state) {
  livekit::ParticipantInfo info;
  info.set_sid(member.sid);
  info.set_identity(member.identity);
  info.set_name(member.name);
  info.set_metadata(member.metadata);
  info.set_state(state);
  // Sent both in whole seconds and in milliseconds: 1500 ms gives 1 and 1500.
  info.set_joined_at(member.joined_at_ms / 1000);
  info.set_joined_at_ms(member.joined_at_ms);
  info.set_version(member.version);
  info.set_kind(livekit::ParticipantInfo::STANDARD);
  auto* permission = info.mutable_permission();
  permission->set_can_subscribe(member.grant.can_subscribe);
  permission->set_can_publish(member.grant.can_publish);
  permission->set_can_publish_data(member.grant.can_publish_data);
  permission->set_can_update_metadata(member.grant.can_update_own_metadata);
  for (const auto& [key, value] : member.attributes) (*info.mutable_attributes())[key] = value;
  for (const auto& track : member.tracks) *info.add_tracks() = track.info;
  return info;
}

livekit::Room room_info(const RoomRecord& room) {
  livekit::Room info;
  info.set_sid(room.sid);
  info.set_name(room.name);
  info.set_creation_time(room.created_ms / 1000);
  info.set_creation_time_ms(room.created_ms);
  info.set_num_participants(static_cast<std::uint32_t>(room.members.size()));
  return info;
}

livekit::JoinResponse join_response(const RoomRecord& room, const Member& self, PingSettings ping) {
  livekit::JoinResponse join;
  *join.mutable_room() = room_info(room);
  *join.mutable_participant() = participant_info(self, livekit::ParticipantInfo::JOINED);
  // self is expected to be in room.members already, so that the participant count includes it; it
  // is skipped here by sid and reported once, as JOINED.
  for (const auto& member : room.members) {
    if (member.sid == self.sid) continue;
    *join.add_other_participants() = participant_info(member, livekit::ParticipantInfo::ACTIVE);
  }
  join.set_subscriber_primary(true);
  join.set_ping_interval(ping.interval_seconds);
  join.set_ping_timeout(ping.timeout_seconds);
  join.set_server_version("venlox-testbed-sfu");
  join.mutable_server_info()->set_edition(livekit::ServerInfo::Standard);
  join.mutable_server_info()->set_version("venlox-testbed-sfu");
  return join;
}

std::vector<std::string> recipients(const RoomRecord& room, std::string_view sender_identity,
                                    const livekit::DataPacket& packet) {
  // The names in the packet and the older ones in its user part are joined into one set. An empty
  // set means everyone but the sender: with members a, b and c and sender a, no names gives b and
  // c, and naming a and b gives b alone.
  std::set<std::string, std::less<>> named(packet.destination_identities().begin(), packet.destination_identities().end());
  if (packet.has_user()) {
    named.insert(packet.user().destination_identities().begin(), packet.user().destination_identities().end());
  }
  std::vector<std::string> out;
  for (const auto& member : room.members) {
    if (member.identity == sender_identity) continue;
    if (!named.empty() && !named.contains(member.identity)) continue;
    out.push_back(member.identity);
  }
  return out;
}

// Whatever sender the packet claims is overwritten in both places a client may look, so receivers
// see the identity and sid the server passed in.
void stamp_sender(livekit::DataPacket& packet, std::string_view identity, std::string_view sid, bool reliable) {
  packet.set_participant_identity(std::string(identity));
  packet.set_participant_sid(std::string(sid));
  packet.set_kind(reliable ? livekit::DataPacket::RELIABLE : livekit::DataPacket::LOSSY);
  if (packet.has_user()) {
    packet.mutable_user()->set_participant_identity(std::string(identity));
    packet.mutable_user()->set_participant_sid(std::string(sid));
  }
}

// Each refusal comes before the first change, so a refused request leaves member as it was. The
// client id must be unique within the member because it is how arriving media is matched to its
// track.
std::expected<livekit::TrackInfo, TrackRefusal> accept_track(Member& member, const livekit::AddTrackRequest& request) {
  if (!member.grant.can_publish) {
    return std::unexpected(TrackRefusal{livekit::RequestResponse::NOT_ALLOWED, "the token does not grant publishing tracks"});
  }
  if (request.type() != livekit::AUDIO && request.type() != livekit::VIDEO) {
    return std::unexpected(TrackRefusal{livekit::RequestResponse::UNSUPPORTED_TYPE, "only audio and video tracks are carried"});
  }
  if (request.cid().empty()) return std::unexpected(TrackRefusal{livekit::RequestResponse::INVALID_REQUEST, "the track has no client id"});
  for (const auto& track : member.tracks) {
    if (track.cid == request.cid()) {
      return std::unexpected(TrackRefusal{livekit::RequestResponse::INVALID_REQUEST, "a track with this client id is published already"});
    }
  }
  livekit::TrackInfo track;
  track.set_sid(new_sid("TR_"));
  track.set_type(request.type());
  track.set_name(request.name());
  track.set_muted(request.muted());
  track.set_width(request.width());
  track.set_height(request.height());
  track.set_source(request.source());
  track.set_encryption(request.encryption());
  track.set_stream(request.stream());
  // The first listed codec is recorded; with none listed the type stays empty.
  if (!request.simulcast_codecs().empty()) track.set_mime_type(request.simulcast_codecs(0).codec());
  member.tracks.push_back(PublishedTrack{request.cid(), track});
  ++member.version;
  return track;
}

// Null when the member has no such track. The pointer goes into member.tracks and lasts until that
// list changes.
livekit::TrackInfo* find_track(Member& member, std::string_view track_sid) {
  const auto found = std::find_if(member.tracks.begin(), member.tracks.end(),
                                  [&](const PublishedTrack& track) { return track.info.sid() == track_sid; });
  return found == member.tracks.end() ? nullptr : &found->info;
}

// There are three outcomes: an error for an unknown track, false when the track already had that
// state, and true when it changed. A repeated mute therefore leaves the version alone.
std::expected<bool, TrackRefusal> mute_track(Member& member, std::string_view track_sid, bool muted) {
  auto* track = find_track(member, track_sid);
  if (track == nullptr) return std::unexpected(TrackRefusal{livekit::RequestResponse::NOT_FOUND, "no such track"});
  if (track->muted() == muted) return false;
  track->set_muted(muted);
  ++member.version;
  return true;
}

// An empty attribute value removes the key, while an empty name or metadata means leave it alone.
// With attributes {a: 1}, an update of a to empty and b to 2 leaves {b: 2}.
std::expected<bool, Refusal> apply_metadata_update(Member& member, const livekit::UpdateParticipantMetadata& update) {
  if (!member.grant.can_update_own_metadata) {
    return std::unexpected(Refusal{403, "the token does not grant updating one's own metadata"});
  }
  bool changed = false;
  for (const auto& [key, value] : update.attributes()) {
    const auto found = member.attributes.find(key);
    if (value.empty()) {
      if (found != member.attributes.end()) {
        member.attributes.erase(found);
        changed = true;
      }
    } else if (found == member.attributes.end() || found->second != value) {
      member.attributes[key] = value;
      changed = true;
    }
  }
  if (!update.name().empty() && update.name() != member.name) {
    member.name = update.name();
    changed = true;
  }
  if (!update.metadata().empty() && update.metadata() != member.metadata) {
    member.metadata = update.metadata();
    changed = true;
  }
  // However many fields changed, the version goes up by one.
  if (changed) ++member.version;
  return changed;
}

}  // namespace venlox::sfu
