// The published MLS vectors for update paths (treekem), proposal application
// (tree-operations) and welcomes (welcome).
#include "grovekit/group_info.hpp"
#include "grovekit/public_group_diff.hpp"
#include "grovekit/key_schedule.hpp"
#include "mls_vectors.hpp"
#include "test_values.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {


// A failed decode becomes an empty optional, which lets the callers count it as a failed case
// instead of throwing.
std::optional<ABinaryTree> tree_of(const Bytes& encoded) {
  auto nodes = decode_exact_with(encoded, read_node_vector);
  if (!nodes) return std::nullopt;
  return tree_from_nodes(std::move(*nodes));
}

// Encodes the tree with the changes of the diff applied, so that it can be compared byte for byte
// with the tree in a vector.
Bytes export_tree(const TreeDiff& diff) {
  return encode_with([&](Writer& w) { write_node_vector(w, diff.export_ratchet_tree()); }).value();
}

}  // namespace

TEST(MlsVectors, TreeOperations) {
  EXPECT_TRUE(run_vector_file("tree-operations.json", [](const nlohmann::json& c, FileTally& t) {
    const Ciphersuite suite = suite_of(c);
    auto before = tree_of(hex_field(c, "tree_before"));
    auto proposal = decode_exact_with(hex_field(c, "proposal"), read_proposal);
    if (!before || !proposal) return t.fail("decode");
    // Only the tree and the suite come from the vector. The stored tree hash can stay empty
    // because the hashes checked here are computed from the diff.
    PublicGroup group{TreeSync{*before, {}}, GroupContext{kMls10, suite, {}, 0, {}, {}, {}}, {}, {}};
    WorkingPublicState state = empty_public_group_diff(group);
    // Checking the hash before anything is applied separates a wrong decode or hash from a wrongly
    // applied proposal.
    if (tree_hash(state.diff, suite).value() != hex_field(c, "tree_hash_before")) return t.fail("hash before");
    ProposalQueue queue;
    const auto sender = c.at("proposal_sender").get<std::uint32_t>();
    proposal_queue_add(queue, queued_proposal_from_own_proposal(suite, *proposal, Sender::member(sender)).value());
    // The vectors' sender is never the committer here: commit from a leaf outside the tree.
    auto applied = apply_selected_proposals(state, queue, 0xFFFFFFFF);
    if (!applied) return t.fail(applied.error().message());
    // The encoded tree and its hash must both match. The proposal type goes into the label, so a
    // failure shows which kind of proposal it concerns.
    t.check(export_tree(state.diff) == hex_field(c, "tree_after") &&
                tree_hash(state.diff, suite).value() == hex_field(c, "tree_hash_after"),
            "proposal type " + std::to_string(proposal_type(*proposal).code));
  }));
}

TEST(MlsVectors, TreeKem) {
  EXPECT_TRUE(run_vector_file("treekem.json", [](const nlohmann::json& c, FileTally& t) {
    const Ciphersuite suite = suite_of(c);
    auto tree = tree_of(hex_field(c, "ratchet_tree"));
    if (!tree) return t.fail("decode tree");
    const TreeDiff base(*tree);

    // Each member's private keys: its leaf key and the keys of the path secrets it holds,
    // which must match the public keys in the tree.
    std::map<LeafNodeIndex, std::vector<EncryptionKeyPair>> keys;
    bool private_ok = true;
    for (const auto& lp : c.at("leaves_private")) {
      const auto index = lp.at("index").get<LeafNodeIndex>();
      auto& mine = keys[index];
      // The public half is taken from the tree and the private half from the vector, so this pair
      // is not compared here. A mismatch would only show when a path secret is decrypted with it.
      mine.push_back(EncryptionKeyPair{base.leaf(index)->payload.encryption_key, Secret(hex_field(lp, "encryption_priv"))});
      for (const auto& ps : lp.at("path_secrets")) {
        auto kp = derive_node_key_pair(Secret(hex_field(ps, "path_secret")), suite).value();
        const auto node = NodeId::from_node_index(ps.at("node").get<std::uint32_t>());
        // A blank parent counts as a failure, and the test for it must come first since the key is
        // read through the result. The pair is moved away on the next line, so the comparison
        // cannot come later.
        private_ok = private_ok && base.parent(node.index) && base.parent(node.index)->encryption_key == kp.public_key;
        mine.push_back(std::move(kp));
      }
    }
    t.check(private_ok, "private keys match the tree");

    for (const auto& up : c.at("update_paths")) {
      const auto sender = up.at("sender").get<LeafNodeIndex>();
      auto path = decode_exact_with(hex_field(up, "update_path"), read_update_path);
      if (!path) {
        t.fail("decode path");
        // One undecodable path is counted as failed while the remaining paths of the case still
        // run.
        continue;
      }
      // Each path starts from the original tree, so the paths do not build on one another.
      TreeDiff diff(*tree);
      std::vector<Bytes> node_keys;
      for (const auto& n : path->nodes) node_keys.push_back(n.encryption_key);
      auto leaf_hash = apply_update_path_to_diff(diff, suite, sender, node_keys);
      if (!leaf_hash) {
        t.fail(leaf_hash.error().message());
        continue;
      }
      // The new leaf goes in before the tree hash is taken, because that hash has to cover it. The
      // leaf also carries the sender's parent hash, which must equal the one computed from the
      // path's public keys.
      diff.set_leaf(sender, path->leaf_node);
      const bool parent_hash_ok = path->leaf_node.payload.leaf_node_source.parent_hash == *leaf_hash;
      const Bytes after = tree_hash(diff, suite).value();
      // Path secrets are encrypted with the group context bound in, and this context contains the
      // tree hash after the update. A wrong hash would therefore make the decryptions below fail
      // as well.
      const GroupContext context{kMls10, suite, hex_field(c, "group_id"), c.at("epoch").get<std::uint64_t>(), after,
                                 hex_field(c, "confirmed_transcript_hash"), {}};
      const Bytes serialized = encode_group_context(context).value();

      bool secrets_ok = true;
      const auto& expected = up.at("path_secrets");
      for (auto& [index, mine] : keys) {
        // The sender does not decrypt its own path, and a null entry means that the vector has no
        // secret for this leaf.
        if (index == sender || expected[index].is_null()) continue;
        auto received = decrypt_path_secret(diff, suite, sender, index, *path, {}, mine, {}, serialized);
        if (!received) {
          secrets_ok = false;
          continue;
        }
        secrets_ok = secrets_ok && received->path_secret.view().size() > 0 &&
                     Bytes(received->path_secret.view().begin(), received->path_secret.view().end()) ==
                         from_hex(expected[index].get<std::string>());
        // `position` is the place in the path where the receiver's secret applies. With 4 nodes
        // and position 1, count is 3, and key pairs 0 to 2 are compared with nodes 1 to 3.
        const std::size_t count = path->nodes.size() - received->position;
        // The secret is moved into the chain, so the comparison with the vector has to come before
        // this. Whatever their position, all receivers must arrive at the same commit secret.
        auto chain = derive_path_chain(suite, std::move(received->path_secret), count).value();
        for (std::size_t i = 0; i < count; ++i)
          secrets_ok = secrets_ok && chain.key_pairs[i].public_key == path->nodes[received->position + i].encryption_key;
        secrets_ok = secrets_ok && Bytes(chain.commit_secret.view().begin(), chain.commit_secret.view().end()) ==
                                       hex_field(up, "commit_secret");
      }
      t.check(parent_hash_ok, "sender " + std::to_string(sender) + " parent hash");
      t.check(after == hex_field(up, "tree_hash_after"), "sender " + std::to_string(sender) + " tree hash");
      t.check(secrets_ok, "sender " + std::to_string(sender) + " path secrets");
    }
  }));
}

TEST(MlsVectors, Welcome) {
  EXPECT_TRUE(run_vector_file("welcome.json", [](const nlohmann::json& c, FileTally& t) {
    const Ciphersuite suite = suite_of(c);
    const Bytes kp_bytes = hex_field(c, "key_package"), welcome_bytes = hex_field(c, "welcome");
    Reader kr(kp_bytes), wr(welcome_bytes);
    auto kp_message = decode_mls_message(kr);
    auto welcome_message = decode_mls_message(wr);
    if (!kp_message || !welcome_message) return t.fail("decode");
    const auto& kp = std::get<KeyPackage>(kp_message->body);
    const auto& welcome = std::get<Welcome>(welcome_message->body);
    const Bytes ref = key_package_reference(kp).value();
    // A welcome holds one encrypted entry for each new member, found by the reference of the key
    // package it was made for.
    auto entry = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                              [&](const EncryptedGroupSecrets& e) { return e.new_member == ref; });
    if (entry == welcome.secrets.end()) return t.fail("no entry for the key package");
    // The encrypted group info is passed along because MLS binds it to the encrypted secrets;
    // changing it would make this decryption fail.
    auto secrets = decrypt_group_secrets(Secret(hex_field(c, "init_priv")), entry->encrypted_group_secrets,
                                         welcome.encrypted_group_info, suite);
    if (!secrets) return t.fail(secrets.error().message());
    // The schedule runs in two stages. The joiner secret and the PSK secret, here for an empty
    // list, already give the welcome secret, which opens the group info. The group context needed
    // for the epoch secrets is inside that info.
    auto schedule = EpochKeySchedule::init(suite, secrets->joiner_secret, compute_psk_secret(suite, {}).value()).value();
    auto welcome_key = derive_aead_key_and_nonce(suite, schedule.welcome_secret().value()).value();
    auto info = decrypt_group_info(welcome_key.key, welcome_key.nonce, welcome.encrypted_group_info);
    if (!info) return t.fail(info.error().message());
    const bool signature_ok = verify_group_info(*info, signature_scheme(suite), hex_field(c, "signer_pub")).has_value();
    // This can only happen after the group info is decrypted, and must happen before the epoch
    // secrets are taken.
    schedule.add_context(encode_group_context(info->group_context).value()).value();
    auto epoch = schedule.epoch_secrets().value();
    // The tag is a MAC over the confirmed transcript hash, so a match shows that the joiner
    // derived the same confirmation key as the committer.
    const bool tag_ok = confirmation_tag(suite, epoch.confirmation_key, info->group_context.confirmed_transcript_hash) ==
                        info->confirmation_tag;
    t.check(signature_ok && tag_ok, "welcome of suite " + std::to_string(static_cast<int>(suite)));
  }));
}
