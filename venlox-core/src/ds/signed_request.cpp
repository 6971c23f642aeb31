/*
 * Joins method, path, timestamp and the body's SHA-256 in hex with newlines, adding none at the
 * end.
 */
#include "venlox/core/ds/signed_request.hpp"

#include <fmt/core.h>

#include "venlox/core/digest_text.hpp"

namespace venlox::core {

std::string ds_canonical_string(std::string_view method, std::string_view path, std::int64_t timestamp,
                                std::span<const std::uint8_t> body) {
  return fmt::format("{}\n{}\n{}\n{}", method, path, timestamp, sha256_hex(body));
}

}  // namespace venlox::core
