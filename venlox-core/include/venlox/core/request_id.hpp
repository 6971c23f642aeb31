#pragma once
// The identifier of one request try, sent in X-Venlox-Request-Id and shown in log lines.
#include <string>

namespace venlox::core {

// 16 lowercase hexadecimal digits from 8 bytes of the operating system's random source.
std::string new_request_id();

}  // namespace venlox::core
