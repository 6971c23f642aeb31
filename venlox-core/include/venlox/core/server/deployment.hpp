#pragma once
// A deployment's published document (name, API level, LiveKit, storage and transparency
// addresses, identity key), its copy deployment.json in the server's own folder, the
// fetch with its error mapping, and the HTTP clients used to talk to a chosen server.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "venlox/api/deployment_document.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/net/http_client.hpp"
#include "venlox/core/net/server_trust.hpp"

namespace venlox::core {

// The record is the wire layer's, which the server's stand-in writes it through.
using Deployment = api::DeploymentDocument;

// The document from JSON text, or the first failed check's text.
std::expected<Deployment, api::JsonError> read_deployment(std::string_view text);
// Compact; absent optional texts left out, "storage_origins" always written.
std::string deployment_text(const Deployment& deployment);

// Folder name of a server: "://" -> "_", then anything but a-z 0-9 - . -> "_".
std::string server_slug(std::string_view origin);
// <data dir>/servers/<slug>
std::filesystem::path server_dir_for(const std::filesystem::path& data_dir, std::string_view origin);

// Writes deployment.json into the folder (created 0700), atomically at mode 0600.
CoreResult<void> write_deployment_cache(const std::filesystem::path& folder, const Deployment& deployment);
// deployment.json of the folder, or nothing when it is missing, unreadable or invalid.
std::optional<Deployment> read_deployment_cache(const std::filesystem::path& folder);

// One exchange of a (blocking) HTTP client, run on `pool` (the process context's request
// pool) off the caller's thread.
boost::asio::awaitable<std::expected<net::BufferedResponse, SendError>> perform_request(
    boost::asio::thread_pool& pool, std::shared_ptr<const net::HttpClient> client, net::HttpRequest request);

// A client for probing a server: direct, the given trust, 10 s to connect, 10 s in all.
std::shared_ptr<const net::HttpClient> build_probe_client(std::shared_ptr<const net::ServerVerifier> trust);

// Logs "[server] {} unreachable: {}" and maps the failure: a rejected certificate gives
// server_certificate_untrusted, anything else server_unreachable.
CoreError server_request_error(std::string_view origin, const SendError& error);

// GET <origin>/v1/deployment (no-cache). Failures: server_unreachable,
// server_certificate_untrusted, server_not_venlox.
boost::asio::awaitable<CoreResult<Deployment>> fetch_deployment(boost::asio::thread_pool& pool,
                                                                std::shared_ptr<const net::HttpClient> client,
                                                                std::string origin);

}  // namespace venlox::core
