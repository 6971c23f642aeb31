#include "venlox/relay/errors.hpp"

#include <fmt/format.h>

#include <array>

#include "venlox/text/quoting.hpp"

namespace venlox::relay {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

constexpr std::array<std::string_view, 8> kRejectReasonNames = {
    "NotAllowed", "Unauthorized", "DialFailed", "BadRequest", "RateLimited", "ExtendFailed", "AnchorRequired",
    "Internal"};

}  // namespace

std::string_view reject_reason_name(RejectReason reason) {
  return kRejectReasonNames.at(static_cast<std::size_t>(reason));
}

std::string RelayLinkError::display() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("io: {}", e.error.message()); },
          [](const BadVersion& e) { return fmt::format("unsupported protocol version: {}", e.version); },
          [](const BadMessageType& e) { return fmt::format("unexpected message type: {}", e.message_type); },
          [](const Malformed& e) { return fmt::format("malformed frame: {}", e.what); },
          [](const Rejected& e) {
            return fmt::format("relay rejected the connection: {}", reject_reason_name(e.reason));
          },
      },
      kind_);
}

std::string RelayLinkError::debug() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("Io({})", text::debug_quoted(e.error.message())); },
          [](const BadVersion& e) { return fmt::format("BadVersion({})", e.version); },
          [](const BadMessageType& e) { return fmt::format("BadMessageType({})", e.message_type); },
          [](const Malformed& e) { return fmt::format("Malformed({})", text::debug_quoted(e.what)); },
          [](const Rejected& e) { return fmt::format("Rejected({})", reject_reason_name(e.reason)); },
      },
      kind_);
}

std::string RevocationError::display() const {
  return std::visit(
      Overloaded{
          [](const MalformedEnvelope&) { return std::string("malformed revocation envelope JSON"); },
          [](const MalformedPayload&) { return std::string("malformed revocation payload JSON"); },
          [](const BadBase64& e) { return "bad base64 in " + e.field; },
          [](const BadPinnedKey&) {
            return std::string("pinned directory key is not a 32-byte Ed25519 public key");
          },
          [](const BadSignatureLen&) { return std::string("signature is not 64 bytes"); },
          [](const BadSignature&) { return std::string("bad signature"); },
          [](const UnsupportedVersion& e) { return fmt::format("unsupported revocation version {}", e.version); },
          [](const WrongType& e) {
            return fmt::format("wrong artifact type {} (expected {})", text::debug_quoted(e.found),
                               text::debug_quoted("venlox-relay-revocations"));
          },
          [](const Expired& e) {
            return fmt::format("revocation list expired (now {} >= expires_at {})", e.now, e.expires_at);
          },
          [](const RolledBack& e) {
            return fmt::format("revocation list rolled back (seq {} < required {})", e.seq, e.floor);
          },
          [](const Unenforceable& e) {
            return "revocation entry is not enforceable by this build: " + e.reason;
          },
          [](const NotConfigured&) {
            return std::string("no pinned directory key configured \u2014 revocation cannot be evaluated");
          },
      },
      kind_);
}

std::string RevocationError::debug() const {
  return std::visit(
      Overloaded{
          [](const MalformedEnvelope&) { return std::string("MalformedEnvelope"); },
          [](const MalformedPayload&) { return std::string("MalformedPayload"); },
          [](const BadBase64& e) { return fmt::format("BadBase64({})", text::debug_quoted(e.field)); },
          [](const BadPinnedKey&) { return std::string("BadPinnedKey"); },
          [](const BadSignatureLen&) { return std::string("BadSignatureLen"); },
          [](const BadSignature&) { return std::string("BadSignature"); },
          [](const UnsupportedVersion& e) { return fmt::format("UnsupportedVersion({})", e.version); },
          [](const WrongType& e) { return fmt::format("WrongType({})", text::debug_quoted(e.found)); },
          [](const Expired& e) { return fmt::format("Expired {{ now: {}, expires_at: {} }}", e.now, e.expires_at); },
          [](const RolledBack& e) { return fmt::format("RolledBack {{ seq: {}, floor: {} }}", e.seq, e.floor); },
          [](const Unenforceable& e) { return fmt::format("Unenforceable({})", text::debug_quoted(e.reason)); },
          [](const NotConfigured&) { return std::string("NotConfigured"); },
      },
      kind_);
}

std::string DirectoryError::display() const {
  using R = RevocationError;
  // The envelope failures read as they do for the revocation list.
  return std::visit(
      Overloaded{
          [](const MalformedEnvelope&) { return std::string("malformed directory envelope JSON"); },
          [](const MalformedPayload&) { return std::string("malformed directory payload JSON"); },
          [](const BadBase64& e) { return R(R::BadBase64{e.field}).display(); },
          [](const BadPinnedKey&) { return R(R::BadPinnedKey{}).display(); },
          [](const BadSignatureLen&) { return R(R::BadSignatureLen{}).display(); },
          [](const BadSignature&) { return R(R::BadSignature{}).display(); },
          [](const UnsupportedVersion& e) { return fmt::format("unsupported directory version {}", e.version); },
          [](const WrongType& e) {
            return fmt::format("wrong artifact type {} (expected {} or none)", text::debug_quoted(e.found),
                               text::debug_quoted("venlox-relay-directory"));
          },
          [](const Expired& e) {
            return fmt::format("directory expired (now {} >= expires_at {})", e.now, e.expires_at);
          },
          [](const NoRelays&) { return std::string("directory lists no relays"); },
          [](const RolledBack& e) {
            return fmt::format("directory rolled back (issued_at {} < held {})", e.issued_at, e.held);
          },
          [](const NotConfigured&) {
            return std::string("no pinned directory key configured \u2014 the directory cannot be evaluated");
          },
      },
      kind_);
}

std::string DirectoryError::debug() const {
  return std::visit(
      Overloaded{
          [](const MalformedEnvelope&) { return std::string("MalformedEnvelope"); },
          [](const MalformedPayload&) { return std::string("MalformedPayload"); },
          [](const BadBase64& e) { return fmt::format("BadBase64({})", text::debug_quoted(e.field)); },
          [](const BadPinnedKey&) { return std::string("BadPinnedKey"); },
          [](const BadSignatureLen&) { return std::string("BadSignatureLen"); },
          [](const BadSignature&) { return std::string("BadSignature"); },
          [](const UnsupportedVersion& e) { return fmt::format("UnsupportedVersion({})", e.version); },
          [](const WrongType& e) { return fmt::format("WrongType({})", text::debug_quoted(e.found)); },
          [](const Expired& e) { return fmt::format("Expired {{ now: {}, expires_at: {} }}", e.now, e.expires_at); },
          [](const NoRelays&) { return std::string("NoRelays"); },
          [](const RolledBack& e) {
            return fmt::format("RolledBack {{ issued_at: {}, held: {} }}", e.issued_at, e.held);
          },
          [](const NotConfigured&) { return std::string("NotConfigured"); },
      },
      kind_);
}

}  // namespace venlox::relay
