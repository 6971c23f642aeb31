/*
 * Gives each failing operation its own error type, built on one template that supplies
 * construction, access to a wrapped cause and the choice of message. An error is made by naming a
 * kind, a kind with a cause, or a kind with ready text, and usually leaves a function through
 * refusal(). Causes nest: a low-level error sits inside a wider one, and message() follows the
 * chain down to the innermost error. Kinds are plain numbers starting at 1 that mean something
 * only together with their type. A wrapped type must be defined above the type that wraps it,
 * because std::variant stores it by value and needs it complete.
 */
#pragma once
// The library's error types and their messages. Each kind carries a fixed English
// message, a message filled with its values, or wraps another error and shows exactly
// that error's message. The texts are part of the interface and are reproduced exactly.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "grovekit/ciphersuite.hpp"
#include "grovekit/codec.hpp"
#include "grovekit/types.hpp"

namespace grovekit {

// A fault inside the library that no input should cause.
struct InternalLibraryError {
  enum class Cause : std::uint8_t { MissingBoundsCheck, CryptoError, Custom };
  Cause cause = Cause::Custom;
  // The factories give codec a real value only for MissingBoundsCheck, crypto only for CryptoError
  // and text only for Custom. Check cause before reading any of them, since the others hold
  // filler.
  CodecError codec{CodecError::Kind::LibraryError, {}, 0};
  CryptoError crypto = CryptoError::CryptoLibraryError;
  std::string text;

  // The braces fill the fields by position, so reordering the members means changing all three
  // factories. The empty braces in the crypto position give the enum's zero value, not the
  // CryptoLibraryError default declared on the field.
  static InternalLibraryError missing_bounds_check(CodecError e) { return {Cause::MissingBoundsCheck, std::move(e), {}, {}}; }
  static InternalLibraryError crypto_error(CryptoError e) { return {Cause::CryptoError, {CodecError::Kind::LibraryError, {}, 0}, e, {}}; }
  static InternalLibraryError custom(std::string t) { return {Cause::Custom, {CodecError::Kind::LibraryError, {}, 0}, {}, std::move(t)}; }
  std::string message() const;
};

// The shared shape of the error types: a kind, and either a wrapped error (whose
// message is shown unchanged), a message already filled with its values, or nothing
// (the kind's fixed text, from Derived::text).
template <class Derived, class KindT, class... Wrapped>
struct ErrorOf {
  using Kind = KindT;
  // Zero when default-constructed, which matches no enumerator in the error types here, since
  // their lists start at 1.
  Kind kind{};
  // Index 0, the monostate, means that no cause is attached; message() tests for exactly that, so
  // monostate must stay first.
  std::variant<std::monostate, Wrapped...> inner;
  std::string formatted;

  static Derived of(Kind k) {
    Derived d;
    d.kind = k;
    return d;
  }
  // X must be one of the types in Wrapped, or the assignment to inner does not compile. The kind
  // is not compared with X, so the caller has to pair them, as in Psk with a PskCheckError.
  template <class X>
  static Derived wrap(Kind k, X x) {
    Derived d;
    d.kind = k;
    d.inner = std::move(x);
    return d;
  }
  // An empty t has the same effect as of(k): message() then falls back to the kind's fixed text.
  static Derived with_text(Kind k, std::string t) {
    Derived d;
    d.kind = k;
    d.formatted = std::move(t);
    return d;
  }
  // Looks one level deep and returns null when there is no cause or the cause has another type.
  // The pointer refers into this error, so it must not outlive it or a change of inner.
  template <class X>
  const X* wrapped() const {
    return std::get_if<X>(&inner);
  }
  // The sources are tried in the order cause, formatted text, fixed text. A ProposalCheckError of
  // kind Psk that wraps a PskCheckError of kind KeyNotFound therefore shows the PskCheckError's
  // message, and the fixed text for Psk is not used.
  std::string message() const {
    if (inner.index() != 0)
      return std::visit(
          [](const auto& e) -> std::string {
            // std::visit instantiates the lambda for every alternative, including monostate, which
            // has no message(). The branch must be a constexpr one so that the call is discarded
            // for that type; at run time the index test above already excludes it.
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>)
              return {};
            else
              return e.message();
          },
          inner);
    if (!formatted.empty()) return formatted;
    return std::string(Derived::text(kind));
  }
};

// A refusal of kind `k`, with the error that caused it when there is one, ready to be
// returned from a function whose result is std::expected<..., E>.
template <class E>
std::unexpected<E> refusal(typename E::Kind k) {
  // E appears only in a nested name and the return type, so it cannot be deduced and callers spell
  // it out, as in refusal<GroupUseError>(GroupUseError::PendingCommit).
  return std::unexpected(E::of(k));
}
// X is deduced from the argument, so callers still name only E. The cause is taken by value and
// moved into the new error.
template <class E, class X>
std::unexpected<E> refusal(typename E::Kind k, X inner) {
  return std::unexpected(E::wrap(k, std::move(inner)));
}

struct ExtensionListError : ErrorOf<ExtensionListError, std::uint8_t> {
  enum : std::uint8_t {
    Duplicate = 1, NotFound, ExtensionTypeNotValidInLeafNode, ExtensionTypeNotValidInGroupContext,
    ExtensionTypeNotValidInKeyPackage, ExtensionTypeNotValidInGroupInfo, CannotAddDirectlyToGroupInfo,
  };
  // The kinds that name a type carry it in the formatted message.
  static ExtensionListError not_valid(std::uint8_t k, ExtensionType t);
  static std::string_view text(std::uint8_t k);
};

struct LifetimeCheckError : ErrorOf<LifetimeCheckError, std::uint8_t> {
  // The first two kinds have factories that take the times involved; BeforeEpoch has none, so of()
  // with its fixed text serves for it.
  enum : std::uint8_t { InPast = 1, InFuture, BeforeEpoch };
  static LifetimeCheckError in_past(std::uint64_t not_after, std::uint64_t now);
  static LifetimeCheckError in_future(std::uint64_t not_before, std::uint64_t now);
  static std::string_view text(std::uint8_t k);
};

// Lifetime is the kind that pairs with the one wrapped type; the rest describe themselves through
// text().
struct LeafNodeCheckError : ErrorOf<LeafNodeCheckError, std::uint8_t, LifetimeCheckError> {
  enum : std::uint8_t {
    Lifetime = 1, UnsupportedExtensions, UnsupportedProposals, UnsupportedCredentials,
    CredentialNotInCapabilities, ExtensionsNotInCapabilities, CiphersuiteNotInCapabilities,
    DuplicateSignatureKey, DuplicateEncryptionKey, InvalidLeafNodeSource, UnsupportedMemberCredential,
    UnsupportedCredentialOfMember,
  };
  static std::string_view text(std::uint8_t k);
};

struct KeyPackageCheckError
    : ErrorOf<KeyPackageCheckError, std::uint8_t, InternalLibraryError, LifetimeCheckError> {
  enum : std::uint8_t {
    Internal = 1, Lifetime, MissingLifetime, UnsupportedExtension, InvalidSignature, InvalidLeafNodeSignature,
    InvalidLeafNodeSourceType, InitKeyEqualsEncryptionKey, InvalidProtocolVersion, ExtensionNotAllowed,
  };
  static KeyPackageCheckError extension_not_allowed(ExtensionType t);
  static std::string_view text(std::uint8_t k);
};

struct SignatureError : ErrorOf<SignatureError, std::uint8_t> {
  enum : std::uint8_t { VerificationError = 1, SigningError };
  static std::string_view text(std::uint8_t k);
};

struct KeyPackageBuildError
    : ErrorOf<KeyPackageBuildError, std::uint8_t, InternalLibraryError, SignatureError> {
  enum : std::uint8_t { Internal = 1, CiphersuiteSignatureSchemeMismatch, UnsupportedCiphersuite, StorageError, Signature };
  static KeyPackageBuildError unsupported_ciphersuite(Ciphersuite suite);
  static std::string_view text(std::uint8_t k);
};

struct PskCheckError : ErrorOf<PskCheckError, std::uint8_t, InternalLibraryError> {
  enum : std::uint8_t {
    Internal = 1, TooManyKeys, KeyNotFound, Storage, TypeMismatch, UsageMismatch, UsageConflict, UsageDuplicate,
    NonceLengthMismatch,
  };
  static std::string_view text(std::uint8_t k);
};

struct ProposalCheckError
    : ErrorOf<ProposalCheckError, std::uint8_t, InternalLibraryError, PskCheckError, LeafNodeCheckError> {
  enum : std::uint8_t {
    Internal = 1, UnknownMember, DuplicateSignatureKey, DuplicateEncryptionKey, DuplicateInitKey,
    InitEncryptionKeyCollision, DuplicateMemberRemoval, UnknownMemberRemoval, UpdateFromNonMember,
    UpdateProposalIncludingCommitter, InsufficientCapabilities, InvalidAddProposalCiphersuiteOrVersion, Psk,
    UnsupportedProposalType, LeafNodeValidation, ExternalInitInRegularCommit, DuplicatePsk,
  };
  static std::string_view text(std::uint8_t k);
};

struct ContextExtensionsCheckError
    : ErrorOf<ContextExtensionsCheckError, std::uint8_t, InternalLibraryError> {
  // Internal is 2 here, while it is 1 in the other types that have it. Compare kinds through the
  // enumerator of the right type, never by number across types.
  enum : std::uint8_t {
    TooManyGcEProposals = 1, Internal, RequiredExtensionNotSupportedByAllMembers, ImmutableMetadataChanged,
    ExtensionNotSupportedByAllMembers, ExtensionNotInRequiredCapabilities, InvalidExtensionType,
  };
  static std::string_view text(std::uint8_t k);
};

struct ExternalCommitCheckError : ErrorOf<ExternalCommitCheckError, std::uint8_t, InternalLibraryError> {
  enum : std::uint8_t {
    Internal = 1, NoExternalInitProposals, MultipleExternalInitProposals, InvalidInlineProposals,
    MultipleRemoveProposals, InvalidRemoveProposal, NoPath, ReferencedProposal, UnsupportedGroupContextExtensions,
  };
  static std::string_view text(std::uint8_t k);
};

struct TreeUpdateError : ErrorOf<TreeUpdateError, std::uint8_t, InternalLibraryError, SignatureError> {
  enum : std::uint8_t {
    Internal = 1, PathLeafPublicKeyMismatch, DuplicateKeyPackage, MissingOwnKeyPackage, MalformedTree,
    InvalidParentHash, IdentityMismatch, Signature,
  };
  static std::string_view text(std::uint8_t k);
};

// A received update path that cannot be applied or opened.
struct UpdatePathError : ErrorOf<UpdatePathError, std::uint8_t, InternalLibraryError> {
  enum : std::uint8_t {
    Internal = 1, PathLengthMismatch, PathMismatch, ParentHashMismatch, MissingParentHash, UnableToDecrypt,
    SenderNotFound, TreeFull, WrongLeafIndex, MissingOwnLeaf, MissingCiphertext,
  };
  static std::string_view text(std::uint8_t k);
};

// The leaf node of a received commit's path that fails its signature or its type.
struct PathLeafNodeError : ErrorOf<PathLeafNodeError, std::uint8_t> {
  enum : std::uint8_t { VerificationFailed = 1, SigningFailed, InvalidLeafNodeType };
  static std::string_view text(std::uint8_t k);
};

// Why another member's (or an external joiner's) commit could not be staged.
struct StageCommitError
    : ErrorOf<StageCommitError, std::uint8_t, InternalLibraryError, ProposalCheckError, PskCheckError,
              ExternalCommitCheckError, UpdatePathError, PathLeafNodeError, ContextExtensionsCheckError,
              LeafNodeCheckError> {
  // A pre-shared key fault can arrive in two ways: directly under Psk, or inside a
  // ProposalCheckError under ProposalValidation. In the second case wrapped<PskCheckError>() on
  // this error returns null, and the caller has to unwrap the ProposalCheckError first.
  enum : std::uint8_t {
    Internal = 1, EpochMismatch, OwnCommitMismatch, NotACommit, LeafNodeSignature, MissingPath,
    MissingConfirmationTag, InvalidConfirmationTag, CommitterRemovesSelf, MissingProposal, MissingOwnKey,
    WrongExternalCommitterIndex, ExternalSender, NewMemberProposalSender, TooManyNewMembers, ProposalValidation,
    Psk, ExternalCommitValidation, UpdatePath, MissingDecryptionKey, PathLeafNode, ContextExtensions,
    LeafValidation,
  };
  static std::string_view text(std::uint8_t k);
};

struct CommitBuildError
    : ErrorOf<CommitBuildError, std::uint8_t, InternalLibraryError, PskCheckError, ProposalCheckError,
              SignatureError, TreeUpdateError, ExtensionListError, ContextExtensionsCheckError, LeafNodeCheckError> {
  // SignatureError can likewise be the direct cause under Signature or lie one level down, inside
  // a TreeUpdateError under TreeUpdate.
  enum : std::uint8_t {
    Internal = 1, MissingOwnKey, CannotRemoveSelf, MissingProposal, WrongProposalSenderType, Psk, ProposalValidation,
    Signature, MissingCredential, TreeUpdate, ExtensionList, ContextExtensions, TreeFullOrInternal,
    InvalidLeafNodeParameters, InvalidExternalCommit, LeafNodeValidation,
  };
  static std::string_view text(std::uint8_t k);
};

struct TreeImportError : ErrorOf<TreeImportError, std::uint8_t> {
  enum : std::uint8_t { NoNodes = 1, TrailingBlankNodes, InvalidNodeSignature, WrongNodeType };
  static std::string_view text(std::uint8_t k);
};

struct GroupUseError : ErrorOf<GroupUseError, std::uint8_t, InternalLibraryError> {
  enum : std::uint8_t { Internal = 1, UseAfterEviction, PendingProposalsExist, PendingCommit, NoPendingCommit, PendingProposalNotFound };
  static std::string_view text(std::uint8_t k);
};

struct EpochExportError : ErrorOf<EpochExportError, std::uint8_t, InternalLibraryError, GroupUseError> {
  enum : std::uint8_t { Internal = 1, KeyLengthTooLong, GroupState };
  static std::string_view text(std::uint8_t k);
};

struct ProposeExtensionsError
    : ErrorOf<ProposeExtensionsError, std::uint8_t, InternalLibraryError, GroupUseError, ExtensionListError> {
  enum : std::uint8_t { Internal = 1, GroupState, ExtensionList };
  // There is no fixed text, so a bare kind made with of() has an empty message. The three kinds
  // line up with the three wrapped types, whose messages are shown instead.
  static std::string_view text(std::uint8_t) { return {}; }
};

struct StorageAccessError : ErrorOf<StorageAccessError, std::uint8_t, InternalLibraryError> {
  enum : std::uint8_t { Internal = 1, Storage };
  static std::string_view text(std::uint8_t k);
};

struct WireFormatError : ErrorOf<WireFormatError, std::uint8_t> {
  enum : std::uint8_t { WrongWireFormat = 1 };
  static std::string_view text(std::uint8_t) { return "Wrong wire format"; }
};

struct RatchetSecretError : ErrorOf<RatchetSecretError, std::uint8_t> {
  enum : std::uint8_t {
    TooDistantInThePast = 1, TooDistantInTheFuture, IndexOutOfBounds, SecretReuseError, RatchetTypeError,
    RatchetTooLong, LibraryError, Codec, Crypto,
  };
  // Both factories flatten the cause to text, because this type wraps nothing. The original error
  // value cannot be recovered from the result; only the kind and the words remain.
  static RatchetSecretError codec(const CodecError& e) { return with_text(Codec, e.display()); }
  static RatchetSecretError crypto(CryptoError e) { return with_text(Crypto, std::string(venlox::crypto::crypto_error_name(e))); }
  static std::string_view text(std::uint8_t k);
};

struct OpenMessageError
    : ErrorOf<OpenMessageError, std::uint8_t, InternalLibraryError, RatchetSecretError> {
  enum : std::uint8_t { Internal = 1, MissingSecret, AeadError, WrongWireFormat, MalformedContent, RatchetSecret };
  static std::string_view text(std::uint8_t k);
};

struct MessageCheckError
    : ErrorOf<MessageCheckError, std::uint8_t, InternalLibraryError, OpenMessageError, KeyPackageCheckError,
              SignatureError, ExternalCommitCheckError> {
  // A ratchet failure reaches this type in two steps: RatchetSecretError inside OpenMessageError
  // (RatchetSecret), inside this one (OpenMessage). RatchetSecretError is not in this type's own
  // list, so asking for it directly with wrapped() does not compile.
  enum : std::uint8_t {
    Internal = 1, WrongGroupId, WrongEpoch, NotACommit, NotAnExternalAddProposal, NoPath, UnencryptedApplicationMessage,
    UnknownSender, MissingMembershipTag, InvalidMembershipTag, MissingConfirmationTag, WrongWireFormat,
    InvalidSignature, NonMemberApplicationMessage, OpenMessage, NoPastEpochData, UnauthorizedExternalSender,
    NoExternalSendersExtension, KeyPackage, UpdatePathOrSignature, InvalidLeafNodeSignature,
    InvalidLeafNodeSourceType, InvalidSenderType, CommitterIncludedOwnUpdate, InvalidCiphersuite, ExternalCommit,
    InvalidExtension,
  };
  static std::string_view text(std::uint8_t k);
};

}  // namespace grovekit
