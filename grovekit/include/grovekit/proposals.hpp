#pragma once
// The wire layouts of proposals, commits and update paths.
#include <optional>
#include <variant>
#include <vector>

#include "grovekit/group_context.hpp"
#include "grovekit/key_package.hpp"

namespace grovekit {

struct AddProposal { KeyPackage key_package; };
struct UpdateProposal { LeafNode leaf_node; };
struct RemoveProposal { LeafNodeIndex removed; };
struct PreSharedKeyProposal { PreSharedKeyId psk; };
struct ReInitProposal {
  Bytes group_id;
  ProtocolVersion version;
  Ciphersuite ciphersuite;
  Extensions extensions;
};
struct ExternalInitProposal { Bytes kem_output; };
struct GroupContextExtensionsProposal { Extensions extensions; };
struct SelfRemoveProposal {};
// A proposal of a type the library does not know: its body is one opaque payload.
struct CustomProposal {
  std::uint16_t proposal_type;
  Bytes payload;
};

using Proposal = std::variant<AddProposal, UpdateProposal, RemoveProposal, PreSharedKeyProposal, ReInitProposal,
                              ExternalInitProposal, GroupContextExtensionsProposal, SelfRemoveProposal, CustomProposal>;
ProposalType proposal_type(const Proposal& p);
void write_proposal(Writer& w, const Proposal& p);
CodecResult<Proposal> read_proposal(Reader& r);

// A proposal inline, or a reference to one sent before.
using ProposalOrRef = std::variant<Proposal, Bytes>;

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
};
struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
};
void write_update_path(Writer& w, const UpdatePath& p);
CodecResult<UpdatePath> read_update_path(Reader& r);

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
};
void write_commit(Writer& w, const Commit& c);
CodecResult<Commit> read_commit(Reader& r);

}  // namespace grovekit
