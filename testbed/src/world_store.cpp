/*
 * Turns a DsWorld into one JSON document and back, and loads that document from a file. Writing
 * goes through world_sections_json, which can leave some sections out; world_to_json builds on it
 * and puts the full envelope logs in. Reading lets seed_ds_world fill an empty world first, then
 * takes the remaining sections one by one, each of them optional. The first section that does not
 * read ends the attempt, and load_world then sets the file aside and starts with an empty world. A
 * section added to the writer needs a matching reader, or its state is lost on the next load.
 */
#include "venlox/testbed/world_store.hpp"

#include <system_error>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/testbed/private_files.hpp"
#include "venlox/testbed/startup.hpp"

namespace venlox::testbed {

namespace {

using ordered_json = nlohmann::ordered_json;

// Raised when the document's form changes, so an older testbed refuses a newer file.
constexpr int kWorldFormat = 1;

// Writes the records as a list and drops the map keys, so it suits maps whose key can be found
// again in the record. The reader of "pin_keystates", for one, takes the key back from each
// record's conversation_id.
template <class Map>
ordered_json values_of(const Map& records) {
  ordered_json out = ordered_json::array();
  for (const auto& [key, record] : records) out.push_back(api::to_wire_json(record));
  return out;
}

ordered_json devices_json(const DsWorld& world) {
  ordered_json out = ordered_json::array();
  // The map key is a pair, and both halves go into the record: a device under ("u1", "d1") is
  // written with user_id "u1" and device_id "d1". The public key is bytes, which JSON cannot hold,
  // hence the base64.
  for (const auto& [key, device] : world.devices) {
    out.push_back({{"user_id", key.first},
                   {"device_id", key.second},
                   {"public_key", api::base64_encode(device.mldsa_public_key)},
                   {"name", api::text_or_null(device.name)},
                   {"revoked", device.revoked},
                   {"cert", api::to_wire_json(device.cert)},
                   {"registered_at", api::text_or_null(device.registered_at)},
                   {"revoked_at", api::text_or_null(device.revoked_at)}});
  }
  return out;
}

ordered_json directories_json(const DsWorld& world) {
  // Starts as an explicit object, since a default ordered_json is null and a world without
  // directories would then be written as null instead of {}.
  ordered_json out = ordered_json::object();
  for (const auto& [user_id, d] : world.directories) out[user_id] = api::to_wire_json(d);
  return out;
}

// The write logs a test reads back through /_test/ds/writes.
const std::pair<const char*, std::vector<ordered_json> DsWorld::*> kWriteLogs[] = {
    {"room_tokens", &DsWorld::issued_room_tokens},
    {"message_deletes", &DsWorld::message_deletes},
    {"reaction_changes", &DsWorld::reaction_changes},
    {"attachment_deletes", &DsWorld::attachment_deletes},
    {"attachment_releases", &DsWorld::attachment_releases},
    {"attachment_registers", &DsWorld::attachment_registers},
    {"file_keystate_writes", &DsWorld::file_keystate_writes},
    {"pin_keystate_writes", &DsWorld::pin_keystate_writes},
    {"collected_objects", &DsWorld::collected_objects},
    {"device_revocations", &DsWorld::device_revocations},
    {"security_events", &DsWorld::security_events},
    {"sent_data", &DsWorld::sent_data},
    {"device_logouts", &DsWorld::device_logouts},
    {"push_token_releases", &DsWorld::push_token_releases},
    {"account_deletions", &DsWorld::account_deletions},
    {"bot_changes", &DsWorld::bot_changes},
    {"push_dismissals", &DsWorld::push_dismissals},
    {"push_activity", &DsWorld::push_activity},
};

// The sealed blobs the service keeps per user, by the document key they are kept under.
const std::pair<const char*, std::map<std::string, core::EncryptedReadCursors> DsWorld::*> kUserBlobs[] = {
    {"read_cursor_blobs", &DsWorld::read_cursor_blobs},
    {"verification_blobs", &DsWorld::verification_blobs},
};

// The upload records: registered objects, the states a test set, the emoji collections.
std::optional<std::string> read_attachment_world(const nlohmann::json& document, DsWorld& world) {
  // The conversions below throw when a section has the wrong shape, and the catch turns that into
  // the returned text. Sections read before the failure stay in world, so a caller has to drop the
  // world on an error, as world_from_json does. A missing section leaves its field as it was.
  try {
    if (document.contains("registered_objects")) {
      world.registered_objects = document.at("registered_objects").get<std::map<std::string, std::string>>();
    }
    if (document.contains("registered_at")) {
      world.registered_at = document.at("registered_at").get<std::map<std::string, std::int64_t>>();
    }
    if (document.contains("unnamed_object_grace_secs")) {
      world.unnamed_object_grace_secs = document.at("unnamed_object_grace_secs").get<std::int64_t>();
    }
    if (document.contains("attachment_states")) {
      world.attachment_states = document.at("attachment_states").get<std::map<std::string, std::string>>();
    }
    if (document.contains("busy_claims_left")) {
      world.busy_claims_left = document.at("busy_claims_left").get<std::map<std::string, std::uint64_t>>();
    }
    if (document.contains("blocked_app_hashes")) {
      world.blocked_app_hashes = document.at("blocked_app_hashes").get<std::set<std::string>>();
    }
    if (document.contains("emoji_collection_keys")) {
      world.emoji_collection_keys =
          document.at("emoji_collection_keys").get<std::map<std::string, std::set<std::string>>>();
    }
  } catch (const nlohmann::json::exception& error) {
    return fmt::format("the upload records do not read: {}", error.what());
  }
  return std::nullopt;
}

std::optional<std::string> read_write_logs(const nlohmann::json& writes, DsWorld& world) {
  if (!writes.is_object()) return "\"writes\" is an object of lists";
  // The table drives the reading as well as write_logs_json, so a log added there is covered both
  // ways. A name in the document that the table lacks is passed over without an error.
  for (const auto& [name, member] : kWriteLogs) {
    if (!writes.contains(name)) continue;
    const auto& list = writes.at(name);
    if (!list.is_array()) return fmt::format("\"writes\".\"{}\" is a list", name);
    // The logs hold ordered_json while the document is plain json, so each entry goes over as
    // text. Entries are appended to what the log already holds.
    for (const auto& entry : list) (world.*member).push_back(ordered_json::parse(entry.dump()));
  }
  return std::nullopt;
}

// Each log without its envelopes: they are kept one by one beside the other sections.
ordered_json envelope_log_heads_json(const DsWorld& world) {
  ordered_json out = ordered_json::array();
  for (const auto& [id, log] : world.envelope_logs) {
    out.push_back(api::to_wire_json(DsEnvelopeLog{.conversation_id = id, .last_seq = log.last_seq}));
  }
  return out;
}

// Gives back an empty world with the reason in problem. kept_aside is set just when the move
// worked; otherwise problem carries both the read failure and the move failure.
LoadedWorld set_aside(const std::filesystem::path& file, const std::string& why) {
  LoadedWorld out;
  auto aside = move_aside(file);
  if (aside) {
    out.problem = fmt::format("{} cannot be read ({}); kept as {}, starting with an empty world", file.string(),
                              why, aside->string());
    out.kept_aside = *aside;
  } else {
    out.problem = fmt::format("{} cannot be read ({}) nor moved aside ({}); starting with an empty world",
                              file.string(), why, aside.error());
  }
  return out;
}

}  // namespace

nlohmann::ordered_json write_logs_json(const DsWorld& world) {
  ordered_json writes = ordered_json::object();
  // A log without entries is written too, as an empty list, so the section names each log in the
  // table.
  for (const auto& [name, member] : kWriteLogs) writes[name] = world.*member;
  return writes;
}

ordered_json envelope_post_sections_json(const DsWorld& world) {
  ordered_json out;
  out["envelope_logs"] = envelope_log_heads_json(world);
  out["next_arrival"] = world.next_arrival;
  return out;
}

// left_out is honoured for "accounts", "devices", "key_packages", "conversations" and
// "history_transfers" alone. Passing "accounts" drops that key from the document, while passing
// "users" changes nothing. A dropped section is absent, not empty, so a reader of the result
// cannot tell it from one that was never written.
ordered_json world_sections_json(const DsWorld& world, const SectionNames& left_out) {
  ordered_json out;
  out["format"] = kWorldFormat;
  out["users"] = values_of(world.users);
  if (!left_out.contains("accounts")) out["accounts"] = values_of(world.accounts);
  if (!left_out.contains("devices")) out["devices"] = devices_json(world);
  out["sessions"] = world.sessions;
  out["session_devices"] = world.session_devices;
  out["email_changes"] = world.email_changes;
  out["enrollments"] = values_of(world.enrollments);
  out["links"] = values_of(world.links);
  out["offers"] = values_of(world.offers);
  out["bot_pairings"] = values_of(world.bot_pairings);
  out["sealed_identities"] = ordered_json(world.sealed_identities);
  out["groups"] = values_of(world.groups);
  out["directories"] = directories_json(world);
  out["dm_channels"] = values_of(world.dm_channels);
  out["blocks"] = api::to_wire_json(world.blocks);
  out["reports"] = api::to_wire_json(world.reports);
  out["messages"] = values_of(world.messages);
  if (!left_out.contains("key_packages")) out["key_packages"] = values_of(world.key_packages);
  out["emoji_objects"] = values_of(world.emoji_objects);
  out["room_identities"] = values_of(world.room_identities);
  out["identity_rooms"] = world.identity_rooms;
  out["identity_uses"] = world.identity_uses;
  out["next_identity_use"] = world.next_identity_use;
  out["livekit_url"] = world.livekit_url;
  out["next_token"] = world.next_token;
  if (!left_out.contains("conversations")) out["conversations"] = values_of(world.conversations);
  ordered_json post_sections = envelope_post_sections_json(world);
  // Taken over key by key so that both sections land at this place in the document. What arrives
  // under "envelope_logs" are the heads without envelopes, which world_to_json replaces later.
  for (auto section = post_sections.begin(); section != post_sections.end(); ++section)
    out[section.key()] = std::move(section.value());
  out["device_cursors"] = values_of(world.device_cursors);
  out["deleted_envelopes"] = world.deleted_envelopes;
  out["attachment_refs"] = world.attachment_refs;
  out["registered_objects"] = world.registered_objects;
  out["registered_at"] = world.registered_at;
  out["unnamed_object_grace_secs"] = world.unnamed_object_grace_secs;
  out["attachment_states"] = world.attachment_states;
  out["busy_claims_left"] = world.busy_claims_left;
  out["emoji_collection_keys"] = world.emoji_collection_keys;
  // The same table is walked in world_from_json, so a new blob map needs one entry there and no
  // further code.
  for (const auto& [key, member] : kUserBlobs) {
    ordered_json blobs = ordered_json::object();
    for (const auto& [user_id, blob] : world.*member) blobs[user_id] = api::to_wire_json(blob);
    out[key] = std::move(blobs);
  }
  out["blocked_app_hashes"] = world.blocked_app_hashes;
  out["file_keystates"] = values_of(world.file_keystates);
  out["pin_keystates"] = values_of(world.pin_keystates);
  // Keyed by conversation id, because the reader takes the id from the key and the value is just
  // the list of pins. "vault_entries" below does the same with user ids.
  ordered_json pins = ordered_json::object();
  for (const auto& [conversation_id, stored] : world.pins) pins[conversation_id] = api::to_wire_json(stored);
  out["pins"] = std::move(pins);
  ordered_json vault = ordered_json::object();
  for (const auto& [user_id, entries] : world.vault_entries) vault[user_id] = api::to_wire_json(entries);
  out["vault_entries"] = std::move(vault);
  // Adds its sections straight to out and is not given left_out, so those sections cannot be left
  // out here.
  invite_world_to_json(world, out);
  if (!left_out.contains("history_transfers")) out["history_transfers"] = values_of(world.history_transfers);
  out["writes"] = write_logs_json(world);
  return out;
}

ordered_json world_to_json(const DsWorld& world) {
  ordered_json out = world_sections_json(world);
  // Replaces the heads that world_sections_json wrote with the full logs. An ordered_json keeps an
  // existing key in its place, so the order of the sections does not change.
  out["envelope_logs"] = values_of(world.envelope_logs);
  out["envelope_posters"] = world.envelope_posters;
  return out;
}

std::expected<DsWorld, std::string> world_from_json(const nlohmann::json& document) {
  if (!document.is_object()) return std::unexpected(std::string("the world is a JSON object"));
  // Checked before anything else is read, so a document of another form is refused whole. With
  // kWorldFormat at 1, a "format" of 2, of "1" as a text, or none at all ends here.
  if (!document.contains("format") || document.at("format") != kWorldFormat) {
    return std::unexpected(fmt::format("the world's \"format\" is not {}", kWorldFormat));
  }
  DsWorld world;
  // Runs before the sections below, which then assign over or add to what it left in the world. A
  // section missing from the document keeps the seeded or default value.
  if (auto error = seed_ds_world(world, document)) return std::unexpected(*error);
  if (document.contains("next_token")) {
    const auto& next = document.at("next_token");
    // Refuses -1, 1.5 and "7". The test looks at how the number is stored, so a json value built
    // in code from a signed 7 is refused as well, while a parsed 7 passes. The other counters
    // below follow the same rule.
    if (!next.is_number_unsigned()) return std::unexpected(std::string("\"next_token\" is a whole number"));
    world.next_token = next.get<std::uint64_t>();
  }
  if (document.contains("identity_uses")) {
    const auto& uses = document.at("identity_uses");
    if (!uses.is_object()) return std::unexpected(std::string("\"identity_uses\" maps identities to whole numbers"));
    for (const auto& [identity, use] : uses.items()) {
      if (!use.is_number_unsigned()) return std::unexpected(fmt::format("\"identity_uses\".\"{}\" is a whole number", identity));
      world.identity_uses[identity] = use.get<std::uint64_t>();
    }
  }
  if (document.contains("next_identity_use")) {
    const auto& next = document.at("next_identity_use");
    if (!next.is_number_unsigned()) return std::unexpected(std::string("\"next_identity_use\" is a whole number"));
    world.next_identity_use = next.get<std::uint64_t>();
  }
  if (document.contains("next_arrival")) {
    const auto& next = document.at("next_arrival");
    if (!next.is_number_unsigned()) return std::unexpected(std::string("\"next_arrival\" is a whole number"));
    world.next_arrival = next.get<std::uint64_t>();
  }
  // Written by world_to_json but not by world_sections_json, so a document made by the latter
  // alone comes without it.
  if (document.contains("envelope_posters")) {
    const auto& posters = document.at("envelope_posters");
    if (!posters.is_object()) return std::unexpected(std::string("\"envelope_posters\" maps envelope ids to user ids"));
    for (const auto& [id, user] : posters.items()) {
      if (!user.is_string()) return std::unexpected(fmt::format("\"envelope_posters\".\"{}\" is a text", id));
      world.envelope_posters[id] = user.get<std::string>();
    }
  }
  if (document.contains("deleted_envelopes")) {
    const auto& deleted = document.at("deleted_envelopes");
    if (!deleted.is_array()) return std::unexpected(std::string("\"deleted_envelopes\" is a list of ids"));
    for (const auto& id : deleted) {
      if (!id.is_string()) return std::unexpected(std::string("\"deleted_envelopes\" holds texts"));
      world.deleted_envelopes.insert(id.get<std::string>());
    }
  }
  if (document.contains("attachment_refs")) {
    const auto& refs = document.at("attachment_refs");
    if (!refs.is_object()) return std::unexpected(std::string("\"attachment_refs\" maps content hashes to ids"));
    for (const auto& [hash, ids] : refs.items()) {
      if (!ids.is_array()) return std::unexpected(fmt::format("\"attachment_refs\".\"{}\" is a list", hash));
      for (const auto& id : ids) {
        if (!id.is_string()) return std::unexpected(fmt::format("\"attachment_refs\".\"{}\" holds texts", hash));
        // The entry for a hash comes into being with its first id. {"h1": [], "h2": ["a"]} adds
        // "h2" and no entry for "h1".
        world.attachment_refs[hash].insert(id.get<std::string>());
      }
    }
  }
  // Gets the whole document, since its sections sit at the top level and not under a key of their
  // own.
  if (auto error = read_attachment_world(document, world)) return std::unexpected(*error);
  if (document.contains("writes")) {
    if (auto error = read_write_logs(document.at("writes"), world)) return std::unexpected(*error);
  }
  for (const auto& [key, member] : kUserBlobs) {
    if (!document.contains(key)) continue;
    const auto& blobs = document.at(key);
    if (!blobs.is_object()) return std::unexpected(fmt::format("\"{}\" maps user ids to blobs", key));
    for (const auto& [user_id, blob] : blobs.items()) {
      // The wire reader takes text, so each value is dumped and parsed again. That way it is read
      // by the rules for its record type, and the error text can name the user it belongs to.
      auto read = api::read_wire_text<core::EncryptedReadCursors>(blob.dump());
      if (!read) return std::unexpected(fmt::format("\"{}\".\"{}\": {}", key, user_id, read.error().text()));
      (world.*member)[user_id] = std::move(*read);
    }
  }
  if (document.contains("pin_keystates")) {
    const auto& keystates = document.at("pin_keystates");
    if (!keystates.is_array()) return std::unexpected(std::string("\"pin_keystates\" is a list"));
    for (const auto& entry : keystates) {
      auto read = api::read_wire_text<DsPinKeystate>(entry.dump());
      if (!read) return std::unexpected(fmt::format("\"pin_keystates\": {}", read.error().text()));
      // std::move is a mere cast, and the map looks up conversation_id before the assignment moves
      // the record, so the key is still whole. Two entries for one conversation leave the later
      // one. "history_transfers" and "file_keystates" below are keyed in the same manner.
      world.pin_keystates[read->conversation_id] = std::move(*read);
    }
  }
  if (document.contains("pins")) {
    const auto& pins = document.at("pins");
    if (!pins.is_object()) return std::unexpected(std::string("\"pins\" is an object"));
    for (const auto& [conversation_id, stored] : pins.items()) {
      // One pin that does not read fails the whole list, and with it the whole world; no part of a
      // conversation's pins is kept.
      auto read = api::read_wire_text<std::vector<core::StoredPin>>(stored.dump());
      if (!read) return std::unexpected(fmt::format("\"pins\": {}", read.error().text()));
      world.pins[conversation_id] = std::move(*read);
    }
  }
  if (document.contains("vault_entries")) {
    const auto& vault = document.at("vault_entries");
    if (!vault.is_object()) return std::unexpected(std::string("\"vault_entries\" is an object"));
    for (const auto& [user_id, entries] : vault.items()) {
      auto read = api::read_wire_text<std::vector<DsVaultEntry>>(entries.dump());
      if (!read) return std::unexpected(fmt::format("\"vault_entries\": {}", read.error().text()));
      world.vault_entries[user_id] = std::move(*read);
    }
  }
  if (document.contains("history_transfers")) {
    const auto& transfers = document.at("history_transfers");
    if (!transfers.is_array()) return std::unexpected(std::string("\"history_transfers\" is a list"));
    for (const auto& entry : transfers) {
      auto read = api::read_wire_text<DsHistoryTransfer>(entry.dump());
      if (!read) return std::unexpected(fmt::format("\"history_transfers\": {}", read.error().text()));
      // Keyed by the transfer's own id, which is why the section is a list and not an object.
      world.history_transfers[read->transfer_id] = std::move(*read);
    }
  }
  if (document.contains("file_keystates")) {
    const auto& keystates = document.at("file_keystates");
    if (!keystates.is_array()) return std::unexpected(std::string("\"file_keystates\" is a list"));
    for (const auto& entry : keystates) {
      auto read = api::read_wire_text<DsFileKeystate>(entry.dump());
      if (!read) return std::unexpected(fmt::format("\"file_keystates\": {}", read.error().text()));
      world.file_keystates[read->conversation_id] = std::move(*read);
    }
  }
  return world;
}

LoadedWorld load_world(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) {
    // A missing file is the ordinary first start: an empty world and no problem to report. Other
    // read errors are set aside like a damaged file, so that the caller hears of them.
    if (bytes.error() == std::errc::no_such_file_or_directory) return {};
    return set_aside(file, bytes.error().message());
  }
  // The view borrows from bytes, which has to outlive the parse; it lives until the function
  // returns.
  auto parsed = api::parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return set_aside(file, parsed.error().text());
  // world_from_json takes plain json, which sorts object keys, so the order of keys in the file
  // plays no part from here on.
  auto world = world_from_json(nlohmann::json(parsed->root().to_ordered_json()));
  if (!world) return set_aside(file, world.error());
  return LoadedWorld{.world = std::move(*world)};
}

}  // namespace venlox::testbed
