/*
 * Declares how the testbed's delivery-service records map to JSON, and loads a seed document into
 * a DsWorld through those tables. seed_ds_world takes the seed section by section; typed sections
 * pass through read_seed, which finds the table for a type through its wire_record function.
 * Loading merges into what the world already holds: a keyed record replaces the one under the same
 * key, and a plain list grows. The first error ends the load and comes back as text, with no
 * rollback of what was stored before it; std::nullopt means success.
 */
#include "venlox/testbed/ds_world.hpp"

#include <fmt/format.h>
#include <tuple>

#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/testbed/dm_world.hpp"

namespace venlox::testbed {

namespace {

using ordered_json = nlohmann::ordered_json;
using api::Absent;
using api::field;

// A member marked Absent::or_default may be left out of a seed, so a test can describe a group
// briefly and still get empty lists and default limits. A new member of DsGroup needs its own line
// here, or seeds cannot set it.
constexpr api::WireField<DsGroup> kGroupFields[] = {
    field<&DsGroup::group>("group"),
    field<&DsGroup::channels>("channels", Absent::or_default),
    field<&DsGroup::categories>("categories", Absent::or_default),
    field<&DsGroup::members>("members", Absent::or_default),
    field<&DsGroup::invite_links>("invite_links", Absent::or_default),
    field<&DsGroup::join_requests>("join_requests", Absent::or_default),
    field<&DsGroup::invites>("invites", Absent::or_default),
    field<&DsGroup::emoji>("emoji", Absent::or_default),
    field<&DsGroup::aliases>("aliases", Absent::or_default),
    field<&DsGroup::slug>("slug"),
    field<&DsGroup::membership_version>("membership_version", Absent::or_default),
    field<&DsGroup::departed>("departed", Absent::or_default),
    field<&DsGroup::bots>("bots", Absent::or_default),
    field<&DsGroup::bot_limit>("bot_limit", Absent::or_default),
    field<&DsGroup::bot_apps>("bot_apps", Absent::or_default)};
constexpr api::WireRecord<DsGroup> kGroup{"struct DsGroup", kGroupFields};

// The plain directory has no DMs or blocks. Those are accepted only through DirectorySeed below,
// because they end up in other parts of the world.
constexpr api::WireField<DsDirectory> kDirectoryFields[] = {
    field<&DsDirectory::pending_invites>("pending_invites", Absent::or_default),
    field<&DsDirectory::preferences>("preferences"),
    field<&DsDirectory::channel_mutes>("channel_mutes", Absent::or_default)};
constexpr api::WireRecord<DsDirectory> kDirectory{"struct DsDirectory", kDirectoryFields};

// A seeded user's lists as the bootstrap answers them: the DMs and blocks are turned into
// records, the rest kept as the user's directory.
struct DirectorySeed {
  // Flattened by the table below, so its members sit beside "dms" and "blocks" in the user's
  // object and not under a "kept" key.
  DsDirectory kept;
  // Handed to seed_dm_for with true, while the entries of dm_requests go in with false; that flag
  // is the only difference in how the two lists are loaded.
  std::vector<core::DmChannelWire> dms;
  std::vector<core::DmChannelWire> dm_requests;
  // An entry names just the blocked user and the time. The blocker is the user whose directory is
  // being read, and seed_directories fills it in.
  std::vector<core::BlockedUserWire> blocks;
};
constexpr api::WireField<DirectorySeed> kDirectorySeedFields[] = {
    api::flatten<&DirectorySeed::kept>(),
    field<&DirectorySeed::dms>("dms", Absent::or_default),
    field<&DirectorySeed::dm_requests>("dm_requests", Absent::or_default),
    field<&DirectorySeed::blocks>("blocks", Absent::or_default)};
constexpr api::WireRecord<DirectorySeed> kDirectorySeed{"struct DsDirectory", kDirectorySeedFields};
// DirectorySeed has no name outside this unnamed namespace, so its lookup function stays here too
// and is found through the type argument. The functions for the shared record types stand after
// the namespace closes.
const api::WireRecord<DirectorySeed>& wire_record(std::type_identity<DirectorySeed>) { return kDirectorySeed; }

constexpr api::WireField<DsBlock> kBlockFields[] = {field<&DsBlock::blocker_id>("blocker_id"),
                                                    field<&DsBlock::blocked_id>("blocked_id"),
                                                    field<&DsBlock::blocked_at>("blocked_at")};
constexpr api::WireRecord<DsBlock> kBlock{"struct DsBlock", kBlockFields};

constexpr api::WireField<DsReport> kReportFields[] = {
    field<&DsReport::id>("id"),
    field<&DsReport::reporter_id>("reporter_id"),
    field<&DsReport::reported_id>("reported_id"),
    field<&DsReport::reason>("reason"),
    field<&DsReport::conversation_id>("conversation_id"),
    field<&DsReport::message_id>("message_id"),
    field<&DsReport::received_at_unix>("received_at_unix", Absent::or_default)};
constexpr api::WireRecord<DsReport> kReport{"struct DsReport", kReportFields};

constexpr api::WireField<DsDeviceCert> kDeviceCertFields[] = {
    field<&DsDeviceCert::device_cert>("device_cert"), field<&DsDeviceCert::mls_signature_pub>("mls_signature_pub"),
    field<&DsDeviceCert::mls_signature_pub_pq>("mls_signature_pub_pq"),
    field<&DsDeviceCert::cert_identity_version>("cert_identity_version"),
    field<&DsDeviceCert::cert_issued_at>("cert_issued_at")};
constexpr api::WireRecord<DsDeviceCert> kDeviceCert{"struct DsDeviceCert", kDeviceCertFields};

constexpr api::WireField<DsMessage> kMessageFields[] = {
    field<&DsMessage::id>("id"), field<&DsMessage::conversation_id>("conversation_id"),
    field<&DsMessage::reactions>("reactions", Absent::or_default)};
constexpr api::WireRecord<DsMessage> kMessage{"struct DsMessage", kMessageFields};

constexpr api::WireField<DsLink> kDsLinkFields[] = {
    field<&DsLink::link_id>("link_id"),
    field<&DsLink::user_id>("user_id"),
    field<&DsLink::claim_verifier>("claim_verifier"),
    field<&DsLink::expires_at_unix>("expires_at_unix"),
    field<&DsLink::state>("state"),
    field<&DsLink::failures>("failures", Absent::or_default),
    field<&DsLink::device_id>("device_id"),
    field<&DsLink::device_name>("device_name"),
    field<&DsLink::session_token>("session_token"),
    field<&DsLink::request_id>("request_id"),
    field<&DsLink::link_tag>("link_tag")};
constexpr api::WireRecord<DsLink> kDsLink{"struct DsLink", kDsLinkFields};

constexpr api::WireField<DsOffer> kOfferFields[] = {
    field<&DsOffer::link_id>("link_id"),
    field<&DsOffer::poll_verifier>("poll_verifier"),
    field<&DsOffer::device_id>("device_id"),
    field<&DsOffer::device_name>("device_name"),
    field<&DsOffer::created_at_unix>("created_at_unix", Absent::or_default),
    field<&DsOffer::expires_at_unix>("expires_at_unix"),
    field<&DsOffer::accepted_by>("accepted_by"),
    field<&DsOffer::session_token>("session_token"),
    field<&DsOffer::session_expires_at>("session_expires_at", Absent::or_default)};
constexpr api::WireRecord<DsOffer> kOffer{"struct DsOffer", kOfferFields};

constexpr api::WireField<DsBotPairing> kBotPairingFields[] = {
    field<&DsBotPairing::request>("request"),
    field<&DsBotPairing::code_lookup>("code_lookup"),
    field<&DsBotPairing::mldsa_pub>("mldsa_pub"),
    field<&DsBotPairing::platform>("platform"),
    field<&DsBotPairing::poll_verifier>("poll_verifier"),
    field<&DsBotPairing::state>("state"),
    field<&DsBotPairing::bot_user_id>("bot_user_id"),
    field<&DsBotPairing::group_id>("group_id"),
    field<&DsBotPairing::host_approval>("host_approval")};
constexpr api::WireRecord<DsBotPairing> kBotPairing{"struct DsBotPairing", kBotPairingFields};

// A seed section read by the declaration of T; the error names the section.
template <class T>
std::expected<T, std::string> read_seed(const nlohmann::json& section, std::string_view name) {
  // json and ordered_json are different types, so the section is written out as text and parsed
  // again. The document must stay alive until read_wire has finished with its root.
  const api::JsonDoc doc = api::json_doc_from_value(ordered_json::parse(section.dump()));
  auto read = api::read_wire<T>(doc.root());
  // For a bad record in the groups section the text starts with "groups": in quotes, followed by
  // the codec's own message.
  if (!read) return std::unexpected(fmt::format("\"{}\": {}", name, read.error().text()));
  return std::move(*read);
}

// Records keyed by one of their own texts.
template <class T, class KeyOf>
std::optional<std::string> seed_keyed(std::map<std::string, T>& into, const nlohmann::json& seed, const char* name,
                                      KeyOf key_of) {
  // A missing section is no error: the map keeps what it had, so a later seed can add to one part
  // of the world alone.
  if (!seed.contains(name)) return std::nullopt;
  // The whole section is read before the map is touched, so one bad record leaves this map exactly
  // as it was.
  auto records = read_seed<std::vector<T>>(seed[name], name);
  if (!records) return records.error();
  for (auto& record : *records) {
    // The key is taken as a separate string while the record is still intact, since the record is
    // moved from on the next line.
    std::string key = key_of(record);
    // The last record wins. With two users of id "u1" in the seed, the second replaces the first,
    // and both replace a "u1" the world already had.
    into[std::move(key)] = std::move(record);
  }
  return std::nullopt;
}

// Records added to a list.
template <class T>
std::optional<std::string> seed_appended(std::vector<T>& into, const nlohmann::json& seed, const char* name) {
  if (!seed.contains(name)) return std::nullopt;
  auto records = read_seed<std::vector<T>>(seed[name], name);
  if (!records) return records.error();
  // Nothing is matched against existing entries, so loading the same seed twice leaves two copies
  // of each record, unlike in seed_keyed.
  into.insert(into.end(), records->begin(), records->end());
  return std::nullopt;
}

std::optional<std::string> require_text(const nlohmann::json& record, const char* key, const char* what) {
  // The order of the tests matters: indexing a const json object by a key it lacks is undefined,
  // so contains has to come before the type check. An empty text passes.
  if (!record.is_object() || !record.contains(key) || !record[key].is_string()) {
    return std::string(what) + " needs a text \"" + key + "\"";
  }
  return std::nullopt;
}

// Devices are read by hand and not by a table because the public key arrives as base64 but is kept
// as bytes, and because a seed may update only some members of a device already in the world.
std::optional<std::string> seed_devices(DsWorld& world, const nlohmann::json& devices) {
  for (const auto& d : devices) {
    for (const char* key : {"user_id", "device_id", "public_key"}) {
      if (auto e = require_text(d, key, "a device")) return e;
    }
    auto key = api::base64_decode(d["public_key"].get<std::string>());
    if (!key) return "a device's public_key is not base64: " + key.error().text();
    // The key is the pair of user and device id, so the same device id under two users gives two
    // records. An existing device is reused, and a new one starts out with default members.
    DsDevice& device = world.devices[{d["user_id"].get<std::string>(), d["device_id"].get<std::string>()}];
    device.mldsa_public_key.assign(key->begin(), key->end());
    if (d.contains("name") && d["name"].is_string()) device.name = d["name"].get<std::string>();
    // Unlike the name, this is reset when left out: seeding a revoked device again without
    // "revoked" makes it active.
    device.revoked = d.value("revoked", false);
    for (auto [key, member] : {std::pair{"registered_at", &DsDevice::registered_at},
                               std::pair{"revoked_at", &DsDevice::revoked_at}}) {
      // Missing and null mean the same here: the time the device already has is kept.
      if (!d.contains(key) || d[key].is_null()) continue;
      if (!d[key].is_string()) return std::string("a device's \"") + key + "\" is a text";
      device.*member = d[key].get<std::string>();
    }
    // These two lines keep revoked_at set exactly when revoked is true. A device seeded as revoked
    // without a time gets the current one, and a "revoked_at" given for an active device is
    // dropped. They have to run after the loop that reads the times.
    if (device.revoked && !device.revoked_at) device.revoked_at = api::now_rfc3339();
    if (!device.revoked) device.revoked_at.reset();
    // A null cert does not clear an existing one; it is treated as if it were left out.
    if (d.contains("cert") && !d["cert"].is_null()) {
      auto cert = read_seed<DsDeviceCert>(d["cert"], "cert");
      if (!cert) return cert.error();
      device.cert = std::move(*cert);
    }
  }
  return std::nullopt;
}

// Each user's lists; a list the seed leaves out keeps what the world had.
std::optional<std::string> seed_directories(DsWorld& world, const nlohmann::json& directories) {
  if (!directories.is_object()) return "\"directories\" maps user ids to their lists";
  for (const auto& [user_id, lists] : directories.items()) {
    // After this read, a list that was left out and one given as [] look the same, both empty. The
    // contains checks below therefore ask the raw JSON, or a seed with only "preferences" would
    // wipe the user's pending invites and mutes.
    auto read = read_seed<DirectorySeed>(lists, "directories");
    if (!read) return read.error();
    DsDirectory& dir = world.directories[user_id];
    if (lists.contains("pending_invites")) dir.pending_invites = std::move(read->kept.pending_invites);
    if (lists.contains("preferences")) dir.preferences = std::move(read->kept.preferences);
    if (lists.contains("channel_mutes")) dir.channel_mutes = std::move(read->kept.channel_mutes);
    // No contains check is needed for the two DM lists, since a missing one is empty and its loop
    // does nothing.
    for (const auto& dm : read->dms) seed_dm_for(world, dm, user_id, true);
    for (const auto& dm : read->dm_requests) seed_dm_for(world, dm, user_id, false);
    if (lists.contains("blocks")) {
      // A given "blocks" list replaces the user's own blocks, so [] clears them. Blocks that other
      // users placed on this user have another blocker_id and stay.
      std::erase_if(world.blocks, [&](const DsBlock& b) { return b.blocker_id == user_id; });
      for (const auto& entry : read->blocks) {
        world.blocks.push_back({.blocker_id = user_id, .blocked_id = entry.user_id, .blocked_at = entry.blocked_at});
      }
    }
  }
  return std::nullopt;
}

// The row's members are flattened, so an enrollment in a seed is the row's own object with
// "request_body" and "expires_at_unix" added to it.
constexpr api::WireField<DsEnrollment> kEnrollmentFields[] = {
    api::flatten<&DsEnrollment::row>(), api::field<&DsEnrollment::request_body>("request_body"),
    api::field<&DsEnrollment::expires_at_unix>("expires_at_unix")};
constexpr api::WireRecord<DsEnrollment> kEnrollment{"struct DsEnrollment", kEnrollmentFields};

}  // namespace

// These functions give other files access to the tables, which are private to this one. The
// std::type_identity argument carries no data and only selects the overload by type.
const api::WireRecord<DsBlock>& wire_record(std::type_identity<DsBlock>) { return kBlock; }
const api::WireRecord<DsReport>& wire_record(std::type_identity<DsReport>) { return kReport; }
const api::WireRecord<DsEnrollment>& wire_record(std::type_identity<DsEnrollment>) { return kEnrollment; }
const api::WireRecord<DsLink>& wire_record(std::type_identity<DsLink>) { return kDsLink; }
const api::WireRecord<DsOffer>& wire_record(std::type_identity<DsOffer>) { return kOffer; }
const api::WireRecord<DsBotPairing>& wire_record(std::type_identity<DsBotPairing>) { return kBotPairing; }
const api::WireRecord<DsDeviceCert>& wire_record(std::type_identity<DsDeviceCert>) { return kDeviceCert; }
const api::WireRecord<DsGroup>& wire_record(std::type_identity<DsGroup>) { return kGroup; }
const api::WireRecord<DsDirectory>& wire_record(std::type_identity<DsDirectory>) { return kDirectory; }
const api::WireRecord<DsMessage>& wire_record(std::type_identity<DsMessage>) { return kMessage; }

std::optional<std::string> seed_ds_world(DsWorld& world, const nlohmann::json& seed) {
  if (!seed.is_object()) return "the seed is a JSON object";
  if (auto e = seed_keyed(world.users, seed, "users", [](const core::UserWire& u) { return u.id; })) return e;
  if (auto e = seed_keyed(world.accounts, seed, "accounts", [](const core::AccountStatus& a) { return a.user_id; })) {
    return e;
  }
  if (seed.contains("devices")) {
    if (auto e = seed_devices(world, seed["devices"])) return e;
  }
  // The three sections are all maps from text to text, so one loop fills them through member
  // pointers. The third value completes the error, as in "sessions" maps tokens to user ids.
  for (auto [key, member, what] : {std::tuple{"sessions", &DsWorld::sessions, "tokens to user ids"},
                                   std::tuple{"session_devices", &DsWorld::session_devices, "tokens to device ids"},
                                   std::tuple{"email_changes", &DsWorld::email_changes, "user ids to addresses"}}) {
    if (!seed.contains(key)) continue;
    for (const auto& [from, to] : seed[key].items()) {
      if (!to.is_string()) return fmt::format("\"{}\" maps {}", key, what);
      (world.*member)[from] = to.get<std::string>();
    }
  }
  // The key must be the row's id, because the enrollment routes look requests up by that same id.
  if (auto e = seed_keyed(world.enrollments, seed, "enrollments", [](const DsEnrollment& r) { return r.row.id; })) {
    return e;
  }
  if (auto e = seed_keyed(world.links, seed, "links", [](const DsLink& l) { return l.link_id; })) return e;
  if (auto e = seed_keyed(world.offers, seed, "offers", [](const DsOffer& o) { return o.link_id; })) return e;
  if (auto e = seed_keyed(world.bot_pairings, seed, "bot_pairings",
                          [](const DsBotPairing& p) { return p.request.request_id; })) {
    return e;
  }
  if (seed.contains("sealed_identities")) {
    if (!seed["sealed_identities"].is_object()) return "\"sealed_identities\" maps user ids to sealed seeds";
    for (const auto& [user, sealed] : seed["sealed_identities"].items()) {
      // Sealed values are stored as whatever JSON the seed gives, with no check of their shape.
      // The round trip through text only changes the JSON type.
      world.sealed_identities[user] = ordered_json::parse(sealed.dump());
    }
  }
  if (auto e = seed_keyed(world.groups, seed, "groups", [](const DsGroup& g) { return g.group.id; })) return e;
  // Must run before the top-level "blocks" section. A directory's own "blocks" list erases the
  // user's earlier blocks, so in the opposite order it would remove entries the same seed had just
  // appended.
  if (seed.contains("directories")) {
    if (auto e = seed_directories(world, seed["directories"])) return e;
  }
  if (auto e = seed_keyed(world.dm_channels, seed, "dm_channels", [](const core::DmChannelWire& d) { return d.id; })) {
    return e;
  }
  if (auto e = seed_appended(world.blocks, seed, "blocks")) return e;
  if (auto e = seed_appended(world.reports, seed, "reports")) return e;
  if (auto e = seed_keyed(world.messages, seed, "messages", [](const DsMessage& m) { return m.id; })) return e;
  // The key is made from user and device id together by the shared key function, so that any code
  // using the same function reaches the same entry. Device cursors below do likewise with three
  // ids.
  if (auto e = seed_keyed(world.key_packages, seed, "key_packages", [](const DsKeyPackageStock& s) {
        return key_package_stock_key(s.user_id, s.device_id);
      })) {
    return e;
  }
  if (auto e = seed_keyed(world.emoji_objects, seed, "emoji_objects",
                          [](const core::EmojiObject& o) { return o.content_hash; })) {
    return e;
  }
  if (auto e = seed_keyed(world.room_identities, seed, "room_identities",
                          [](const core::ResolvedIdentity& i) { return i.identity; })) {
    return e;
  }
  if (auto e = seed_keyed(world.conversations, seed, "conversations", [](const DsConversation& c) { return c.id; })) {
    return e;
  }
  if (auto e = seed_keyed(world.envelope_logs, seed, "envelope_logs",
                          [](const DsEnvelopeLog& l) { return l.conversation_id; })) {
    return e;
  }
  if (auto e = seed_keyed(world.device_cursors, seed, "device_cursors", [](const DsDeviceCursor& c) {
        return device_cursor_key(c.user_id, c.device_id, c.conversation_id);
      })) {
    return e;
  }
  // Follows the same contract as the helpers here: an error text ends the load, and std::nullopt
  // lets it go on.
  if (auto e = seed_invite_world(world, seed)) return e;
  if (seed.contains("livekit_url")) {
    if (!seed["livekit_url"].is_string()) return "\"livekit_url\" is a text";
    world.livekit_url = seed["livekit_url"].get<std::string>();
  }
  if (seed.contains("identity_rooms")) {
    const auto& rooms = seed["identity_rooms"];
    if (!rooms.is_object()) return "\"identity_rooms\" is an object of texts";
    // Entries are stored one at a time, so those ahead of a value that is not a text remain in the
    // world when the error is returned.
    for (const auto& [identity, room] : rooms.items()) {
      if (!room.is_string()) return "\"identity_rooms\" is an object of texts";
      world.identity_rooms[identity] = room.get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace venlox::testbed
