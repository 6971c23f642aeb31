/*
 * Runs the secret tree and the message framing against the MLS vectors. The first test derives the
 * sender-data key and nonce and each leaf's ratchet keys and compares them with the listed values.
 * The second opens the listed public and private messages, then signs and protects the same body
 * itself and opens that too, so both directions are covered. Both go through `run_vector_file`,
 * which counts a thrown exception as a failed case, so `.value()` can be called on a result
 * without testing it first. Sealing and opening use separate secrets made from the same fields, as
 * both use up ratchet keys.
 */
#include <gtest/gtest.h>

#include "message_protection.hpp"
#include "mls_vectors.hpp"
#include "test_values.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {


// The first number is how far behind the head a generation may lie, the second how far ahead, so
// the vectors may list generations with gaps between them.
const SenderRatchetConfiguration kWide{1000, 1000};

// `size` counts tree nodes, not leaves: the 3 passed below is two leaves under one root. `own` is
// the leaf whose side is played, 0 to receive and 1 to send.
MessageSecrets secrets_for(const nlohmann::json& c, const Bytes& context, std::uint32_t size, LeafNodeIndex own) {
  return MessageSecrets{Secret(hex_field(c, "sender_data_secret")), Secret(hex_field(c, "membership_key")),
                        Secret(Bytes(suite_hash_length(suite_of(c)), 0)), context,
                        SecretTree(Secret(hex_field(c, "encryption_secret")), size, own), std::nullopt};
}

// The vectors give application data bare and proposals and commits encoded.
Bytes encode_body(const ContentBody& body) {
  if (const auto* app = std::get_if<ApplicationData>(&body)) return app->data;
  return encode_with([&](Writer& w) { write_content_body(w, body); }).value();
}

}  // namespace

TEST(MlsVectors, SecretTree) {
  EXPECT_TRUE(run_vector_file("secret-tree.json", [](const nlohmann::json& c, FileTally& t) {
    const auto suite = suite_of(c);
    const auto& sd = c.at("sender_data");
    const Secret sds(hex_field(sd, "sender_data_secret"));
    const Bytes ct = hex_field(sd, "ciphertext");
    const ByteView sample = ciphertext_sample(suite, ct);
    const bool sd_ok =
        bytes_of(expand_with_label(suite, sds, "key", sample, suite_aead_key_length(suite)).value()) == hex_field(sd, "key") &&
        bytes_of(expand_with_label(suite, sds, "nonce", sample, kAeadNonceLength).value()) == hex_field(sd, "nonce");
    t.check(sd_ok, "sender_data");
    const auto n = static_cast<std::uint32_t>(c.at("leaves").size());
    // Finds the smallest full tree with room for `n` leaves, which take 2n - 1 nodes: for n = 5
    // that is 9, and size goes 1, 3, 7, 15.
    std::uint32_t size = 1;
    while (size < 2 * n - 1) size = 2 * size + 1;
    // No leaf has the index UINT32_MAX, so the tree owns none of them and each can be read through
    // the decryption side.
    SecretTree tree(Secret(hex_field(c, "encryption_secret")), size, UINT32_MAX);
    for (std::uint32_t leaf = 0; leaf < n; ++leaf) {
      bool ok = true;
      for (const auto& g : c.at("leaves")[leaf]) {
        const auto generation = g.at("generation").get<std::uint32_t>();
        for (auto [kind, key_name, nonce_name] :
             {std::tuple{RatchetKind::Handshake, "handshake_key", "handshake_nonce"},
              std::tuple{RatchetKind::Application, "application_key", "application_nonce"}}) {
          auto prepared = tree.prepare_decryption_secret(suite, leaf, kind, generation, kWide);
          ok = ok && prepared && bytes_of(prepared->key_material.key.key) == hex_field(g, key_name) &&
               Bytes(prepared->key_material.nonce.begin(), prepared->key_material.nonce.end()) == hex_field(g, nonce_name);
          // Preparing only derives the key; applying the update moves the ratchet on. The next
          // generation listed builds on that state, so the update is applied before the loop goes
          // on.
          if (prepared) ok = ok && tree.apply_ratchet_update(std::move(prepared->update), kWide).has_value();
        }
      }
      t.check(ok, "leaf " + std::to_string(leaf));
    }
  }));
}

TEST(MlsVectors, MessageProtection) {
  EXPECT_TRUE(run_vector_file("message-protection.json", [](const nlohmann::json& c, FileTally& t) {
    const auto suite = suite_of(c);
    const GroupContext gc{kMls10, suite, hex_field(c, "group_id"), c.at("epoch").get<std::uint64_t>(),
                          hex_field(c, "tree_hash"), hex_field(c, "confirmed_transcript_hash"), {}};
    const Bytes context = encode_group_context(gc).value();
    const auto scheme = signature_scheme(suite);
    const Bytes pub = hex_field(c, "signature_pub");
    const SignatureKeyPair signer(Secret(hex_field(c, "signature_priv")), pub, scheme);

    struct Kind {
      const char* raw;
      const char* pub_msg;
      const char* priv_msg;
    };
    for (const Kind k : {Kind{"proposal", "proposal_pub", "proposal_priv"}, Kind{"commit", "commit_pub", "commit_priv"},
                         Kind{"application", nullptr, "application_priv"}}) {
      const Bytes raw = hex_field(c, k.raw);
      const std::string name = k.raw;
      ContentBody body = ApplicationData{raw};
      if (name == "proposal") body = decode_exact_with(raw, read_proposal).value();
      if (name == "commit") body = decode_exact_with(raw, read_commit).value();
      // A valid signature is not enough: the body must also encode back to the vector's bytes, or
      // a message holding other content could pass.
      const auto verify = [&](const AuthenticatedContent& a) {
        return verify_content_signature(a, ByteView(context), scheme, pub).has_value() && encode_body(a.content.body) == raw;
      };

      if (k.pub_msg) {
        const Bytes encoded = hex_field(c, k.pub_msg);
        Reader r(encoded);
        auto m = decode_mls_message(r);
        const auto& pm = std::get<PublicMessage>(m.value().body);
        auto receiver = secrets_for(c, context, 3, 0);
        t.check(verify_membership_tag(pm, suite, receiver) &&
                    verify({WireFormat::PublicMessage, pm.content, pm.auth}),
                name + " public message opens");
        AuthenticatedContent fresh =
            frame_and_sign_content(WireFormat::PublicMessage, {}, Sender::member(1), body, gc, signer).value();
        // The tag goes in after signing and the signature still verifies, as it does not cover the
        // tag. The value is arbitrary.
        if (name == "commit") fresh.auth.confirmation_tag = Bytes(suite_hash_length(suite), 7);
        auto mine = make_public_message(fresh, suite, receiver).value();
        t.check(verify_membership_tag(mine, suite, receiver) && verify({WireFormat::PublicMessage, mine.content, mine.auth}),
                name + " public message round trip");
      } else {
        auto fresh = frame_and_sign_content(WireFormat::PublicMessage, {}, Sender::member(1), body, gc, signer).value();
        t.check(!check_opened_content(WireFormat::PublicMessage, fresh), name + " refused as public message");
      }

      const Bytes encoded = hex_field(c, k.priv_msg);
      Reader r(encoded);
      auto m = decode_mls_message(r);
      auto receiver = secrets_for(c, context, 3, 0);
      auto opened = open_private_message(std::get<PrivateMessage>(m.value().body), suite, receiver, kWide);
      t.check(opened && verify(opened->content), name + " private message opens");

      auto sender = secrets_for(c, context, 3, 1);
      auto fresh = frame_and_sign_content(WireFormat::PrivateMessage, {}, Sender::member(1), body, gc, signer).value();
      if (name == "commit") fresh.auth.confirmation_tag = Bytes(suite_hash_length(suite), 7);
      auto sealed = encrypt_private_message(fresh, suite, sender, 32);
      // Starts from a tree that has opened nothing yet: the vector's message may already have used
      // up the generation the fresh message is sealed with.
      auto fresh_receiver = secrets_for(c, context, 3, 0);
      auto reopened = sealed ? open_private_message(*sealed, suite, fresh_receiver, kWide) : decltype(opened){};
      t.check(reopened && verify(reopened->content), name + " private message round trip");
    }
  }));
}
