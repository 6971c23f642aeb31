#pragma once
// Capabilities and the typed extensions that leaf nodes, key packages, group contexts
// and group infos carry. An extension is kept as its type and raw data; the data of a
// known type is checked against its structure when the list is read, and decoded on
// demand by the accessors below.
#include <cstdint>
#include <optional>
#include <vector>

#include "grovekit/codec.hpp"
#include "grovekit/errors.hpp"
#include "grovekit/signature.hpp"
#include "grovekit/types.hpp"

namespace grovekit {

struct Capabilities {
  std::vector<ProtocolVersion> versions;
  std::vector<std::uint16_t> ciphersuites;  // raw codes, never checked here
  std::vector<ExtensionType> extensions;
  std::vector<ProposalType> proposals;
  std::vector<CredentialType> credentials;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};
void write_capabilities(Writer& w, const Capabilities& c);
CodecResult<Capabilities> read_capabilities(Reader& r);

// MLS 1.0; the thirteen advertised suites; no extensions or proposals; Basic credentials.
Capabilities default_capabilities();

struct Extension {
  ExtensionType extension_type;
  Bytes extension_data;
  friend bool operator==(const Extension&, const Extension&) = default;
};
using Extensions = std::vector<Extension>;

// The structure-bearing kinds.
struct RequiredCapabilitiesExtension {
  std::vector<ExtensionType> extension_types;
  std::vector<ProposalType> proposal_types;
  std::vector<CredentialType> credential_types;
};
struct ExternalSender {
  Bytes signature_key;
  Credential credential;
};

Extension make_application_id_extension(ByteView key_id);
Extension make_external_pub_extension(ByteView external_pub);
Extension make_required_capabilities_extension(const RequiredCapabilitiesExtension& rc);
Extension make_external_senders_extension(const std::vector<ExternalSender>& senders);
Extension make_last_resort_extension();

// Where a list is read: each carrier refuses some kinds while decoding.
enum class ExtensionCarrier : std::uint8_t { LeafNode, GroupInfo, GroupContext, KeyPackage };

void write_extensions(Writer& w, const Extensions& list);
CodecResult<Extensions> read_extensions(Reader& r, ExtensionCarrier carrier);

// The first extension of a type, if any.
const Extension* find_extension(const Extensions& list, std::uint16_t type);
std::optional<RequiredCapabilitiesExtension> required_capabilities(const Extensions& list);
std::optional<Bytes> external_pub(const Extensions& list);
std::optional<std::vector<ExternalSender>> external_senders(const Extensions& list);

// The first extension of a non-default type that is not in `supported`.
const Extension* first_unsupported_extension(const Extensions& list, const std::vector<ExtensionType>& supported);

// A group info's own list: refuses ApplicationId, RequiredCapabilities, ExternalSenders,
// LastResort and repeated types.
std::expected<Extensions, ExtensionListError> group_info_extensions(Extensions list);

void append_extensions(Extensions& to, const Extensions& more);

}  // namespace grovekit
