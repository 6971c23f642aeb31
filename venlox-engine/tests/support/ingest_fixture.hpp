#pragma once
// Two members of one MLS group (see joined_group_fixture.hpp): the member (u2) seals
// chat messages, edits, redactions and receipt frames as its client does, and the tests
// hand them to this device's (u1's) ingest as envelopes of conversation "c1".
#include "joined_group_fixture.hpp"
#include "test_values.hpp"
#include "message_protection.hpp"  // the group library's sealing, as a member's client seals
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/engine/ingest_kind_table.hpp"
#include "venlox/engine/messages/envelope_binding.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/messages/ingest.hpp"
#include "venlox/engine/messages/opened_payload.hpp"
#include "venlox/engine/messages/receipt_frame.hpp"

namespace venlox::engine::testing {

class IngestTest : public JoinedGroupTest {
 protected:
  // The member's sealed application message carrying `plaintext`, with `authenticated_data`
  // (empty: sealed as a sender that binds no envelope fields), sealed by `group` (a copy of
  // the member's group, say) when one is given.
  crypto::Bytes seal(const crypto::Bytes& plaintext, const crypto::Bytes& authenticated_data = {},
                     grovekit::MlsGroup* group = nullptr) {
    grovekit::MlsGroup& g = group ? *group : *member_group_;
    auto content = grovekit::frame_and_sign_content(grovekit::WireFormat::PrivateMessage, authenticated_data,
                                                    grovekit::Sender::member(g.own_leaf_index),
                                                    grovekit::ApplicationData{plaintext}, g.public_group.group_context,
                                                    *signer_);
    EXPECT_TRUE(content);
    auto sealed = grovekit::encrypt_private_message(*content, g.ciphersuite(), g.message_secrets_store.message_secrets, 0);
    EXPECT_TRUE(sealed);
    mls::MlsKvStorage storage(member_db());
    EXPECT_TRUE(grovekit::write_message_secrets_store(storage, g.group_id(), g.message_secrets_store));
    auto encoded = grovekit::encode_mls_message(grovekit::MlsMessage{grovekit::ProtocolVersion{}, std::move(*sealed)});
    EXPECT_TRUE(encoded);
    return encoded ? std::move(*encoded) : crypto::Bytes{};
  }

  // An envelope of conversation `conversation` as the service lists it, not sealed yet.
  messages::EnvelopeItem listed(std::string id, std::string kind, std::optional<std::string> target,
                                std::int64_t seq, std::string conversation) {
    messages::EnvelopeItem out;
    out.conversation_id = std::move(conversation);
    out.ref = {0, next_ref_++};
    out.envelope.id = std::move(id);
    out.envelope.sender_id = "";
    out.envelope.sent_at = "2026-01-01T00:00:00+00:00";
    out.envelope.kind = std::move(kind);
    out.envelope.target_message_id = std::move(target);
    out.envelope.seq = seq;
    return out;
  }
  void seal_into(messages::EnvelopeItem& out, const crypto::Bytes& plaintext, const crypto::Bytes& authenticated_data) {
    out.mls_message = seal(plaintext, authenticated_data);
    out.envelope.ciphertext = messages::encode_mls_ciphertext(out.mls_message);
  }

  messages::EnvelopeItem item(std::string id, std::string kind, const crypto::Bytes& plaintext,
                              std::optional<std::string> target = std::nullopt, std::int64_t seq = 0,
                              std::string conversation = kConversation) {
    auto out = listed(std::move(id), std::move(kind), std::move(target), seq, std::move(conversation));
    seal_into(out, plaintext, {});
    return out;
  }
  // The same, sealed with the envelope's own fields bound, as this program's senders seal.
  messages::EnvelopeItem bound_item(std::string id, std::string kind, const crypto::Bytes& plaintext,
                                    std::optional<std::string> target = std::nullopt,
                                    std::optional<std::string> reply_to = std::nullopt) {
    auto out = listed(std::move(id), std::move(kind), std::move(target), 0, kConversation);
    out.envelope.sender_id = "sealed";
    out.envelope.sent_at = "2026-01-01T00:00:00.5+00:00";
    out.envelope.reply_to_id = std::move(reply_to);
    const messages::EnvelopeBinding binding{.conversation_id = out.conversation_id,
                                            .envelope_id = out.envelope.id,
                                            .kind = out.envelope.kind,
                                            .reply_to_id = out.envelope.reply_to_id,
                                            .target_message_id = out.envelope.target_message_id,
                                            .sent_at = out.envelope.sent_at};
    seal_into(out, plaintext, messages::encode_envelope_binding(binding));
    return out;
  }
  crypto::Bytes framed_text(std::string_view text) {
    auto framed = messages::frame_message_plaintext(text, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(framed);
    return framed ? std::move(*framed) : crypto::Bytes{};
  }
  // The plaintext a sender writes with the origin section holding `origin` exactly as given,
  // as a client that does not re-encode it would.
  static crypto::Bytes framed_with_origin(std::string_view body, std::string_view origin) {
    crypto::Bytes out;
    const auto put = [&out](std::uint8_t tag, std::string_view bytes) {
      const auto n = static_cast<std::uint32_t>(bytes.size());
      out.push_back(tag);
      for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
      out.insert(out.end(), bytes.begin(), bytes.end());
    };
    put(messages::kBodyTag, body);
    put(messages::kForwardOriginTag, origin);
    out.resize(messages::padded_length(out.size()), 0);
    return out;
  }

  messages::EnvelopeItem chat(std::string id, std::string_view text, std::int64_t seq = 0,
                              std::string conversation = kConversation) {
    auto framed = messages::frame_message_plaintext(text, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(framed);
    return item(std::move(id), "message", *framed, std::nullopt, seq, std::move(conversation));
  }
  messages::EnvelopeItem edit(std::string id, std::string target, std::string_view text, std::int64_t seq,
                              std::string conversation = kConversation) {
    auto framed = messages::frame_message_plaintext(text, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(framed);
    return item(std::move(id), "edit", *framed, std::move(target), seq, std::move(conversation));
  }

  // The member posts a sealed chat message to the envelope log, as its client does.
  void post(const std::string& id, std::string_view text, const std::string& sent_at) {
    auto framed = messages::frame_message_plaintext(text, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(framed);
    post_plaintext(id, *framed, sent_at);
  }
  // The same with the framed plaintext given as it is.
  void post_plaintext(const std::string& id, const crypto::Bytes& plaintext, const std::string& sent_at) {
    const crypto::Bytes sealed = seal(plaintext);
    core::SendEnvelopeRequest request{.id = id,
                                      .conversation_id = kConversation,
                                      .sender_id = std::string(core::kSealedSender),
                                      .ciphertext = core::hex_lower(sealed),
                                      .sent_at = sent_at,
                                      .generation = 0,
                                      .epoch = 1};
    auto sent = run(core::ds_send_message(member_handle(), std::move(request)));
    ASSERT_TRUE(sent) << sent.error().display();
  }

  messages::BatchResult store(const std::vector<messages::EnvelopeItem>& items, bool receipts = true,
                              std::string own_user = kMlsUser) {
    messages::OpenContext context{own_user, receipts, &failure_log_};
    context.kinds = &engine_ingest_kinds();
    context.origin_carriers = carriers_ ? &*carriers_ : nullptr;
    return messages::store_envelope_batch(db(), kConversation, items, context, messages::RunOrigin::Replay);
  }
  // Who the batch lets carry an origin, as the pass read the group's roster; none: nobody.
  std::optional<messages::OriginCarriers> carriers_;
  // The account session's record of logged open failures, as a pass hands it down.
  messages::DecryptFailureLog failure_log_;

  // The two readers below take the database slot's lock: a task the last step started (an
  // announcement, a reclaim) may be using the same connection on a runtime thread.
  std::int64_t count(const std::string& sql, std::initializer_list<core::db::SqlValue> params = {}) {
    // The list's elements live until this call returns, which the locked read does not outlast.
    auto n = under_db_lock(state(), [&](core::db::Connection& db) { return db.query_optional_integer(sql, params); });
    EXPECT_TRUE(n && *n) << sql;
    return n && *n ? **n : -1;
  }
  // The row's content; none for no row or NULL content.
  std::optional<std::string> content_of(std::string_view id) {
    return under_db_lock(state(), [&](core::db::Connection& db) -> std::optional<std::string> {
      auto stmt = db.prepare("SELECT content FROM message WHERE id = ?1", {id});
      EXPECT_TRUE(stmt);
      if (!stmt) return std::nullopt;
      auto row = stmt->step();
      if (!row || !*row) return std::nullopt;
      auto v = stmt->optional_text(0);
      return v ? *v : std::nullopt;
    });
  }
  std::size_t next_ref_ = 0;
};

}  // namespace venlox::engine::testing
