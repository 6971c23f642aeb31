/*
 * Holds what the testbed and its object store must agree on: the credentials, port and clock
 * offset kept as JSON files in a state directory, the mapping from object keys to file paths, and
 * the AWS Signature Version 4 arithmetic for presigned URLs. State passes between the two through
 * those files, which are written atomically. For signing, a request is turned into canonical text,
 * signed with a key derived from the secret, and the signature is appended to the query. Text,
 * date and scope must match byte for byte wherever they are used.
 */
#include "venlox/testbed/object_store.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/hmac.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/testbed/startup.hpp"
#include "venlox/text/form_encoding.hpp"

namespace venlox::testbed {

namespace {

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // Passing false turns parse exceptions off, so malformed text comes back as a discarded value
  // and is reported like a file that cannot be opened.
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<StoreCredentials> credentials_in(const std::filesystem::path& file) {
  const auto doc = read_json_file(file);
  if (!doc || !doc->is_object() || !(*doc)["access_key_id"].is_string() || !(*doc)["secret_access_key"].is_string()) {
    return std::nullopt;
  }
  return StoreCredentials{(*doc)["access_key_id"].get<std::string>(), (*doc)["secret_access_key"].get<std::string>()};
}

// Accepts one path component of letters, digits, dot, underscore and hyphen. Refusing "." and ".."
// keeps a key from naming the current or parent directory. Reading bytes as unsigned char keeps
// isalnum defined for values above 127.
bool key_segment_accepted(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (unsigned char c : segment) {
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

crypto::Bytes hmac_of(crypto::ByteView key, std::string_view message) {
  return crypto::hmac(crypto::HashAlg::Sha256, key, crypto::as_bytes(message));
}

}  // namespace

// Returns the pair already on disk, or makes one and publishes it. An existing file that cannot be
// read is an error and is not replaced, since a new pair would no longer match what the other
// process holds.
std::expected<StoreCredentials, std::string> load_or_create_store_credentials(const std::filesystem::path& state_dir) {
  const auto file = state_dir / kStoreCredentialsFile;
  std::error_code error;
  if (std::filesystem::exists(file, error)) {
    if (auto kept = credentials_in(file)) return *kept;
    return std::unexpected(fmt::format("{} cannot be read as the store's credentials", file.string()));
  }
  // Ten bytes become 20 hex digits after the prefix, and thirty bytes become 40 base64 characters
  // with no padding.
  auto key_id = crypto::random_bytes(10);
  auto secret = crypto::random_bytes(30);
  if (!key_id || !secret) return std::unexpected(std::string("no random bytes for the store's credentials"));
  StoreCredentials fresh{"VTB" + api::hex_encode(*key_id), api::base64_encode(*secret)};
  // Written under a name of its own and linked into place only if none is there yet: the
  // testbed and its store may both make a pair at the same moment and must share the winner.
  const auto tag = crypto::random_bytes(6);
  const auto draft = state_dir / fmt::format("{}.new-{}", kStoreCredentialsFile, tag ? api::hex_encode(*tag) : "0");
  const nlohmann::ordered_json record{{"access_key_id", fresh.access_key_id},
                                      {"secret_access_key", fresh.secret_access_key}};
  if (auto written = write_file_atomically(draft, record.dump() + "\n"); !written) return std::unexpected(written.error());
  // Creating a hard link fails if the target exists, whereas a rename would replace it. That
  // failure is how the loser of a race learns that another pair came first.
  std::filesystem::create_hard_link(draft, file, error);
  // The draft goes whether or not the link succeeded. Its removal has its own error code so that
  // the link's result survives for the check below.
  std::error_code ignored;
  std::filesystem::remove(draft, ignored);
  if (error) {
    // Usually the link failed because the other process won, so its pair is returned and the fresh
    // one is dropped.
    if (auto kept = credentials_in(file)) return *kept;
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), error.message()));
  }
  return fresh;
}

std::string store_origin(std::uint16_t port) { return fmt::format("https://127.0.0.1:{}", port); }

nlohmann::ordered_json store_json(std::uint16_t port) { return {{"port", port}, {"origin", store_origin(port)}}; }

std::optional<std::uint16_t> read_store_port(const std::filesystem::path& state_dir) {
  return read_kept_port(state_dir / kStoreFile);
}

std::expected<void, std::string> keep_store_port(const std::filesystem::path& state_dir, std::uint16_t port) {
  return write_file_atomically(state_dir / kStoreFile, store_json(port).dump() + "\n");
}

// A clock file that is absent or does not parse counts as no offset.
std::chrono::seconds read_clock_offset(const std::filesystem::path& state_dir) {
  const auto doc = read_json_file(state_dir / kClockFile);
  if (!doc || !doc->is_object() || !(*doc)["offset_secs"].is_number_integer()) return std::chrono::seconds(0);
  return std::chrono::seconds((*doc)["offset_secs"].get<std::int64_t>());
}

std::expected<void, std::string> write_clock_offset(const std::filesystem::path& state_dir, std::chrono::seconds offset) {
  const nlohmann::ordered_json record{{"offset_secs", offset.count()}};
  return write_file_atomically(state_dir / kClockFile, record.dump() + "\n");
}

// Maps a bucket and key to a path under objects, or gives nothing if either is unacceptable. It
// does not check that the file exists. Each component is tested before it is joined, so the path
// cannot climb out of the bucket's directory.
std::optional<std::filesystem::path> object_file(const std::filesystem::path& state_dir, std::string_view bucket,
                                                 std::string_view key) {
  if (!key_segment_accepted(bucket) || bucket.front() == '.' || key.empty() || key.size() > 1024) return std::nullopt;
  std::filesystem::path file = state_dir / "objects" / std::string(bucket);
  // The bound is inclusive so that a trailing slash is noticed: "a/" yields "a" and then an empty
  // segment, which is refused. Leading and doubled slashes fail the same way, while "a/b" gives
  // two segments and ends with at equal to 4.
  for (std::size_t at = 0; at <= key.size();) {
    const auto slash = std::min(key.find('/', at), key.size());
    const auto segment = key.substr(at, slash - at);
    if (!key_segment_accepted(segment)) return std::nullopt;
    file /= std::string(segment);
    at = slash + 1;
  }
  return file;
}

// A key that object_file refuses and a file system error both count as not held.
bool store_holds(const std::filesystem::path& state_dir, std::string_view key) {
  const auto file = object_file(state_dir, kStoreBucket, key);
  std::error_code error;
  return file && std::filesystem::is_regular_file(*file, error);
}

// Formats UTC in the 16-character form YYYYMMDDTHHMMSSZ, dropping fractions of a second.
std::string amz_date(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

// Reads back the exact form amz_date writes; other lengths, separators or non-digits are refused.
std::optional<std::chrono::system_clock::time_point> parse_amz_date(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(4, 2), day = number(6, 2);
  const auto hour = number(9, 2), minute = number(11, 2), second = number(13, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month), std::chrono::day(*day)};
  // The calendar check rejects days such as 30 February, and a seconds value of 60 is refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

// Builds the text that gets signed. Parameters and headers appear in the order their containers
// yield them, and a change in that order changes the signature.
std::string canonical_request_text(const CanonicalRequest& request) {
  std::string query;
  for (const auto& [name, value] : request.query) {
    if (!query.empty()) query += '&';
    query += text::percent_encode(name) + "=" + text::percent_encode(value);
  }
  std::string headers;
  std::string names;
  for (const auto& [name, value] : request.signed_headers) {
    headers += name + ":" + value + "\n";
    if (!names.empty()) names += ';';
    names += name;
  }
  // Each header line already ends in a newline, so the one after the headers leaves the blank line
  // the format requires. The fixed last line stands in for a body hash, so the signature does not
  // cover the body.
  return fmt::format("{}\n{}\n{}\n{}\n{}\nUNSIGNED-PAYLOAD", request.method, text::percent_encode(request.path, "/"), query,
                     headers, names);
}

// Signs a hash of the canonical request together with its time and scope. The first eight
// characters of the timestamp serve as the date in both scope and key.
std::string sigv4_signature(std::string_view secret, std::string_view amz_date_text, std::string_view region,
                            std::string_view canonical_request) {
  const std::string_view date = amz_date_text.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", date, region);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date_text, scope,
                  api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(canonical_request))));
  const std::string start = "AWS4" + std::string(secret);
  // Each HMAC result keys the next, in the fixed order date, region, service, terminator; swapping
  // any two steps gives a different key.
  auto key = hmac_of(crypto::as_bytes(start), date);
  key = hmac_of(key, region);
  key = hmac_of(key, "s3");
  key = hmac_of(key, "aws4_request");
  return api::hex_encode(hmac_of(key, to_sign));
}

// The date is formatted once and reused for the credential scope, the X-Amz-Date parameter and the
// signature, so they cannot straddle a second or midnight.
std::string presigned_query(const StoreCredentials& credentials, const PresignInput& input) {
  const std::string date = amz_date(input.now);
  CanonicalRequest request{.method = input.method, .path = input.path};
  request.signed_headers["host"] = input.host;
  // When a length is given it becomes a signed header, so a request sent with another length will
  // not match the signature.
  if (input.content_length) request.signed_headers["content-length"] = std::to_string(*input.content_length);
  std::string signed_names;
  // This list must equal the one canonical_request_text builds, which holds because both walk the
  // same container.
  for (const auto& [name, value] : request.signed_headers) signed_names += (signed_names.empty() ? "" : ";") + name;
  request.query = {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                   {"X-Amz-Credential",
                    fmt::format("{}/{}/{}/s3/aws4_request", credentials.access_key_id, date.substr(0, 8), input.region)},
                   {"X-Amz-Date", date},
                   {"X-Amz-Expires", std::to_string(input.expires_in)},
                   {"X-Amz-SignedHeaders", signed_names}};
  const std::string signature =
      sigv4_signature(credentials.secret_access_key, date, input.region, canonical_request_text(request));
  std::string query;
  for (const auto& [name, value] : request.query) {
    query += text::percent_encode(name) + "=" + text::percent_encode(value) + "&";
  }
  // The signature goes on after signing because it cannot be part of the text it signs; each
  // earlier parameter ends in "&", so it joins directly.
  return query + "X-Amz-Signature=" + signature;
}

}  // namespace venlox::testbed
