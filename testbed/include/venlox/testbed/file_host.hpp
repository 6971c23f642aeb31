#pragma once
// Slack's file hosts, standing in on an HTTPS port of their own with a certificate of their
// own for slack.com, slack-edge.com, slack-files.com and their subdomains. Tests put each file
// (by host and path) through the controls; a file given by size alone is generated as it is
// sent, so a body far past any client's limit costs the stand-in no memory. The faults a real
// host may show are properties of a put file: a redirect, an HTML page, a length told that the
// body outgrows, a body that stalls part-way. Files are kept across restarts; every request is
// logged.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/testbed/http_message.hpp"
#include "venlox/testbed/tls_identity.hpp"

namespace venlox::testbed {

// The hosts the certificate names (each also with any subdomain).
inline constexpr std::string_view kFileHostDomains[] = {"slack.com", "slack-edge.com", "slack-files.com"};
// The file host's certificate: files-cert.pem and files-key.pem in the state folder.
TlsNames file_host_tls_names();

// The largest file a put may generate, and the largest it may carry in its control body.
inline constexpr std::uint64_t kMaxGeneratedFileBytes = 4ull << 30;

struct HostedFile {
  unsigned status = 200;
  HeaderList headers;  // as given, Content-Type included (none is sent without it)
  // The bytes given (body_base64), or the size of a generated body (`size`): byte i of a
  // generated body is generated_file_byte(i).
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  std::optional<std::uint64_t> generated_size;
  std::optional<std::string> location;           // sent as "Location"
  std::optional<std::uint64_t> declared_length;  // told in place of the body's own size
  bool chunked = false;                          // no length told
  std::optional<std::uint64_t> stall_after;      // bytes of the body sent before it stops coming
};

// "<host>\n<path>", the host lower-cased and without a port.
using HostedFileKey = std::pair<std::string, std::string>;

struct FileHost {
  std::map<HostedFileKey, HostedFile> files;
  std::vector<nlohmann::ordered_json> log;
  std::uint64_t next_seq = 1;
};

char generated_file_byte(std::uint64_t offset);
std::uint64_t hosted_body_size(const HostedFile& file);

// Whether a host (lower-cased) is one the certificate names.
bool file_host_serves(std::string_view host);
// The host of a Host header: lower-cased, the port dropped.
std::string file_host_of(std::string_view host_header);

// A file from its control body {host, path, status?, headers?, body_base64 | size,
// location?, declare_length?, chunked?, stall_after?}, or why not.
std::expected<std::pair<HostedFileKey, HostedFile>, std::string> read_hosted_file(const nlohmann::json& control);
// The stored form (the control body it was read from) and back.
nlohmann::ordered_json hosted_file_json(const HostedFileKey& key, const HostedFile& file);

// The file a request asks for (none: a 404), with the log entry {seq, method, host, path,
// query, range} appended.
const HostedFile* file_host_lookup(FileHost& host, const Request& request);

// The files kept in the state folder's world.db (a table of their own), so a restarted
// testbed still serves what the tests put.
class FileHostStore {
 public:
  explicit FileHostStore(std::filesystem::path state_dir);
  ~FileHostStore();
  FileHostStore(const FileHostStore&) = delete;
  FileHostStore& operator=(const FileHostStore&) = delete;
  // The kept files; a row that does not read is skipped and said in the error list.
  std::expected<std::map<HostedFileKey, HostedFile>, std::string> load();
  std::expected<void, std::string> put(const HostedFileKey& key, const HostedFile& file);
  std::expected<void, std::string> clear();

 private:
  struct Kept;
  // The world database with the files' table, opened on first use and kept open after.
  std::expected<Kept*, std::string> database();

  std::filesystem::path state_dir_;
  std::unique_ptr<Kept> kept_;
};

}  // namespace venlox::testbed
