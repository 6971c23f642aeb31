/*
 * Tells the interface which store the keystore uses and whether a fallback notice is on record,
 * and clears that notice on request. Both commands reach the notice through the same server data
 * directory, so dismissing it removes what the next query would have read.
 */
#include "venlox/commands/keystore_commands.hpp"

#include "venlox/api/wire_record.hpp"
#include "venlox/core/keystore/backend_marker.hpp"
#include "venlox/core/keystore/fallback_notice.hpp"
#include "venlox/core/state.hpp"

namespace venlox::commands::key_store {

namespace asio = boost::asio;

namespace {

struct KeystoreFallback {
  std::string refusal;
};
// fallback is empty when no notice is on record.
struct KeystoreBackendAnswer {
  std::string store;
  std::optional<KeystoreFallback> fallback;
};
// The quoted names are the keys the page sees, so renaming one changes the reply even if the C++
// member keeps its name.
constexpr api::WireField<KeystoreFallback> kKeystoreFallbackFields[] = {
    api::field<&KeystoreFallback::refusal>("refusal")};
constexpr api::WireRecord<KeystoreFallback> kKeystoreFallback{"struct KeystoreFallback", kKeystoreFallbackFields,
                                                              api::WireForms::object};
constexpr api::WireField<KeystoreBackendAnswer> kKeystoreBackendAnswerFields[] = {
    api::field<&KeystoreBackendAnswer::store>("store"), api::field<&KeystoreBackendAnswer::fallback>("fallback")};
constexpr api::WireRecord<KeystoreBackendAnswer> kKeystoreBackendAnswer{
    "struct KeystoreBackendAnswer", kKeystoreBackendAnswerFields, api::WireForms::object};
// The type_identity argument is an empty tag: it selects the record by type, without needing an
// instance.
const api::WireRecord<KeystoreFallback>& wire_record(std::type_identity<KeystoreFallback>) { return kKeystoreFallback; }
const api::WireRecord<KeystoreBackendAnswer>& wire_record(std::type_identity<KeystoreBackendAnswer>) {
  return kKeystoreBackendAnswer;
}

}  // namespace

// {"store": "keyring" | "file", "fallback": null | {"refusal": the keychain's words}}. The
// store is the keystore's own choice, so the page names the one the keys are read from.
asio::awaitable<Reply> get_keystore_backend(args::get_keystore_backend context) {
  auto state = context.managed<core::AppState>();
  auto backend_call = state->keystore().backend();
  auto backend = co_await std::move(backend_call);
  if (!backend) co_return failure(backend.error());
  // Read only after the backend is known, so a backend error is reported first.
  auto notice = core::keystore::read_fallback_notice(state->keystore().paths().server_data_dir());
  if (!notice) co_return failure(notice.error());
  // *notice is the optional inside the result and **notice its text, so the text is read only when
  // a notice exists.
  co_return api::to_wire_json(KeystoreBackendAnswer{.store = std::string(core::keystore::backend_marker_word(*backend)),
                                                    .fallback = *notice ? std::optional(KeystoreFallback{**notice})
                                                                        : std::nullopt});
}

asio::awaitable<Reply> dismiss_keystore_fallback(args::dismiss_keystore_fallback context) {
  auto state = context.managed<core::AppState>();
  // Clearing is an ordinary call with nothing to await; the co_return alone makes this a
  // coroutine.
  co_return command_result_to_invoke(core::keystore::clear_fallback_notice(state->keystore().paths().server_data_dir()));
}

}  // namespace venlox::commands::key_store
