// Taking in received messages: two devices exchanging application messages and commits
// across reloads, the sender-ratchet window, own messages and commits coming back, and
// refused input that must leave the loaded group and its stored rows as they were.
#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "grovekit/application_message.hpp"
#include "grovekit/persistence.hpp"
#include "message_protection.hpp"
#include "group_fixture.hpp"
#include "test_values.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {

// Seals an application message with the sender's next key and stores the advanced secrets.
MlsMessage send_application(Client& c, std::string_view text, Bytes aad = {}) {
  MlsGroup& g = *c.group;
  auto content = frame_and_sign_content(WireFormat::PrivateMessage, std::move(aad), Sender::member(g.own_leaf_index),
                                        ApplicationData{text_bytes(text)}, g.public_group.group_context, c.signer);
  EXPECT_TRUE(content);
  // Sealing takes the next application key out of the group's secrets and moves the ratchet on in
  // memory: the first message of an epoch gets generation 0, the second generation 1.
  auto sealed = encrypt_private_message(*content, g.ciphersuite(), g.message_secrets_store.message_secrets, 0);
  EXPECT_TRUE(sealed);
  // Storage has to follow the ratchet: after a `reload` without this write the group would hand
  // out the generation just used once more, and a receiver that had opened it would refuse the new
  // message.
  EXPECT_TRUE(write_message_secrets_store(c.storage, g.group_id(), g.message_secrets_store));
  return MlsMessage{kMls10, std::move(*sealed)};
}

// Seals an application message by hand as its sender would, but with `trailer` after the
// signature, where only zero padding may stand.
MlsMessage seal_with_trailer(Client& c, std::string_view text, const Bytes& trailer) {
  // Goes through the steps of sealing one by one, since `encrypt_private_message` takes no bytes
  // to put after the signature. The advanced ratchet stays in memory only; a `reload` before the
  // next write would lose it.
  MlsGroup& g = *c.group;
  const AuthenticatedContent content =
      frame_and_sign_content(WireFormat::PrivateMessage, {}, Sender::member(g.own_leaf_index),
                             ApplicationData{text_bytes(text)}, g.public_group.group_context, c.signer)
          .value();
  MessageSecrets& secrets = g.message_secrets_store.message_secrets;
  auto [generation, key_material] = secrets.secret_tree.next_encryption_secret(kSuite, RatchetKind::Application).value();
  const Bytes plaintext = encode_with([&](Writer& w) {
                            write_content_body(w, content.content.body);
                            write_auth_data(w, content.auth);
                            w.raw(trailer);
                          }).value();
  // These fields must match the ones put into the PrivateMessage at the end, down to the empty
  // authenticated data. Otherwise the receiver's decryption fails and the padding is never looked
  // at.
  const Bytes aad = encode_with([&](Writer& w) {
                      w.vl_bytes(g.group_id());
                      w.u64(g.epoch());
                      w.u8(static_cast<std::uint8_t>(ContentType::Application));
                      w.vl_bytes(Bytes{});
                    }).value();
  // A zero reuse guard leaves the nonce as derived.
  const Bytes ciphertext = aead_seal(key_material.key, key_material.nonce, aad, plaintext).value();
  // The sender data's key and nonce are derived from a sample of the content ciphertext, so the
  // content has to be sealed before the sender data can be.
  const ByteView sample = ciphertext_sample(kSuite, ciphertext);
  const Secret sd_key = expand_with_label(kSuite, secrets.sender_data_secret.view(), "key", sample,
                                          suite_aead_key_length(kSuite)).value();
  const Secret sd_nonce = expand_with_label(kSuite, secrets.sender_data_secret.view(), "nonce", sample, kAeadNonceLength).value();
  // Leaf, generation and reuse guard, in that order. The guard of 0 must agree with the nonce used
  // above, as the receiver mixes it into the nonce it derives.
  const Bytes sender_data = encode_with([&](Writer& w) {
                              w.u32(g.own_leaf_index);
                              w.u32(generation);
                              w.u32(0);
                            }).value();
  const Bytes sd_aad = encode_with([&](Writer& w) {
                         w.vl_bytes(g.group_id());
                         w.u64(g.epoch());
                         w.u8(static_cast<std::uint8_t>(ContentType::Application));
                       }).value();
  const Bytes encrypted_sender_data =
      aead_seal(AeadKey{aead_type(kSuite), sd_key.clone()}, sd_nonce.view(), sd_aad, sender_data).value();
  return MlsMessage{kMls10, PrivateMessage{g.group_id(), g.epoch(), ContentType::Application, {}, encrypted_sender_data,
                                           ciphertext}};
}

// An application message framed as a public message: members may not send one.
MlsMessage public_application(Client& c, std::string_view text) {
  MlsGroup& g = *c.group;
  const AuthenticatedContent content =
      frame_and_sign_content(WireFormat::PublicMessage, {}, Sender::member(g.own_leaf_index), ApplicationData{text_bytes(text)},
                             g.public_group.group_context, c.signer)
          .value();
  return MlsMessage{kMls10, make_public_message(content, kSuite, g.message_secrets_store.message_secrets).value()};
}

// Success comes back as the text "processed", which lets a table of steps list accepted and
// refused messages side by side. An accepted application message changes the client: its key is
// used up and the new state is stored.
std::string process_error(Client& c, const MlsMessage& m) {
  auto r = process_message(*c.group, c.storage, m);
  return r ? std::string("processed") : r.error().message();
}

Bytes opened_text(Client& c, const MlsMessage& m) {
  auto r = process_message(*c.group, c.storage, m);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  const auto* app = std::get_if<ApplicationData>(&r->content);
  EXPECT_NE(app, nullptr);
  return app ? app->data : Bytes{};
}

struct Pair {
  std::unique_ptr<Client> alice, bob;
};

// Alice creates the group and adds bob in her first commit; bob comes in by the welcome. He never
// processes that commit, which is why a pair can be made even when the config lets members send
// what they refuse to take in.
Pair make_pair(MlsGroupJoinConfig config = test_join_config(), Extensions context_extensions = {}) {
  Pair p{Client::make(kSuite, "alice:1"), Client::make(kSuite, "bob:1")};
  GroupCreateConfig create{kSuite, config, Bytes{'g', '1'}, {}, {}, std::move(context_extensions)};
  p.alice->group = create_group(p.alice->storage, p.alice->signer, p.alice->credential, create).value();
  CommitOptions add;
  // Has to be made before the commit: `join_from_welcome` gets only bob's storage, so the private
  // keys must already be there.
  const KeyPackage kp = p.bob->key_package(kSuite);
  add.own_proposals = {AddProposal{kp}};
  auto messages = commit_and_stage(*p.alice, std::move(add));
  deliver(*p.alice, {}, messages);
  p.bob->group = join_from_welcome(p.bob->storage, *messages.welcome, config).value();
  return p;
}

// A pair whose members send handshake messages as public messages.
Pair make_plaintext_pair(IncomingWireFormatPolicy incoming) {
  MlsGroupJoinConfig config = test_join_config();
  config.wire_format_policy = {OutgoingWireFormatPolicy::AlwaysPlaintext, incoming};
  return make_pair(config);
}

// The commit is staged but not merged: the committer stays in its epoch with a pending commit
// until `deliver` is called or the test drops it.
StagedCommitMessages stage_self_update(Client& committer) {
  CommitOptions update;
  update.force_self_update = true;
  return commit_and_stage(committer, std::move(update));
}

using RefusalCase = Refusal<MlsMessage>;

void expect_refused_unchanged(Client& receiver, const std::vector<RefusalCase>& cases) {
  expect_refusals(receiver, cases, [&](const MlsMessage& m) { return process_error(receiver, m); });
}

// Swaps the loaded group for one read back from storage, so state that was never written is lost.
// `load_group` can report a storage error or an absent group, hence the double dereference. A
// failing ASSERT leaves this helper only, not the test that calls it.
void reload(Client& c) {
  const Bytes id = c.group->group_id();
  auto loaded = load_group(c.storage, id);
  ASSERT_TRUE(loaded && *loaded);
  c.group = std::move(**loaded);
}

void self_update(Client& committer, Client& other) {
  auto messages = stage_self_update(committer);
  deliver(committer, {&other}, messages);
}

// Sends `count` messages and delivers them with neighbours swapped inside the window and
// every 25th message held back past it (refused as too old); each other one opens once.
void exchange(Client& from, Client& to, int round, int count, int& opened, int& refused_too_old) {
  std::vector<std::pair<std::string, MlsMessage>> sent;
  for (int i = 0; i < count; ++i) {
    std::string text = fmt::format("round {} message {}", round, i);
    MlsMessage m = send_application(from, text);
    sent.emplace_back(std::move(text), std::move(m));
  }
  std::vector<std::size_t> order, late;
  for (std::size_t i = 0; i < sent.size(); ++i) (i % 25 == 3 ? late : order).push_back(i);
  // Of 100 messages, 3, 28, 53 and 78 are late. The rest are swapped in the first two of each
  // three: 0, 1, 2, 4, 5, 6 is delivered as 1, 0, 2, 5, 4, 6. The second of a swapped pair opens
  // with the secret kept when it was skipped.
  for (std::size_t i = 0; i + 1 < order.size(); i += 3) std::swap(order[i], order[i + 1]);
  for (std::size_t i : order) {
    EXPECT_EQ(opened_text(to, sent[i].second), text_bytes(sent[i].first)) << sent[i].first;
    ++opened;
    // Opening the same message again is refused: its key is gone.
    if (i % 50 == 0) {
      // Tried for messages 0 and 50, both of which come second in their swapped pair, so the
      // generation is behind the head, inside the window and already deleted.
      EXPECT_EQ(process_error(to, sent[i].second), "The requested secret was deleted to preserve forward secrecy.");
    }
  }
  // By now message 99 has moved the head to 100, counted from the round's first message. The
  // nearest late one, 78, lies 22 behind it, so the refusal depends on the config's tolerance
  // being below 22.
  for (std::size_t i : late) {
    EXPECT_EQ(process_error(to, sent[i].second), "Generation is too old to be processed.");
    ++refused_too_old;
  }
}

}  // namespace

TEST(ProcessMessage, TwoDevicesExchangeMessagesAndCommitsAcrossReloads) {
  Pair p = make_pair();
  int opened = 0, refused = 0;
  // Each round has 100 messages per direction, then a commit that starts a new epoch with fresh
  // ratchets. The clients take turns committing, so both act as committer and as receiver.
  for (int round = 0; round < 10; ++round) {
    exchange(*p.alice, *p.bob, round, 100, opened, refused);
    exchange(*p.bob, *p.alice, round, 100, opened, refused);
    if (round % 2 == 0)
      self_update(*p.alice, *p.bob);
    else
      self_update(*p.bob, *p.alice);
    if (round == 4) {
      reload(*p.alice);
      reload(*p.bob);
    }
  }
  // Ten rounds of 200 messages; with 4 of each 100 held back, 1920 are opened and 80 refused.
  EXPECT_EQ(opened + refused, 2000);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(p.alice->group->epoch(), p.bob->group->epoch());
  EXPECT_EQ(epoch_authenticator(*p.alice->group).view().size(), epoch_authenticator(*p.bob->group).view().size());
  // Equal epoch numbers could hide groups that have drifted apart; the authenticator comes from
  // the epoch's secrets, so it matches only if both derived the same ones.
  EXPECT_TRUE(std::ranges::equal(epoch_authenticator(*p.alice->group).view(), epoch_authenticator(*p.bob->group).view()));
}

TEST(ProcessMessage, SenderRatchetWindow) {
  MlsGroupJoinConfig config = test_join_config();
  // Up to 5 generations behind the head are still taken, and up to 9 ahead of it.
  config.sender_ratchet_configuration = {5, 9};
  Pair p = make_pair(config);
  std::vector<MlsMessage> sent;
  for (int i = 0; i < 20; ++i) sent.push_back(send_application(*p.alice, fmt::format("m{}", i)));
  struct Step {
    int generation;
    std::string expected;
  };
  // All messages are of one epoch, so message i has generation i. The head is the next generation
  // expected, 0 at first. 10 lies one too far ahead, while 9 is allowed and moves the head to 10.
  // The oldest one taken is then 10 - 5 = 5, so 4 is refused. Opening 19 moves the head to 20 and
  // the oldest to 15. The order of the steps matters, as an accepted one may move the window for
  // those after it.
  const std::vector<Step> steps{
      {10, "Generation is too far in the future to be processed."},
      {9, "processed"},
      {4, "Generation is too old to be processed."},
      {5, "processed"},
      {5, "The requested secret was deleted to preserve forward secrecy."},
      {19, "processed"},  // exactly the forward distance above the head (10)
      {14, "Generation is too old to be processed."},
      {15, "processed"},
  };
  for (const auto& s : steps) EXPECT_EQ(process_error(*p.bob, sent[s.generation]), s.expected) << s.generation;
}

TEST(ProcessMessage, OwnMessageAndOwnCommitComeBack) {
  Pair p = make_plaintext_pair(IncomingWireFormatPolicy::Mixed);
  MlsMessage mine = send_application(*p.alice, "hello", text_bytes("aad"));
  // Copied after the send, which writes to storage itself, so that the comparison below sees only
  // what processing did.
  const auto rows = p.alice->storage.rows;
  auto own = process_message(*p.alice->group, p.alice->storage, mine);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_TRUE(std::holds_alternative<OwnMessage>(own->content));
  EXPECT_EQ(own->authenticated_data, text_bytes("aad"));
  EXPECT_EQ(own->credential, p.alice->credential.credential);
  EXPECT_EQ(p.alice->storage.rows, rows);

  auto messages = stage_self_update(*p.alice);
  // While the pending commit stands, the answer is OwnCommit instead of a StagedCommit, since the
  // committer already has the staged state to merge.
  auto back = process_message(*p.alice->group, p.alice->storage, messages.commit);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(std::holds_alternative<OwnCommit>(back->content));
  // Once the pending commit is dropped, the same commit (it has a path) is no longer ours to merge.
  ASSERT_TRUE(clear_pending_commit(*p.alice->group, p.alice->storage));
  EXPECT_EQ(process_error(*p.alice, messages.commit),
            "The Commit was created by this client but does not match the pending commit.");
}

TEST(ProcessMessage, RefusedMessagesChangeNothingStored) {
  Pair p = make_pair();
  // Generation 0 of alice's ratchet. It is held back until the end, when it shows whether a
  // refused message cost bob that generation's key.
  const MlsMessage genuine = send_application(*p.alice, "genuine");
  const auto& priv = std::get<PrivateMessage>(genuine.body);
  auto altered = [&](auto change) {
    PrivateMessage m = priv;
    change(m);
    return MlsMessage{kMls10, std::move(m)};
  };
  std::vector<RefusalCase> cases;
  cases.push_back({"flipped ciphertext byte", altered([](PrivateMessage& m) { m.ciphertext[m.ciphertext.size() / 2] ^= 1; }),
                   "An error occurred during AEAD decryption."});
  cases.push_back({"truncated ciphertext", altered([](PrivateMessage& m) { m.ciphertext.resize(m.ciphertext.size() - 3); }),
                   "An error occurred during AEAD decryption."});
  // The sender data is opened first, as it names the leaf and generation; without it no content
  // key can be chosen.
  cases.push_back({"altered sender data", altered([](PrivateMessage& m) { m.encrypted_sender_data[0] ^= 0x80; }),
                   "An error occurred during AEAD decryption."});
  cases.push_back({"other group", altered([](PrivateMessage& m) { m.group_id.push_back('x'); }),
                   "Message group ID differs from the group's group ID."});
  cases.push_back({"future epoch", altered([](PrivateMessage& m) { m.epoch += 1; }),
                   "Message epoch differs from the group's epoch."});
  // The authenticated data travels in the clear but is bound to the content's encryption, so an
  // added byte makes the decryption fail.
  cases.push_back({"altered authenticated data", altered([](PrivateMessage& m) { m.authenticated_data.push_back(1); }),
                   "An error occurred during AEAD decryption."});
  {
    // A correctly sealed message whose signature was made by another key.
    MlsGroup& g = *p.alice->group;
    auto other = generate_signature_key_pair(signature_scheme(kSuite)).value();
    auto content = frame_and_sign_content(WireFormat::PrivateMessage, {}, Sender::member(g.own_leaf_index),
                                          ApplicationData{text_bytes("forged")}, g.public_group.group_context, other);
    // Sealed with alice's real secrets under her next generation, 1, so decryption works and the
    // signature check is what refuses it.
    auto sealed = encrypt_private_message(*content, kSuite, g.message_secrets_store.message_secrets, 0);
    cases.push_back({"bad signature", MlsMessage{kMls10, std::move(*sealed)}, "Verifying the signature failed."});
  }
  // Taken before the refusals and compared again after a message that is accepted: the rows must
  // differ then, which shows that this kind of comparison does notice a change.
  const auto rows = p.bob->storage.rows;
  expect_refused_unchanged(*p.bob, cases);
  // Nothing was skipped or deleted: the genuine message of that generation still opens.
  EXPECT_EQ(opened_text(*p.bob, genuine), text_bytes("genuine"));
  EXPECT_NE(p.bob->storage.rows, rows);
}

// Only zero bytes may follow the signature of a private message.
TEST(ProcessMessage, NonZeroPaddingIsMalformed) {
  Pair p = make_pair();
  // Ends in a 1 after two zeros, so a check that stopped at the first zero byte would miss it.
  expect_refused_unchanged(*p.bob, {{"non-zero byte after zeros", seal_with_trailer(*p.alice, "padded", Bytes{0, 0, 1}),
                                     "The content is malformed."}});
  // Sealed with a new generation, as the refused message took the one before it on the sender's
  // side. Seven zero bytes are plain padding and the text comes out without them.
  EXPECT_EQ(opened_text(*p.bob, seal_with_trailer(*p.alice, "padded", Bytes(7, 0))), text_bytes("padded"));
}

// A failed secrets write is a storage error that leaves the sender's ratchet where storage
// still has it, so the same message opens once storage works again (and only once).
TEST(ProcessMessage, AFailedSecretsWriteIsAStorageErrorAndTheMessageOpensOnRetry) {
  // `sent` is how many messages alice seals, `opened_before` which of them bob opens while storage
  // works, and `failing` the one whose processing meets the refused write.
  struct Case {
    const char* name;
    int sent;
    std::vector<int> opened_before;
    int failing;
  };
  // With the head at 0, opening 0 just moves it on; opening 1 also has to keep the secret of 0;
  // and once 1 is open, 0 lies behind the head and is taken from the kept secrets. Each is a
  // different change to the ratchet that must be held back when the write fails.
  const std::vector<Case> cases{
      {"the next generation", 1, {}, 0},
      {"ahead of the head, keeping the skipped one", 2, {}, 1},
      {"behind the head, from the kept secrets", 2, {1}, 0},
  };
  for (const Case& c : cases) {
    Pair p = make_pair();
    Client& bob = *p.bob;
    std::vector<MlsMessage> sent;
    for (int i = 0; i < c.sent; ++i) sent.push_back(send_application(*p.alice, fmt::format("m{}", i)));
    for (int i : c.opened_before) EXPECT_EQ(opened_text(bob, sent[i]), text_bytes(fmt::format("m{}", i))) << c.name;
    const auto rows_before = bob.storage.rows;

    // Writes are refused before a row is touched, so the real question is the group in memory: if
    // its ratchet had moved, the retry below would find the key gone.
    bob.storage.fail_writes = true;
    EXPECT_EQ(process_error(bob, sent[c.failing]), "Error writing to storage: write refused") << c.name;
    EXPECT_EQ(bob.storage.rows, rows_before) << c.name;

    bob.storage.fail_writes = false;
    EXPECT_EQ(opened_text(bob, sent[c.failing]), text_bytes(fmt::format("m{}", c.failing))) << c.name;
    // Shows that the retry's deletion of the key reached storage, not only the loaded group.
    reload(bob);
    EXPECT_EQ(process_error(bob, sent[c.failing]), "The requested secret was deleted to preserve forward secrecy.")
        << c.name;
  }
}

TEST(ProcessMessage, AnEvictedMemberTakesInNothing) {
  Pair p = make_pair();
  const MlsMessage m = send_application(*p.alice, "too late");
  p.bob->group->group_state = Inactive{};
  expect_refused_unchanged(*p.bob, {{"application message", m, "Tried to use a group after being evicted from it."}});
}

TEST(ProcessMessage, HandshakeMessagesFollowTheWireFormatPolicy) {
  // Both members share one config, so alice sends public handshake messages that bob's policy does
  // not take in.
  Pair p = make_plaintext_pair(IncomingWireFormatPolicy::AlwaysCiphertext);
  auto messages = stage_self_update(*p.alice);
  ASSERT_TRUE(std::holds_alternative<PublicMessage>(messages.commit.body));
  MlsMessage foreign = messages.commit;
  // A wrong group id is a reason to refuse as well; the expected text shows that the policy is
  // checked first.
  std::get<PublicMessage>(foreign.body).content.group_id.push_back('x');
  // Application messages are not subject to the policy: a public one fails as unencrypted.
  const MlsMessage public_app = public_application(*p.alice, "hi");
  expect_refused_unchanged(
      *p.bob, {{"public commit", messages.commit, "The message's wire format is incompatible with the group's wire format policy."},
               {"public commit of another group, refused first by the policy", foreign,
                "The message's wire format is incompatible with the group's wire format policy."},
               {"public application message", public_app, "The PublicMessage contains an application message but was not encrypted."}});

  MlsGroupJoinConfig plaintext_only = test_join_config();
  plaintext_only.wire_format_policy = {OutgoingWireFormatPolicy::AlwaysCiphertext, IncomingWireFormatPolicy::AlwaysPlaintext};
  Pair q = make_pair(plaintext_only);
  auto sealed = stage_self_update(*q.alice);
  ASSERT_TRUE(std::holds_alternative<PrivateMessage>(sealed.commit.body));
  expect_refused_unchanged(
      *q.bob, {{"private commit", sealed.commit, "The message's wire format is incompatible with the group's wire format policy."}});
}

TEST(ProcessMessage, AlteredPublicCommitsAreRefused) {
  Pair p = make_plaintext_pair(IncomingWireFormatPolicy::Mixed);
  auto messages = stage_self_update(*p.alice);
  const auto& pub = std::get<PublicMessage>(messages.commit.body);
  // Keeps the membership tag of the original message unless the change touches it, so these cases
  // end at the membership check.
  auto altered = [&](auto change) {
    PublicMessage m = pub;
    change(m);
    return MlsMessage{kMls10, std::move(m)};
  };
  // A change made by a member of the group, who can compute a valid membership tag.
  const MessageSecrets& secrets = p.bob->group->message_secrets_store.message_secrets;
  // Computes the tag anew after the change, over the content, the group context and the auth data,
  // so these cases get past the membership check and meet the later ones.
  auto retagged = [&](auto change) {
    PublicMessage m = pub;
    change(m);
    auto tbs = encode_framed_content_tbs(WireFormat::PublicMessage, m.content, ByteView(secrets.serialized_context));
    m.membership_tag = compute_membership_tag(kSuite, secrets.membership_key, tbs.value(), m.auth).value();
    return MlsMessage{kMls10, std::move(m)};
  };
  std::vector<RefusalCase> cases;
  cases.push_back({"no membership tag", altered([](PublicMessage& m) { m.membership_tag.reset(); }), "Membership tag is missing."});
  cases.push_back({"wrong membership tag", altered([](PublicMessage& m) { (*m.membership_tag)[0] ^= 1; }),
                   "Membership tag is invalid."});
  cases.push_back({"altered after tagging", altered([](PublicMessage& m) { m.auth.signature[0] ^= 1; }),
                   "Membership tag is invalid."});
  cases.push_back({"unknown sender", retagged([](PublicMessage& m) { m.content.sender.index = 7; }),
                   "Sender is not part of the group."});
  // The same change as in "altered after tagging", which without a new tag never got as far as the
  // signature.
  cases.push_back({"bad signature", retagged([](PublicMessage& m) { m.auth.signature[0] ^= 1; }),
                   "Verifying the signature failed."});
  // The signature does not cover the confirmation tag, so this one passes the signature check and
  // fails only when the tag itself is checked.
  cases.push_back({"bad confirmation tag", retagged([](PublicMessage& m) { (*m.auth.confirmation_tag)[0] ^= 1; }),
                   "The confirmation tag is invalid."});
  cases.push_back({"no confirmation tag", retagged([](PublicMessage& m) { m.auth.confirmation_tag.reset(); }),
                   "The confirmation tag is missing."});
  {
    // The committer signs a commit whose path leaf was made for an update.
    const MlsGroup& g = *p.alice->group;
    Commit commit = std::get<Commit>(pub.content.body);
    // The leaf's own signature is not made anew; the expected text shows that the leaf's source is
    // what gets the commit refused.
    commit.path->leaf_node.payload.leaf_node_source = LeafNodeSource::update();
    auto content = frame_and_sign_content(WireFormat::PublicMessage, {}, pub.content.sender, std::move(commit),
                                          g.public_group.group_context, p.alice->signer)
                       .value();
    // Without any tag the commit would be refused for lacking one. The copied value need only be
    // present, as the case is refused for its leaf.
    content.auth.confirmation_tag = pub.auth.confirmation_tag;
    cases.push_back({"path leaf of an update",
                     MlsMessage{kMls10, make_public_message(content, kSuite, g.message_secrets_store.message_secrets).value()},
                     "The update path contains an invalid type of leaf node."});
  }
  expect_refused_unchanged(*p.bob, cases);
  // The cases above changed copies, so this commit is still as alice made it; staging it shows
  // that the refusals left bob able to follow.
  auto staged = process_message(*p.bob->group, p.bob->storage, messages.commit);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_TRUE(std::holds_alternative<StagedCommit>(staged->content));
}

// Random mutations of genuine wire messages through decoding and processing: every
// outcome is a value, and a refused message leaves the stored rows alone.
TEST(ProcessMessage, MutatedWireMessagesAreRefusedCleanly) {
  Pair p = make_pair();
  auto commit = stage_self_update(*p.alice);
  std::vector<Bytes> seeds{encode_mls_message(send_application(*p.alice, "seed")).value(),
                           encode_mls_message(commit.commit).value()};
  std::mt19937 rng(20261216);
  int decoded = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes input = seeds[i % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        // XOR with 1 to 255, never 0, so the byte does change.
        case 0: input[rng() % input.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255); break;
        // Keeps at least one byte, as the next edit takes a remainder by `input.size()`. Keeping
        // all of them is possible and leaves the input as it was.
        case 1: input.resize(rng() % input.size() + 1); break;
        default: input.insert(input.begin() + static_cast<std::ptrdiff_t>(rng() % input.size()), static_cast<std::uint8_t>(rng()));
      }
    }
    Reader r(input);
    auto message = decode_mls_message(r);
    if (!message) continue;
    ++decoded;
    // Copied anew for each message because a mutation may leave one that is still accepted, and
    // that can change bob's rows.
    const auto rows = p.bob->storage.rows;
    auto result = process_message(*p.bob->group, p.bob->storage, *message);
    if (!result) {
      EXPECT_EQ(p.bob->storage.rows, rows);
    }
  }
  // If no mutation ever decoded, the loop would have tested the decoder alone.
  EXPECT_GT(decoded, 0);
}

// Proposals arriving as public messages from a member: each is checked before it is handed out.
TEST(ProcessMessage, ReceivedProposalsAreChecked) {
  Pair p = make_plaintext_pair(IncomingWireFormatPolicy::Mixed);
  MlsGroup& g = *p.alice->group;
  // Properly framed, signed and tagged by alice, so a refusal comes from the check of the proposal
  // itself.
  auto proposal_message = [&](Proposal proposal) {
    auto content = frame_and_sign_content(WireFormat::PublicMessage, {}, Sender::member(g.own_leaf_index),
                                          std::move(proposal), g.public_group.group_context, p.alice->signer);
    auto pub = make_public_message(content.value(), kSuite, g.message_secrets_store.message_secrets);
    return MlsMessage{kMls10, std::move(pub.value())};
  };
  auto carol = Client::make(kSuite, "carol:1");
  const KeyPackage carol_kp = carol->key_package(kSuite);
  KeyPackage forged = carol_kp;
  forged.signature[0] ^= 1;
  const KeyPackage other_suite = carol->key_package(Ciphersuite::MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519);
  const std::vector<RefusalCase> cases{
      {"key package of another suite", proposal_message(AddProposal{other_suite}),
       "The ciphersuite in the KeyPackage of the Add proposal does not match the group context."},
      {"forged key package", proposal_message(AddProposal{forged}), "The key package signature is not valid."},
      {"application id in the context", proposal_message(GroupContextExtensionsProposal{{make_application_id_extension(Bytes{1})}}),
       "Invalid extension"},
  };
  expect_refused_unchanged(*p.bob, cases);

  auto accepted = process_message(*p.bob->group, p.bob->storage, proposal_message(AddProposal{carol_kp}));
  ASSERT_TRUE(accepted) << accepted.error().message();
  const auto* received = std::get_if<ReceivedProposal>(&accepted->content);
  ASSERT_NE(received, nullptr);
  // A proposal that came in its own message is later named by reference in a commit, not included
  // by value. Processing hands it out but does not queue it; that is left to the caller.
  EXPECT_EQ(received->proposal.proposal_or_ref_type, ProposalOrRefType::Reference);
  EXPECT_EQ(accepted->credential, p.alice->credential.credential);
}

// Late application messages open with the kept secrets of their epoch; handshake messages
// must name the current epoch, and an epoch no longer kept is refused.
TEST(ProcessMessage, MessagesOfPastEpochs) {
  MlsGroupJoinConfig config = test_join_config();
  // Bob keeps the secrets of one epoch before his current one. The messages below come from two
  // back and one back, on either side of that limit.
  config.past_epoch_deletion_policy = PastEpochDeletionPolicy::max(1);
  config.wire_format_policy = {OutgoingWireFormatPolicy::AlwaysPlaintext, IncomingWireFormatPolicy::Mixed};
  Pair p = make_pair(config);
  const MlsMessage two_back = send_application(*p.alice, "two epochs back");
  const MlsMessage public_old = public_application(*p.alice, "two epochs back, public");
  MlsGroup& g = *p.alice->group;
  self_update(*p.alice, *p.bob);
  // Framed after alice's update, so in the epoch that will be one back: an application message of
  // it still opens, a handshake message does not.
  const AuthenticatedContent remove_content =
      frame_and_sign_content(WireFormat::PrivateMessage, {}, Sender::member(g.own_leaf_index),
                             Proposal{RemoveProposal{1}}, g.public_group.group_context, p.alice->signer)
          .value();
  const MlsMessage stale_proposal{
      kMls10, encrypt_private_message(remove_content, kSuite, g.message_secrets_store.message_secrets, 0).value()};
  const MlsMessage one_back = send_application(*p.alice, "one epoch back");
  // Only the message is wanted. Alice drops the pending commit because the next epoch is to come
  // from bob's.
  auto stale_commit = stage_self_update(*p.alice);
  ASSERT_TRUE(clear_pending_commit(*p.alice->group, p.alice->storage));
  self_update(*p.bob, *p.alice);

  EXPECT_EQ(opened_text(*p.bob, one_back), text_bytes("one epoch back"));
  // The epoch's secrets are gone, and the error has the same text as for a generation outside the
  // window.
  EXPECT_EQ(process_error(*p.bob, two_back), "Generation is too old to be processed.");
  EXPECT_EQ(process_error(*p.bob, stale_commit.commit), "Message epoch differs from the group's epoch.");
  EXPECT_EQ(process_error(*p.bob, stale_proposal), "Message epoch differs from the group's epoch.");
  EXPECT_EQ(process_error(*p.bob, public_old), "The message is from an epoch too far in the past.");
}

// A message of a kept past epoch is checked against that epoch's members: a leaf's later
// holder cannot pass a message off as sent in the epoch before it took the leaf (the
// signature is checked with the key the leaf had then), while the removed member's own
// late message still opens as theirs.
TEST(ProcessMessage, APastEpochsSenderIsCheckedAgainstThatEpochsMembers) {
  MlsGroupJoinConfig config = test_join_config();
  // Bob must still hold the epoch before the swap, or carol's message could not be opened at all.
  config.past_epoch_deletion_policy = PastEpochDeletionPolicy::max(2);
  auto alice = Client::make(kSuite, "alice:1");
  auto bob = Client::make(kSuite, "bob:1");
  auto carol = Client::make(kSuite, "carol:1");
  auto dave = Client::make(kSuite, "dave:1");
  GroupCreateConfig create{kSuite, config, Bytes{'g', '2'}, {}, {}, {}};
  alice->group = create_group(alice->storage, alice->signer, alice->credential, create).value();
  CommitOptions add;
  // One commit for both, so the one welcome lets bob and carol in at the same epoch.
  add.own_proposals = {AddProposal{bob->key_package(kSuite)}, AddProposal{carol->key_package(kSuite)}};
  auto joined = commit_and_stage(*alice, std::move(add));
  deliver(*alice, {}, joined);
  bob->group = join_from_welcome(bob->storage, *joined.welcome, config).value();
  carol->group = join_from_welcome(carol->storage, *joined.welcome, config).value();
  const LeafNodeIndex leaf = carol->group->own_leaf_index;
  const MlsMessage carols = send_application(*carol, "carol, before she left");

  // Dave takes carol's leaf in the next epoch; carol never takes that commit in.
  CommitOptions swap;
  // Removing and adding in one commit lets dave take the leaf that has just become empty. The
  // ASSERT below makes sure of it, since the test means nothing if he lands elsewhere.
  swap.own_proposals = {RemoveProposal{leaf}, AddProposal{dave->key_package(kSuite)}};
  auto swapped = commit_and_stage(*alice, std::move(swap));
  // Carol is not among the receivers, so her group keeps the old epoch and its secrets.
  deliver(*alice, {bob.get()}, swapped);
  dave->group = join_from_welcome(dave->storage, *swapped.welcome, config).value();
  ASSERT_EQ(dave->group->own_leaf_index, leaf);

  // Sealed with the old epoch's secrets carol still holds, signed by dave as that leaf.
  MlsGroup& old_epoch = *carol->group;
  const AuthenticatedContent forged =
      frame_and_sign_content(WireFormat::PrivateMessage, {}, Sender::member(leaf), ApplicationData{text_bytes("back-dated")},
                             old_epoch.public_group.group_context, dave->signer)
          .value();
  // Takes generation 1 of carol's ratchet, after her own message, so decryption works and the
  // sender's signature key decides.
  const MlsMessage back_dated{
      kMls10, encrypt_private_message(forged, kSuite, old_epoch.message_secrets_store.message_secrets, 0).value()};
  EXPECT_EQ(process_error(*bob, back_dated), "Verifying the signature failed.");

  auto opened = process_message(*bob->group, bob->storage, carols);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->credential, carol->credential.credential);
  EXPECT_EQ(std::get<ApplicationData>(opened->content).data, text_bytes("carol, before she left"));
}

// A send writes its epoch's tree, never the store's row with the kept past epochs; after a
// reload the sender's ratchet still stands past the messages it sent, so the next one
// takes a new generation and opens.
TEST(ProcessMessage, ASendLeavesThePastEpochsRowAndItsRatchetSurvivesAReload) {
  MlsGroupJoinConfig config = test_join_config();
  config.past_epoch_deletion_policy = PastEpochDeletionPolicy::max(8);
  Pair p = make_pair(config);
  // Gives alice a past epoch to keep; without one the row would hold nothing of the kind the test
  // is about.
  self_update(*p.bob, *p.alice);
  ASSERT_FALSE(p.alice->group->message_secrets_store.past_epoch_trees.empty());
  const std::string key = group_key_text(p.alice->group->group_id());
  const auto store_row = p.alice->storage.row(labels::kMessageSecrets, key);
  ASSERT_TRUE(store_row);
  const auto send = [&](const std::string& text) {
    // Sends through the library's own `create_message`, which does its own storing. The helper
    // `send_application` would not do here, as it writes the whole store itself.
    auto m = create_message(*p.alice->group, p.alice->storage, p.alice->signer, text_bytes(text));
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return std::move(m).value();
  };
  std::vector<MlsMessage> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(send(fmt::format("before {}", i)));
  EXPECT_EQ(p.alice->storage.row(labels::kMessageSecrets, key), store_row);
  reload(*p.alice);
  // Takes generation 3. Had the three sends not been stored, this one would get generation 0 again
  // and bob, who opens that one first, would refuse it.
  sent.push_back(send("after the reload"));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(opened_text(*p.bob, sent[i]), text_bytes(fmt::format("before {}", i)));
  EXPECT_EQ(opened_text(*p.bob, sent[3]), text_bytes("after the reload"));
}

// A commit may name proposals by reference only when the receiver holds them. A refused
// private commit takes no handshake key: the same commit opens once the proposal is in.
TEST(ProcessMessage, CommitsByReferenceNeedTheProposal) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "private messages" : "public messages");
    Pair p = encrypted ? make_pair() : make_plaintext_pair(IncomingWireFormatPolicy::Mixed);
    MlsGroup& g = *p.alice->group;
    auto carol = Client::make(kSuite, "carol:1");
    const WireFormat format = encrypted ? WireFormat::PrivateMessage : WireFormat::PublicMessage;
    auto content = frame_and_sign_content(format, {}, Sender::member(g.own_leaf_index),
                                          Proposal{AddProposal{carol->key_package(kSuite)}}, g.public_group.group_context,
                                          p.alice->signer)
                       .value();
    MessageSecrets& secrets = g.message_secrets_store.message_secrets;
    const MlsMessage proposal =
        encrypted ? MlsMessage{kMls10, encrypt_private_message(content, kSuite, secrets, 0).value()}
                  : MlsMessage{kMls10, make_public_message(content, kSuite, secrets).value()};
    // Alice's own queue needs the proposal too, for her commit to name it. The entry is built from
    // the signed content that was sent, so bob's entry for the same message has the same
    // reference.
    g.pending_proposals.push_back(queued_proposal_from_message(kSuite, content).value());
    CommitOptions by_reference;
    by_reference.consume_pending_proposals = true;
    auto messages = commit_and_stage(*p.alice, std::move(by_reference));
    ASSERT_EQ(std::holds_alternative<PrivateMessage>(messages.commit.body), encrypted);

    expect_refused_unchanged(*p.bob, {{"unknown reference", messages.commit,
                                       "The proposal queue is missing a proposal for the commit."}});
    auto received = process_message(*p.bob->group, p.bob->storage, proposal);
    ASSERT_TRUE(received) << received.error().message();
    // `process_message` only checks the proposal; the commit finds it once the caller has queued
    // it.
    p.bob->group->pending_proposals.push_back(std::get<ReceivedProposal>(received->content).proposal);
    deliver(*p.alice, {p.bob.get()}, messages);
    EXPECT_EQ(p.bob->group->members().size(), 3u);
    EXPECT_TRUE(std::ranges::equal(epoch_authenticator(*p.alice->group).view(), epoch_authenticator(*p.bob->group).view()));
  }
}

// Messages from outside the group come as public messages and are checked against who
// their sender claims to be; they are not subject to the members' wire-format policy.
TEST(ProcessMessage, MessagesFromOutsideTheGroup) {
  auto service = Client::make(kSuite, "service:1");
  auto carol = Client::make(kSuite, "carol:1");
  auto stranger = Client::make(kSuite, "stranger:1");
  MlsGroupJoinConfig config = test_join_config();
  config.wire_format_policy = {OutgoingWireFormatPolicy::AlwaysCiphertext, IncomingWireFormatPolicy::AlwaysCiphertext};
  // The service is the one entry in the list, so External index 0 is the service and 1 is nobody.
  Pair p = make_pair(config, {make_external_senders_extension({{service->signer.public_key(), service->credential.credential}})});
  Pair plain = make_pair();
  const auto message_from = [](const MlsGroup& g, Sender sender, ContentBody body, const Client& signer,
                               bool confirmed = false) {
    AuthenticatedContent content =
        frame_and_sign_content(WireFormat::PublicMessage, {}, sender, std::move(body), g.public_group.group_context,
                               signer.signer)
            .value();
    // A commit without a confirmation tag could be refused for that alone. The value is arbitrary,
    // as these cases are refused for other reasons.
    if (confirmed) content.auth.confirmation_tag = Bytes(32, 7);
    return MlsMessage{kMls10, make_public_message(content, kSuite, g.message_secrets_store.message_secrets).value()};
  };
  const MlsGroup& g = *p.bob->group;
  const Sender external{SenderType::External, 0};
  const Sender new_member{SenderType::NewMemberProposal, 0};
  const Sender joiner{SenderType::NewMemberCommit, 0};
  const Proposal psk = PreSharedKeyProposal{PreSharedKeyId::external(Bytes{7}, Bytes(32, 1))};
  // The signers are chosen so that the wanted check is the one that fails: the stranger signs as
  // index 0 and meets the service's key, while the service and carol sign the other messages
  // themselves.
  expect_refused_unchanged(
      *p.bob,
      {{"external sender outside the list", message_from(g, Sender{SenderType::External, 1}, Proposal{RemoveProposal{0}}, *service),
        "The provided external sender is not authorized to send external proposals"},
       {"external sender with another key", message_from(g, external, Proposal{RemoveProposal{0}}, *stranger),
        "Verifying the signature failed."},
       {"external PSK proposal", message_from(g, external, psk, *service),
        "The proposal is invalid for the Sender of type External"},
       {"external commit message", message_from(g, external, Commit{}, *service, true),
        "Commit messages from external senders are not permitted."},
       {"new member proposing a removal", message_from(g, new_member, Proposal{RemoveProposal{0}}, *carol),
        "The PublicMessage is not an external Add proposal despite the sender begin of type NewMemberProposal."},
       {"new member committing a proposal", message_from(g, joiner, Proposal{RemoveProposal{0}}, *carol),
        "The PublicMessage is not a Commit despite the sender begin of type NewMemberCommit."},
       {"new member's commit without path", message_from(g, joiner, Commit{}, *carol, true),
        "The Commit doesn't have a path despite the sender being of type NewMemberCommit."}});
  expect_refused_unchanged(*plain.bob, {{"group without external senders",
                                         message_from(*plain.bob->group, external, Proposal{RemoveProposal{0}}, *service),
                                         "The group doesn't contain external senders extension"}});

  auto removal = process_message(*p.bob->group, p.bob->storage, message_from(g, external, Proposal{RemoveProposal{0}}, *service));
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_TRUE(std::holds_alternative<ReceivedProposal>(removal->content));
  EXPECT_EQ(removal->credential, service->credential.credential);
  // Carol has no leaf yet, so the key to check her signature with comes from the key package in
  // the proposal itself.
  auto join = process_message(*p.bob->group, p.bob->storage,
                              message_from(g, new_member, Proposal{AddProposal{carol->key_package(kSuite)}}, *carol));
  ASSERT_TRUE(join) << join.error().message();
  // A request to join has its own result type, apart from the ReceivedProposal that the service's
  // removal gave.
  const auto* proposed = std::get_if<ExternalJoinProposal>(&join->content);
  ASSERT_NE(proposed, nullptr);
  EXPECT_EQ(proposed->proposal.sender.type, SenderType::NewMemberProposal);
  EXPECT_EQ(join->credential, carol->credential.credential);
}
