#pragma once
// The server this run talks to. The user's choice lives in server.json at the top of the
// data directory; while the program runs it is one record of the process context, the
// ActiveServer, behind the "active-server lock". No record means the built-in default deployment.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "venlox/api/json_fwd.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/server/deployment.hpp"

namespace venlox::core {

struct ActiveServer {
  std::string origin;
  std::optional<Deployment> deployment;
  std::optional<std::string> identity_key;        // pinned IdentityKey text
  std::optional<net::CertificatePin> cert_sha256;  // certificate pin
};

struct ServerContext;

// A copy of the slot; nothing while not loaded or on the built-in default deployment.
std::optional<ActiveServer> active_server(ServerContext& server);
// Replaces the slot (start-up; tests).
void set_active_server(ServerContext& context, std::optional<ActiveServer> server);
// Under one write hold: when the slot holds `origin` with exactly this certificate pin,
// replaces its pinned key and answers true; otherwise changes nothing.
bool renew_active_server_identity(ServerContext& server, std::string_view origin,
                                  const std::optional<net::CertificatePin>& cert_sha256, std::optional<std::string> key);
// Under the write lock: when the slot holds `origin`, sets its pinned key. True when it did.
bool set_active_identity_key(ServerContext& server, std::string_view origin, std::optional<std::string> key);

// A typed address as an origin ("scheme://host[:port]"): https, or http on a loopback
// host; no user, password, query, fragment or path beyond "/". Else server_address_invalid.
CoreResult<std::string> normalize_server_url(std::string_view text);
// 64 hex digits, colons allowed between them. Else server_certificate_fingerprint_invalid.
CoreResult<net::CertificatePin> parse_cert_fingerprint(std::string_view text);

// "https://" + the built-in default API host.
bool is_default_server_origin(std::string_view origin);

struct ServerFile {
  std::uint32_t v = 1;
  std::string url;
  std::optional<net::CertificatePin> cert_sha256;
  std::optional<std::string> identity_key;
};
std::expected<ServerFile, std::string> parse_server_file(std::string_view text);
std::string server_file_text(const ServerFile& file);
// server.json of the data directory; nothing when missing (silently), unreadable or
// unparsable (both logged).
std::optional<ServerFile> read_server_file(const std::filesystem::path& data_dir);
// A server.json that exists but cannot be used (unreadable, or it does not parse). It is
// moved aside rather than dropped, so that its address and pins can still be recovered.
struct DamagedServerFile {
  std::string kept_as;  // where the damaged file is now
  std::string problem;  // why it could not be used
};
// {"kept_as", "problem"}, as the interface shows it.
const api::WireRecord<DamagedServerFile>& wire_record(std::type_identity<DamagedServerFile>);
struct ServerFileLoad {
  std::optional<ServerFile> file;
  std::optional<DamagedServerFile> damaged;
};
// read_server_file for start-up: a damaged file is also moved to "server.bad-<ms>.json"
// beside it (left where it is when that fails) and described.
ServerFileLoad load_server_file(const std::filesystem::path& data_dir);

// The damaged server.json found at this run's start, kept for the interface (get_server).
std::optional<DamagedServerFile> damaged_server_file(ServerContext& server);
void set_damaged_server_file(ServerContext& server, std::optional<DamagedServerFile> damaged);

// Written atomically (temp file and rename), mode 0600, the folder 0700.
CoreResult<void> write_server_file(const std::filesystem::path& data_dir, const ServerFile& file);
// A missing file counts as removed.
CoreResult<void> remove_server_file(const std::filesystem::path& data_dir);

// deployment.json into the server's folder, then server.json; stops at the first failure.
CoreResult<void> commit_server_choice(const std::filesystem::path& data_dir, const std::string& origin,
                                      const Deployment& deployment, const std::optional<std::string>& identity_key,
                                      const std::optional<net::CertificatePin>& cert_sha256);

// Records a first-seen identity key in server.json (while it still names `origin`) and in
// the active-server slot (while it holds `origin`). Failures are logged.
void pin_server_identity(ServerContext& server, const std::filesystem::path& data_dir, const std::string& origin,
                         const std::string& key);

using IdentityDigest = std::array<std::uint8_t, 32>;
// SHA-256("venlox-server-identity-digest-v1" 0x00 key bytes) of the document's key.
IdentityDigest identity_key_digest(const api::IdentityKey& key);
// With a digest the document's identity key must hash to it; else join_link_server_mismatch.
CoreResult<void> check_identity_digest(const std::optional<IdentityDigest>& digest, const Deployment& deployment);

// invite.json of a server folder: {"v":1,"pass":<base64url, no padding>}.
CoreResult<void> write_invite_file(const std::filesystem::path& server_dir, std::span<const std::uint8_t> pass);
CoreResult<void> remove_invite_file(const std::filesystem::path& server_dir);

// What get_server and the choice commands answer.
struct ServerSelection {
  bool self_hosted = false;
  std::optional<std::string> url;
  std::optional<std::string> name;
  bool restart_required = false;
};
ServerSelection server_selection(const std::optional<ActiveServer>& server, bool restart_required);
// {"kind","url","name","restart_required"}
api::ordered_json server_selection_json(const ServerSelection& selection);

}  // namespace venlox::core
