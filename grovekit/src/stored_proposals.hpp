#pragma once
// Stored forms of pending proposals and what they carry: the proposal queue, the
// queued proposal with its sender and reference, the nine proposal kinds, pre-shared key
// ids, key packages and the key package bundle kept with its private keys.
#include <map>

#include "grovekit/framing.hpp"
#include "grovekit/key_package.hpp"
#include "grovekit/proposal_queue.hpp"
#include "grovekit/proposals.hpp"
#include "grovekit/stored_json.hpp"

namespace grovekit {

// A `ProposalRef`: {"value":{"vec":[...]}}.
void write_proposal_ref_json(JsonOut& out, ByteView reference);
JsonResult<Bytes> read_proposal_ref_json(JsonIn& in);

void write_sender_json(JsonOut& out, const Sender& s);
JsonResult<Sender> read_sender_json(JsonIn& in);
void write_pre_shared_key_id_json(JsonOut& out, const PreSharedKeyId& id);
JsonResult<PreSharedKeyId> read_pre_shared_key_id_json(JsonIn& in);
void write_key_package_json(JsonOut& out, const KeyPackage& kp);
JsonResult<KeyPackage> read_key_package_json(JsonIn& in);
void write_proposal_json(JsonOut& out, const Proposal& p);
JsonResult<Proposal> read_proposal_json(JsonIn& in);
void write_queued_proposal_json(JsonOut& out, const QueuedProposal& q);
JsonResult<QueuedProposal> read_queued_proposal_json(JsonIn& in);
void write_proposal_queue_json(JsonOut& out, const ProposalQueue& q);
JsonResult<ProposalQueue> read_proposal_queue_json(JsonIn& in);

// Whole stored texts: a "QueuedProposal" row and a "KeyPackage" row (which holds private
// keys, so its text comes back in a wiped-on-release buffer).
JsonResult<std::string> write_queued_proposal_text(const QueuedProposal& q);
JsonResult<QueuedProposal> read_queued_proposal_text(std::string_view text);
JsonResult<Secret> write_key_package_bundle_text(const KeyPackageBundle& bundle);
JsonResult<KeyPackageBundle> read_key_package_bundle_text(std::string_view text);

}  // namespace grovekit
