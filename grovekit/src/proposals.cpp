/*
 * Encodes and decodes proposals, update paths and commits in their wire form. A commit is written
 * from its proposal list, each entry inline or by reference, down to the optional path, and
 * reading mirrors this step by step. A field added, dropped or moved on one side therefore has to
 * change on the other too. The readers stop at the first codec error and pass it up. Whether a
 * proposal makes sense for a group is not decided here, only whether its bytes parse.
 */
#include "grovekit/proposals.hpp"

namespace grovekit {

namespace {

// Merges the lambdas into one callable for std::visit. The using line puts all their call
// operators into one overload set; without it the call would be ambiguous. The visits below have
// no catch-all lambda, so a new variant alternative fails to compile until it is handled.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

}  // namespace

// A custom proposal reports the code it carries, so a code read from the wire survives being
// written again.
ProposalType proposal_type(const Proposal& p) {
  return std::visit(overloaded{
                        [](const AddProposal&) { return ProposalType{ProposalType::kAdd}; },
                        [](const UpdateProposal&) { return ProposalType{ProposalType::kUpdate}; },
                        [](const RemoveProposal&) { return ProposalType{ProposalType::kRemove}; },
                        [](const PreSharedKeyProposal&) { return ProposalType{ProposalType::kPreSharedKey}; },
                        [](const ReInitProposal&) { return ProposalType{ProposalType::kReinit}; },
                        [](const ExternalInitProposal&) { return ProposalType{ProposalType::kExternalInit}; },
                        [](const GroupContextExtensionsProposal&) {
                          return ProposalType{ProposalType::kGroupContextExtensions};
                        },
                        [](const SelfRemoveProposal&) { return ProposalType{ProposalType::kSelfRemove}; },
                        [](const CustomProposal& c) { return ProposalType{c.proposal_type}; },
                    },
                    p);
}

void write_proposal(Writer& w, const Proposal& p) {
  // The code goes first because read_proposal picks the body layout from it. A Remove of leaf 3 is
  // two bytes of type, then the index in four bytes; a SelfRemove ends right after its type.
  w.u16(proposal_type(p).code);
  std::visit(overloaded{
                 [&](const AddProposal& a) { write_key_package(w, a.key_package); },
                 [&](const UpdateProposal& u) { write_leaf_node(w, u.leaf_node); },
                 [&](const RemoveProposal& r) { w.u32(r.removed); },
                 [&](const PreSharedKeyProposal& psk) { write_pre_shared_key_id(w, psk.psk); },
                 [&](const ReInitProposal& ri) {
                   w.vl_bytes(ri.group_id);
                   w.u16(ri.version.code);
                   write_ciphersuite(w, ri.ciphersuite);
                   write_extensions(w, ri.extensions);
                 },
                 [&](const ExternalInitProposal& ei) { w.vl_bytes(ei.kem_output); },
                 [&](const GroupContextExtensionsProposal& g) { write_extensions(w, g.extensions); },
                 [&](const SelfRemoveProposal&) {},
                 [&](const CustomProposal& c) { w.vl_bytes(c.payload); },
             },
             p);
}

CodecResult<Proposal> read_proposal(Reader& r) {
  GK_TRY(type, r.u16());
  switch (type) {
    case ProposalType::kAdd: {
      GK_TRY(kp, read_key_package(r));
      return AddProposal{std::move(kp)};
    }
    case ProposalType::kUpdate: {
      GK_TRY(leaf, read_leaf_node(r));
      return UpdateProposal{std::move(leaf)};
    }
    case ProposalType::kRemove: {
      GK_TRY(removed, r.u32());
      return RemoveProposal{removed};
    }
    case ProposalType::kPreSharedKey: {
      GK_TRY(id, read_pre_shared_key_id(r));
      return PreSharedKeyProposal{std::move(id)};
    }
    case ProposalType::kReinit: {
      GK_TRY(group_id, r.vl_bytes());
      GK_TRY(version, r.u16());
      GK_TRY(suite, read_ciphersuite(r));
      // The new group's extensions are read without refusing kinds: published
      // interoperability data carries a ratchet tree entry here, and the list only takes
      // effect once the new group is created and checked.
      GK_TRY(exts, read_extensions(r, ExtensionCarrier::KeyPackage));
      return ReInitProposal{std::move(group_id), {version}, suite, std::move(exts)};
    }
    case ProposalType::kExternalInit: {
      GK_TRY(kem_output, r.vl_bytes());
      return ExternalInitProposal{std::move(kem_output)};
    }
    case ProposalType::kGroupContextExtensions: {
      GK_TRY(exts, read_extensions(r, ExtensionCarrier::KeyPackage));
      return GroupContextExtensionsProposal{std::move(exts)};
    }
    case ProposalType::kSelfRemove:
      return SelfRemoveProposal{};
    // An unknown code is kept, not refused, and its body is taken as one length-prefixed byte
    // string, just as write_proposal emits it. A new built-in type needs its own case above, or it
    // would end up here as a CustomProposal.
    default: {
      GK_TRY(payload, r.vl_bytes());
      return CustomProposal{type, std::move(payload)};
    }
  }
}

void write_update_path(Writer& w, const UpdatePath& p) {
  write_leaf_node(w, p.leaf_node);
  write_vector(w, p.nodes, [](Writer& w, const UpdatePathNode& n) {
    w.vl_bytes(n.encryption_key);
    write_vector(w, n.encrypted_path_secret, write_hpke_ciphertext);
  });
}

CodecResult<UpdatePath> read_update_path(Reader& r) {
  GK_TRY(leaf, read_leaf_node(r));
  GK_TRY(nodes, read_vector<UpdatePathNode>(r, [](Reader& r) -> CodecResult<UpdatePathNode> {
    GK_TRY(key, r.vl_bytes());
    GK_TRY(secrets, read_vector<HpkeCiphertext>(r, read_hpke_ciphertext));
    return UpdatePathNode{std::move(key), std::move(secrets)};
  }));
  return UpdatePath{std::move(leaf), std::move(nodes)};
}

void write_commit(Writer& w, const Commit& c) {
  write_vector(w, c.proposals, [](Writer& w, const ProposalOrRef& p) {
    // The tag byte tells read_commit which form follows: the whole proposal or only the bytes of a
    // reference.
    if (const auto* inline_proposal = std::get_if<Proposal>(&p)) {
      w.u8(static_cast<std::uint8_t>(ProposalOrRefType::Proposal));
      write_proposal(w, *inline_proposal);
    } else {
      w.u8(static_cast<std::uint8_t>(ProposalOrRefType::Reference));
      w.vl_bytes(std::get<Bytes>(p));
    }
  });
  // The marker is written even when there is no path, because the reader expects one after the
  // proposals.
  w.presence(c.path.has_value());
  if (c.path) write_update_path(w, *c.path);
}

CodecResult<Commit> read_commit(Reader& r) {
  GK_TRY(proposals, read_vector<ProposalOrRef>(r, [](Reader& r) -> CodecResult<ProposalOrRef> {
    GK_TRY(type, read_enum(r, ProposalOrRefType::Proposal, ProposalOrRefType::Reference));
    if (type == ProposalOrRefType::Proposal) {
      GK_TRY(p, read_proposal(r));
      return ProposalOrRef(std::move(p));
    }
    GK_TRY(ref, r.vl_bytes());
    return ProposalOrRef(std::move(ref));
  }));
  GK_TRY(path, r.optional<UpdatePath>(read_update_path));
  return Commit{std::move(proposals), std::move(path)};
}

}  // namespace grovekit
