/*
 * Decodes base64 MLS messages and copies out the few facts that can be read without a group
 * secret. The three public functions all start in read_message, which undoes the base64 and
 * decodes one message, and then pick the body variant they expect. A different variant is an
 * error, not an empty result. Errors are texts handed up unchanged through std::expected, and no
 * state is kept between calls.
 */
#include "commit_framing.hpp"

#include <variant>

#include <grovekit/codec.hpp>
#include <grovekit/framing.hpp>
#include <grovekit/tree_node.hpp>

#include "venlox/api/codec.hpp"

namespace venlox::testbed {

namespace {

std::expected<grovekit::MlsMessage, std::string> read_message(std::string_view base64) {
  auto bytes = api::base64_decode(base64);
  if (!bytes) return std::unexpected("not standard base64");
  auto message = grovekit::decode_exact_with(*bytes, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
  if (!message) return std::unexpected("not an MLS message: " + message.error().display());
  return std::move(*message);
}

std::expected<grovekit::GroupInfo, std::string> read_group_info(std::string_view base64) {
  auto message = read_message(base64);
  if (!message) return std::unexpected(std::move(message.error()));
  auto* info = std::get_if<grovekit::GroupInfo>(&message->body);
  if (!info) return std::unexpected("not a GroupInfo message");
  // info points into the local message, so the GroupInfo is moved out before that message is
  // destroyed.
  return std::move(*info);
}

}  // namespace

std::expected<CommitFraming, std::string> read_commit_framing(std::string_view commit_base64) {
  auto message = read_message(commit_base64);
  if (!message) return std::unexpected(std::move(message.error()));
  if (auto* sealed = std::get_if<grovekit::PrivateMessage>(&message->body)) {
    if (sealed->content_type != grovekit::ContentType::Commit) return std::unexpected("not a commit");
    // The proposals of a private message are encrypted, so an empty removed_leaves here does not
    // mean that the commit removes nobody.
    return CommitFraming{.group_id = sealed->group_id, .epoch = sealed->epoch, .external = false, .removed_leaves = {}};
  }
  auto* open = std::get_if<grovekit::PublicMessage>(&message->body);
  if (!open) return std::unexpected("not a commit");
  const auto* commit = std::get_if<grovekit::Commit>(&open->content.body);
  if (!commit) return std::unexpected("not a commit");
  CommitFraming out{.group_id = open->content.group_id,
                    .epoch = open->content.epoch,
                    .external = open->content.sender.type == grovekit::SenderType::NewMemberCommit,
                    .removed_leaves = {}};
  // Runs for member commits sent in the open as well as external ones. An entry that is not an
  // inline Proposal, such as a reference to an earlier one, names no leaf here and is skipped.
  for (const auto& entry : commit->proposals) {
    const auto* proposal = std::get_if<grovekit::Proposal>(&entry);
    if (!proposal) continue;
    if (const auto* remove = std::get_if<grovekit::RemoveProposal>(proposal)) out.removed_leaves.push_back(remove->removed);
  }
  return out;
}

std::expected<GroupInfoFraming, std::string> read_group_info_framing(std::string_view group_info_base64) {
  auto info = read_group_info(group_info_base64);
  if (!info) return std::unexpected(std::move(info.error()));
  return GroupInfoFraming{.group_id = info->group_context.group_id, .epoch = info->group_context.epoch};
}

std::expected<std::vector<std::uint32_t>, std::string> leaves_of_identity(std::string_view group_info_base64,
                                                                         std::string_view identity) {
  auto info = read_group_info(group_info_base64);
  if (!info) return std::unexpected(std::move(info.error()));
  for (const auto& extension : info->extensions) {
    if (extension.extension_type.code != grovekit::ExtensionType::kRatchetTree) continue;
    auto nodes = grovekit::decode_exact_with(extension.extension_data,
                                             [](grovekit::Reader& r) { return grovekit::read_node_vector(r); });
    if (!nodes) return std::unexpected("the GroupInfo's tree does not read: " + nodes.error().display());
    std::vector<std::uint32_t> out;
    // The tree is a flat array with leaves at even positions and parents at odd ones, so node 6 is
    // leaf 3. Blank slots are passed over but still counted, which keeps the later indices right.
    for (std::size_t node = 0; node < nodes->size(); node += 2) {
      const auto& slot = (*nodes)[node];
      if (!slot) continue;
      const auto* leaf = std::get_if<grovekit::LeafNode>(&*slot);
      if (!leaf) continue;
      const auto& id = leaf->payload.credential.serialized_credential_content;
      // Compares the whole credential byte for byte. Several leaves may match, and no match gives
      // an empty list, not an error.
      if (std::string_view(reinterpret_cast<const char*>(id.data()), id.size()) == identity) {
        out.push_back(static_cast<std::uint32_t>(node / 2));
      }
    }
    return out;
  }
  // Reached only when no extension is a ratchet tree, since the first one found decides the
  // result.
  return std::unexpected("the GroupInfo carries no ratchet tree");
}

}  // namespace venlox::testbed
