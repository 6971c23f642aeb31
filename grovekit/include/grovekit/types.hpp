#pragma once
// The shared enumerations of MLS structures. The lenient ones (protocol version,
// credential, extension and proposal types) keep any code they read, so an unknown or
// GREASE code survives a decode and re-encode; they are plain code wrappers and their
// kind (named, Grease, or the catch-all) is a function of the code. The strict ones
// refuse unknown codes with UnknownValue.
#include <cstdint>
#include <string>
#include <type_traits>

#include "grovekit/codec.hpp"

namespace grovekit {

using LeafNodeIndex = std::uint32_t;

struct ProtocolVersion {
  std::uint16_t code = 1;
  static constexpr std::uint16_t kMls10 = 1;
  bool is_mls10() const { return code == kMls10; }
  friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};
inline constexpr ProtocolVersion kMls10{1};

struct CredentialType {
  std::uint16_t code;
  static constexpr std::uint16_t kBasic = 1, kX509 = 2;
  friend bool operator==(const CredentialType&, const CredentialType&) = default;
};

struct ExtensionType {
  std::uint16_t code;
  static constexpr std::uint16_t kApplicationId = 1, kRatchetTree = 2, kRequiredCapabilities = 3,
                                 kExternalPub = 4, kExternalSenders = 5, kLastResort = 10;
  // The five types every member supports without listing them.
  bool is_default() const { return code >= 1 && code <= 5; }
  bool is_known() const { return is_default() || code == kLastResort; }
  friend bool operator==(const ExtensionType&, const ExtensionType&) = default;
};
// "ApplicationId" ... "LastResort", or "Grease(n)" / "Unknown(n)".
std::string extension_type_name(ExtensionType t);

struct ProposalType {
  std::uint16_t code;
  static constexpr std::uint16_t kAdd = 1, kUpdate = 2, kRemove = 3, kPreSharedKey = 4, kReinit = 5,
                                 kExternalInit = 6, kGroupContextExtensions = 7, kSelfRemove = 10;
  bool is_default() const { return code >= 1 && code <= 7; }
  bool is_known() const { return is_default() || code == kSelfRemove; }
  friend bool operator==(const ProposalType&, const ProposalType&) = default;
};

enum class WireFormat : std::uint16_t { PublicMessage = 1, PrivateMessage = 2, Welcome = 3, GroupInfo = 4, KeyPackage = 5 };
enum class ContentType : std::uint8_t { Application = 1, Proposal = 2, Commit = 3 };
enum class SenderType : std::uint8_t { Member = 1, External = 2, NewMemberProposal = 3, NewMemberCommit = 4 };
enum class ProposalOrRefType : std::uint8_t { Proposal = 1, Reference = 2 };
enum class PskType : std::uint8_t { External = 1, Resumption = 2 };
enum class ResumptionPskUsage : std::uint8_t { Application = 1, Reinit = 2, Branch = 3 };
enum class LeafNodeSourceType : std::uint8_t { KeyPackage = 1, Update = 2, Commit = 3 };
enum class NodeType : std::uint8_t { Leaf = 1, Parent = 2 };

// Strict readers: UnknownValue carrying the code for anything outside [lo, hi]; the
// code's width is that of the enumeration.
template <class E>
CodecResult<E> read_enum(Reader& r, E lo, E hi) {
  using U = std::underlying_type_t<E>;
  CodecResult<U> v = [&] {
    if constexpr (sizeof(U) == 1) return r.u8();
    else return r.u16();
  }();
  if (!v) return std::unexpected(v.error());
  if (*v < static_cast<U>(lo) || *v > static_cast<U>(hi)) return std::unexpected(CodecError::unknown(*v));
  return static_cast<E>(*v);
}

std::string_view resumption_usage_name(ResumptionPskUsage u);

}  // namespace grovekit
