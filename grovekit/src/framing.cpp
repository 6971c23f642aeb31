/*
 * Converts MLS messages and their framed content to and from wire bytes, with each writer and its
 * reader going through the fields in the same order. Several parts carry no presence flag on the
 * wire: a sender's index and the membership tag follow from the sender type, the confirmation tag
 * from the content type, so content has to be read before the data that authenticates it. Content
 * types and wire formats are taken from the position of the active variant alternative. The bytes
 * a signature covers are also produced here, from the same content writer as the messages.
 */
#include "grovekit/framing.hpp"

namespace grovekit {

// Depends on the order of alternatives in ContentBody. Reordering them would change the type byte
// written ahead of the body.
ContentType content_type(const ContentBody& body) {
  switch (body.index()) {
    case 0: return ContentType::Application;
    case 1: return ContentType::Proposal;
    default: return ContentType::Commit;
  }
}

// Wire formats count from 1 while variant positions count from 0, so the alternative at position 2
// gets format 3. The alternatives must stay in the order of the WireFormat values.
WireFormat wire_format(const MlsMessageBody& body) { return static_cast<WireFormat>(body.index() + 1); }

namespace {

void write_sender(Writer& w, const Sender& s) {
  w.u8(static_cast<std::uint8_t>(s.type));
  // New-member senders have no leaf or external-sender slot to point at, so their encoding is the
  // type byte alone.
  if (s.type == SenderType::Member || s.type == SenderType::External) w.u32(s.index);
}

CodecResult<Sender> read_sender(Reader& r) {
  GK_TRY(type, read_enum(r, SenderType::Member, SenderType::NewMemberCommit));
  // The index stays 0 for senders that carry none, which gives them one form in memory.
  Sender s{type, 0};
  if (type == SenderType::Member || type == SenderType::External) {
    GK_TRY(index, r.u32());
    s.index = index;
  }
  return s;
}

void write_public_message(Writer& w, const PublicMessage& m) {
  write_framed_content(w, m.content);
  write_auth_data(w, m.auth);
  // The writer goes by whether a tag is set, the reader by the sender type. The two agree as long
  // as a member's message has a tag and other messages have none.
  if (m.membership_tag) w.vl_bytes(*m.membership_tag);
}

CodecResult<PublicMessage> read_public_message(Reader& r) {
  GK_TRY(content, read_framed_content(r));
  // The content comes first because its type decides whether a confirmation tag follows the
  // signature.
  GK_TRY(auth, read_auth_data(r, content.content_type()));
  PublicMessage m{std::move(content), std::move(auth), std::nullopt};
  if (m.content.sender.type == SenderType::Member) {
    GK_TRY(tag, r.vl_bytes());
    m.membership_tag = std::move(tag);
  }
  return m;
}

void write_private_message(Writer& w, const PrivateMessage& m) {
  w.vl_bytes(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<std::uint8_t>(m.content_type));
  w.vl_bytes(m.authenticated_data);
  w.vl_bytes(m.encrypted_sender_data);
  w.vl_bytes(m.ciphertext);
}

// Only splits the message into fields. Sender data and ciphertext stay encrypted bytes, while
// group id, epoch and content type are readable without a key.
CodecResult<PrivateMessage> read_private_message(Reader& r) {
  GK_TRY(group_id, r.vl_bytes());
  GK_TRY(epoch, r.u64());
  GK_TRY(type, read_enum(r, ContentType::Application, ContentType::Commit));
  GK_TRY(aad, r.vl_bytes());
  GK_TRY(esd, r.vl_bytes());
  GK_TRY(ct, r.vl_bytes());
  return PrivateMessage{std::move(group_id), epoch, type, std::move(aad), std::move(esd), std::move(ct)};
}

}  // namespace

void write_framed_content(Writer& w, const FramedContent& c) {
  w.vl_bytes(c.group_id);
  w.u64(c.epoch);
  write_sender(w, c.sender);
  w.vl_bytes(c.authenticated_data);
  // The type precedes the body so that read_content_body can be told which form to parse.
  w.u8(static_cast<std::uint8_t>(c.content_type()));
  write_content_body(w, c.body);
}

void write_content_body(Writer& w, const ContentBody& body) {
  if (const auto* app = std::get_if<ApplicationData>(&body))
    w.vl_bytes(app->data);
  else if (const auto* p = std::get_if<Proposal>(&body))
    write_proposal(w, *p);
  else
    write_commit(w, std::get<Commit>(body));
}

CodecResult<ContentBody> read_content_body(Reader& r, ContentType type) {
  switch (type) {
    case ContentType::Application: {
      GK_TRY(data, r.vl_bytes());
      return ContentBody(ApplicationData{std::move(data)});
    }
    case ContentType::Proposal: {
      GK_TRY(p, read_proposal(r));
      return ContentBody(std::move(p));
    }
    case ContentType::Commit:
      // Commit is handled after the switch, so the function ends in a return whatever the type.
      break;
  }
  GK_TRY(c, read_commit(r));
  return ContentBody(std::move(c));
}

CodecResult<FramedContent> read_framed_content(Reader& r) {
  GK_TRY(group_id, r.vl_bytes());
  GK_TRY(epoch, r.u64());
  GK_TRY(sender, read_sender(r));
  GK_TRY(aad, r.vl_bytes());
  GK_TRY(type, read_enum(r, ContentType::Application, ContentType::Commit));
  GK_TRY(body, read_content_body(r, type));
  return FramedContent{std::move(group_id), epoch, sender, std::move(aad), std::move(body)};
}

void write_auth_data(Writer& w, const FramedContentAuthData& a) {
  w.vl_bytes(a.signature);
  // No flag marks the tag's presence. read_auth_data expects one for a commit and for no other
  // type, so a commit has to be given its tag before it is encoded for sending.
  if (a.confirmation_tag) w.vl_bytes(*a.confirmation_tag);
}

CodecResult<FramedContentAuthData> read_auth_data(Reader& r, ContentType type) {
  GK_TRY(sig, r.vl_bytes());
  FramedContentAuthData a{std::move(sig), std::nullopt};
  if (type == ContentType::Commit) {
    GK_TRY(tag, r.vl_bytes());
    a.confirmation_tag = std::move(tag);
  }
  return a;
}

CodecResult<Bytes> encode_framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                             std::optional<ByteView> serialized_context) {
  // The group context is bound into the signature only for members and for joiners committing from
  // outside. For other senders a context passed by the caller is left out of the bytes rather than
  // refused.
  const bool with_context = serialized_context && (content.sender.type == SenderType::Member ||
                                                   content.sender.type == SenderType::NewMemberCommit);
  return encode_with([&](Writer& w) {
    w.u16(ProtocolVersion::kMls10);
    w.u16(static_cast<std::uint16_t>(wire_format));
    write_framed_content(w, content);
    // Written raw, without a length prefix, since the caller passes a context that is already
    // serialized.
    if (with_context) w.raw(*serialized_context);
  });
}

// Carries the wire format in front of the content but no membership tag, unlike a public message.
void write_authenticated_content(Writer& w, const AuthenticatedContent& a) {
  w.u16(static_cast<std::uint16_t>(a.wire_format));
  write_framed_content(w, a.content);
  write_auth_data(w, a.auth);
}

CodecResult<AuthenticatedContent> read_authenticated_content(Reader& r) {
  GK_TRY(wf, read_enum(r, WireFormat::PublicMessage, WireFormat::KeyPackage));
  GK_TRY(content, read_framed_content(r));
  GK_TRY(auth, read_auth_data(r, content.content_type()));
  return AuthenticatedContent{wf, std::move(content), std::move(auth)};
}

// Reads the version, then the format, then the one body that format names. Bytes after the message
// are left in the reader.
CodecResult<MlsMessage> decode_mls_message(Reader& r) {
  GK_TRY(version, r.u16());
  GK_TRY(wf, read_enum(r, WireFormat::PublicMessage, WireFormat::KeyPackage));
  // The empty private message is a placeholder; the switch has a case for each format in the range
  // read above and replaces it.
  MlsMessage m{{version}, PrivateMessage{}};
  switch (wf) {
    case WireFormat::PublicMessage: {
      GK_TRY(body, read_public_message(r));
      m.body = std::move(body);
      break;
    }
    case WireFormat::PrivateMessage: {
      GK_TRY(body, read_private_message(r));
      m.body = std::move(body);
      break;
    }
    case WireFormat::Welcome: {
      GK_TRY(body, read_welcome(r));
      m.body = std::move(body);
      break;
    }
    case WireFormat::GroupInfo: {
      GK_TRY(body, read_group_info(r));
      m.body = std::move(body);
      break;
    }
    case WireFormat::KeyPackage: {
      GK_TRY(body, read_key_package(r));
      m.body = std::move(body);
      break;
    }
  }
  // Structural errors in the body take precedence over a wrong version.
  if (!m.version.is_mls10()) return std::unexpected(CodecError::decoding("MlsMessage protocol version is not 1.0"));
  // A key package carries a version of its own inside the signed part, so it is checked in
  // addition to the message's.
  if (const auto* kp = std::get_if<KeyPackage>(&m.body); kp && !kp->tbs.version.is_mls10())
    return std::unexpected(CodecError::decoding("KeyPackage protocol version does not match MlsMessage version."));
  return m;
}

CodecResult<Bytes> encode_mls_message(const MlsMessage& m) {
  return encode_with([&](Writer& w) {
    w.u16(m.version.code);
    // The format comes from the variant's position and the writer below from its type; both have
    // to name the same kind of message.
    w.u16(static_cast<std::uint16_t>(wire_format(m.body)));
    std::visit(
        [&](const auto& body) {
          using T = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<T, PublicMessage>) write_public_message(w, body);
          else if constexpr (std::is_same_v<T, PrivateMessage>) write_private_message(w, body);
          else if constexpr (std::is_same_v<T, Welcome>) write_welcome(w, body);
          else if constexpr (std::is_same_v<T, GroupInfo>) write_group_info(w, body);
          else write_key_package(w, body);
        },
        m.body);
  });
}

}  // namespace grovekit
