#pragma once
// A device-signed POST in two steps: the signed request made first, then sent. A caller that
// posts many envelopes strictly one after another signs the next one while the one before is
// on its way; `ds_post` is the two steps back to back.
#include <memory>
#include <string>

#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/envelope_calls.hpp"

namespace venlox::core {

// A request signed for this device, not sent yet: the signature binds its time, which the
// service takes within its window of some minutes.
struct PreparedDsPost {
  std::string path;
  std::string user_id;
  std::string device_id;
  net::HttpRequest request;
  std::shared_ptr<const std::string> overlay;
};

// The gates, the signing user and device and the signature of `body` for `path`.
asio::awaitable<CoreResult<PreparedDsPost>> prepare_ds_post(crypto::Bytes body, std::shared_ptr<AppState> state,
                                                            std::string path);
// Sends it as `ds_post` does: one resend after a connection failure that cannot have reached
// the server (not for a plain write), the 426 and revoked-device answers as errors.
asio::awaitable<CoreResult<net::HttpResponse>> send_prepared_ds_post(PreparedDsPost post,
                                                                     std::shared_ptr<AppState> state,
                                                                     RequestClass request_class);

// POST /v1/messages/send in the two steps, with `ds_send_message`'s outcomes.
asio::awaitable<CoreResult<PreparedDsPost>> prepare_send_message(std::shared_ptr<AppState> state,
                                                                 SendEnvelopeRequest request);
asio::awaitable<CoreResult<SendOutcome>> send_prepared_message(std::shared_ptr<AppState> state, PreparedDsPost post);

}  // namespace venlox::core
