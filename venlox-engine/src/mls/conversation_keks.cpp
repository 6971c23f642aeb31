#include "venlox/engine/mls/conversation_keks.hpp"

#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/kek_history.hpp"

namespace venlox::engine::mls {

namespace {

// The exporter secret of the conversation's group at its stored generation, with the
// position it was derived at; none when the group cannot be read or exported.
std::optional<KekCandidate> export_group_kek(core::db::Connection& db, std::string_view conversation_id,
                                             std::string_view label, std::size_t size) {
  const std::int64_t generation = load_mls_generation(db, conversation_id);
  LoadOutcome outcome = load_mls_group(db, conversation_id, generation);
  auto* group = std::get_if<grovekit::MlsGroup>(&outcome);
  if (!group) return std::nullopt;
  auto kek = grovekit::export_secret(*group, label, {}, size);
  if (!kek) return std::nullopt;
  return KekCandidate{.kek = std::move(*kek), .position = {generation, group->epoch()}};
}

}  // namespace

std::optional<KekCandidate> derive_pin_kek(core::db::Connection& db, std::string_view conversation_id) {
  return export_group_kek(db, conversation_id, kPinKekLabel, kPinKekSize);
}

std::optional<KekCandidate> derive_file_kek(core::db::Connection& db, std::string_view conversation_id) {
  return export_group_kek(db, conversation_id, kFileKekLabel, kFileKekSize);
}

}  // namespace venlox::engine::mls
