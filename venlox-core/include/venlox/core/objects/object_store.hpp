#pragma once
// Transfers to and from the S3-compatible object store. The program holds no store
// credentials: the delivery service presigns one address for one object and one operation,
// the address must lie on one of the two configured storage origins, and the program then
// talks to it directly (through the overlay's SOCKS route when one is up).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/config.hpp"
#include "venlox/core/ds/attachment_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/net/streamed_exchange.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core {

// "scheme://host[:port]" of an absolute URL, scheme and host in ASCII lower case, a port as
// written; user information before the last '@' of the authority is not part of it. None
// without "://", with an empty scheme or an empty host.
std::optional<std::string> url_origin(std::string_view url);

// The answer unchanged when its address lies on the endpoint's or the public media origin;
// otherwise "refusing a presigned URL that is not on the configured R2 origin".
CoreResult<R2PresignResponse> check_presigned_origin(R2PresignResponse response, const AppConfig& config);

// Asks the delivery service for an address: operation "put" (with the exact byte count),
// "get" or "delete" (without). A 410 is AttachmentRemoved; other refusals are the service's
// status error; the address is checked against the configured origins.
asio::awaitable<CoreResult<R2PresignResponse>> presign_object(std::shared_ptr<AppState> state, std::string operation,
                                                              std::string key,
                                                              std::optional<std::uint64_t> content_length);

struct ObjectPutRequest {
  R2PresignResponse presigned;
  std::string content_type;
  std::uint64_t content_length = 0;
  // Sent in order after Content-Type and Content-Length (the conditional create and checksum
  // of a content-addressed object, say).
  net::HeaderList extra_headers;
  net::StreamedBodySource body;  // a shared buffer or an open file of exactly content_length bytes
  std::shared_ptr<const std::string> route;  // the overlay's SOCKS address, or none
};

// PUTs the body to the presigned address. 2xx succeeds, and so does 412 when extra headers
// were sent (the conditional create found the object already there). A transport failure is
// a Network error without the address; any other status "R2 upload failed: <status> —
// <first 1,024 bytes of the body>".
asio::awaitable<CoreResult<void>> put_object(std::shared_ptr<AppState> state, ObjectPutRequest request);

// What a capped download gives: the object's bytes, or none when it is larger than the cap
// (nothing beyond the cap is kept).
struct CappedObject {
  std::optional<crypto::Bytes> bytes;
  bool over_cap() const { return !bytes.has_value(); }
};

// GETs the object at `url` into memory, at most `cap` bytes. A Content-Length above the cap
// is refused from the answer's head, before any body byte is read; without one, the read
// stops at the first piece that would pass the cap. A status outside 2xx fails with
// "R2 download failed: <status> — <first 1,024 bytes of the body>"; a transport failure, an
// address the client cannot use or a broken body is a Network error.
asio::awaitable<CoreResult<CappedObject>> fetch_object_capped(std::shared_ptr<AppState> state,
                                                              std::shared_ptr<const std::string> route, std::string url,
                                                              std::uint64_t cap);

// What a GET into a file gave: the object's length and SHA-256, or over_cap (the file then
// holds whatever arrived before the cap was seen).
struct ObjectInFile {
  bool over_cap = false;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
};

// GETs the object at `url` into the open file `fd` (from its current position), each piece
// written as it arrives, so that nothing of the object is held in memory but the piece at
// hand; the cap, the refusals and the errors are fetch_object_capped's, and a failed write
// is "write object: <system error>". The descriptor stays the caller's.
asio::awaitable<CoreResult<ObjectInFile>> fetch_object_to_file(std::shared_ptr<AppState> state,
                                                               std::shared_ptr<const std::string> route, std::string url,
                                                               std::uint64_t cap, int fd);

// Deletes one object through a presigned "delete" address. 2xx and 404 (already gone)
// succeed; another status is "R2 delete failed: <status> — <first 1,024 bytes of the body>";
// a transport failure is a Network error.
asio::awaitable<CoreResult<void>> delete_object(std::shared_ptr<AppState> state, std::string key);

// Keeps at most the first 1,024 bytes of an error body; `add` answers false once it has
// them all, so a sink can stop reading.
class ErrorTextCollector {
 public:
  static constexpr std::size_t kLimit = 1024;
  bool add(crypto::ByteView piece);
  // The bytes as UTF-8, invalid sequences replaced with U+FFFD.
  std::string text() const;

 private:
  std::string bytes_;
};

// The error text of a response body read as a stream: its first 1,024 bytes; a read error
// ends it with what was read. Never fails.
asio::awaitable<std::string> read_error_text(net::ResponseBody& body);

// A transport failure of an object transfer: the HTTP client's error as a Network error.
CoreError object_transport_error(const SendError& error);

}  // namespace venlox::core
