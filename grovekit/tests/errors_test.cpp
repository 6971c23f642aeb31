/*
 * Pins down what callers can observe of error texts, of the checks on group info extensions and of
 * ML-DSA signatures. The first two tests build error values through their factory functions and
 * read them back through message(), so a changed wording or a lost inner error shows up as a text
 * difference. The extension test passes whole lists to group_info_extensions and compares the one
 * refusal it returns. The signature test runs key generation, signing and verification in
 * sequence, then alters its inputs. The tests share no state.
 */
#include <gtest/gtest.h>

#include "grovekit/errors.hpp"
#include "grovekit/extensions.hpp"
#include "grovekit/signature.hpp"

using namespace grovekit;

TEST(ErrorMessages, WrappedErrorsShowTheInnermostText) {
  auto lifetime = LifetimeCheckError::in_past(10, 20);
  // Each wrap takes the value built just before it, so the outermost message() has to reach
  // through the proposal and leaf errors to find the text with 10 and 20.
  auto leaf = LeafNodeCheckError::wrap(LeafNodeCheckError::Lifetime, lifetime);
  auto proposal = ProposalCheckError::wrap(ProposalCheckError::LeafNodeValidation, leaf);
  auto commit = CommitBuildError::wrap(CommitBuildError::ProposalValidation, proposal);
  EXPECT_EQ(commit.message(), "Lifetime is in the past: not_after=10, now=20.");
  // The text says nothing about the layers in between, so the directly wrapped error must stay
  // reachable by type, with its own kind. The assertion comes first because the next line
  // dereferences the result.
  ASSERT_TRUE(commit.wrapped<ProposalCheckError>());
  EXPECT_EQ(commit.wrapped<ProposalCheckError>()->kind, ProposalCheckError::LeafNodeValidation);
}

TEST(ErrorMessages, FixedTextsAreExact) {
  // Each pair holds the produced text first and the wanted text second. One row has no literal: it
  // requires two different extension-support kinds to read the same. The type number is printed in
  // decimal, so 0xFF00 appears as 65280.
  const std::pair<std::string, std::string> cases[] = {
      {GroupUseError::of(GroupUseError::NoPendingCommit).message(), "Can't execute operation because there is no pending commit"},
      {ProposalCheckError::of(ProposalCheckError::ExternalInitInRegularCommit).message(), "Found ExternalInit proposal in regular commit"},
      {KeyPackageCheckError::of(KeyPackageCheckError::InvalidLeafNodeSourceType).message(), "Invalid LeafNode source type"},
      {MessageCheckError::of(MessageCheckError::InvalidSenderType).message(), "Invalid sender type"},
      {MessageCheckError::of(MessageCheckError::InvalidExtension).message(), "Invalid extension"},
      {RatchetSecretError::of(RatchetSecretError::IndexOutOfBounds).message(), "Index out of bounds"},
      {WireFormatError::of(WireFormatError::WrongWireFormat).message(), "Wrong wire format"},
      {ContextExtensionsCheckError::of(ContextExtensionsCheckError::RequiredExtensionNotSupportedByAllMembers).message(),
       ContextExtensionsCheckError::of(ContextExtensionsCheckError::ExtensionNotSupportedByAllMembers).message()},
      {CommitBuildError::of(CommitBuildError::TreeFullOrInternal).message(), "The tree is full, we cannot add any more leaves."},
      {CommitBuildError::wrap(CommitBuildError::Signature, SignatureError::of(SignatureError::SigningError)).message(),
       "Signature generation failed."},
      {KeyPackageBuildError::unsupported_ciphersuite(Ciphersuite::MLS_256_DHKEMP384_AES256GCM_SHA384_P384).message(),
       "Ciphersuite MLS_256_DHKEMP384_AES256GCM_SHA384_P384 is not supported by the crypto provider."},
      {ExtensionListError::not_valid(ExtensionListError::ExtensionTypeNotValidInGroupInfo, {0xFF00}).message(),
       "The provided extension list contains an extension of type Unknown(65280) that is not allowed in the group info."},
      {RatchetSecretError::crypto(CryptoError::InvalidLength).message(), "InvalidLength"},
      {InternalLibraryError::missing_bounds_check(CodecError::end_of_stream()).message(),
       "InternalLibraryError { MissingBoundsCheck: EndOfStream }"},
      {InternalLibraryError::crypto_error(CryptoError::AeadDecryptionError).message(),
       "InternalLibraryError { CryptoError: AeadDecryptionError }"},
      {InternalLibraryError::custom("Signing failed").message(), "InternalLibraryError: Signing failed\n"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(GroupInfoExtensions, RefusalsInListOrder) {
  auto ratchet_tree = Extension{{ExtensionType::kRatchetTree}, {0x00}};
  auto external_pub = make_external_pub_extension(Bytes{1});
  EXPECT_EQ(group_info_extensions({ratchet_tree, external_pub, ratchet_tree}).error().message(),
            "The provided extension list contains duplicate extensions.");
  // This list has two faults, and the answer names ApplicationId, which stands before the repeated
  // tree. A duplicate check run over the whole list first would change the text.
  EXPECT_EQ(group_info_extensions({make_application_id_extension(Bytes{1}), ratchet_tree, ratchet_tree}).error().message(),
            "The provided extension list contains an extension of type ApplicationId that is not allowed in the group info.");
  EXPECT_EQ(group_info_extensions({ratchet_tree, external_pub})->size(), 2u);
}

TEST(MlDsa, HedgedSignaturesDifferAndVerify) {
  auto pair = generate_signature_key_pair(SignatureScheme::MLDSA44).value();
  // 32 bytes is the length of the ML-DSA seed, from which the much longer expanded private key is
  // derived.
  EXPECT_EQ(pair.private_key().size(), 32u);
  EXPECT_EQ(pair.public_key().size(), 1312u);
  const Bytes msg{1, 2, 3};
  auto a = pair.sign(msg).value(), b = pair.sign(msg).value();
  EXPECT_EQ(a.size(), 2420u);
  // Hedged signing mixes fresh randomness into each signature, so the same key and message give
  // different bytes. Code must not compare signatures to decide whether two messages are equal.
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_scheme_signature(SignatureScheme::MLDSA44, msg, pair.public_key(), a));
  EXPECT_TRUE(verify_scheme_signature(SignatureScheme::MLDSA44, msg, pair.public_key(), b));
  // Flipping one bit keeps the length at 2420, so the refusal must be InvalidSignature and not
  // InvalidLength.
  a[10] ^= 1;
  EXPECT_EQ(verify_scheme_signature(SignatureScheme::MLDSA44, msg, pair.public_key(), a).error(), CryptoError::InvalidSignature);
  // The public key has the right length for ML-DSA-65, but a signature takes 3309 bytes and this
  // one is a byte short. The length is reported before the content matters.
  EXPECT_EQ(verify_scheme_signature(SignatureScheme::MLDSA65, msg, Bytes(1952, 0), Bytes(3308, 0)).error(),
            CryptoError::InvalidLength);
}
