#pragma once
// The account's verification decisions at the delivery service: one sealed blob per user,
// fetched whole and replaced whole, in the same sealed form as the read positions. The
// service keeps the bytes without being able to read them.
#include <optional>
#include <string>

#include "venlox/core/ds/read_cursor_calls.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kReadVerificationsPath = "/v1/read/verifications";
inline constexpr std::string_view kSaveVerificationsPath = "/v1/verifications/save";

// No blob held for the user: `verifications` absent or null.
struct VerificationsResponse {
  std::optional<EncryptedReadCursors> verifications;
};

const api::WireRecord<VerificationsResponse>& wire_record(std::type_identity<VerificationsResponse>);

// POST /v1/read/verifications with {"user_id"}, class Read.
asio::awaitable<CoreResult<VerificationsResponse>> ds_read_verifications(std::shared_ptr<AppState> state,
                                                                         std::string user_id);
// POST /v1/verifications/save with {"user_id","nonce","blob"}, class Write; any 2xx is
// success and the body is not read.
asio::awaitable<CoreResult<void>> ds_save_verifications(std::shared_ptr<AppState> state,
                                                        SaveReadCursorsRequest request);

}  // namespace venlox::core
