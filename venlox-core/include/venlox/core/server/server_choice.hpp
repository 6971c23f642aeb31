#pragma once
// Choosing the server: a typed address (choose_server), a join link (join_server) or the
// built-in default deployment. A choice is probed (deployment document, identity proof),
// written to disk, and takes effect at the next start; only choosing the running server
// again changes this run, by renewing the identity key it trusts.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/server/active_server.hpp"

namespace venlox::core {

class AppState;

// server_switch_signed_in while an account is the last active one or its database is open.
boost::asio::awaitable<CoreResult<void>> ensure_signed_out(AppState& state);

// Fetches and checks the deployment document over a client trusting `cert_sha256`, checks
// the join link's digest when given, has the server prove the identity key the document
// names, and commits the choice.
boost::asio::awaitable<CoreResult<ServerSelection>> probe_and_commit_server(AppState& state, std::string origin,
                                                                           std::optional<net::CertificatePin> cert_sha256,
                                                                           std::optional<IdentityDigest> digest);

// Deletes server.json; restart_required when this run uses a chosen server.
boost::asio::awaitable<CoreResult<ServerSelection>> use_default_server(AppState& state);

// The choose_server command: address and optional certificate fingerprint.
boost::asio::awaitable<CoreResult<ServerSelection>> choose_server(AppState& state, std::string url,
                                                                 std::optional<std::string> cert_sha256);

// The join_server command: the choice a join link names, then its invite pass stored
// (or an old one removed).
boost::asio::awaitable<CoreResult<ServerSelection>> join_server(AppState& state, std::string link);

}  // namespace venlox::core
