/*
 * Pairs the address and the two certificate members of RelayPortFile with their JSON keys in a
 * constant record, declared with WireForms::object alone, and returns it through the wire_record
 * overload for that type.
 */
#include "venlox/api/relay_port_file.hpp"

namespace venlox::api {

namespace {
constexpr WireField<RelayPortFile> kRelayPortFileFields[] = {field<&RelayPortFile::addr>("addr"),
                                                             field<&RelayPortFile::cert_b64>("cert_b64"),
                                                             field<&RelayPortFile::cert_sha256_b64>("cert_sha256_b64")};
constexpr WireRecord<RelayPortFile> kRelayPortFile{"struct RelayPortFile", kRelayPortFileFields, WireForms::object};
}  // namespace

const WireRecord<RelayPortFile>& wire_record(std::type_identity<RelayPortFile>) { return kRelayPortFile; }

}  // namespace venlox::api
