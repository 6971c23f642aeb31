#pragma once
// The delivery-service calls around an object upload: which format the deployment keeps
// (content-addressed objects or ring-keyed ones), the publication of a content-addressed
// object (claim, presign, conditional PUT, registration, retried while an earlier copy is
// still being deleted), and the registration of a ring-keyed object after its PUT.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::attachments {

// Claim attempts, and the wait after attempt n: n × 500 ms (10.5 s over all six).
inline constexpr std::uint32_t kClaimAttempts = 6;
inline constexpr std::chrono::milliseconds kClaimBackoffStep{500};

// How the publisher waits between attempts: a timer of the runtime, or a test's own.
using ClaimSleep = std::function<core::asio::awaitable<void>(std::chrono::milliseconds)>;
ClaimSleep runtime_sleep();

// An object to upload: its bytes in memory, or the file that holds them.
struct UploadFile {
  std::filesystem::path path;
  std::uint64_t length = 0;
};
using UploadSource = std::variant<std::shared_ptr<const crypto::Bytes>, UploadFile>;

// The deployment's answer: true for content-addressed objects. A service that does not know
// the call (404) keeps ring-keyed ones: false. Other failures are returned.
core::asio::awaitable<core::CoreResult<bool>> check_attachment_format(std::shared_ptr<core::AppState> state);

// Publishes the object named by its content hash; on success the store holds it under
// "media/<hash>.enc" and the delivery service knows it. A removed object is AttachmentRemoved.
core::asio::awaitable<core::CoreResult<void>> publish_shared_object(std::shared_ptr<core::AppState> state,
                                                                    std::string content_hash, UploadSource source,
                                                                    ClaimSleep sleep = runtime_sleep());

// Registers a ring-keyed object under its file id after its PUT succeeded; no retry.
core::asio::awaitable<core::CoreResult<void>> register_ring_object(std::shared_ptr<core::AppState> state,
                                                                   std::string file_id, std::string object_key);

}  // namespace venlox::engine::attachments
