#include "venlox/core/server/active_server.hpp"

#include "venlox/core/server/server_context.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <shared_mutex>

#include <fmt/core.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"
#include "venlox/api/server_identity.hpp"
#include "venlox/api/wire_record_partial.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {

constexpr std::string_view kServerFile = "server.json";
constexpr std::string_view kInviteFile = "invite.json";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

CoreError address_invalid() { return CoreError::user(CoreErrorCode::ServerAddressInvalid); }

bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](unsigned char c) { return c < 0x80; });
}

// A domain in its ASCII form (IDNA for international names), lower-cased; nothing when it
// holds a character no host may hold.
std::optional<std::string> ascii_domain(std::string_view host) {
  std::string ascii;
  if (is_ascii(host)) {
    ascii = ascii_lower(host);
  } else {
    char* out = nullptr;
    const std::string input(host);
    if (idn2_to_ascii_8z(input.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) return std::nullopt;
    ascii = ascii_lower(out);
    idn2_free(out);
  }
  if (ascii.empty()) return std::nullopt;
  constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|\t\r\n";
  if (std::ranges::any_of(ascii, [&](unsigned char c) { return c < 0x21 || c == 0x7f || kForbidden.find(c) != std::string_view::npos; }))
    return std::nullopt;
  return ascii;
}

struct ParsedHost {
  std::string text;  // as serialised in the origin
  bool loopback = false;
};

std::optional<ParsedHost> parse_host(std::string_view raw) {
  if (raw.starts_with('[')) {
    if (!raw.ends_with(']')) return std::nullopt;
    const std::string inner(raw.substr(1, raw.size() - 2));
    in6_addr address{};
    if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
    return ParsedHost{"[" + std::string(buffer) + "]", IN6_IS_ADDR_LOOPBACK(&address)};
  }
  auto domain = ascii_domain(raw);
  if (!domain) return std::nullopt;
  in_addr v4{};
  if (::inet_pton(AF_INET, domain->c_str(), &v4) == 1) {
    const bool loopback = (ntohl(v4.s_addr) >> 24) == 127;
    return ParsedHost{*domain, loopback};
  }
  // A last label of digits alone would be read as an IPv4 number by a URL parser; such
  // shorthand forms are refused rather than guessed at.
  const auto last_dot = domain->find_last_of('.', domain->size() - 2);
  const std::string_view last = std::string_view(*domain).substr(last_dot == std::string::npos ? 0 : last_dot + 1);
  if (!last.empty() && std::ranges::all_of(last, [](unsigned char c) { return std::isdigit(c) || c == '.'; }))
    return std::nullopt;
  return ParsedHost{*domain, *domain == "localhost"};
}

std::string pin_hex(const net::CertificatePin& pin) { return api::hex_encode(pin); }

CoreResult<void> io_failure(const std::error_code& ec) { return std::unexpected(CoreError::message(io_error_text(ec))); }

constexpr api::WireField<DamagedServerFile> kDamagedServerFileFields[] = {
    api::field<&DamagedServerFile::kept_as>("kept_as"), api::field<&DamagedServerFile::problem>("problem")};
constexpr api::WireRecord<DamagedServerFile> kDamagedServerFile{"struct DamagedServerFile", kDamagedServerFileFields,
                                                                api::WireForms::object};

}  // namespace

const api::WireRecord<DamagedServerFile>& wire_record(std::type_identity<DamagedServerFile>) { return kDamagedServerFile; }

std::optional<ActiveServer> active_server(ServerContext& server) {
  std::shared_lock guard(server.active_lock);
  const auto& slot = server.active;
  if (!slot || !*slot) return std::nullopt;
  return **slot;
}

void set_active_server(ServerContext& context, std::optional<ActiveServer> server) {
  std::unique_lock guard(context.active_lock);
  context.active = std::move(server);
}

std::optional<DamagedServerFile> damaged_server_file(ServerContext& server) {
  std::shared_lock guard(server.active_lock);
  return server.damaged_server_file;
}

void set_damaged_server_file(ServerContext& server, std::optional<DamagedServerFile> damaged) {
  std::unique_lock guard(server.active_lock);
  server.damaged_server_file = std::move(damaged);
}

bool renew_active_server_identity(ServerContext& server, std::string_view origin,
                                  const std::optional<net::CertificatePin>& cert_sha256, std::optional<std::string> key) {
  std::unique_lock guard(server.active_lock);
  auto& slot = server.active;
  if (!slot || !*slot || (*slot)->origin != origin || (*slot)->cert_sha256 != cert_sha256) return false;
  (*slot)->identity_key = std::move(key);
  return true;
}

bool set_active_identity_key(ServerContext& server, std::string_view origin, std::optional<std::string> key) {
  std::unique_lock guard(server.active_lock);
  auto& slot = server.active;
  if (!slot || !*slot || (*slot)->origin != origin) return false;
  (*slot)->identity_key = std::move(key);
  return true;
}

CoreResult<std::string> normalize_server_url(std::string_view text) {
  std::string address(text::trim_unicode_white_space(text));
  if (address.empty()) return std::unexpected(address_invalid());
  if (address.find("://") == std::string::npos) address = "https://" + address;
  const auto scheme_end = address.find("://");
  const std::string scheme = ascii_lower(std::string_view(address).substr(0, scheme_end));
  if (scheme != "https" && scheme != "http") return std::unexpected(address_invalid());
  const std::string_view rest = std::string_view(address).substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#\\");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (!tail.empty() && tail != "/" && tail != "\\") return std::unexpected(address_invalid());
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::unexpected(address_invalid());

  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(address_invalid());
    host_text = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(address_invalid());
      port_text = after.substr(1);
      has_port = true;
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host_text = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    has_port = true;
  }
  auto host = parse_host(host_text);
  if (!host) return std::unexpected(address_invalid());
  if (scheme == "http" && !host->loopback) return std::unexpected(address_invalid());

  std::string origin = scheme + "://" + host->text;
  if (has_port && !port_text.empty()) {
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), number);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || number > 65535)
      return std::unexpected(address_invalid());
    const bool default_port = (scheme == "https" && number == 443) || (scheme == "http" && number == 80);
    if (!default_port) origin += ":" + std::to_string(number);
  }
  return origin;
}

CoreResult<net::CertificatePin> parse_cert_fingerprint(std::string_view text) {
  std::string digits;
  for (char c : text::trim_unicode_white_space(text)) {
    if (c != ':') digits += c;
  }
  net::CertificatePin pin{};
  const auto invalid = std::unexpected(CoreError::user(CoreErrorCode::ServerCertificateFingerprintInvalid));
  if (digits.size() != 64) return invalid;
  auto bytes = api::hex_decode(ascii_lower(digits));
  if (!bytes || bytes->size() != 32) return invalid;
  std::copy(bytes->begin(), bytes->end(), pin.begin());
  return pin;
}

bool is_default_server_origin(std::string_view origin) { return origin == "https://" + std::string(default_api_host()); }

namespace {

// server.json as written: the pin as hex text, checked once read.
struct StoredServerFile {
  std::uint32_t v = 1;
  std::string url;
  std::optional<std::string> cert_sha256;
  std::optional<std::string> identity_key;
};
constexpr api::WireField<StoredServerFile> kStoredServerFileFields[] = {
    api::field<&StoredServerFile::v>("v"), api::field<&StoredServerFile::url>("url"),
    api::field_left_out_when_default<&StoredServerFile::cert_sha256>("cert_sha256"),
    api::field_left_out_when_default<&StoredServerFile::identity_key>("identity_key")};
constexpr api::WireRecord<StoredServerFile> kStoredServerFile{"struct ServerFile", kStoredServerFileFields};
const api::WireRecord<StoredServerFile>& wire_record(std::type_identity<StoredServerFile>) { return kStoredServerFile; }

}  // namespace

std::expected<ServerFile, std::string> parse_server_file(std::string_view text) {
  auto stored = api::read_wire_text<StoredServerFile>(text);
  if (!stored) return std::unexpected(stored.error().text());
  ServerFile file{.v = stored->v, .url = std::move(stored->url)};
  const auto& cert = stored->cert_sha256;
  auto& key = stored->identity_key;
  if (auto origin = normalize_server_url(file.url); !origin || *origin != file.url) {
    return std::unexpected(fmt::format("url {:?} is not a server origin", file.url));
  }
  if (cert) {
    auto pin = parse_cert_fingerprint(*cert);
    if (!pin) return std::unexpected(std::string(core_error_message(CoreErrorCode::ServerCertificateFingerprintInvalid)));
    file.cert_sha256 = *pin;
  }
  if (key) {
    auto parsed = api::parse_identity_key(std::move(*key));
    if (!parsed) return std::unexpected(fmt::format("invalid identity key: {}", parsed.error()));
    file.identity_key = parsed->text();
  }
  return file;
}

std::string server_file_text(const ServerFile& file) {
  StoredServerFile stored{.v = file.v, .url = file.url, .identity_key = file.identity_key};
  if (file.cert_sha256) stored.cert_sha256 = pin_hex(*file.cert_sha256);
  return api::to_wire_text(stored).value_or("{}");
}

namespace {

// The file and, when it exists but cannot be used, why; logged either way.
ServerFileLoad read_and_describe_server_file(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return {};
    const std::string problem = io_error_text(text.error());
    diag_logf("[server] {} unreadable, using Venlox cloud: {}", path.string(), problem);
    return {std::nullopt, DamagedServerFile{path.string(), problem}};
  }
  auto file = parse_server_file(*text);
  if (!file) {
    diag_logf("[server] {} does not parse, using Venlox cloud: {}", path.string(), file.error());
    return {std::nullopt, DamagedServerFile{path.string(), file.error()}};
  }
  return {std::move(*file), std::nullopt};
}

}  // namespace

std::optional<ServerFile> read_server_file(const std::filesystem::path& data_dir) {
  return read_and_describe_server_file(data_dir / kServerFile).file;
}

ServerFileLoad load_server_file(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kServerFile;
  ServerFileLoad load = read_and_describe_server_file(path);
  if (!load.damaged) return load;
  // Kept, not deleted: the address and pins in it are the user's only record of the
  // self-hosted server. The next start then finds no choice, and says nothing more.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const auto kept = data_dir / fmt::format("server.bad-{}.json", ms);
  std::error_code ec;
  std::filesystem::rename(path, kept, ec);
  if (ec) {
    diag_logf("[server] could not move the damaged {} aside: {}", path.string(), io_error_text(ec));
  } else {
    load.damaged->kept_as = kept.string();
    diag_logf("[server] the damaged server.json is kept as {}", kept.string());
  }
  return load;
}

CoreResult<void> write_server_file(const std::filesystem::path& data_dir, const ServerFile& file) {
  // Replaced through a temporary file: a crash must not leave a server.json that fails to
  // parse and so silently moves the program back to the default deployment or drops a pin.
  IoResult written = create_private_dir(data_dir);
  if (written) written = write_private_file_atomic(data_dir / kServerFile, server_file_text(file));
  if (!written) return io_failure(written.error());
  return {};
}

CoreResult<void> remove_server_file(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(data_dir / kServerFile, ec);
  if (ec) return io_failure(ec);
  return {};
}

CoreResult<void> commit_server_choice(const std::filesystem::path& data_dir, const std::string& origin,
                                      const Deployment& deployment, const std::optional<std::string>& identity_key,
                                      const std::optional<net::CertificatePin>& cert_sha256) {
  if (auto written = write_deployment_cache(server_dir_for(data_dir, origin), deployment); !written) return written;
  return write_server_file(data_dir, ServerFile{1, origin, cert_sha256, identity_key});
}

void pin_server_identity(ServerContext& server, const std::filesystem::path& data_dir, const std::string& origin,
                         const std::string& key) {
  auto file = read_server_file(data_dir);
  if (file && file->url == origin) {
    file->identity_key = key;
    if (auto written = write_server_file(data_dir, *file); !written) {
      diag_logf("[server] identity pin not written: {}", core_error_to_string(written.error()));
    }
  } else {
    diag_logf("[server] identity pin skipped: {} is no longer the chosen server", origin);
  }
  set_active_identity_key(server, origin, key);
}

IdentityDigest identity_key_digest(const api::IdentityKey& key) {
  return api::identity_key_digest(api::identity_key_bytes(key));
}

CoreResult<void> check_identity_digest(const std::optional<IdentityDigest>& digest, const Deployment& deployment) {
  if (!digest) return {};
  if (!deployment.identity_key || identity_key_digest(*deployment.identity_key) != *digest) {
    return std::unexpected(CoreError::user(CoreErrorCode::JoinLinkServerMismatch));
  }
  return {};
}

CoreResult<void> write_invite_file(const std::filesystem::path& server_dir, std::span<const std::uint8_t> pass) {
  api::ordered_json out = api::ordered_json::object();
  out["v"] = 1;
  out["pass"] = api::base64url_encode_unpadded(pass);
  IoResult written = create_private_dir(server_dir);
  if (written) written = write_private_file_atomic(server_dir / kInviteFile, api::to_json_text(out).value_or("{}"));
  if (!written) return io_failure(written.error());
  return {};
}

CoreResult<void> remove_invite_file(const std::filesystem::path& server_dir) {
  std::error_code ec;
  std::filesystem::remove(server_dir / kInviteFile, ec);
  if (ec) return io_failure(ec);
  return {};
}

ServerSelection server_selection(const std::optional<ActiveServer>& server, bool restart_required) {
  ServerSelection selection;
  selection.restart_required = restart_required;
  if (!server) return selection;
  selection.self_hosted = true;
  selection.url = server->origin;
  if (server->deployment) selection.name = server->deployment->name;
  return selection;
}

api::ordered_json server_selection_json(const ServerSelection& selection) {
  api::ordered_json out = api::ordered_json::object();
  out["kind"] = selection.self_hosted ? "self_hosted" : "cloud";
  out["url"] = api::text_or_null(selection.url);
  out["name"] = api::text_or_null(selection.name);
  out["restart_required"] = selection.restart_required;
  return out;
}

}  // namespace venlox::core
