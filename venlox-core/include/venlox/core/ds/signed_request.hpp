#pragma once
// The pieces of a device-signed delivery-service request that both ends agree on: the
// request class, the canonical text the device signs, and the header names.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace venlox::core {

// How a request may be repeated: reads and repeatable writes are resent once after a
// connection failure; other writes never. The transport also uses it to decide whether a
// request may travel as early data.
enum class RequestClass : std::uint8_t { Read = 0, RepeatableWrite = 1, Write = 2 };

// "<method>\n<path>\n<timestamp>\n<lowercase hex SHA-256 of the body>", no final line feed.
std::string ds_canonical_string(std::string_view method, std::string_view path, std::int64_t timestamp,
                                std::span<const std::uint8_t> body);

inline constexpr std::string_view kHeaderUser = "X-Venlox-User";
inline constexpr std::string_view kHeaderDevice = "X-Venlox-Device";
inline constexpr std::string_view kHeaderTimestamp = "X-Venlox-Timestamp";
inline constexpr std::string_view kHeaderSignature = "X-Venlox-Signature";
inline constexpr std::string_view kHeaderRequestId = "X-Venlox-Request-Id";
inline constexpr std::string_view kHeaderSession = "X-Venlox-Session";
inline constexpr std::string_view kHeaderDevKey = "X-Venlox-Dev-Key";
inline constexpr std::string_view kHeaderAuthError = "x-venlox-auth-error";

}  // namespace venlox::core
