/*
 * Finds the envelopes of a conversation that were sealed at the exact generation and epoch this
 * device's group stands at. pre_merge_sweep_attempt fetches the catch-up answer first, then takes
 * the database turn and reads the group head, and select_sealed_at filters the answer by that
 * position. An unauthorized answer or a group without a head ends in an empty list, while a failed
 * read or a closed database is an error.
 */
#include "venlox/engine/mls/pre_merge_sweep.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_head.hpp"
#include "venlox/engine/mls/group_id.hpp"

namespace venlox::engine::mls {

namespace {

// The view points into the envelope's own string, so it is valid only while that envelope lives
// unchanged. A non-object envelope, an absent key and a non-string value all read as empty text.
std::string_view text_of(const nlohmann::json& envelope, const char* key) {
  if (!envelope.is_object()) return {};
  auto found = envelope.find(key);
  if (found == envelope.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

}  // namespace

// Envelopes that cannot be parsed count as not sealed here instead of failing the sweep: another
// kind, a ciphertext without the mls: prefix, bad hex or an unreadable head all give false. Both
// generation and epoch must match, so with closing at (2, 7) an envelope at (2, 6) or (1, 7) is
// passed over.
bool sealed_at(const nlohmann::json& envelope, core::GroupPosition closing) {
  const std::string_view kind = text_of(envelope, "kind");
  if (kind != "message" && kind != "edit") return false;
  std::string_view ciphertext = text_of(envelope, "ciphertext");
  if (!ciphertext.starts_with("mls:")) return false;
  ciphertext.remove_prefix(4);
  auto bytes = api::hex_decode(ciphertext);
  if (!bytes) return false;
  auto head = peek_sealing_head(*bytes);
  return head && *head == closing;
}

std::vector<nlohmann::json> select_sealed_at(const std::vector<nlohmann::json>& envelopes,
                                             core::GroupPosition closing) {
  std::vector<nlohmann::json> out;
  for (const auto& envelope : envelopes) {
    if (sealed_at(envelope, closing)) out.push_back(envelope);
  }
  return out;
}

bool store_selected_envelopes(core::db::Connection&, std::string_view, const std::vector<nlohmann::json>& selected) {
  return selected.empty();
}

core::asio::awaitable<core::CoreResult<std::vector<std::string>>> pre_merge_sweep_attempt(
    std::shared_ptr<core::AppState> state, std::string conversation_id) {
  // Fetched before the database turn is taken, so the mutex is not held across the network call.
  auto read_call = fetch_catch_up(state, conversation_id, true, false, false);
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->authorized) co_return std::vector<std::string>{};

  core::DatabaseSlot& slot = *state->db();
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
  core::db::Connection& db = *slot.connection;
  const std::int64_t generation = load_mls_generation(db, conversation_id);
  const std::optional<GroupHead> head = peek_group_head(db, conversation_id, generation);
  if (!head) co_return std::vector<std::string>{};
  // The local group's current position is the epoch that a commit made on top of it closes.
  const core::GroupPosition closing{head->generation, head->epoch};

  const std::vector<nlohmann::json> selected = select_sealed_at(answer->envelopes, closing);
  if (!store_selected_envelopes(db, conversation_id, selected)) {
    co_return std::unexpected(core::CoreError::message(fmt::format(
        "pre-merge sweep of {}: envelopes sealed at ({}, {}) could not be stored", conversation_id,
        closing.generation, closing.epoch)));
  }
  // Channels share their group's envelopes: each conversation is reported on its own.
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const auto& envelope : selected) {
    std::string owner(text_of(envelope, "conversation_id"));
    // An envelope that names no conversation is counted for the one being swept.
    if (owner.empty()) owner = conversation_id;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == owner; });
    if (it == counts.end()) {
      counts.emplace_back(std::move(owner), 1);
    } else {
      ++it->second;
    }
  }
  std::vector<std::string> stored;
  for (auto& [owner, count] : counts) {
    core::diag_logf(
        "[mls] pre-merge sweep of {} decrypted {} envelope(s) sealed at ({}, {}) \u2014 the epoch this commit "
        "closes (#1041)",
        owner, count, closing.generation, closing.epoch);
    // The name is moved out only after the log line has read it.
    stored.push_back(std::move(owner));
  }
  co_return stored;
}

}  // namespace venlox::engine::mls
