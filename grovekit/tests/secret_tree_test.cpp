/*
 * Exercises the receiving and sending sides of a group's message protection without building a
 * whole group. The ratchet tests go through a two-step flow: a decryption secret is prepared from
 * the tree's current state, and the tree changes only when the returned update is applied. The
 * helper `receive` joins both steps and reports either failure as text, so each expectation is one
 * string comparison. The later tests call the sender and content checks directly, then encrypt one
 * signed content under different padding settings.
 */
#include <gtest/gtest.h>

#include "message_protection.hpp"
#include "test_values.hpp"

using namespace grovekit;
using grovekit::testing::kSuite;

namespace {

const Bytes kRoot(32, 0x42);

// Success becomes "ok", so a call that unexpectedly succeeds shows up as a readable string
// mismatch.
std::string error_of(const auto& r) { return r ? "ok" : r.error().message(); }

// Prepares and applies generation g of leaf 1's application ratchet, as a receiver would.
std::string receive(SecretTree& tree, std::uint32_t g, const SenderRatchetConfiguration& config) {
  // Leaf 1 is the peer, because the trees here are built with own leaf 0. A refusal at this step
  // returns before any update exists, so the tree stays as it was.
  auto prepared = tree.prepare_decryption_secret(kSuite, 1, RatchetKind::Application, g, config);
  if (!prepared) return prepared.error().message();
  return error_of(tree.apply_ratchet_update(std::move(prepared->update), config));
}

}  // namespace

TEST(SecretTree, ReorderedMessagesWithinTheWindow) {
  // The first number is how far behind the head a generation may lie, the second how far ahead.
  const SenderRatchetConfiguration config{5, 1000};
  SecretTree tree(Secret(kRoot), 3, 0);
  EXPECT_EQ(receive(tree, 0, config), "ok");
  EXPECT_EQ(receive(tree, 1, config), "ok");
  EXPECT_EQ(receive(tree, 5, config), "ok");  // head was 2; 2, 3 and 4 are kept
  // Generation 3 comes from the kept secrets and is used up, so asking again finds it deleted.
  // Generation 5 was consumed when the head passed it and was never among the kept ones.
  EXPECT_EQ(receive(tree, 3, config), "ok");
  EXPECT_EQ(receive(tree, 3, config), "The requested secret was deleted to preserve forward secrecy.");
  EXPECT_EQ(receive(tree, 5, config), "The requested secret was deleted to preserve forward secrecy.");
  // Using 3 does not disturb 2, which is still inside the window: the head is 6 and 6 - 5 = 1.
  EXPECT_EQ(receive(tree, 2, config), "ok");
}

TEST(SecretTree, WindowBounds) {
  const SenderRatchetConfiguration config{3, 10};
  SecretTree tree(Secret(kRoot), 3, 0);
  // The head is 0, so 0 + 10 is the furthest generation accepted. The refusal must leave the head
  // at 0 for the next line to test the exact limit.
  EXPECT_EQ(receive(tree, 11, config), "Generation is too far in the future to be processed.");
  EXPECT_EQ(receive(tree, 10, config), "ok");  // exactly h + f
  // Head is 11: 11 - 3 = 8 is still served, 7 is too old.
  EXPECT_EQ(receive(tree, 8, config), "ok");
  EXPECT_EQ(receive(tree, 7, config), "Generation is too old to be processed.");
}

TEST(SecretTree, PreparedUpdatesChangeNothingUntilApplied) {
  const SenderRatchetConfiguration config;
  SecretTree tree(Secret(kRoot), 3, 0);
  // Generation 2 lies ahead of head 0, so applying this update moves the head to 3.
  auto first = tree.prepare_decryption_secret(kSuite, 1, RatchetKind::Application, 2, config);
  ASSERT_TRUE(first);
  auto again = tree.prepare_decryption_secret(kSuite, 1, RatchetKind::Application, 2, config);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->key_material.key.key, again->key_material.key.key);
  ASSERT_TRUE(tree.apply_ratchet_update(std::move(first->update), config));
  // The second update started from a head that has moved on.
  EXPECT_EQ(error_of(tree.apply_ratchet_update(std::move(again->update), config)),
            "An unrecoverable error has occurred due to a bug in the implementation.");
}

TEST(SecretTree, OwnAndOtherRatchetsAreNotInterchangeable) {
  // The 3 counts tree nodes: two leaves and their parent. Leaf 2 is therefore the first index out
  // of bounds.
  SecretTree tree(Secret(kRoot), 3, 0);
  const std::string type_error =
      "Cannot create decryption secrets from own sender ratchet or encryption secrets from the sender ratchets of other members.";
  EXPECT_EQ(error_of(tree.prepare_decryption_secret(kSuite, 0, RatchetKind::Handshake, 0, {})), type_error);
  EXPECT_EQ(error_of(tree.prepare_decryption_secret(kSuite, 2, RatchetKind::Handshake, 0, {})), "Index out of bounds");
  // Handshake and application generations are independent.
  EXPECT_EQ(tree.next_encryption_secret(kSuite, RatchetKind::Application)->first, 0u);
  // Each call uses up one generation, which keeps a key from serving two messages.
  EXPECT_EQ(tree.next_encryption_secret(kSuite, RatchetKind::Application)->first, 1u);
  EXPECT_EQ(tree.next_encryption_secret(kSuite, RatchetKind::Handshake)->first, 0u);
}

TEST(SecretTree, OneMemberTreeKeepsTheSecretAtItsLeaf) {
  // With a single node the root is also the leaf, so no parent exists to derive the leaf's secret
  // from.
  SecretTree solo(Secret(kRoot), 1, 0);
  EXPECT_TRUE(solo.next_encryption_secret(kSuite, RatchetKind::Application));
}

TEST(SecretTree, RatchetAtTheLastGenerationRefusesToStep) {
  // One more step would wrap the 32-bit counter to 0 and repeat generation numbers.
  RatchetSecret r{Secret(kRoot), UINT32_MAX};
  EXPECT_EQ(error_of(ratchet_step(r, kSuite)), "Ratchet generation has reached `u32::MAX`.");
}

TEST(ReceivedContent, SenderAndContentChecks) {
  // The 7 passed below is a node count, giving leaves 0 to 3. Sender 3 is the last one inside and
  // sender 4 the first outside, unless it is listed as a past member.
  FramedContent app{{1}, 0, Sender::member(3), {}, ApplicationData{}};
  const FramedContentAuthData auth;
  EXPECT_TRUE(check_sender_and_content(WireFormat::PrivateMessage, app, auth, 7, nullptr));
  app.sender = Sender::member(4);
  EXPECT_EQ(error_of(check_sender_and_content(WireFormat::PrivateMessage, app, auth, 7, nullptr)),
            "Sender is not part of the group.");
  const std::vector<LeafNodeIndex> past{4};
  EXPECT_TRUE(check_sender_and_content(WireFormat::PrivateMessage, app, auth, 7, &past));
  // Leaf 0 is a valid sender again, so only the wire format can cause the refusal.
  app.sender = Sender::member(0);
  EXPECT_EQ(error_of(check_sender_and_content(WireFormat::PublicMessage, app, auth, 7, nullptr)),
            "The PublicMessage contains an application message but was not encrypted.");
  app.sender = Sender{SenderType::External, 0};
  EXPECT_EQ(error_of(check_sender_and_content(WireFormat::PrivateMessage, app, auth, 7, nullptr)),
            "An application message was sent from an external sender.");
  FramedContent commit{{1}, 0, Sender::member(0), {}, Commit{}};
  EXPECT_EQ(error_of(check_sender_and_content(WireFormat::PublicMessage, commit, auth, 7, nullptr)),
            "The confirmation tag is missing.");
  EXPECT_EQ(error_of(check_opened_content(WireFormat::PublicMessage, {WireFormat::PublicMessage, commit, auth})),
            "The confirmation tag is missing.");
  // `app` still has the external sender set above.
  EXPECT_EQ(error_of(check_opened_content(WireFormat::PrivateMessage, {WireFormat::PrivateMessage, app, auth})),
            "InternalLibraryError: Expected sender to be member.\n");
}

TEST(PrivateMessages, PaddingRoundsUpToTheConfiguredSize) {
  const GroupContext gc{kMls10, kSuite, {'g'}, 0, {}, {}, {}};
  const Bytes context = encode_group_context(gc).value();
  auto signer = generate_signature_key_pair(SignatureScheme::ED25519).value();
  auto content = frame_and_sign_content(WireFormat::PrivateMessage, {}, Sender::member(0), ApplicationData{Bytes(3, 1)},
                                        gc, signer)
                     .value();
  // Each call builds fresh secrets, so encrypting with one set does not advance the ratchets of
  // the other.
  auto make = [&] { return MessageSecrets{Secret(kRoot), Secret(kRoot), Secret(kRoot), context, SecretTree(Secret(kRoot), 3, 0), std::nullopt}; };
  auto padded = make(), plain = make();
  // Content 1 + 3 bytes, auth data 2 + 64 bytes of signature: 70, with the tag 86; 32-byte padding adds 10.
  const auto with = encrypt_private_message(content, kSuite, padded, 32).value();
  const auto without = encrypt_private_message(content, kSuite, plain, 0).value();
  // The tag counts towards the rounding: 70 + 10 + 16 = 96 = 3 * 32. Padding the 70 bytes alone to
  // 96 would give 112.
  EXPECT_EQ(with.ciphertext.size(), 96u);
  EXPECT_EQ(without.ciphertext.size(), 86u);
  AuthenticatedContent external = content;
  external.content.sender = Sender{SenderType::External, 0};
  EXPECT_EQ(encrypt_private_message(external, kSuite, padded, 0).error().message(),
            "InternalLibraryError: Sender is not a member.\n");
  AuthenticatedContent public_framed = content;
  public_framed.wire_format = WireFormat::PublicMessage;
  EXPECT_EQ(frame_handshake_content(public_framed, kSuite, padded, true, 0).error().message(),
            "InternalLibraryError: Malformed plaintext\n");
}
