#pragma once
// Stored JSON forms of the small values of a group's state: group context, group id,
// cipher suite by name, protocol version, confirmation tag, capabilities, credentials,
// leaf nodes with their sources and extensions, parent nodes, the node list of a
// ratchet tree extension and the three type-code enumerations. Each value has a writer
// that appends its object form and a reader that takes the value at the reader's
// position (object or array form).
#include <cstdint>
#include <string_view>

#include "grovekit/group_context.hpp"
#include "grovekit/leaf_node.hpp"
#include "grovekit/stored_json.hpp"
#include "grovekit/tree_node.hpp"

namespace grovekit {

// A stored row's bytes as the JSON text they hold.
inline std::string_view stored_row_text(ByteView row) {
  return {reinterpret_cast<const char*>(row.data()), row.size()};
}

// The codes of the named variants of the three type-code enumerations, in their order;
// the JSON and the binary layouts list them alike.
inline constexpr std::uint16_t kExtensionTypeCodes[] = {1, 2, 3, 4, 5, 10};
inline constexpr std::uint16_t kProposalTypeCodes[] = {1, 2, 3, 4, 5, 6, 7, 10};
inline constexpr std::uint16_t kCredentialTypeCodes[] = {1, 2};

// The 17 suites in the order their names are listed.
std::span<const Ciphersuite> stored_ciphersuite_order();
std::string_view stored_ciphersuite_name(Ciphersuite suite);
JsonResult<Ciphersuite> ciphersuite_from_name(std::string_view name);

void write_protocol_version_json(JsonOut& out, ProtocolVersion v);
JsonResult<ProtocolVersion> read_protocol_version_json(JsonIn& in);
void write_ciphersuite_json(JsonOut& out, Ciphersuite suite);
JsonResult<Ciphersuite> read_ciphersuite_json(JsonIn& in);
void write_group_id_json(JsonOut& out, ByteView group_id);
JsonResult<Bytes> read_group_id_json(JsonIn& in);
void write_mac_json(JsonOut& out, ByteView mac);
JsonResult<Bytes> read_mac_json(JsonIn& in);

void write_group_context_json(JsonOut& out, const GroupContext& gc);
JsonResult<GroupContext> read_group_context_json(JsonIn& in);

void write_extension_type_json(JsonOut& out, ExtensionType t);
void write_proposal_type_json(JsonOut& out, ProposalType t);
void write_credential_type_json(JsonOut& out, CredentialType t);
JsonResult<ExtensionType> read_extension_type_json(JsonIn& in);
JsonResult<ProposalType> read_proposal_type_json(JsonIn& in);
JsonResult<CredentialType> read_credential_type_json(JsonIn& in);

void write_capabilities_json(JsonOut& out, const Capabilities& c);
JsonResult<Capabilities> read_capabilities_json(JsonIn& in);
void write_credential_json(JsonOut& out, const Credential& c);
JsonResult<Credential> read_credential_json(JsonIn& in);
void write_lifetime_json(JsonOut& out, const Lifetime& l);
JsonResult<Lifetime> read_lifetime_json(JsonIn& in);
void write_leaf_node_source_json(JsonOut& out, const LeafNodeSource& s);
JsonResult<LeafNodeSource> read_leaf_node_source_json(JsonIn& in);

// An `EncryptionKey`: {"key":{"vec":[...]}}.
void write_encryption_key_json(JsonOut& out, ByteView key);
JsonResult<Bytes> read_encryption_key_json(JsonIn& in);

void write_leaf_node_payload_json(JsonOut& out, const LeafNodePayload& p);
JsonResult<LeafNodePayload> read_leaf_node_payload_json(JsonIn& in);
void write_leaf_node_json(JsonOut& out, const LeafNode& leaf);
JsonResult<LeafNode> read_leaf_node_json(JsonIn& in);
void write_parent_node_json(JsonOut& out, const ParentNode& p);
JsonResult<ParentNode> read_parent_node_json(JsonIn& in);
// The node list of a ratchet tree extension: null, {"LeafNode":...} or {"ParentNode":...}.
void write_node_list_json(JsonOut& out, const NodeVector& nodes);
JsonResult<NodeVector> read_node_list_json(JsonIn& in);

// An extension by its stored variant, its data decoded. A named type whose data does not
// hold that type's structure is kept as Unknown, so nothing is lost.
struct StoredExtension {
  enum Kind : std::uint8_t { ApplicationId, RatchetTree, RequiredCapabilities, ExternalPub, ExternalSenders, LastResort, Unknown };
  Kind kind = Unknown;
  std::uint16_t code = 0;   // Unknown
  Bytes bytes;              // ApplicationId key id, ExternalPub key, Unknown data
  NodeVector nodes;         // RatchetTree
  RequiredCapabilitiesExtension required;
  std::vector<ExternalSender> senders;
};
StoredExtension stored_extension_of(const Extension& e);
Extension extension_of(const StoredExtension& s);

// An extension list as {"unique":[...]}. An extension of a named type whose data does
// not hold that type's structure is written in the "Unknown" form, so nothing is lost.
void write_extension_json(JsonOut& out, const Extension& e);
JsonResult<Extension> read_extension_json(JsonIn& in);
void write_extensions_json(JsonOut& out, const Extensions& list);
JsonResult<Extensions> read_extensions_json(JsonIn& in);

// Whole stored texts.
JsonResult<std::string> write_group_context_text(const GroupContext& gc);
JsonResult<GroupContext> read_group_context_text(std::string_view text);
JsonResult<std::string> write_leaf_node_text(const LeafNode& leaf);
JsonResult<LeafNode> read_leaf_node_text(std::string_view text);

}  // namespace grovekit
