#pragma once
// The routes of a conversation's sealed keys, one machinery for each kind of key (the file key
// ring, the pin key). Only a member acting from a registered device reads or writes a
// keystate; the sealed value is stored as sent and never opened. A write names its signer as
// `actor_id` and the signer's device as `device_id`, at a (generation, epoch) the
// conversation's group has reached (else it is refused). The kind's rule says which writes
// are taken; anything else is answered {"status":"ok","updated":false} (the program's record
// of the write's answer) and changes nothing.
// Every write, taken or not, is logged for the tests.
//
// A kind is a KeystateRecords (its records and where the world keeps them) that says:
//   refusal(write)   what is wrong with the write's sealed parts, if anything
//   incoming(write)  the record a taken write stores
//   taken(stored, write, incoming)
//   logged(write)    its own terms of a write's log entry (after "conversation_id")
//   shown(stored)    its own terms of the test view of a stored keystate (before "generation";
//                    none unless it says so)
#include <optional>
#include <string>
#include <string_view>

#include "ds_route_helpers.hpp"
#include "venlox/testbed/keystate_world.hpp"
#include "venlox/testbed/route_table.hpp"

namespace venlox::testbed::ds_routes {

// The stored form of both kinds of keystate (their records differ only in the sealed value's).
template <class Stored>
constexpr api::WireField<DsKeystate<Stored>> kKeystateFields[] = {
    api::field<&DsKeystate<Stored>::conversation_id>("conversation_id"),
    api::field<&DsKeystate<Stored>::keystate>("keystate"), api::field<&DsKeystate<Stored>::device_id>("device_id"),
    api::field<&DsKeystate<Stored>::actor_id>("actor_id")};

template <class ReadRequestRecord, class ReadAnswerRecord, class WriteRecord, class WriteAnswerRecord, auto kKept,
          auto kWrites>
struct KeystateRecords {
  using ReadRequest = ReadRequestRecord;
  using ReadAnswer = ReadAnswerRecord;
  using Write = WriteRecord;
  using WriteAnswer = WriteAnswerRecord;
  using Stored = typename decltype(ReadAnswer::keystate)::value_type;
  static constexpr auto kept = kKept;
  static constexpr auto writes = kWrites;
  static ordered_json shown(const Stored&) { return ordered_json::object(); }
};

template <class Kind>
Response read_keystate(const DsCaller& caller, const typename Kind::ReadRequest& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  if (!member_home(caller, world, body.conversation_id)) return forbidden("not a member of this conversation");
  typename Kind::ReadAnswer answer;
  const auto& kept = world.*Kind::kept;
  if (auto found = kept.find(body.conversation_id); found != kept.end()) answer.keystate = found->second.keystate;
  return record_response(answer);
}

template <class Kind>
Response write_keystate(const DsCaller& caller, const typename Kind::Write& body, DsWorld& world) {
  if (auto refused = check_keystate_writer(caller, body.actor_id, body.device_id)) return *refused;
  const DsConversation* home = member_home(caller, world, body.conversation_id);
  if (!home) return forbidden("not a member of this conversation");
  if (auto refused = check_position_reached(*home, body.generation, body.epoch)) return *refused;
  if (auto refused = Kind::refusal(body)) return *refused;
  const typename Kind::Stored incoming = Kind::incoming(body);
  auto& kept = world.*Kind::kept;
  std::optional<typename Kind::Stored> stored;
  if (auto found = kept.find(body.conversation_id); found != kept.end()) stored = found->second.keystate;
  const bool taken = Kind::taken(stored, body, incoming);
  if (taken) {
    kept[body.conversation_id] = DsKeystate<typename Kind::Stored>{.conversation_id = body.conversation_id,
                                                                   .keystate = incoming,
                                                                   .device_id = body.device_id,
                                                                   .actor_id = caller.user_id};
  }
  ordered_json entry{{"conversation_id", body.conversation_id}};
  const ordered_json own_terms = Kind::logged(body);
  for (const auto& [key, value] : own_terms.items()) entry[key] = value;
  entry["generation"] = body.generation;
  entry["epoch"] = body.epoch;
  entry["device_id"] = body.device_id;
  entry["actor_id"] = caller.user_id;
  entry["updated"] = taken;
  (world.*Kind::writes).push_back(std::move(entry));
  return record_response(typename Kind::WriteAnswer{.status = "ok", .updated = taken});
}

// What the tests see of a conversation's stored keystate (never the sealed value); null
// before a mint.
template <class Kind>
ordered_json shown_keystate(const DsWorld& world, const std::string& conversation_id) {
  const auto& kept = world.*Kind::kept;
  const auto found = kept.find(conversation_id);
  if (found == kept.end()) return nullptr;
  const auto& k = found->second;
  ordered_json shown = Kind::shown(k.keystate);
  shown["generation"] = k.keystate.generation;
  shown["epoch"] = k.keystate.epoch;
  shown["device_id"] = k.device_id;
  shown["actor_id"] = k.actor_id;
  return shown;
}

template <class Kind>
void register_keystate_routes(RouteTable& routes, std::string_view read_path, std::string_view write_path) {
  routes.add("POST", std::string(read_path), signed_route(read_keystate<Kind>));
  routes.add("POST", std::string(write_path), signed_route(write_keystate<Kind>));
}

}  // namespace venlox::testbed::ds_routes
