/*
 * Ties the ok and delivered members of LivekitSendDataResponse to their JSON keys in one constant
 * record, which the wire_record overload chosen by the type_identity tag returns by reference.
 */
#include "venlox/api/livekit_send_data.hpp"

namespace venlox::api {

namespace {
constexpr WireField<LivekitSendDataResponse> kLivekitSendDataFields[] = {
    field<&LivekitSendDataResponse::ok>("ok"), field<&LivekitSendDataResponse::delivered>("delivered")};
constexpr WireRecord<LivekitSendDataResponse> kLivekitSendData{"struct LivekitSendDataResponse",
                                                               kLivekitSendDataFields};
}  // namespace

const WireRecord<LivekitSendDataResponse>& wire_record(std::type_identity<LivekitSendDataResponse>) {
  return kLivekitSendData;
}

}  // namespace venlox::api
