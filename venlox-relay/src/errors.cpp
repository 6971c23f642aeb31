/*
 * Turns the relay's error variants into text in two forms: display gives a readable message, debug
 * gives the name of the alternative with its fields. Each of these methods visits kind_ and picks
 * a branch by the type held. Revocation and directory errors have failures in common, so
 * shared_display and most debug_text overloads serve both. An alternative added to a variant needs
 * a branch or an overload here, or the visit does not compile.
 */
#include "venlox/relay/errors.hpp"

#include <fmt/format.h>

#include <array>

#include "venlox/text/quoting.hpp"

namespace venlox::relay {

namespace {

// Joins several lambdas into one callable for std::visit. The using line brings every call
// operator into one overload set, so that overload resolution picks the lambda for the type held.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets the lambda types be deduced from the initializer, as closure types have no name to write
// out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Indexed by the enumerator's numeric value, so the order here must follow RejectReason. Swapping
// two entries would still compile and would report the wrong reason.
constexpr std::array<std::string_view, 8> kRejectReasonNames = {
    "NotAllowed", "Unauthorized", "DialFailed", "BadRequest", "RateLimited", "ExtendFailed", "AnchorRequired",
    "Internal"};

}  // namespace

// A value past the table makes at() throw std::out_of_range instead of reading beyond its end.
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

// Free text goes through debug_quoted, which sets it apart from the surrounding name and brackets;
// numbers are printed bare.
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

namespace {

namespace failure = signed_document_failure;

// The texts both documents give alike.
std::string shared_display(const failure::BadBase64& e) { return "bad base64 in " + e.field; }
// The shared texts name neither document, because the same words come out of RevocationError and
// DirectoryError.
std::string shared_display(const failure::BadPinnedKey&) {
  return "pinned directory key is not a 32-byte Ed25519 public key";
}
std::string shared_display(const failure::BadSignatureLen&) { return "signature is not 64 bytes"; }
std::string shared_display(const failure::BadSignature&) { return "bad signature"; }

// One overload per failure type, found by the generic lambda in both debug methods. Types from the
// failure namespace need a single overload for both errors.
std::string debug_text(const failure::MalformedEnvelope&) { return "MalformedEnvelope"; }
std::string debug_text(const failure::MalformedPayload&) { return "MalformedPayload"; }
std::string debug_text(const failure::BadBase64& e) { return fmt::format("BadBase64({})", text::debug_quoted(e.field)); }
std::string debug_text(const failure::BadPinnedKey&) { return "BadPinnedKey"; }
std::string debug_text(const failure::BadSignatureLen&) { return "BadSignatureLen"; }
std::string debug_text(const failure::BadSignature&) { return "BadSignature"; }
std::string debug_text(const failure::UnsupportedVersion& e) { return fmt::format("UnsupportedVersion({})", e.version); }
std::string debug_text(const failure::WrongType& e) { return fmt::format("WrongType({})", text::debug_quoted(e.found)); }
std::string debug_text(const failure::Expired& e) {
  // Doubled braces are how fmt prints a literal one: now 20 and expires_at 10 give Expired { now:
  // 20, expires_at: 10 }.
  return fmt::format("Expired {{ now: {}, expires_at: {} }}", e.now, e.expires_at);
}
std::string debug_text(const failure::NotConfigured&) { return "NotConfigured"; }
// RolledBack has an overload for each error, since the two types carry different fields: seq and
// floor here, issued_at and held for a directory.
std::string debug_text(const RevocationError::RolledBack& e) {
  return fmt::format("RolledBack {{ seq: {}, floor: {} }}", e.seq, e.floor);
}
std::string debug_text(const RevocationError::Unenforceable& e) {
  return fmt::format("Unenforceable({})", text::debug_quoted(e.reason));
}
std::string debug_text(const DirectoryError::NoRelays&) { return "NoRelays"; }
std::string debug_text(const DirectoryError::RolledBack& e) {
  return fmt::format("RolledBack {{ issued_at: {}, held: {} }}", e.issued_at, e.held);
}

}  // namespace

// The branches that name a type win over the generic one at the end, which matches equally well
// but is a template. Whatever is not named therefore goes to shared_display and must have an
// overload there.
std::string RevocationError::display() const {
  return std::visit(
      Overloaded{
          [](const MalformedEnvelope&) { return std::string("malformed revocation envelope JSON"); },
          [](const MalformedPayload&) { return std::string("malformed revocation payload JSON"); },
          [](const UnsupportedVersion& e) { return fmt::format("unsupported revocation version {}", e.version); },
          [](const WrongType& e) {
            return fmt::format("wrong artifact type {} (expected {})", text::debug_quoted(e.found),
                               text::debug_quoted("venlox-relay-revocations"));
          },
          [](const Expired& e) {
            // The sign in the text matches the rule that the moment of expiry already counts as
            // expired: now 100 with expires_at 100 is a failure.
            return fmt::format("revocation list expired (now {} >= expires_at {})", e.now, e.expires_at);
          },
          [](const RolledBack& e) {
            // The floor itself is still acceptable by this wording: seq 4 against a floor of 5
            // reads "seq 4 < required 5", while seq 5 would not be a rollback.
            return fmt::format("revocation list rolled back (seq {} < required {})", e.seq, e.floor);
          },
          [](const Unenforceable& e) {
            return "revocation entry is not enforceable by this build: " + e.reason;
          },
          [](const NotConfigured&) {
            return std::string("no pinned directory key configured \u2014 revocation cannot be evaluated");
          },
          [](const auto& e) { return shared_display(e); },
      },
      kind_);
}

std::string RevocationError::debug() const {
  return std::visit([](const auto& e) { return debug_text(e); }, kind_);
}

// Built like RevocationError::display, with the directory's own wording for the named types and
// shared_display for the rest.
std::string DirectoryError::display() const {
  return std::visit(
      Overloaded{
          [](const MalformedEnvelope&) { return std::string("malformed directory envelope JSON"); },
          [](const MalformedPayload&) { return std::string("malformed directory payload JSON"); },
          [](const UnsupportedVersion& e) { return fmt::format("unsupported directory version {}", e.version); },
          [](const WrongType& e) {
            // The words "or none" reflect apply_directory, which accepts a payload without a type
            // and refuses only a different one.
            return fmt::format("wrong artifact type {} (expected {} or none)", text::debug_quoted(e.found),
                               text::debug_quoted("venlox-relay-directory"));
          },
          [](const Expired& e) {
            return fmt::format("directory expired (now {} >= expires_at {})", e.now, e.expires_at);
          },
          [](const NoRelays&) { return std::string("directory lists no relays"); },
          [](const RolledBack& e) {
            // Compares issue times, not sequence numbers as the revocation text does: a document
            // issued at 90 while 100 is held gives "issued_at 90 < held 100".
            return fmt::format("directory rolled back (issued_at {} < held {})", e.issued_at, e.held);
          },
          [](const NotConfigured&) {
            return std::string("no pinned directory key configured \u2014 the directory cannot be evaluated");
          },
          [](const auto& e) { return shared_display(e); },
      },
      kind_);
}

std::string DirectoryError::debug() const {
  return std::visit([](const auto& e) { return debug_text(e); }, kind_);
}

}  // namespace venlox::relay
