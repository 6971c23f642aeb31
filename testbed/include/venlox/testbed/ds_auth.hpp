#pragma once
// How the testbed's delivery service knows who is asking: a device signature over the
// canonical request text, checked with the device's registered ML-DSA-44 key inside a
// time window; or a session token.
#include <chrono>
#include <expected>
#include <string>

#include "venlox/testbed/ds_world.hpp"
#include "venlox/testbed/http_message.hpp"

namespace venlox::testbed {

struct DsCaller {
  std::string user_id;
  std::string device_id;
};

// The signer of a device-signed request, or the 401 answer: unknown device, a signature
// that does not verify, a timestamp outside the window. A revoked device's answer carries
// "x-venlox-auth-error: device_revoked".
std::expected<DsCaller, Response> authenticate_device(const Request& request, const DsWorld& world,
                                                      std::chrono::system_clock::time_point now);

// The user of the session named by X-Venlox-Session, or the 401 answer.
std::expected<std::string, Response> authenticate_session(const Request& request, const DsWorld& world);

}  // namespace venlox::testbed
