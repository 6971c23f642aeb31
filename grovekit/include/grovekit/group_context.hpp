/*
 * Defines two plain records, the group context and the pre-shared key id, with functions that
 * write them to a Writer and read them back from a Reader.
 */
#pragma once
// The group context (the state every epoch's secrets are bound to) and pre-shared key ids.
#include <cstdint>

#include "grovekit/ciphersuite.hpp"
#include "grovekit/extensions.hpp"

namespace grovekit {

struct GroupContext {
  ProtocolVersion version;
  Ciphersuite cipher_suite;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  Extensions extensions;
};
void write_group_context(Writer& w, const GroupContext& gc);
CodecResult<GroupContext> read_group_context(Reader& r);
CodecResult<Bytes> encode_group_context(const GroupContext& gc);

// One flat record serves both kinds, and psk_type tells which fields count; the nonce belongs to
// both.
struct PreSharedKeyId {
  PskType psk_type = PskType::External;
  Bytes psk_id;                                               // External
  ResumptionPskUsage usage = ResumptionPskUsage::Application;  // Resumption
  Bytes psk_group_id;                                         // Resumption
  std::uint64_t psk_epoch = 0;                                // Resumption
  Bytes psk_nonce;

  // Fields of the other kind get the same values as their defaults. Equality compares every field,
  // so a stray value in an unused one would make two otherwise equal ids differ.
  static PreSharedKeyId external(Bytes id, Bytes nonce) {
    return {PskType::External, std::move(id), ResumptionPskUsage::Application, {}, 0, std::move(nonce)};
  }
  static PreSharedKeyId resumption(ResumptionPskUsage usage, Bytes group_id, std::uint64_t epoch, Bytes nonce) {
    return {PskType::Resumption, {}, usage, std::move(group_id), epoch, std::move(nonce)};
  }
  friend bool operator==(const PreSharedKeyId&, const PreSharedKeyId&) = default;
};
void write_pre_shared_key_id(Writer& w, const PreSharedKeyId& id);
CodecResult<PreSharedKeyId> read_pre_shared_key_id(Reader& r);

}  // namespace grovekit
