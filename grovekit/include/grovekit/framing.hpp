#pragma once
// The MLS message envelope and the framing of handshake and application content.
#include <optional>
#include <variant>

#include "grovekit/proposals.hpp"
#include "grovekit/welcome.hpp"

namespace grovekit {

struct Sender {
  SenderType type = SenderType::Member;
  std::uint32_t index = 0;  // leaf index (Member) or external sender index (External)
  static Sender member(LeafNodeIndex i) { return {SenderType::Member, i}; }
  friend bool operator==(const Sender&, const Sender&) = default;
};

struct ApplicationData { Bytes data; };
using ContentBody = std::variant<ApplicationData, Proposal, Commit>;
ContentType content_type(const ContentBody& body);
// The body alone: application data as a vector, or the encoded proposal or commit.
void write_content_body(Writer& w, const ContentBody& body);
CodecResult<ContentBody> read_content_body(Reader& r, ContentType type);

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  ContentBody body;
  ContentType content_type() const { return grovekit::content_type(body); }
};
void write_framed_content(Writer& w, const FramedContent& c);
CodecResult<FramedContent> read_framed_content(Reader& r);

struct FramedContentAuthData {
  Bytes signature;
  std::optional<Bytes> confirmation_tag;  // exactly for commits
};
void write_auth_data(Writer& w, const FramedContentAuthData& a);
CodecResult<FramedContentAuthData> read_auth_data(Reader& r, ContentType type);

// FramedContentTBS: version, wire format, content, and the encoded group context for
// Member and NewMemberCommit senders when one is supplied.
CodecResult<Bytes> encode_framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                             std::optional<ByteView> serialized_context);

// The signed content with its wire format (AuthenticatedContent).
struct AuthenticatedContent {
  WireFormat wire_format;
  FramedContent content;
  FramedContentAuthData auth;
};
void write_authenticated_content(Writer& w, const AuthenticatedContent& a);
CodecResult<AuthenticatedContent> read_authenticated_content(Reader& r);

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  std::optional<Bytes> membership_tag;  // exactly for member senders
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
};

using MlsMessageBody = std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage>;
WireFormat wire_format(const MlsMessageBody& body);

struct MlsMessage {
  ProtocolVersion version;
  MlsMessageBody body;
};

// Reads one message from the front; bytes after it are not looked at.
CodecResult<MlsMessage> decode_mls_message(Reader& r);
CodecResult<Bytes> encode_mls_message(const MlsMessage& m);

}  // namespace grovekit
