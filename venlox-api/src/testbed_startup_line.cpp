/*
 * Lists the ports, certificate digests, links and keys of TestbedStartupLine under their JSON keys
 * in one constant record, which wire_record returns by reference.
 */
#include "venlox/api/testbed_startup_line.hpp"

namespace venlox::api {

namespace {
// All eleven are plain fields, with neither Absent::or_default nor the left-out form, so a new key
// that may be missing needs its own marking.
constexpr WireField<TestbedStartupLine> kTestbedStartupLineFields[] = {
    field<&TestbedStartupLine::https_port>("https_port"),
    field<&TestbedStartupLine::http_port>("http_port"),
    field<&TestbedStartupLine::web_port>("web_port"),
    field<&TestbedStartupLine::files_port>("files_port"),
    field<&TestbedStartupLine::cert_sha256>("cert_sha256"),
    field<&TestbedStartupLine::cert_sha256_b64>("cert_sha256_b64"),
    field<&TestbedStartupLine::join_link>("join_link"),
    field<&TestbedStartupLine::tlog_url>("tlog_url"),
    field<&TestbedStartupLine::tlog_root_key>("tlog_root_key"),
    field<&TestbedStartupLine::tlog_log_key>("tlog_log_key"),
    field<&TestbedStartupLine::relay_directory_key>("relay_directory_key")};
constexpr WireRecord<TestbedStartupLine> kTestbedStartupLine{"struct TestbedStartupLine", kTestbedStartupLineFields,
                                                             WireForms::object};
}  // namespace

const WireRecord<TestbedStartupLine>& wire_record(std::type_identity<TestbedStartupLine>) {
  return kTestbedStartupLine;
}

}  // namespace venlox::api
