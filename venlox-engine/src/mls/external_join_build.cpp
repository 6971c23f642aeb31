// The local half of an external join. The checks come first and write nothing (apart from
// dropping this device's own earlier unconfirmed branch); the commit, the merged branch and
// its unconfirmed-join marker then land in one savepoint.
#include "venlox/engine/mls/external_join_build.hpp"

#include <fmt/core.h>
#include <fmt/format.h>

#include "grovekit/commit.hpp"
#include "grovekit/external_commit.hpp"
#include "grovekit/extensions.hpp"
#include "grovekit/framing.hpp"
#include "grovekit/ratchet_tree.hpp"
#include "venlox/text/quoting.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/device_signing.hpp"
#include "venlox/engine/mls/group_generation_scan.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/welcome_apply.hpp"

namespace venlox::engine::mls {

namespace {

using core::CoreError;

// Returning std::unexpected rather than a full result lets functions with different value types
// share this helper, since it converts to each of their results.
std::unexpected<CoreError> fail(std::string text) { return std::unexpected(CoreError::message(std::move(text))); }

// Certified, Unverifiable("..") or Uncertified("..").
std::string verdict_text(const LeafVerdict& verdict) {
  switch (verdict.kind) {
    case LeafVerdict::Kind::certified: return "Certified";
    case LeafVerdict::Kind::unverifiable: return "Unverifiable(" + text::debug_quoted(verdict.reason) + ")";
    case LeafVerdict::Kind::refuted: return "Uncertified(" + text::debug_quoted(verdict.reason) + ")";
  }
  // Reached only when kind holds a value outside the three cases; the text is then empty.
  return {};
}

// None, Some(true) or Some(false).
std::string roster_text(const std::optional<UserIdSet>& roster, const std::string& user_id) {
  // "None" means no roster was given at all, which differs from a roster that lacks the user.
  // checked_tree refuses a signer only in the second case.
  if (!roster) return "None";
  return roster->contains(user_id) ? "Some(true)" : "Some(false)";
}

// Each byte becomes two hex digits with nothing in between, so the bytes 01 and ab print as
// GroupId(0x01ab).
std::string group_id_debug(const grovekit::Bytes& id) { return fmt::format("GroupId(0x{:02x})", fmt::join(id, "")); }

// A leaf of the GroupInfo's tree with its leaf index.
struct TreeLeaf {
  // Counts leaves, not nodes: the leaf at node 6 of the array has index 3.
  grovekit::LeafNodeIndex index = 0;
  TreeMemberIdentity member;
};
// MLS stores the tree as a flat array with leaves at even positions and parents at odd ones, hence
// the step of two and the division by two below.
std::vector<TreeLeaf> tree_leaves(const grovekit::NodeVector& nodes, std::uint16_t scheme) {
  std::vector<TreeLeaf> out;
  for (std::size_t n = 0; n < nodes.size(); n += 2) {
    // Blank leaves are skipped but still use up an index. With only nodes 0 and 4 filled, the
    // result holds indexes 0 and 2, so a position in the returned list must not be used as a leaf
    // index.
    if (!nodes[n] || !std::holds_alternative<grovekit::LeafNode>(*nodes[n])) continue;
    // Passing one leaf at a time keeps each identity tied to its index. front() counts on at least
    // one identity coming back for that leaf.
    grovekit::NodeVector one{nodes[n]};
    auto members = tree_member_identities(one, scheme);
    out.push_back(TreeLeaf{static_cast<grovekit::LeafNodeIndex>(n / 2), std::move(members.front())});
  }
  return out;
}

// The GroupInfo's tree and the leaf whose key its signature verifies under.
struct CheckedTree {
  grovekit::NodeVector nodes;
  grovekit::LeafNodeIndex signer = 0;
};

// The tree, its leaves and the GroupInfo's signer.
core::CoreResult<CheckedTree> checked_tree(std::string_view conversation_id, std::int64_t generation,
                                                    grovekit::Ciphersuite suite, const grovekit::GroupInfo& info,
                                                    const IdentityDirectory& directory,
                                                    const std::optional<UserIdSet>& roster) {
  // Gives each refusal in this function the same frame, so the callers below supply only the
  // reason.
  auto refuse = [&](std::string_view reason) { return fail(external_join_refusal(conversation_id, generation, reason)); };
  auto nodes = grovekit::ratchet_tree_from_extensions(info.extensions);
  // Tested before the parse result is looked at, so that a GroupInfo without a tree gets its own
  // reason instead of a general verification error.
  if (!grovekit::find_extension(info.extensions, grovekit::ExtensionType::kRatchetTree)) {
    return refuse("the published GroupInfo carries no ratchet-tree extension, so there is no way to establish who built it");
  }
  if (!nodes) return refuse(fmt::format("the GroupInfo's ratchet tree does not verify: {}", nodes.error().display()));
  // The identities and keys in the leaves are used only after this passes; the lookups below work
  // on a tree whose structure has been verified for this group id.
  auto verified = grovekit::verify_ratchet_tree(*nodes, suite, info.group_context.group_id);
  if (!verified) return refuse(fmt::format("the GroupInfo's ratchet tree does not verify: {}", verified.error().message()));

  const auto scheme = grovekit::signature_scheme(suite);
  const auto scheme_code = static_cast<std::uint16_t>(scheme);
  const std::vector<TreeLeaf> leaves = tree_leaves(*nodes, scheme_code);
  // One refuted leaf anywhere in the tree stops the join, even if that leaf did not sign the
  // GroupInfo. An unverifiable leaf does not stop it here.
  for (const auto& leaf : leaves) {
    const auto& m = leaf.member;
    LeafVerdict verdict = verify_leaf_device(directory, m.user_id, m.device_id, m.signature_key, scheme_code, false);
    if (verdict.kind == LeafVerdict::Kind::refuted) {
      return refuse(fmt::format("the GroupInfo's tree holds a leaf for {}:{} that account never certified ({})", m.user_id,
                                m.device_id, verdict.reason));
    }
  }
  // Points into leaves, which is const and outlives each use; only the index is copied into the
  // result.
  const TreeLeaf* signer = nullptr;
  // The signer is found by trying the leaf keys in index order, so the chosen leaf is one whose
  // key really verified the signature and not just one the GroupInfo names.
  for (const auto& leaf : leaves) {
    if (grovekit::verify_group_info(info, scheme, leaf.member.signature_key)) {
      signer = &leaf;
      break;
    }
  }
  if (!signer) return refuse("the published GroupInfo's signature does not verify under any leaf of its own tree");
  const auto& s = signer->member;
  // The signer is evaluated a second time, with the last argument set to true, and is held to more
  // than the other leaves: it must also be on the roster when there is one.
  LeafVerdict standing = verify_leaf_device(directory, s.user_id, s.device_id, s.signature_key, scheme_code, true);
  // Without a roster this is false and membership cannot cause a refusal. An empty roster is
  // different: it contains nobody, so each signer is off it.
  const bool off_roster = roster && !roster->contains(s.user_id);
  if (standing.kind == LeafVerdict::Kind::refuted || off_roster) {
    return refuse(fmt::format(
        "the published GroupInfo is signed by {}:{}, which is not a certified device of a current member (verdict {}, "
        "on roster {})",
        s.user_id, s.device_id, verdict_text(standing), roster_text(roster, s.user_id)));
  }
  // This outcome is logged and the join goes on. A signer that is both unverifiable and off the
  // roster has already been refused above.
  if (standing.kind == LeafVerdict::Kind::unverifiable) {
    core::diag_logf(
        "[mls] external join for {} generation {}: adopting a GroupInfo signed by {}:{} whose cross-signing could not "
        "be evaluated ({}) \u2014 not positive evidence, so not a refusal",
        conversation_id, generation, s.user_id, s.device_id, verdict_text(standing));
  }
  return CheckedTree{std::move(*nodes), signer->index};
}

// Nothing unreadable from this generation on, and no confirmed group here;
// this device's own unconfirmed branch is dropped.
core::CoreResult<void> clear_the_way(core::db::Connection& db, std::string_view conversation_id,
                                     std::int64_t generation) {
  // The message names two generations because the unreadable one can be later than the one being
  // joined.
  if (std::optional<GenerationUnreadable> unreadable = find_mls_group_generation(db, conversation_id, generation)) {
    return fail(fmt::format("external join for {} generation {}: generation {} cannot be read ({}) \u2014 refusing to join",
                            conversation_id, generation, unreadable->generation, unreadable->error));
  }
  // Three outcomes are possible: an unreadable group refuses the join, a readable one must carry
  // the unconfirmed marker to be replaced, and with nothing stored the function falls through to
  // success.
  LoadOutcome stored = load_stored_group(db, generation_label(conversation_id, generation));
  if (auto* unreadable = std::get_if<GroupUnreadable>(&stored)) {
    return fail(fmt::format("external join for {} generation {}: the stored group cannot be read ({}) \u2014 refusing to "
                            "replace it",
                            conversation_id, generation, unreadable->error));
  }
  if (auto* local = std::get_if<grovekit::MlsGroup>(&stored)) {
    // The marker is the only thing that tells a disposable branch from a group in use, so a
    // missing marker has to count as confirmed.
    if (!has_unconfirmed_join(db, conversation_id, generation)) {
      return fail(fmt::format("external join for {} generation {}: this device already holds a confirmed group at epoch "
                              "{} \u2014 refusing to replace it with a new branch",
                              conversation_id, generation, local->epoch()));
    }
    // The marker goes only with the branch: a branch left without it would count as confirmed.
    if (auto wiped = wipe_group_state(db, *local); !wiped) {
      return fail(fmt::format("external join for {} generation {}: the unconfirmed branch cannot be dropped ({})",
                              conversation_id, generation, mls_storage_error_text(wiped.error())));
    }
    // Runs only after the wipe succeeded. All this happens before the caller opens its savepoint,
    // so rolling back to that savepoint does not bring the dropped branch back.
    clear_unconfirmed_join(db, conversation_id, generation);
  }
  return {};
}

// The earlier leaf of this device (the same stable signature key), if the tree holds one.
// Signature keys are unique in a verified tree, so there is at most one.
std::optional<grovekit::LeafNodeIndex> own_earlier_leaf(const grovekit::NodeVector& nodes, grovekit::ByteView own_key) {
  // The match is on the signature key alone: a leaf of the same user and device under another key
  // is not found here.
  for (const auto& leaf : tree_leaves(nodes, 0)) {
    const auto& key = leaf.member.signature_key;
    // The four-iterator form also compares lengths, so a key that is merely a prefix of the other
    // does not match.
    if (std::equal(key.begin(), key.end(), own_key.begin(), own_key.end())) return leaf.index;
  }
  return std::nullopt;
}

}  // namespace

// The reason lands in the middle of the sentence, so pass a clause without a closing full stop.
std::string external_join_refusal(std::string_view conversation_id, std::int64_t generation, std::string_view reason) {
  return fmt::format("external join for {} generation {}: {} \u2014 refusing to adopt this lineage", conversation_id,
                     generation, reason);
}

// Records the epoch at which the unconfirmed branch stands. Call it inside the same savepoint that
// stores the branch, as the join below does.
core::CoreResult<void> write_unconfirmed_join(core::db::Connection& db, std::string_view conversation_id,
                                              std::int64_t generation, std::uint64_t epoch) {
  const std::string key = mls_group_id(conversation_id, generation);
  std::vector<std::uint8_t> value;
  // Stores the epoch as eight bytes, lowest first, whatever the machine's byte order: epoch 258
  // becomes 02 01 00 00 00 00 00 00. Code that reads the value must use the same order.
  for (int i = 0; i < 8; ++i) value.push_back(static_cast<std::uint8_t>(epoch >> (8 * i)));
  // OR REPLACE lets a new branch overwrite a marker row it conflicts with instead of failing the
  // insert.
  auto written = db.execute("INSERT OR REPLACE INTO mls_kv (scope, key, value) VALUES (?1, ?2, ?3)",
                            {kUnconfirmedJoinMarker, core::db::Blob{crypto::as_bytes(key)}, core::db::Blob{value}});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Merges the commit locally before anything is sent, which is why the stored branch needs the
// unconfirmed marker. The caller gets the serialized commit and a GroupInfo for the epoch that
// commit creates.
core::CoreResult<ExternalJoinOutput> external_join_from_group_info(
    core::db::Connection& db, core::SignerCache& signers, std::string_view conversation_id, std::int64_t generation,
    std::string_view user_id, std::string_view device_id, grovekit::Ciphersuite suite, const grovekit::GroupInfo& info,
    const IdentityDirectory& directory, const std::optional<UserIdSet>& roster) {
  auto identity = device_signing_identity(db, signers, user_id, device_id, suite);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const grovekit::Bytes expected_id = generation_label(conversation_id, generation);
  // Compared before the tree is checked, because that check uses the GroupInfo's own group id and
  // so cannot notice a consistent GroupInfo that belongs to another conversation or generation.
  if (info.group_context.group_id != expected_id) {
    return fail(fmt::format("external join for {} generation {}: the published GroupInfo is for a different group ({}) "
                            "\u2014 refusing to join it",
                            conversation_id, generation, group_id_debug(info.group_context.group_id)));
  }
  auto tree = checked_tree(conversation_id, generation, suite, info, directory, roster);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // Must follow checked_tree: a GroupInfo that is refused there then leaves an earlier unconfirmed
  // branch in place.
  if (auto clear = clear_the_way(db, conversation_id, generation); !clear) return std::unexpected(std::move(clear.error()));

  auto build_group_failure = [](std::string_view why) { return fail(fmt::format("external commit build_group: {}", why)); };
  if (!grovekit::check_ciphersuite_supported(suite)) {
    return build_group_failure(fmt::format(
        "Ciphersuite {} of the group we are trying to join is not supported by the crypto provider.",
        grovekit::ciphersuite_name(suite)));
  }
  // An external joiner encapsulates to this public key to agree on the new epoch's init secret, so
  // without the extension there is nothing to join with.
  if (!grovekit::external_pub(info.extensions)) {
    return build_group_failure("No external_pub extension available to join group by external commit.");
  }

  // From here on everything lands together or not at all: a branch is never stored
  // without the marker that says it is unconfirmed.
  auto savepoint = core::db::Savepoint::begin(db, "external_join");
  // The early returns below have no cleanup of their own; they rely on an uncommitted savepoint
  // being undone when it goes out of scope.
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  // Writes through the same connection, which puts the group state inside the savepoint.
  MlsKvStorage storage(db);
  const grovekit::CredentialWithKey credential{identity->credential, identity->signature_key};
  // If this device already has a leaf under the same key, its index goes along with the join;
  // otherwise that argument is empty and the join is a plain one.
  auto joined = grovekit::build_external_commit(storage, info, credential, identity->signer, {}, standard_join_config(),
                                                own_earlier_leaf(tree->nodes, identity->signature_key), tree->signer);
  if (!joined) return fail(fmt::format("external commit build: {}", joined.error().message()));
  // Moves the group on to the epoch its own commit creates. The GroupInfo and the marker below
  // both read the group's current state, so they must come after this: joining from epoch 7 gives
  // a GroupInfo and a marker for epoch 8.
  if (auto merged = grovekit::merge_own_commit(joined->group, storage); !merged) {
    return fail(fmt::format("external commit finalize: {}", merged.error().message()));
  }
  auto new_info = grovekit::make_current_group_info(joined->group, identity->signer);
  if (!new_info) return fail(fmt::format("external commit build: {}", new_info.error().message()));
  // A later attempt finds this marker in clear_the_way and may then drop the branch; without it
  // that attempt would be refused.
  if (auto marked = write_unconfirmed_join(db, conversation_id, generation, joined->group.epoch()); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  // Both encodings are made before the savepoint commits, so a failure to serialize also undoes
  // the stored branch and its marker.
  auto commit = grovekit::encode_mls_message(joined->commit);
  if (!commit) return fail(fmt::format("commit serialize: {}", commit.error().display()));
  auto info_bytes = grovekit::serialize_group_info(*new_info);
  if (!info_bytes) return fail(fmt::format("external commit group_info serialize: {}", info_bytes.error().display()));
  // The last step that can fail: the bytes are handed out only once the branch and its marker are
  // kept.
  if (auto committed = savepoint->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return ExternalJoinOutput{std::move(*commit), std::move(*info_bytes)};
}

}  // namespace venlox::engine::mls
