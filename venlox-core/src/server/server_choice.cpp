/*
 * Changes which server the data directory is set to use, by a typed address, a join link or a
 * return to the default. Each of these entry points first makes sure that nobody is signed in. A
 * typed address and a link then meet in probe_and_commit_server, which fetches the deployment,
 * checks the digest and has the server prove the key it names before the choice is written. A
 * failure ahead of that write leaves the stored choice as it was.
 */
#include "venlox/core/server/server_choice.hpp"

#include "venlox/core/accounts_index.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/server/identity.hpp"
#include "venlox/core/server/join_link.hpp"
#include "venlox/core/state.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kIdentityPath = "/v1/deployment/identity";

// The proved key, or the failure the choice reports.
asio::awaitable<CoreResult<std::string>> prove_named_key(asio::thread_pool& pool,
                                                         std::shared_ptr<const net::HttpClient> client,
                                                         const std::string& origin, const std::string& named) {
  auto probe = probe_server_identity(pool, std::move(client), origin);
  auto probed = co_await std::move(probe);
  if (!probed) {
    if (probed.error().status) {
      diag_logf("[server] {} answered {} for {}", origin, http_status_text(*probed.error().status), kIdentityPath);
      co_return std::unexpected(CoreError::user(CoreErrorCode::ServerUnreachable));
    }
    co_return std::unexpected(server_request_error(origin, *probed.error().transport));
  }
  const auto* proved = std::get_if<IdentityProved>(&*probed);
  // The deployment has already named a key, so a 404 on the proof path is refused here just like a
  // bad signature or a proof for some other key.
  if (!proved || proved->key != named) {
    diag_logf("[server] {} names an identity key it does not prove: {}", origin, identity_outcome_debug(*probed));
    co_return std::unexpected(CoreError::user(CoreErrorCode::ServerNotVenlox));
  }
  co_return proved->key;
}

}  // namespace

asio::awaitable<CoreResult<void>> ensure_signed_out(AppState& state) {
  // An index that cannot be read must not pass for "nobody signed in".
  if (accounts_may_be_signed_in(state.paths()))
    co_return std::unexpected(CoreError::user(CoreErrorCode::ServerSwitchSignedIn));
  auto guard = co_await state.db()->mutex.lock();
  // An open database connection counts as signed in even when the index lists nobody.
  if (state.db()->connection) co_return std::unexpected(CoreError::user(CoreErrorCode::ServerSwitchSignedIn));
  co_return CoreResult<void>{};
}

// Expects a normalised origin and a caller that has already run ensure_signed_out; neither is
// checked again here.
asio::awaitable<CoreResult<ServerSelection>> probe_and_commit_server(AppState& state, std::string origin,
                                                                    std::optional<net::CertificatePin> cert_sha256,
                                                                    std::optional<IdentityDigest> digest) {
  // The client is built for this choice because its verifier must carry the pin of the server
  // being chosen. The deployment and the proof both go through it, so both are fetched under the
  // same pin.
  auto client = build_probe_client(net::build_server_verifier(cert_sha256));
  asio::thread_pool& pool = state.process().request_pool();
  auto fetch = fetch_deployment(pool, client, origin);
  auto deployment = co_await std::move(fetch);
  if (!deployment) co_return std::unexpected(deployment.error());
  // Only a join link brings a digest; a typed address passes none.
  if (auto checked = check_identity_digest(digest, *deployment); !checked) co_return std::unexpected(checked.error());

  // Stays empty when the deployment names no key. The choice is then stored without a pin, and
  // resolve_ds_endpoint can still pin a key the server proves later.
  std::optional<std::string> pinned;
  if (deployment->identity_key) {
    auto proof = prove_named_key(pool, client, origin, deployment->identity_key->text());
    auto proved = co_await std::move(proof);
    if (!proved) co_return std::unexpected(proved.error());
    pinned = std::move(*proved);
  }
  // Written before anything in memory changes, so a failed write leaves the running server's state
  // alone.
  if (auto committed = commit_server_choice(state.paths().data_dir(), origin, *deployment, pinned, cert_sha256); !committed) {
    co_return std::unexpected(committed.error());
  }
  // Only a repeated choice of the running server changes this run; any other takes effect
  // at the next start.
  ServerContext& server = state.process().server();
  const bool same_server = renew_active_server_identity(server, origin, cert_sha256, pinned);
  // The key, if one is named, was proved a moment ago, so the gate need not probe again. This also
  // lifts a stop set by an earlier check.
  if (same_server) server.identity_state.store(kIdentityConfirmed);
  // Moves the deployment out, so it must come after the commit that reads it.
  ActiveServer chosen{origin, std::move(*deployment), pinned, cert_sha256};
  co_return server_selection(chosen, !same_server);
}

asio::awaitable<CoreResult<ServerSelection>> use_default_server(AppState& state) {
  if (auto signed_out = co_await ensure_signed_out(state); !signed_out) co_return std::unexpected(signed_out.error());
  if (auto removed = remove_server_file(state.paths().data_dir()); !removed) co_return std::unexpected(removed.error());
  // The removal does not touch the server active in this run, so the flag is true when there is
  // one: the default then waits for the next start.
  co_return server_selection(std::nullopt, active_server(state.process().server()).has_value());
}

asio::awaitable<CoreResult<ServerSelection>> choose_server(AppState& state, std::string url,
                                                          std::optional<std::string> cert_sha256) {
  // Comes before the address is parsed, so a signed-in user gets this error even for a malformed
  // address.
  if (auto signed_out = co_await ensure_signed_out(state); !signed_out) co_return std::unexpected(signed_out.error());
  auto origin = normalize_server_url(url);
  if (!origin) co_return std::unexpected(origin.error());
  // The default server is stored as the absence of a server file, so its address leads to the
  // removal and any fingerprint given with it is not used.
  if (is_default_server_origin(*origin)) {
    auto selection = co_await use_default_server(state);
    co_return selection;
  }
  std::optional<net::CertificatePin> pin;
  // A blank fingerprint field means no pin, not a malformed one.
  if (cert_sha256 && !text::trim_unicode_white_space(*cert_sha256).empty()) {
    auto parsed = parse_cert_fingerprint(*cert_sha256);
    if (!parsed) co_return std::unexpected(parsed.error());
    pin = *parsed;
  }
  auto probe = probe_and_commit_server(state, std::move(*origin), pin, std::nullopt);
  auto selection = co_await std::move(probe);
  co_return selection;
}

asio::awaitable<CoreResult<ServerSelection>> join_server(AppState& state, std::string link_text) {
  if (auto signed_out = co_await ensure_signed_out(state); !signed_out) co_return std::unexpected(signed_out.error());
  auto link = parse_join_link_text(link_text);
  if (!link) co_return std::unexpected(link.error());
  auto probe = probe_and_commit_server(state, link->origin, link->cert_pin, link->identity_digest);
  auto selection = co_await std::move(probe);
  if (!selection) co_return selection;
  // The pass is stored only once the server has been committed. A link without a pass removes one
  // left by an earlier join to the same origin. An error at this step is returned although the
  // choice itself is already written.
  const auto folder = server_dir_for(state.paths().data_dir(), link->origin);
  auto stored = link->invite_pass ? write_invite_file(folder, link->invite_pass->bytes()) : remove_invite_file(folder);
  if (!stored) co_return std::unexpected(stored.error());
  co_return selection;
}

}  // namespace venlox::core
