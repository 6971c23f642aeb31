#pragma once
// The account's read positions at the delivery service: one sealed blob per user, fetched
// whole and replaced whole. The service never sees the positions, only the sealed bytes.
#include <optional>
#include <string>

#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kReadCursorsPath = "/v1/read/read-cursors";
inline constexpr std::string_view kSaveReadCursorsPath = "/v1/read-cursors/save";

// Standard base64 (with padding) of the 12-byte nonce and of the sealed bytes.
struct EncryptedReadCursors {
  std::string nonce;
  std::string blob;
  friend bool operator==(const EncryptedReadCursors&, const EncryptedReadCursors&) = default;
};

struct ReadCursorsRequest {
  std::string user_id;
};

// No blob held for the user: `cursors` absent or null.
struct ReadCursorsResponse {
  std::optional<EncryptedReadCursors> cursors;
};

struct SaveReadCursorsRequest {
  std::string user_id;
  std::string nonce;
  std::string blob;
};

const api::WireRecord<EncryptedReadCursors>& wire_record(std::type_identity<EncryptedReadCursors>);
const api::WireRecord<ReadCursorsRequest>& wire_record(std::type_identity<ReadCursorsRequest>);
const api::WireRecord<ReadCursorsResponse>& wire_record(std::type_identity<ReadCursorsResponse>);
const api::WireRecord<SaveReadCursorsRequest>& wire_record(std::type_identity<SaveReadCursorsRequest>);

// POST /v1/read/read-cursors, class Read.
asio::awaitable<CoreResult<ReadCursorsResponse>> ds_read_cursors(std::shared_ptr<AppState> state, std::string user_id);
// POST /v1/read-cursors/save, class Write; any 2xx is success, the body is not read.
asio::awaitable<CoreResult<void>> ds_save_read_cursors(std::shared_ptr<AppState> state,
                                                       SaveReadCursorsRequest request);

}  // namespace venlox::core
