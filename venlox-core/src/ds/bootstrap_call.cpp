/*
 * Fetches the directory bootstrap answer for one user: the id is posted as JSON, and the returned
 * text is parsed into a record. One entry point takes a shared state, the other a reference that
 * it first turns into shared ownership.
 */
#include "venlox/core/ds/bootstrap_call.hpp"

#include "venlox/core/ds/account_calls.hpp"

namespace venlox::core {

asio::awaitable<CoreResult<DirectoryBootstrapResponse>> fetch_directory_bootstrap(std::shared_ptr<AppState> state,
                                                                                   std::string user_id) {
  const std::string path = "/v1/directory/bootstrap";
  api::ordered_json body = to_json(UserIdRequest{.user_id = std::move(user_id)});
  auto ds_typed_read_text_call = ds_typed_read_text(state, path, RequestClass::Read, std::move(body));
  auto text = co_await std::move(ds_typed_read_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto answer = read_directory_bootstrap_response(*text);
  // The parser's own error is dropped for a fixed decoding error that names the path.
  if (!answer) co_return std::unexpected(ds_decode_error(path, kBodyDecodingError));
  co_return std::move(*answer);
}

asio::awaitable<CoreResult<DirectoryBootstrapResponse>> fetch_directory_bootstrap_for(AppState& state,
                                                                                       std::string user_id) {
  // Runs when the awaitable is first awaited, so `state` must still be alive then and already be
  // owned by a shared_ptr; otherwise shared_from_this throws.
  std::shared_ptr<AppState> shared = state.shared_from_this();
  auto fetch_directory_bootstrap_call = fetch_directory_bootstrap(shared, std::move(user_id));
  co_return co_await std::move(fetch_directory_bootstrap_call);
}

}  // namespace venlox::core
