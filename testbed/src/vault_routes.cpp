// Each user's vault as the delivery service keeps it: entries saved by id, read back whole and
// deleted by id. A first save was last changed when it was made (updated_at is its created_at);
// a later save keeps the first created_at and, when it changes the entry, takes the service's
// clock as updated_at; a resend of the same sealed entry changes nothing. Deleted
// by id, only by the user they belong to. The service never opens an entry; it keeps the
// content hashes a save names, so a file is collected only when nothing names it.
#include <fmt/format.h>

#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

constexpr api::WireField<DsVaultEntry> kDsVaultEntryFields[] = {
    api::field<&DsVaultEntry::stored>("stored"), api::field<&DsVaultEntry::attachment_hashes>("attachment_hashes")};
constexpr api::WireRecord<DsVaultEntry> kDsVaultEntry{"struct DsVaultEntry", kDsVaultEntryFields};

std::optional<Response> check_vault_owner(const DsCaller& caller, const std::string& user_id) {
  if (user_id != caller.user_id) return forbidden("user_id is not the signing user");
  return std::nullopt;
}

Response read_vault(const DsCaller& caller, const core::VaultReadRequest& body, const DsWorld& world) {
  if (auto refused = check_vault_owner(caller, body.user_id)) return *refused;
  core::VaultMessagesResponse answer;
  if (auto found = world.vault_entries.find(caller.user_id); found != world.vault_entries.end()) {
    for (const auto& entry : found->second) answer.messages.push_back(entry.stored);
  }
  return record_response(answer);
}

Response save_vault(const DsCaller& caller, const core::VaultSaveRequest& body, ServerState& state) {
  if (auto refused = check_vault_owner(caller, body.user_id)) return *refused;
  if (body.id.empty() || body.id.size() > 64) return bad_request("\"id\" must be 1 to 64 characters");
  if (body.created_at.empty()) return bad_request("\"created_at\" is empty");
  auto nonce = api::base64_decode(body.nonce);
  if (!nonce || nonce->size() != 12) return bad_request("\"nonce\" is not 12 bytes of base64");
  auto blob = api::base64_decode(body.blob);
  if (!blob || blob->size() < 16) return bad_request("\"blob\" is not a sealed entry in base64");
  if (std::ranges::any_of(body.attachment_hashes, [](const std::string& h) { return h.empty(); }))
    return bad_request("\"attachment_hashes\" holds an empty hash");
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(state.clock.now());
  auto& entries = state.ds.vault_entries[caller.user_id];
  auto existing = std::ranges::find_if(entries, [&](const DsVaultEntry& e) { return e.stored.id == body.id; });
  DsVaultEntry saved{.stored = core::StoredVaultMessage{.id = body.id,
                                                        .nonce = body.nonce,
                                                        .blob = body.blob,
                                                        .created_at = body.created_at,
                                                        .updated_at = body.created_at},
                     .attachment_hashes = body.attachment_hashes};
  if (existing == entries.end()) {
    entries.push_back(std::move(saved));
  } else if (existing->stored.nonce != body.nonce || existing->stored.blob != body.blob ||
             existing->attachment_hashes != body.attachment_hashes) {
    saved.stored.created_at = existing->stored.created_at;
    saved.stored.updated_at = api::format_rfc3339_z(now);
    *existing = std::move(saved);
  }
  return no_content();
}

Response delete_vault(const DsCaller& caller, const core::VaultDeleteRequest& body, DsWorld& world) {
  if (auto refused = check_vault_owner(caller, body.user_id)) return *refused;
  if (auto found = world.vault_entries.find(caller.user_id); found != world.vault_entries.end()) {
    std::erase_if(found->second, [&](const DsVaultEntry& e) { return e.stored.id == body.id; });
    if (found->second.empty()) world.vault_entries.erase(found);
  }
  return no_content();
}

}  // namespace

const api::WireRecord<DsVaultEntry>& wire_record(std::type_identity<DsVaultEntry>) { return kDsVaultEntry; }

bool vault_names_hash(const DsWorld& world, const std::string& content_hash) {
  for (const auto& [user_id, entries] : world.vault_entries) {
    for (const auto& entry : entries) {
      if (std::ranges::find(entry.attachment_hashes, content_hash) != entry.attachment_hashes.end()) return true;
    }
  }
  return false;
}

void register_vault_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kVaultReadPath), signed_route(read_vault));
  routes.add("POST", std::string(core::kVaultSavePath), signed_route(save_vault));
  routes.add("POST", std::string(core::kVaultDeletePath), signed_route(delete_vault));
  // The entries stored for ?user_id=, sealed as saved: {"entries": [{id, nonce, blob,
  // created_at, updated_at, attachment_hashes}]}.
  routes.add("GET", "/_test/ds/vault", [](const Request& request, ServerState& state) {
    const auto wanted = request.query_param("user_id");
    if (!wanted) return bad_request("needs ?user_id=");
    ordered_json entries = ordered_json::array();
    if (auto found = state.ds.vault_entries.find(std::string(*wanted)); found != state.ds.vault_entries.end()) {
      for (const auto& e : found->second) {
        ordered_json row = api::to_wire_json(e.stored);
        row["attachment_hashes"] = e.attachment_hashes;
        entries.push_back(std::move(row));
      }
    }
    Response answer = json_response(200, {{"entries", std::move(entries)}});
    answer.world_read_only = true;
    return answer;
  });
}

}  // namespace venlox::testbed
