// Reading the GroupInfo the delivery service keeps, and listing whose account keys the
// join's checks need.
#include <fmt/core.h>

#include "grovekit/framing.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/external_join_build.hpp"

namespace venlox::engine::mls {

namespace {

// The body kinds as a decoded message numbers them.
std::size_t body_kind(const grovekit::MlsMessageBody& body) { return body.index(); }

}  // namespace

// Tries the MlsMessage envelope first and the bare form only if that fails to decode. Bytes that
// decode as an envelope with another body are refused at once, without trying the bare form.
core::CoreResult<grovekit::GroupInfo> decode_stored_group_info(grovekit::ByteView bytes) {
  auto message = grovekit::decode_exact_with(bytes, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
  if (message) {
    if (auto* info = std::get_if<grovekit::GroupInfo>(&message->body)) return std::move(*info);
    return std::unexpected(core::CoreError::message(
        fmt::format("expected GroupInfo in mls_group_info, got Discriminant({})", body_kind(message->body))));
  }
  auto bare = grovekit::decode_exact_with(bytes, [](grovekit::Reader& r) { return grovekit::read_group_info(r); });
  if (!bare) {
    // Both errors are reported, since the bytes alone do not tell which form was meant.
    return std::unexpected(core::CoreError::message(
        fmt::format("stored group_info failed to deserialize as an MlsMessage envelope ({}) and as a bare GroupInfo ({})",
                    message.error().display(), bare.error().display())));
  }
  core::diag_log(
      "[mls] stored group_info is the legacy bare-GroupInfo form; accepted. It will be republished in the envelope "
      "form on the next publish.");
  return std::move(*bare);
}

// An absent roster and an empty one give the same empty list.
std::vector<std::string> collect_user_ids(const std::optional<UserIdSet>& roster) {
  if (!roster) return {};
  return std::vector<std::string>(roster->begin(), roster->end());
}

// Adds to what the list already holds and does not remove duplicates: a user with two leaves
// appears twice. Blank nodes and nodes that are not leaves are skipped, so nodes holding leaf,
// parent, blank, leaf add two ids.
void append_tree_user_ids(std::vector<std::string>& user_ids, const grovekit::NodeVector& nodes) {
  for (const auto& node : nodes) {
    if (!node) continue;
    if (const auto* leaf = std::get_if<grovekit::LeafNode>(&*node)) {
      user_ids.push_back(credential_user_id(leaf->payload.credential.serialized_credential_content));
    }
  }
}

}  // namespace venlox::engine::mls
