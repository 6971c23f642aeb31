/*
 * Serves one bucket of objects over TLS. StoreServer::start() prepares the state folder, opens the
 * port and spawns the accept loop; each connection then runs serve(), which reads a header, asks
 * answer() for an Answer and writes it, over and over while the connection can be kept. answer()
 * sends control paths to answer_control(); object requests pass the injected stalls, drops and
 * failures, then check_signature(), then the file work, with uploads in put(). The fault lists,
 * the request log and the stopped flag are shared by all connections without a lock, so code that
 * touches them has to run on the io_context, as stop() does by posting.
 */
#include "venlox/store/store_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "listener.hpp"
#include "side_port.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/testbed/object_store.hpp"
#include "venlox/testbed/private_files.hpp"
#include "venlox/text/form_encoding.hpp"

namespace venlox::store {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stream = testbed::TlsStream;
using Parser = http::request_parser<http::buffer_body>;
namespace fs = std::filesystem;

namespace {

// 1 MiB of JSON. A seed call that carries its content as base64 must fit as well, which leaves
// somewhat under 786,432 bytes of content; larger objects are seeded by "size".
constexpr std::size_t kControlBodyLimit = 1 << 20;
// Bounds the whole wait in linger_and_close(), not each read, because the timer is set once before
// the loop.
constexpr auto kLinger = std::chrono::seconds(2);

// One answer of the store: S3's statuses with its XML error bodies.
struct Answer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Not sent when `file` is set: serve() looks at the file first.
  std::string body;
  bool body_unread = false;  // the request's body was left unread: the connection ends
  std::optional<std::filesystem::path> file;  // the body is this object's file
};

// Meant for element content, so the apostrophe may stay as it is. Bytes of multi-byte UTF-8
// characters match none of the cases and pass through whole. Example: a<b becomes a&lt;b.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The code goes in unescaped, so callers must pass plain literals, as they do now. The resource is
// the decoded request path, which can hold any character, and the message can quote request data;
// both are escaped.
Answer s3_error(unsigned status, std::string_view code, std::string_view message, std::string_view resource) {
  Answer answer{.status = status};
  answer.headers.emplace_back("Content-Type", "application/xml");
  answer.body = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message><Resource>{}</Resource>"
      "</Error>",
      code, xml_escape(message), xml_escape(resource));
  return answer;
}

// An answer given before the request's body was read.
Answer unread(Answer answer) {
  // Also set on refusals of requests that had no body, so a refused GET ends its connection too.
  answer.body_unread = true;
  return answer;
}

Answer json_answer(unsigned status, const nlohmann::json& body) {
  Answer answer{.status = status, .body = body.dump()};
  answer.headers.emplace_back("Content-Type", "application/json");
  return answer;
}

// Names the error of an injected failure, whose status can be any from 300 to 599; 500 and the
// unlisted ones share the default.
std::string_view code_for_status(unsigned status) {
  switch (status) {
    case 400: return "BadRequest";
    case 403: return "AccessDenied";
    case 404: return "NoSuchKey";
    case 503: return "SlowDown";
    default: return "InternalError";
  }
}

// Header values as signed: surrounding white space trimmed, inner runs made one space.
std::string signed_header_value(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A space is owed only once something has been written, which drops leading white space; one
      // still owed at the end is never written, which drops trailing white space. Two spaces, a,
      // tab, space, b, space gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Splits first and decodes after, so an escaped & or = stays inside its value. Names are compared
// decoded: a=1&%61=2 counts as a given twice and yields nothing. Empty pairs are skipped, a name
// without = gets an empty value, and a=b=c gives a the value b=c.
std::optional<std::map<std::string, std::string>> split_query(std::string_view raw) {
  std::map<std::string, std::string> query;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string name = text::percent_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : text::percent_decode(pair.substr(eq + 1));
    if (!query.emplace(std::move(name), std::move(value)).second) return std::nullopt;
  }
  return query;
}

// Keeps empty parts and returns at least one part, even for an empty text: a//b gives three.
// check_signature() relies on this when it counts the parts of the credential.
std::vector<std::string> split_on(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const auto next = text.find(separator, at);
    parts.emplace_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return parts;
    at = next + 1;
  }
}

// Filled in two steps by answer(): method, path and raw query first, which is all
// check_signature() uses, then bucket and key once the signature has held.
struct ObjectRequest {
  std::string method;
  std::string path;  // decoded
  std::string bucket;
  std::string key;
  // Kept undecoded for split_query(), which must see the separators before any escape is resolved.
  std::string raw_query;
};

// One shape for three lists: `status` has a meaning only in failures and `stall` only in stalls.
// `times` counts down as matching requests spend it.
struct FaultControl {
  std::string method;  // empty: any
  unsigned status = 0;  // fail
  std::chrono::milliseconds stall{0};
  int times = 1;
};

bool control_matches(const FaultControl& control, std::string_view method) {
  return control.method.empty() || control.method == method;
}

// Takes the first control matching the method, spending one of its times.
std::optional<FaultControl> take_control(std::vector<FaultControl>& controls, std::string_view method) {
  // Order of arrival decides between controls that match, and one for another method is passed
  // over and stays queued. The copy is made before the count drops because erase() ends the
  // iterator's validity; returning at once keeps the loop from using it again. With times 2, the
  // first match leaves 1 and the second removes the entry.
  for (auto it = controls.begin(); it != controls.end(); ++it) {
    if (!control_matches(*it, method)) continue;
    FaultControl taken = *it;
    if (--it->times <= 0) controls.erase(it);
    return taken;
  }
  return std::nullopt;
}

// Reads the two fields that all fault controls share; answer_control() adds "status" or "ms"
// itself. Every empty result comes with `error` set, which the caller sends back. An empty object
// is valid and means any method, once.
std::optional<FaultControl> read_fault_control(const nlohmann::json& body, std::string& error) {
  FaultControl control;
  if (!body.is_object()) {
    error = "the body is not a JSON object";
    return std::nullopt;
  }
  if (body.contains("method")) {
    if (!body["method"].is_string()) {
      error = "\"method\" is not a text";
      return std::nullopt;
    }
    control.method = body["method"].get<std::string>();
  }
  if (body.contains("times")) {
    // JSON numbers such as -1 or 2.0 are not of the unsigned kind and are refused here. The upper
    // bound also makes the cast to int below exact.
    if (!body["times"].is_number_unsigned() || body["times"].get<std::uint64_t>() < 1 ||
        body["times"].get<std::uint64_t>() > 1000) {
      error = "\"times\" must be 1 to 1000";
      return std::nullopt;
    }
    control.times = static_cast<int>(body["times"].get<std::uint64_t>());
  }
  return control;
}

}  // namespace

// Shared ownership carries the lifetime: the StoreServer, the handler given to the accept loop and
// every running serve() hold a reference. Destroying the StoreServer gives up one of them and does
// not end the connections; stop() does that.
struct StoreServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, StoreOptions options, std::unique_ptr<testbed::SidePort> listener,
       testbed::StoreCredentials credentials)
      : io(io), options(std::move(options)), listener(std::move(listener)), credentials(std::move(credentials)) {}

  asio::io_context& io;
  StoreOptions options;
  std::unique_ptr<testbed::SidePort> listener;
  testbed::StoreCredentials credentials;
  // Set on the io_context by stop() and looked at in serve() after each header, so a request whose
  // header arrives later gets no answer.
  bool stopped = false;
  // Filled by answer_control() and spent in answer() in the order stalls, drops, failures. One
  // request can spend a stall and then a drop or a failure, but a dropped request leaves the
  // failures untouched.
  std::vector<FaultControl> failures;
  std::vector<FaultControl> drops;
  std::vector<FaultControl> stalls;
  // Every object request in arrival order (method and path), for tests that count transfers.
  nlohmann::json requests = nlohmann::json::array();

  // Lies beside the bucket's folder: the object listing walks bucket_dir() and so does not meet
  // unfinished uploads, and the closing rename, which cannot cross file systems, stays under the
  // same objects folder.
  fs::path incoming_dir() const { return options.state_dir / "objects" / ".incoming"; }
  fs::path bucket_dir() const { return options.state_dir / "objects" / std::string(testbed::kStoreBucket); }
  // The real clock moved by the testbed's offset. The offset is asked for on each call, not kept
  // in Impl, so signature times are judged by the testbed's clock.
  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::now() + testbed::read_clock_offset(options.state_dir);
  }

  asio::awaitable<void> serve(Stream& stream);
  // An empty result means that the connection is to be closed without any answer.
  asio::awaitable<std::optional<Answer>> answer(Stream& stream, beast::flat_buffer& buffer, Parser& parser);
  Answer answer_control(const std::string& method, const std::string& path, const std::string& body);
  // An empty result means that the request is accepted; otherwise the Answer is the refusal to
  // send.
  std::optional<Answer> check_signature(const ObjectRequest& request, const Parser& parser) const;
  asio::awaitable<Answer> put(Stream& stream, beast::flat_buffer& buffer, Parser& parser, const ObjectRequest& request,
                              const fs::path& file);
};

namespace {

// Reads a small body whole; none when it is larger than the limit or the connection broke.
asio::awaitable<std::optional<std::string>> read_small_body(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                                           std::chrono::milliseconds idle_limit) {
  std::string body;
  std::array<char, 16 * 1024> chunk;
  while (!parser.is_done()) {
    // buffer_body writes into memory lent by the caller, so pointer and size must be set anew
    // before each read. Afterwards size holds the room left over, and the difference from the
    // chunk's size is what arrived.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    beast::get_lowest_layer(stream).expires_after(idle_limit);
    auto [error, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    body.append(chunk.data(), chunk.size() - parser.get().body().size);
    // The chunk being full is reported as an error though the body merely goes on; the loop lends
    // the chunk again.
    if (error == http::error::need_buffer) error = {};
    // Checked after appending, so the text can pass the limit by at most one chunk before the call
    // gives up.
    if (error || body.size() > kControlBodyLimit) co_return std::nullopt;
  }
  co_return body;
}

// Reads and forgets what the client still sends for a moment, so that closing does not reset
// the connection before the client has read the answer.
asio::awaitable<void> linger_and_close(Stream& stream) {
  auto& tcp_layer = beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  // Ends the sending side only: the client can read the answer up to its end while its own bytes
  // are still being taken in below.
  tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ignored);
  tcp_layer.expires_after(kLinger);
  std::array<char, 64 * 1024> scratch;
  for (;;) {
    // Reads from the TCP layer beneath TLS, so what arrives is dropped without being decrypted.
    // The client's close ends the loop as an error, and so does the timer.
    auto [error, n] = co_await tcp_layer.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (error) break;
  }
  tcp_layer.socket().close(ignored);
}

bool write_fully(int fd, const char* data, std::size_t size) {
  return static_cast<bool>(testbed::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(data), size)));
}

std::string random_name() {
  // 12 bytes make 24 hex digits. Without random bytes the name is a fixed one; put() opens with
  // O_EXCL, so two uploads at once under that name cannot share a file.
  auto bytes = crypto::random_bytes(12);
  return bytes ? api::hex_encode(*bytes) : std::string("000000000000");
}

// Moves a finished temporary file into place; without replacing an existing object when
// `if_absent` (the conditional create), false then.
std::expected<bool, std::string> move_into_place(const fs::path& temporary, const fs::path& file, bool if_absent) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(error.message());
  // With the flag, the kernel tests for an existing object and renames in one step, so of two
  // conditional uploads that finish together exactly one is stored. Without it the rename replaces
  // the old object in one step.
  const unsigned flags = if_absent ? RENAME_NOREPLACE : 0;
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), flags) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(std::string(std::strerror(errno)));
  }
  // The rename itself reaches the disk with its folder.
  testbed::OwnedFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return true;
}

}  // namespace

// Checks run from form to key id and region, then signed headers, signature and last the time. A
// request with a wrong signature is therefore told so even when it has expired as well.
std::optional<Answer> StoreServer::Impl::check_signature(const ObjectRequest& request, const Parser& parser) const {
  const std::string& resource = request.path;
  auto query = split_query(request.raw_query);
  if (!query) return s3_error(400, "InvalidArgument", "a query parameter is given twice", resource);
  static constexpr std::string_view kAuthParameters[] = {"X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date",
                                                         "X-Amz-Expires", "X-Amz-SignedHeaders", "X-Amz-Signature"};
  std::size_t present = 0;
  // Counts how many of the six are there: none is an anonymous request (403), one to five is a
  // malformed one (400). Past these checks every (*query)[...] below finds an existing entry and
  // adds none to the map, which matters because the map itself is signed.
  for (auto name : kAuthParameters) present += query->contains(std::string(name));
  if (present == 0) return s3_error(403, "AccessDenied", "Anonymous access is forbidden for this operation", resource);
  if (present != std::size(kAuthParameters)) {
    return s3_error(400, "AuthorizationQueryParametersError",
                    "Query-string authentication version 4 requires the X-Amz-Algorithm, X-Amz-Credential, "
                    "X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters.",
                    resource);
  }
  if ((*query)["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256") {
    return s3_error(400, "AuthorizationQueryParametersError", "X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\"",
                    resource);
  }
  const std::string date_text = (*query)["X-Amz-Date"];
  const auto date = testbed::parse_amz_date(date_text);
  const auto scope = split_on((*query)["X-Amz-Credential"], '/');
  // The scope reads key id/day/region/s3/aws4_request, and its day must be the first eight
  // characters of X-Amz-Date: 20240102 goes with 20240102T030405Z. The part count is tested before
  // any part is indexed.
  if (!date || scope.size() != 5 || scope[1] != date_text.substr(0, 8) || scope[3] != "s3" ||
      scope[4] != "aws4_request") {
    return s3_error(400, "AuthorizationQueryParametersError",
                    "Error parsing the X-Amz-Credential parameter; the credential scope or date is malformed", resource);
  }
  if (scope[0] != credentials.access_key_id) {
    return s3_error(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.",
                    resource);
  }
  if (scope[2] != testbed::kStoreRegion) {
    return s3_error(400, "AuthorizationQueryParametersError",
                    fmt::format("Error parsing the X-Amz-Credential parameter; the region '{}' is wrong; expecting '{}'",
                                scope[2], testbed::kStoreRegion),
                    resource);
  }
  const std::string& expires_text = (*query)["X-Amz-Expires"];
  // Stays -1 for an empty, signed, non-digit or overlong text, so one range check below refuses
  // them all. At most seven digits reach stoll(), which therefore cannot overflow.
  std::int64_t expires = -1;
  if (!expires_text.empty() && expires_text.size() <= 7 &&
      std::all_of(expires_text.begin(), expires_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    expires = std::stoll(expires_text);
  }
  if (expires < 1 || expires > testbed::kMaxPresignSeconds) {
    return s3_error(400, "AuthorizationQueryParametersError",
                    "X-Amz-Expires must be less than a week (in seconds) that is; 604800", resource);
  }
  const auto names = split_on((*query)["X-Amz-SignedHeaders"], ';');
  const bool signs_host = std::ranges::find(names, "host") != names.end();
  const bool signs_length = std::ranges::find(names, "content-length") != names.end();
  if (!signs_host) return s3_error(403, "AccessDenied", "The host header must be signed", resource);
  // With the length under the signature, a presigned address for an upload fits one size of body;
  // another Content-Length changes the computed signature.
  if (request.method == "PUT" && !signs_length) {
    return s3_error(403, "AccessDenied", "A presigned PUT must sign its content-length", resource);
  }

  testbed::CanonicalRequest canonical{.method = request.method, .path = request.path, .query = *query};
  // A signature cannot cover itself. Every other query parameter stays in, extra ones included, so
  // adding or changing one breaks the match. Only the copy loses the entry; *query still has it
  // for the comparison.
  canonical.query.erase("X-Amz-Signature");
  const auto& head = parser.get();
  // The address chooses which headers are signed; those it does not name are left out of the
  // computation. A named header that the request lacks is refused at once, as there is no value to
  // sign.
  for (const auto& name : names) {
    const auto field = head.find(name);
    if (field == head.end()) {
      return s3_error(403, "SignatureDoesNotMatch", fmt::format("The signed header {} is missing", name), resource);
    }
    canonical.signed_headers[name] = signed_header_value(field->value());
  }
  const std::string expected = testbed::sigv4_signature(credentials.secret_access_key, date_text, scope[2],
                                                        testbed::canonical_request_text(canonical));
  if (!crypto::ct_equal(crypto::as_bytes(expected), crypto::as_bytes((*query)["X-Amz-Signature"]))) {
    return s3_error(403, "SignatureDoesNotMatch",
                    "The request signature we calculated does not match the signature you provided. Check your key "
                    "and signing method.",
                    resource);
  }
  // The window runs from 15 minutes before the signing time to `expires` seconds after it, both
  // ends included. Signed at 12:00:00 for 300 seconds, a request is accepted from 11:45:00 to
  // 12:05:00.
  const auto now = this->now();
  if (*date > now + std::chrono::minutes(15)) return s3_error(403, "AccessDenied", "Request is not valid yet", resource);
  if (now > *date + std::chrono::seconds(expires)) return s3_error(403, "AccessDenied", "Request has expired", resource);
  return std::nullopt;
}

// Checks what the header alone can decide before taking a byte of the body, then streams the body
// to a temporary file, verifies it, syncs it and renames it into place. Answers given while the
// body may be incomplete go through unread(); those after the read loop do not, so the connection
// can go on.
asio::awaitable<Answer> StoreServer::Impl::put(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                               const ObjectRequest& request, const fs::path& file) {
  const auto& head = parser.get();
  const std::string& resource = request.path;
  // Also empty for a chunked body, which is refused in the same way.
  if (!parser.content_length()) {
    co_return unread(s3_error(411, "MissingContentLength", "You must provide the Content-Length HTTP header.", resource));
  }
  const std::uint64_t length = *parser.content_length();
  std::optional<std::array<std::uint8_t, 32>> checksum;
  if (const auto field = head.find("x-amz-checksum-sha256"); field != head.end()) {
    auto decoded = api::base64_decode(std::string_view(field->value()));
    // A SHA-256 digest is 32 bytes long; valid base64 of any other length is refused too.
    if (!decoded || decoded->size() != 32) {
      co_return unread(s3_error(400, "InvalidRequest", "Value for x-amz-checksum-sha256 header is invalid.", resource));
    }
    checksum.emplace();
    std::copy(decoded->begin(), decoded->end(), checksum->begin());
  }
  bool if_absent = false;
  if (const auto field = head.find(http::field::if_none_match); field != head.end()) {
    if (signed_header_value(field->value()) != "*") {
      co_return unread(s3_error(501, "NotImplemented", "If-None-Match accepts only \"*\" here", resource));
    }
    if_absent = true;
    std::error_code error;
    // Spares the client a pointless transfer but does not decide the matter: the object may appear
    // while the body arrives, and move_into_place() tests again in the rename.
    if (fs::exists(file, error)) {
      co_return unread(s3_error(412, "PreconditionFailed",
                                "At least one of the pre-conditions you specified did not hold", resource));
    }
  }

  // The body goes to a temporary file first: a transfer cut short, or killed with the store,
  // leaves no object, and a reader never sees half of one.
  std::error_code error;
  // Repeated for each upload because start() removes the folder. A failure here shows up as the
  // failed open() below.
  fs::create_directories(incoming_dir(), error);
  const fs::path temporary = incoming_dir() / (random_name() + ".part");
  testbed::OwnedFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) co_return unread(s3_error(500, "InternalError", "cannot create the object's file", resource));
  // Removes the temporary file on every way out before `keep` is set, including a coroutine
  // destroyed while it waits. It holds a reference to `temporary`, which must stay declared before
  // it.
  struct Cleanup {
    const fs::path& path;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{temporary};

  crypto::Hasher digest(crypto::HashAlg::Sha256);
  std::vector<char> chunk(256 * 1024);
  std::uint64_t received = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    // A limit on each read, so that a large body on a slow link is not cut for its length.
    beast::get_lowest_layer(stream).expires_after(options.idle_limit);
    auto [read_error, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // What arrived is written and hashed before the error is looked at, since a full chunk comes
    // together with need_buffer. A body of 600,000 bytes can come as 262,144, 262,144 and 75,712.
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (got > 0) {
      if (!write_fully(fd.get(), chunk.data(), got)) {
        co_return unread(s3_error(500, "InternalError", "cannot write the object's file", resource));
      }
      digest.update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(chunk.data()), got));
      received += got;
    }
    if (read_error == http::error::need_buffer) read_error = {};
    // Covers a client that hangs up as well as one that stays silent past the idle limit; the
    // temporary file goes with the return.
    if (read_error) {
      co_return unread(s3_error(400, "IncompleteBody",
                                fmt::format("You did not provide the number of bytes specified by the Content-Length "
                                            "HTTP header ({} of {} arrived)",
                                            received, length),
                                resource));
    }
  }
  // Computed even when the client sent no checksum, because the ETag is made from it.
  const auto sha256 = digest.finish();
  if (checksum && !crypto::ct_equal(sha256, *checksum)) {
    co_return s3_error(400, "BadDigest", "The SHA256 you specified did not match the calculated checksum.", resource);
  }
  // The content must be on disk before the rename gives it the object's name; in the other order a
  // crash could leave the name on a file without its data.
  if (::fsync(fd.get()) != 0) co_return s3_error(500, "InternalError", "cannot write the object's file", resource);
  fd.reset();
  auto placed = move_into_place(temporary, file, if_absent);
  if (!placed) co_return s3_error(500, "InternalError", placed.error(), resource);
  // Another upload took the name after the early check, so this one is discarded.
  if (!*placed) {
    co_return s3_error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold",
                       resource);
  }
  // The temporary name is gone after the rename, so there is nothing left to remove.
  cleanup.keep = true;
  Answer stored{.status = 200};
  // The first 32 hex digits of the SHA-256. It has the length of an MD5 but is none, so a client
  // must not compare it with the MD5 of its data.
  stored.headers.emplace_back("ETag", "\"" + api::hex_encode(sha256).substr(0, 32) + "\"");
  if (checksum) stored.headers.emplace_back("x-amz-checksum-sha256", api::base64_encode(*checksum));
  co_return stored;
}

// Relies on answer() having matched the prefix, which makes the substr() valid. Two names are read
// with GET, all others want POST, and no signature is asked for. Control calls are neither logged
// in `requests` nor subject to injected faults.
Answer StoreServer::Impl::answer_control(const std::string& method, const std::string& path, const std::string& text) {
  const std::string name = path.substr(std::string_view("/_test/store/").size());
  if (name == "objects" && method == "GET") {
    nlohmann::json objects = nlohmann::json::array();
    std::error_code error;
    const fs::path root = bucket_dir();
    if (fs::is_directory(root, error)) {
      // Keys are file paths relative to the bucket's folder. Each file is read whole to be hashed;
      // if that fails, the object is still listed, with an empty sha256.
      for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
        if (!entry.is_regular_file()) continue;
        auto bytes = testbed::read_file_bytes(entry.path());
        objects.push_back({{"key", fs::relative(entry.path(), root).generic_string()},
                           {"size", entry.file_size()},
                           {"sha256", bytes ? api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, *bytes)) : ""}});
      }
    }
    return json_answer(200, {{"objects", objects}});
  }
  // The log covers the server's whole life, and "reset" leaves it alone, so a test counts by
  // comparing two readings.
  if (name == "requests" && method == "GET") return json_answer(200, {{"requests", requests}});
  if (method != "POST") return json_answer(404, {{"error", "not_found"}});
  // Parsing is told not to throw: malformed text becomes a discarded value, which is not an object
  // and gets the 400 below. An empty body stands for {}, so "reset" or "drop" can be posted
  // without one.
  const auto body = nlohmann::json::parse(text.empty() ? std::string("{}") : text, nullptr, false);
  if (!body.is_object()) return json_answer(400, {{"error", "bad_request"}, {"message", "the body is not a JSON object"}});
  auto bad = [](std::string message) { return json_answer(400, {{"error", "bad_request"}, {"message", message}}); };
  if (name == "reset") {
    failures.clear();
    drops.clear();
    stalls.clear();
    return json_answer(200, {{"ok", true}});
  }
  if (name == "seed" || name == "corrupt") {
    if (!body.contains("key") || !body["key"].is_string()) return bad("\"key\" is required");
    // The same mapping that answer() uses, so a seeded object lies exactly where a signed GET
    // looks for it.
    const auto file = testbed::object_file(options.state_dir, testbed::kStoreBucket, body["key"].get<std::string>());
    if (!file) return bad("the key is not one the store accepts");
    if (name == "corrupt") {
      if (!body.contains("offset") || !body["offset"].is_number_unsigned()) return bad("\"offset\" is required");
      // Opened without O_CREAT: damaging an object that does not exist is a 404 and creates
      // nothing.
      testbed::OwnedFd fd(::open(file->c_str(), O_RDWR | O_CLOEXEC));
      if (!fd) return json_answer(404, {{"error", "not_found"}});
      const auto offset = static_cast<off_t>(body["offset"].get<std::uint64_t>());
      std::uint8_t byte = 0;
      if (::pread(fd.get(), &byte, 1, offset) != 1) return bad("the offset lies past the object's end");
      // Flips the lowest bit in place, 0x41 to 0x40 for example. The size stays the same while the
      // checksum changes, and a second call at the same offset restores the byte.
      byte ^= 0x01;
      if (::pwrite(fd.get(), &byte, 1, offset) != 1) return json_answer(500, {{"error", "internal"}});
      return json_answer(200, {{"ok", true}});
    }
    std::error_code error;
    fs::create_directories(file->parent_path(), error);
    // Wins over "size" when both are given.
    if (body.contains("bytes_base64") && body["bytes_base64"].is_string()) {
      auto bytes = api::base64_decode(body["bytes_base64"].get<std::string>());
      if (!bytes) return bad("\"bytes_base64\" is not base64");
      if (!testbed::write_private_file_atomic(*file, std::span<const std::uint8_t>(bytes->data(), bytes->size()))) {
        return json_answer(500, {{"error", "internal"}});
      }
    } else if (body.contains("size") && body["size"].is_number_unsigned() &&
               body["size"].get<std::uint64_t>() <= kMaxObjectBytes) {
      // Zeros without writing them: a sparse file of that size.
      testbed::OwnedFd fd(::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      // O_TRUNC has emptied any earlier object first, so the whole length reads as zeros and no
      // old bytes remain.
      if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(body["size"].get<std::uint64_t>())) != 0) {
        return json_answer(500, {{"error", "internal"}});
      }
    } else {
      return bad("one of \"bytes_base64\" or \"size\" is required");
    }
    return json_answer(200, {{"ok", true}});
  }
  std::string error;
  // From here on the call is taken for a fault control, and its shared fields are checked before
  // its name: an unknown name with a bad "times" gets 400, not 404.
  auto control = read_fault_control(body, error);
  if (!control) return bad(error);
  if (name == "fail") {
    if (!body.contains("status") || !body["status"].is_number_unsigned() || body["status"].get<unsigned>() < 300 ||
        body["status"].get<unsigned>() > 599) {
      return bad("\"status\" must be 300 to 599");
    }
    control->status = body["status"].get<unsigned>();
    failures.push_back(*control);
  } else if (name == "drop") {
    // Has no field of its own; an empty body drops the next object request of any method.
    drops.push_back(*control);
  } else if (name == "stall") {
    // At most ten minutes; 0 is accepted.
    if (!body.contains("ms") || !body["ms"].is_number_unsigned() || body["ms"].get<std::uint64_t>() > 600'000) {
      return bad("\"ms\" must be 0 to 600000");
    }
    control->stall = std::chrono::milliseconds(body["ms"].get<std::uint64_t>());
    stalls.push_back(*control);
  } else {
    return json_answer(404, {{"error", "not_found"}});
  }
  return json_answer(200, {{"ok", true}});
}

// The order of the steps is what tests rely on: log, stall, drop, failure, signature, bucket and
// key, and then the method. Of the object requests, only PUT reads a body.
asio::awaitable<std::optional<Answer>> StoreServer::Impl::answer(Stream& stream, beast::flat_buffer& buffer,
                                                                 Parser& parser) {
  const auto& head = parser.get();
  const std::string method(head.method_string());
  const std::string_view target = head.target();
  const auto question = target.find('?');
  // /b/a%20b?x=1 gives the path "/b/a b" and the raw query "x=1". The signature check and the
  // bucket and key below all work on this decoded path.
  ObjectRequest request{.method = method, .path = text::percent_decode(target.substr(0, question))};
  if (question != std::string_view::npos) request.raw_query = std::string(target.substr(question + 1));

  if (request.path.starts_with("/_test/store/")) {
    auto body_call = read_small_body(stream, buffer, parser, options.idle_limit);
    auto body = co_await std::move(body_call);
    // A body over the limit and a broken connection look alike here; both are answered with 413
    // and end the connection.
    if (!body) co_return unread(json_answer(413, {{"error", "payload_too_large"}}));
    co_return answer_control(method, request.path, *body);
  }
  // Logged before any fault or check, so dropped, failed and refused requests count as well.
  requests.push_back({{"method", method}, {"path", request.path}});

  if (auto stall = take_control(stalls, method)) {
    // Suspends this connection's coroutine alone; the others go on being served meanwhile.
    asio::steady_timer timer(io, stall->stall);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The stall is the store's own delay, not the client's silence.
    beast::get_lowest_layer(stream).expires_after(options.idle_limit);
  }
  if (take_control(drops, method)) co_return std::nullopt;
  // Comes before the signature check, so an injected failure also answers requests that are not
  // validly signed.
  if (auto failure = take_control(failures, method)) {
    co_return unread(s3_error(failure->status, code_for_status(failure->status), "injected failure", request.path));
  }

  if (auto refused = check_signature(request, parser)) co_return unread(std::move(*refused));
  // The search starts after the leading slash. /b/x/y gives bucket b and key x/y; /b gives bucket
  // b and an empty key, which object_file() is left to judge.
  const auto slash = request.path.find('/', 1);
  request.bucket = request.path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  if (slash != std::string::npos) request.key = request.path.substr(slash + 1);
  if (request.bucket != testbed::kStoreBucket) {
    co_return unread(s3_error(404, "NoSuchBucket", "The specified bucket does not exist", request.path));
  }
  const auto file = testbed::object_file(options.state_dir, request.bucket, request.key);
  if (!file) co_return unread(s3_error(400, "InvalidArgument", "This store does not take such a key", request.path));

  if (method == "PUT") {
    auto put_call = put(stream, buffer, parser, request, *file);
    co_return co_await std::move(put_call);
  }
  // A request without a body is already complete once its header is read, so an unfinished parser
  // means that one was announced.
  if (!parser.is_done()) co_return unread(s3_error(400, "InvalidRequest", "This request takes no body", request.path));
  if (method == "DELETE") {
    std::error_code error;
    // Whether the object existed is not looked at: a repeated DELETE gets 204 too, as with S3.
    fs::remove(*file, error);
    co_return Answer{.status = 204};
  }
  if (method == "GET") {
    std::error_code error;
    // A folder that exists because longer keys lie below it is not an object and gets 404.
    if (!fs::is_regular_file(*file, error)) {
      co_return s3_error(404, "NoSuchKey", "The specified key does not exist.", request.path);
    }
    // The whole object; its answer is written as a file body by the connection.
    Answer found{.status = 200};
    found.headers.emplace_back("Content-Type", "application/octet-stream");
    found.file = *file;
    co_return found;
  }
  co_return s3_error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.",
                     request.path);
}

namespace {

// A template because the responses with a text body and with a file body are different types.
template <class Message>
void add_answer_headers(Message& message, const Answer& answer) {
  for (const auto& [name, value] : answer.headers) message.set(name, value);
  message.set(http::field::server, "venlox-testbed-store");
}

}  // namespace

// Runs one connection until either side ends it, one request at a time. Returning ends the
// connection's work, so each way out first settles whether the client still needs time to read an
// answer.
asio::awaitable<void> StoreServer::Impl::serve(Stream& stream) {
  // Keeps Impl, with its options and lists, alive while this coroutine is suspended.
  auto self = shared_from_this();
  auto& tcp_layer = beast::get_lowest_layer(stream);
  // Outlives the single request: bytes of the next one that arrive early stay here for the next
  // parser. The parser itself handles one message and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    // Beast's own limit for a request body is 1 MiB. A larger Content-Length is refused while the
    // header is parsed, which is why the error is met right after the header read.
    parser.body_limit(kMaxObjectBytes);
    // Also the longest time that a kept connection may sit idle between two requests.
    tcp_layer.expires_after(std::chrono::seconds(120));
    auto [read_error, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error == http::error::body_limit) {
      const Answer refusal = s3_error(400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size", "");
      http::response<http::string_body> wire{http::status(refusal.status), 11, refusal.body};
      add_answer_headers(wire, refusal);
      wire.keep_alive(false);
      wire.prepare_payload();
      co_await http::async_write(stream, wire, asio::as_tuple(asio::use_awaitable));
      auto linger_call = linger_and_close(stream);
      co_await std::move(linger_call);
      co_return;
    }
    // A client that closes between requests lands here as well, the ordinary end of a kept
    // connection.
    if (read_error || stopped) co_return;
    const unsigned version = parser.get().version();
    const bool keep_alive = parser.get().keep_alive();
    // Every read and write below sets the idle limit again as it starts.
    tcp_layer.expires_after(options.idle_limit);
    auto answer_call = answer(stream, buffer, parser);
    std::optional<Answer> reply = co_await std::move(answer_call);
    if (!reply) {
      boost::system::error_code ignored;
      // Cuts the connection without a TLS goodbye or an HTTP answer, which is what an injected
      // drop is to look like.
      tcp_layer.socket().close(ignored);
      co_return;
    }
    // The next header is read from the same stream, so the last body must have been consumed to
    // its end; leftover bytes would be parsed as a request.
    const bool keep = keep_alive && !reply->body_unread && parser.is_done();
    tcp_layer.expires_after(options.idle_limit);
    if (const auto& path = reply->file) {
      http::response<http::file_body> wire{http::status(reply->status), version};
      beast::error_code open_error;
      // Nothing has been sent yet, so a failed open can still end the connection without a broken
      // answer. A PUT that replaces the object during the transfer renames another file over the
      // name, and this open one keeps its content.
      wire.body().open(path->c_str(), beast::file_mode::scan, open_error);
      if (open_error) co_return;
      add_answer_headers(wire, *reply);
      wire.keep_alive(keep);
      wire.prepare_payload();
      // Piece by piece, each with the idle limit: a slow reader of a large object is not cut.
      http::response_serializer<http::file_body> serializer{wire};
      while (!serializer.is_done()) {
        tcp_layer.expires_after(options.idle_limit);
        auto [write_error, written] =
            co_await http::async_write_some(stream, serializer, asio::as_tuple(asio::use_awaitable));
        if (write_error) co_return;
      }
      if (!keep) co_return;
      continue;
    }
    // Moves only the body out of the reply; its headers are still read on the next line.
    http::response<http::string_body> wire{http::status(reply->status), version, std::move(reply->body)};
    add_answer_headers(wire, *reply);
    wire.keep_alive(keep);
    wire.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, wire, asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return;
    if (!keep) {
      // With body bytes still on their way, closing at once could reset the connection and lose
      // the answer, hence the lingering. With the request fully read, the ordinary TLS shutdown is
      // enough.
      if (!parser.is_done()) {
        auto linger_call = linger_and_close(stream);
        co_await std::move(linger_call);
      } else {
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
      }
      co_return;
    }
  }
}

// Each step that can fail returns its error before anything is spawned. The options are moved into
// Impl last, because the steps before need the state folder and the port.
std::expected<std::unique_ptr<StoreServer>, std::string> StoreServer::start(asio::io_context& io, StoreOptions options) {
  auto identity = testbed::prepare_stand_in(options.state_dir);
  if (!identity) return std::unexpected(identity.error());
  auto credentials = testbed::load_or_create_store_credentials(options.state_dir);
  if (!credentials) return std::unexpected(credentials.error());
  // Parts of uploads a killed store left behind are no objects.
  std::error_code ignored;
  // Has to happen before the port opens, while no upload of this server can have a file in there.
  fs::remove_all(options.state_dir / "objects" / ".incoming", ignored);
  const testbed::KeptPortFile kept{.name = testbed::kStoreFile, .keeper = "the store", .keep = testbed::keep_store_port};
  auto listener = testbed::open_side_port(io, options.state_dir, std::move(*identity), options.port, kept);
  if (!listener) return std::unexpected(listener.error());
  auto impl = std::make_shared<Impl>(io, std::move(options), std::move(*listener), std::move(*credentials));
  // The captured reference keeps Impl alive for as long as the accept loop holds the handler, even
  // after the StoreServer is gone.
  auto serve = [impl](Stream& stream, testbed::TrackedConnection&) { return impl->serve(stream); };
  // Acceptor, TLS context and connection list all belong to the listener inside Impl. Nothing is
  // accepted until the io_context runs.
  asio::co_spawn(io, testbed::accept_tls_connections(impl->listener->acceptor, impl->listener->tls,
                                                     impl->listener->connections, std::move(serve)),
                 asio::detached);
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<StoreServer>(new StoreServer(std::move(impl)));
}

StoreServer::StoreServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
StoreServer::~StoreServer() = default;

// Asks the listener, not the options, where 0 stands for the kept port.
std::uint16_t StoreServer::port() const { return impl_->listener->port; }

nlohmann::ordered_json StoreServer::startup_record() const { return testbed::store_json(port()); }

void StoreServer::stop() {
  // Runs the change on the io_context, where the coroutines use the same state, so the call
  // returns before anything is closed. The copy of impl_ lets the StoreServer be destroyed before
  // the handler runs.
  asio::post(impl_->io, [impl = impl_] {
    // Set before the listener closes, so a coroutine that resumes afterwards already sees it.
    impl->stopped = true;
    impl->listener->close();
  });
}

}  // namespace venlox::store
