/*
 * Holds files that a control request describes as JSON, finds them for incoming requests and keeps
 * them in SQLite across restarts. read_hosted_file checks a description and yields the key and
 * file; hosted_file_json writes the same shape back, and FileHostStore saves that text and reads
 * it again through read_hosted_file on load. Keys are a lower-case host and a path, which
 * file_host_lookup matches against the request. The store and the FileHost map are separate, so a
 * caller has to update both.
 */
#include "venlox/testbed/file_host.hpp"

#include <fmt/format.h>

#include "answer_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/wire_record_partial.hpp"
#include "venlox/testbed/encoding.hpp"
#include "world_sqlite.hpp"

namespace venlox::testbed {

namespace {

using nlohmann::ordered_json;

constexpr const char* kFileHostTable = R"sql(
CREATE TABLE IF NOT EXISTS file_host_files (
  host TEXT NOT NULL,
  path TEXT NOT NULL,
  record TEXT NOT NULL,
  PRIMARY KEY (host, path)
) WITHOUT ROWID;
)sql";

// The table sits in world.db beside whatever else that file holds. CREATE TABLE IF NOT EXISTS lets
// this run on every open without touching rows already there.
std::expected<SqliteDb, std::string> open_file_host_table(const std::filesystem::path& state_dir) {
  auto db = open_world_db(state_dir / "world.db");
  if (!db) return db;
  if (auto made = db->exec(kFileHostTable); !made) return std::unexpected(made.error());
  return db;
}

// A file as it is kept and as its control gives it: the body's bytes or the size of a generated
// one, and each of the rest only when it is set.
struct HostedFileRecord {
  std::string host;
  std::string path;
  unsigned status = 200;
  ordered_json headers;
  std::optional<std::uint64_t> size;
  std::optional<std::string> body_base64;
  std::optional<std::string> location;
  std::optional<std::uint64_t> declare_length;
  bool chunked = false;
  std::optional<std::uint64_t> stall_after;
};
// These names have to stay in step with the keys read_hosted_file looks up, because a saved record
// is read back through it. A renamed field would make kept files fail to load or lose a setting.
constexpr api::WireField<HostedFileRecord> kHostedFileFields[] = {
    api::field<&HostedFileRecord::host>("host"),
    api::field<&HostedFileRecord::path>("path"),
    api::field<&HostedFileRecord::status>("status"),
    api::field<&HostedFileRecord::headers>("headers"),
    api::field_left_out_when_default<&HostedFileRecord::size>("size"),
    api::field_left_out_when_default<&HostedFileRecord::body_base64>("body_base64"),
    api::field_left_out_when_default<&HostedFileRecord::location>("location"),
    api::field_left_out_when_default<&HostedFileRecord::declare_length>("declare_length"),
    api::field_left_out_when_default<&HostedFileRecord::chunked>("chunked"),
    api::field_left_out_when_default<&HostedFileRecord::stall_after>("stall_after")};
constexpr api::WireRecord<HostedFileRecord> kHostedFile{"struct HostedFileRecord", kHostedFileFields};
// Declared in the struct's own unnamed namespace, where argument-dependent lookup can find it
// through the type_identity argument.
const api::WireRecord<HostedFileRecord>& wire_record(std::type_identity<HostedFileRecord>) { return kHostedFile; }

}  // namespace

// A wildcard name does not cover the bare domain, so both are listed: "a.test" and "b.test" would
// give "DNS:a.test,DNS:*.a.test,DNS:b.test,DNS:*.b.test". The first domain also serves as the
// common name, so the list must not be empty.
TlsNames file_host_tls_names() {
  std::string names;
  for (std::string_view domain : kFileHostDomains)
    names += fmt::format("{}DNS:{},DNS:*.{}", names.empty() ? "" : ",", domain, domain);
  return TlsNames{.file_stem = "files-", .common_name = std::string(kFileHostDomains[0]), .subject_alt_names = names};
}

// The byte follows from its offset alone, so any part of a large body can be made without storing
// it: offsets 0, 25, 26 and 27 give a, z, a and b.
char generated_file_byte(std::uint64_t offset) { return static_cast<char>('a' + offset % 26); }

std::uint64_t hosted_body_size(const HostedFile& file) { return file.generated_size.value_or(file.body->size()); }

// Compares case as given, so the host must already be in lower case.
bool file_host_serves(std::string_view host) {
  for (std::string_view domain : kFileHostDomains) {
    if (host == domain) return true;
    // The dot check keeps "notfiles.test" from passing as a subdomain of "files.test", and the
    // size check refuses ".files.test", whose first label is empty.
    if (host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

// "Files.Test:8443" becomes "files.test". A bracketed IPv6 address is left uncut, since its last
// colon may belong to the address: "[::1]" would otherwise shrink to "[:".
std::string file_host_of(std::string_view host_header) {
  const auto colon = host_header.rfind(':');
  if (colon != std::string_view::npos && host_header.find(']') == std::string_view::npos) host_header = host_header.substr(0, colon);
  return to_lower_ascii(host_header);
}

std::expected<std::pair<HostedFileKey, HostedFile>, std::string> read_hosted_file(const nlohmann::json& control) {
  if (!control.is_object()) return std::unexpected(std::string("a file is a JSON object"));
  if (!control.contains("host") || !control["host"].is_string())
    return std::unexpected(std::string("host must be a text"));
  // Lowered before the check and before it becomes part of the key, because file_host_lookup
  // searches with a lowered name.
  const std::string host = to_lower_ascii(control["host"].get<std::string>());
  if (!file_host_serves(host))
    return std::unexpected(fmt::format("{} is not a host this certificate names", host));
  HostedFile file;
  auto path = read_control_answer(control, file.status, file.headers);
  if (!path) return std::unexpected(path.error());
  // The two are equal when both are present or both are missing, and either case is refused: a
  // body has exactly one source.
  if (control.contains("body_base64") == control.contains("size"))
    return std::unexpected(std::string("give either body_base64 or size"));
  if (control.contains("body_base64")) {
    if (!control["body_base64"].is_string()) return std::unexpected(std::string("body_base64 must be a text"));
    auto bytes = api::base64_decode(control["body_base64"].get<std::string>());
    if (!bytes) return std::unexpected(std::string("body_base64 is not base64"));
    file.body = std::make_shared<const std::string>(bytes->begin(), bytes->end());
  } else {
    auto size = control_number(control, "size", 0, kMaxGeneratedFileBytes);
    if (!size) return std::unexpected(size.error());
    file.generated_size = *size;
  }
  if (control.contains("location")) {
    auto location = control_header_text("location", control["location"]);
    if (!location) return std::unexpected(location.error());
    file.location = std::move(*location);
  }
  if (control.contains("declare_length")) {
    auto length = control_number(control, "declare_length", 0, 1ull << 40);
    if (!length) return std::unexpected(length.error());
    file.declared_length = *length;
  }
  if (control.contains("chunked")) {
    if (!control["chunked"].is_boolean()) return std::unexpected(std::string("chunked must be true or false"));
    file.chunked = control["chunked"].get<bool>();
  }
  // Tests the value of chunked, not its presence, so an explicit false may stand beside
  // declare_length. It has to come after both are read.
  if (file.chunked && file.declared_length)
    return std::unexpected(std::string("chunked and declare_length exclude each other"));
  if (control.contains("stall_after")) {
    auto stall = control_number(control, "stall_after", 0, kMaxGeneratedFileBytes);
    if (!stall) return std::unexpected(stall.error());
    file.stall_after = *stall;
  }
  return std::pair{HostedFileKey{host, std::move(*path)}, std::move(file)};
}

ordered_json hosted_file_json(const HostedFileKey& key, const HostedFile& file) {
  // Starting from an empty object makes a file without headers give {} rather than null.
  HostedFileRecord record{.host = key.first, .path = key.second, .status = file.status, .headers = ordered_json::object()};
  for (const auto& [name, value] : file.headers) record.headers[name] = value;
  // Writes one of the two and never both, as read_hosted_file requires when the record is loaded.
  if (file.generated_size) record.size = file.generated_size;
  else record.body_base64 = to_base64(*file.body);
  record.location = file.location;
  record.declare_length = file.declared_length;
  record.chunked = file.chunked;
  record.stall_after = file.stall_after;
  return api::to_wire_json(record);
}

const HostedFile* file_host_lookup(FileHost& host, const Request& request) {
  const std::string name = file_host_of(request.header("host").value_or(""));
  auto text_of = [&](std::string_view header) -> ordered_json {
    if (auto value = request.header(header)) return body_text(*value).text;
    return nullptr;
  };
  // Logged before the search, so requests for unknown files are recorded too. A request without a
  // Range header gets a null there.
  host.log.push_back(ordered_json{{"seq", host.next_seq++},
                                  {"method", request.method},
                                  {"host", name},
                                  {"path", request.path},
                                  {"query", request.query},
                                  {"range", text_of("range")}});
  // The path must match exactly, and the query plays no part. The returned pointer refers into
  // host.files and lasts only as long as that entry.
  const auto found = host.files.find(HostedFileKey{name, request.path});
  return found == host.files.end() ? nullptr : &found->second;
}

struct FileHostStore::Kept {
  SqliteDb db;
};

FileHostStore::FileHostStore(std::filesystem::path state_dir) : state_dir_(std::move(state_dir)) {}
// Defaulted here, where Kept is a complete type, because destroying the owned Kept needs its
// definition.
FileHostStore::~FileHostStore() = default;

// Opens the database on first use and keeps the connection for later calls. A failed open leaves
// kept_ empty, so the next call tries again.
std::expected<FileHostStore::Kept*, std::string> FileHostStore::database() {
  if (!kept_) {
    auto db = open_file_host_table(state_dir_);
    if (!db) return std::unexpected(db.error());
    kept_ = std::make_unique<Kept>(Kept{std::move(*db)});
  }
  return kept_.get();
}

std::expected<std::map<HostedFileKey, HostedFile>, std::string> FileHostStore::load() {
  auto kept = database();
  if (!kept) return std::unexpected(kept.error());
  auto rows = (*kept)->db.query("SELECT record FROM file_host_files ORDER BY host, path");
  if (!rows) return std::unexpected(rows.error());
  std::map<HostedFileKey, HostedFile> files;
  for (;;) {
    auto more = rows->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto record = rows->text(0);
    if (!record) return std::unexpected(record.error());
    // With exceptions off, bad JSON gives a discarded value, which is not an object, so
    // read_hosted_file turns it into an ordinary error.
    const auto document = nlohmann::json::parse(*record, nullptr, false);
    auto file = read_hosted_file(document);
    // One unreadable record fails the whole load; no partial map is returned.
    if (!file) return std::unexpected(fmt::format("a kept file does not read: {}", file.error()));
    files.insert_or_assign(std::move(file->first), std::move(file->second));
  }
  return files;
}

std::expected<void, std::string> FileHostStore::put(const HostedFileKey& key, const HostedFile& file) {
  auto kept = database();
  if (!kept) return std::unexpected(kept.error());
  const std::string record = hosted_file_json(key, file).dump();
  // The primary key on host and path makes a second put for the same file replace the first.
  return (*kept)->db.execute("INSERT OR REPLACE INTO file_host_files (host, path, record) VALUES (?1, ?2, ?3)",
                             {std::string_view(key.first), std::string_view(key.second), std::string_view(record)});
}

std::expected<void, std::string> FileHostStore::clear() {
  auto kept = database();
  if (!kept) return std::unexpected(kept.error());
  // Removes the rows but keeps the table, so the open connection can go on taking puts.
  return (*kept)->db.exec("DELETE FROM file_host_files");
}

}  // namespace venlox::testbed
