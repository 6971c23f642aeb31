/*
 * Describes the relay directory and its parts as constant tables that pair members with JSON keys.
 * Each record wraps its own field table, and a wire_record overload picked by the type_identity
 * tag returns it by reference. The records last for the whole program, so callers may keep the
 * reference.
 */
#include "venlox/api/relay_directory.hpp"

namespace venlox::api {

namespace {

// region is the only one of the three declared as left out when it holds its default; addr and
// cert_b64 are plain fields.
constexpr WireField<DirectoryRelay> kDirectoryRelayFields[] = {
    field<&DirectoryRelay::addr>("addr"),
    field<&DirectoryRelay::cert_b64>("cert_b64"),
    field_left_out_when_default<&DirectoryRelay::region>("region"),
};
constexpr WireRecord<DirectoryRelay> kDirectoryRelayRecord{"struct DirectoryRelay", kDirectoryRelayFields,
                                                           WireForms::object_or_array};
// Absent::or_default lets parked_at be missing from the text; cert_b64 has no such mark.
constexpr WireField<DirectoryPeer> kDirectoryPeerFields[] = {
    field<&DirectoryPeer::cert_b64>("cert_b64"),
    field<&DirectoryPeer::parked_at>("parked_at", Absent::or_default),
};
constexpr WireRecord<DirectoryPeer> kDirectoryPeerRecord{"struct DirectoryPeer", kDirectoryPeerFields,
                                                         WireForms::object_or_array};
constexpr WireField<RevocationAnchor> kRevocationAnchorFields[] = {
    field<&RevocationAnchor::seq>("seq"),
    field<&RevocationAnchor::path>("path"),
    field<&RevocationAnchor::count>("count"),
};
constexpr WireRecord<RevocationAnchor> kRevocationAnchorRecord{"struct RevocationAnchor", kRevocationAnchorFields,
                                                               WireForms::object_or_array};
// peers is the one field marked Absent::or_default here; revocation, though it comes last, carries
// no such mark.
constexpr WireField<RelayDirectory> kRelayDirectoryFields[] = {
    field<&RelayDirectory::version>("version"),
    field<&RelayDirectory::type>("type"),
    field<&RelayDirectory::issued_at>("issued_at"),
    field<&RelayDirectory::expires_at>("expires_at"),
    field<&RelayDirectory::relays>("relays"),
    field<&RelayDirectory::peers>("peers", Absent::or_default),
    field<&RelayDirectory::revocation>("revocation"),
};
// The record's name is struct Directory, not the name of the C++ type, so a search for one does
// not find the other.
constexpr WireRecord<RelayDirectory> kRelayDirectoryRecord{"struct Directory", kRelayDirectoryFields,
                                                           WireForms::object_or_array};

}  // namespace

const WireRecord<DirectoryRelay>& wire_record(std::type_identity<DirectoryRelay>) { return kDirectoryRelayRecord; }
const WireRecord<DirectoryPeer>& wire_record(std::type_identity<DirectoryPeer>) { return kDirectoryPeerRecord; }
const WireRecord<RevocationAnchor>& wire_record(std::type_identity<RevocationAnchor>) {
  return kRevocationAnchorRecord;
}
const WireRecord<RelayDirectory>& wire_record(std::type_identity<RelayDirectory>) { return kRelayDirectoryRecord; }

}  // namespace venlox::api
