/*
 * Moves objects to and from R2 storage through presigned URLs. The data service signs an operation
 * for the active user, and the answer is accepted only if its URL lies on a configured origin.
 * PUT, GET and DELETE then run as streamed exchanges on the blocking pool while the coroutine
 * waits, with callbacks that judge the status first and the body piece by piece. State shared
 * between those callbacks and the coroutine sits behind shared pointers, and the coroutine reads
 * it once the exchange is over. Error texts are capped in size, and transport errors have the
 * signed URL cut out.
 */
#include "venlox/core/objects/object_store.hpp"

#include <algorithm>
#include <charconv>
#include <functional>

#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/net/shared_http_client.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
  // for which it is undefined.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Transport texts may quote the address; a presigned one carries its signature.
std::string without_url(std::string text, std::string_view url) {
  // An empty needle is found at every position and erases nothing, so without this check the loop
  // would not end.
  if (url.empty()) return text;
  for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at)) text.erase(at, url.size());
  return text;
}

}  // namespace

// Gives scheme and authority in lower case for comparing as text. The port stays as written, so an
// origin with an explicit ":443" differs from the same host without it.
std::optional<std::string> url_origin(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, separator);
  std::string_view authority = url.substr(separator + 3);
  // The authority is cut at the path, query or fragment before the search for '@', so an '@'
  // further on cannot be mistaken for the end of the user part.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Whatever stands before the last '@' is user information, not the host. Dropping it means a
  // familiar name placed there does not count as the origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  return ascii_lower(scheme) + "://" + ascii_lower(authority);
}

CoreResult<R2PresignResponse> check_presigned_origin(R2PresignResponse response, const AppConfig& config) {
  const auto origin = url_origin(response.url);
  const auto endpoint = url_origin(config.storage_endpoint);
  const auto media = url_origin(config.public_media_url);
  // The response must have a readable origin equal to one of the two configured ones. A configured
  // URL that cannot be read matches nothing, so with both unreadable every response is refused.
  if (origin && ((endpoint && *origin == *endpoint) || (media && *origin == *media))) return response;
  return std::unexpected(CoreError::message("refusing a presigned URL that is not on the configured R2 origin"));
}

asio::awaitable<CoreResult<R2PresignResponse>> presign_object(std::shared_ptr<AppState> state, std::string operation,
                                                              std::string key,
                                                              std::optional<std::uint64_t> content_length) {
  auto user_call = active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  const PresignRequest request{.operation = std::move(operation),
                               .key = std::move(key),
                               .content_type = std::nullopt,
                               .content_length = content_length,
                               .user_id = std::move(*user)};
  const std::string path(kR2PresignPath);
  auto read_call = ds_typed_read_text(state, path, RequestClass::Read, api::to_wire_json(request));
  auto text = co_await std::move(read_call);
  if (!text) {
    const auto* refused = text.error().downcast<DsRefused>();
    // Status 410 gets its own error, so that callers can tell a removed attachment from a failed
    // request. Other refusals pass through unchanged.
    if (refused != nullptr && refused->status == 410) co_return std::unexpected(CoreError::attachment_removed());
    co_return std::unexpected(std::move(text.error()));
  }
  auto answer = decode_record<R2PresignResponse>(path, *text);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The origin is checked here, before the URL is handed out, so delete_object sends nothing to an
  // address that failed the check.
  co_return check_presigned_origin(std::move(*answer), state->config());
}

bool ErrorTextCollector::add(crypto::ByteView piece) {
  // bytes_ never grows past kLimit, which keeps this subtraction from wrapping. With 24 bytes of
  // room a piece of 100 adds its first 24, and the false answer tells the reader to stop.
  const std::size_t room = kLimit - bytes_.size();
  bytes_.append(reinterpret_cast<const char*>(piece.data()), std::min(room, piece.size()));
  return bytes_.size() < kLimit;
}

// The limit can cut a multi-byte character in half, and a server may send any bytes, hence the
// lossy conversion.
std::string ErrorTextCollector::text() const { return text::utf8_lossy(std::string_view(bytes_)); }

asio::awaitable<std::string> read_error_text(net::ResponseBody& body) {
  ErrorTextCollector collector;
  for (;;) {
    // A failed read ends the text just as the end of the body does: the caller is already
    // reporting an error and gets whatever arrived.
    auto piece = co_await body.next();
    if (!piece || !*piece || !collector.add(**piece)) break;
  }
  co_return collector.text();
}

CoreError object_transport_error(const SendError& error) { return CoreError::network(error_chain_text(error)); }

asio::awaitable<CoreResult<void>> put_object(std::shared_ptr<AppState> state, ObjectPutRequest request) {
  auto client = net::shared_http_client(state->process().net(), request.route);
  // Extra headers mark the upload as conditional, and status 412 then counts as success. The head
  // callback and the check after the exchange both apply this rule and must stay in step.
  const bool conditional = !request.extra_headers.empty();
  // The URL is copied rather than moved, because it is needed again to cut it out of a transport
  // error's text.
  net::StreamedRequest put{.method = "PUT", .url = request.presigned.url, .body = std::move(request.body)};
  put.headers.emplace_back("Content-Type", request.content_type);
  put.headers.emplace_back("Content-Length", std::to_string(request.content_length));
  for (auto& header : request.extra_headers) put.headers.push_back(std::move(header));

  // Only a refusal's body is read, and only its first 1,024 bytes.
  auto collector = std::make_shared<ErrorTextCollector>();
  auto refused = std::make_shared<bool>(false);
  // The answer decides whether the body is read: true for a refusal, whose text goes into the
  // error message, false for a success, whose body is of no interest.
  put.on_head = [refused, conditional](std::uint16_t status, const net::HeaderList&) {
    *refused = !(status >= 200 && status <= 299) && !(conditional && status == 412);
    return *refused;
  };
  put.on_body = [collector](crypto::ByteView piece) { return collector->add(piece); };

  // The exchange blocks its thread, so it runs on the pool. The captured client also keeps the
  // proxy address it was made for alive until the exchange is done.
  auto exchange = [client, put = std::move(put)] { return net::exchange_streamed(*client, put); };
  auto exchange_call = on_blocking_pool(state->runtime().blocking_pool(), std::move(exchange));
  auto result = co_await std::move(exchange_call);
  if (!result) {
    const std::string text = without_url(error_chain_text(result.error()), request.presigned.url);
    diag_logf("[r2] PUT transport error: {}", text);
    co_return std::unexpected(CoreError::network(text));
  }
  const std::uint16_t status = result->status;
  if (status >= 200 && status <= 299) co_return CoreResult<void>{};
  if (conditional && status == 412) co_return CoreResult<void>{};
  const std::string status_text = http_status_text(status);
  diag_logf("[r2] PUT \u2192 {}", status_text);
  co_return std::unexpected(
      CoreError::message(fmt::format("R2 upload failed: {} \u2014 {}", status_text, collector->text())));
}

namespace {

// The exact length an answer announces, when it announces one.
std::optional<std::uint64_t> announced_length(const net::HeaderList& headers) {
  // The name is compared in lower case only. A value must be a number to its last character and
  // fit 64 bits; "12x", an empty value or an overflow is passed over, and the search goes on.
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && end == value.data() + value.size()) return length;
  }
  return std::nullopt;
}

// What one capped GET saw while the exchange ran on the blocking pool; the body's pieces go
// to the caller's `keep`, which answers false when it could not keep one.
struct CappedRead {
  // `received` never exceeds `cap`, since a piece is counted only after it was found to fit; the
  // room left can thus be computed without wrapping.
  std::uint64_t cap = 0;
  std::function<bool(crypto::ByteView)> keep;
  // Set by the head callback before any piece arrives, this sends the body either to `error_text`
  // or to `keep`, so a refusal's text never ends up in the object.
  bool failed_status = false;
  bool over_cap = false;
  bool not_kept = false;
  std::uint64_t received = 0;
  ErrorTextCollector error_text;
};

// The GET of fetch_object_capped with the pieces handed on rather than gathered. The
// answer says whether the cap was passed; `read->not_kept` tells the caller its own
// failure stopped the body.
asio::awaitable<CoreResult<bool>> fetch_object_pieces(std::shared_ptr<AppState> state,
                                                      std::shared_ptr<const std::string> route, std::string url,
                                                      std::shared_ptr<CappedRead> read,
                                                      std::function<void(std::uint64_t)> on_length) {
  auto client = net::shared_http_client(state->process().net(), route);
  net::StreamedRequest get{.method = "GET", .url = url};
  get.on_head = [read, on_length = std::move(on_length)](std::uint16_t status, const net::HeaderList& headers) {
    read->failed_status = !(status >= 200 && status <= 299);
    if (read->failed_status) return true;
    // A length declared beyond the cap ends the exchange before any body is taken. The status
    // comes first, as a refusal's body is error text and not subject to this cap.
    if (net::declares_more_than(headers, read->cap)) {
      read->over_cap = true;
      return false;
    }
    if (const auto length = announced_length(headers); length && on_length) on_length(*length);
    return true;
  };
  get.on_body = [read](crypto::ByteView piece) {
    if (read->failed_status) return read->error_text.add(piece);
    // This catches bodies that declare no length or send more than they declared. With a cap of
    // 1,000 and 900 received, a piece of 200 exceeds the 100 left and is dropped whole.
    if (piece.size() > read->cap - read->received) {
      read->over_cap = true;
      return false;
    }
    read->received += piece.size();
    if (!read->keep(piece)) {
      read->not_kept = true;
      return false;
    }
    return true;
  };
  auto exchange = [client, get = std::move(get)] { return net::exchange_streamed(*client, get); };
  auto exchange_call = on_blocking_pool(state->runtime().blocking_pool(), std::move(exchange));
  auto result = co_await std::move(exchange_call);
  // The address carries its signature: it is kept out of the error text.
  if (!result) co_return std::unexpected(CoreError::network(without_url(error_chain_text(result.error()), url)));
  // Checked before the cap result, because the exchange itself succeeded and only this flag tells
  // a refusal from an object.
  if (read->failed_status) {
    co_return std::unexpected(CoreError::message(
        fmt::format("R2 download failed: {} \u2014 {}", http_status_text(result->status), read->error_text.text())));
  }
  co_return read->over_cap;
}

}  // namespace

asio::awaitable<CoreResult<CappedObject>> fetch_object_capped(std::shared_ptr<AppState> state,
                                                              std::shared_ptr<const std::string> route, std::string url,
                                                              std::uint64_t cap) {
  auto bytes = std::make_shared<crypto::Bytes>();
  auto read = std::make_shared<CappedRead>();
  read->cap = cap;
  read->keep = [bytes](crypto::ByteView piece) {
    bytes->insert(bytes->end(), piece.begin(), piece.end());
    return true;
  };
  // The announced length only sizes the allocation, and never above the cap; the pieces that
  // arrive decide the real size.
  auto reserve = [bytes, cap](std::uint64_t length) { bytes->reserve(static_cast<std::size_t>(std::min(cap, length))); };
  auto fetching = fetch_object_pieces(std::move(state), std::move(route), std::move(url), read, reserve);
  auto over_cap = co_await std::move(fetching);
  if (!over_cap) co_return std::unexpected(std::move(over_cap.error()));
  // Passing the cap is an answer, not an error: the bytes gathered so far are dropped and a
  // default CappedObject is returned.
  if (*over_cap) co_return CappedObject{};
  co_return CappedObject{std::move(*bytes)};
}

asio::awaitable<CoreResult<ObjectInFile>> fetch_object_to_file(std::shared_ptr<AppState> state,
                                                               std::shared_ptr<const std::string> route, std::string url,
                                                               std::uint64_t cap, int fd) {
  struct Written {
    crypto::Hasher digest{crypto::HashAlg::Sha256};
    IoResult failure;
  };
  auto written = std::make_shared<Written>();
  auto read = std::make_shared<CappedRead>();
  read->cap = cap;
  read->keep = [written, fd](crypto::ByteView piece) {
    // A piece is hashed only after it was written, so the digest covers what the file received and
    // no second read is needed. A failed write stops the body, which leaves its error in
    // `failure`.
    written->failure = write_all(fd, piece);
    if (!written->failure) return false;
    written->digest.update(piece);
    return true;
  };
  auto fetching = fetch_object_pieces(std::move(state), std::move(route), std::move(url), read, nullptr);
  auto over_cap = co_await std::move(fetching);
  if (!over_cap) co_return std::unexpected(std::move(over_cap.error()));
  // Must come before the result is built: a failed write leaves `over_cap` false, so a partly
  // written file would otherwise pass for a whole object.
  if (read->not_kept) co_return std::unexpected(CoreError::message("write object: " + io_error_text(written->failure.error())));
  ObjectInFile out{.over_cap = *over_cap, .size = read->received};
  // Over the cap the digest would cover only a part, so sha256 is left unset. The file then still
  // holds the pieces written before the stop; the descriptor stays the caller's to close or
  // truncate.
  if (!out.over_cap) {
    const crypto::Bytes digest = written->digest.finish();
    std::copy(digest.begin(), digest.end(), out.sha256.begin());
  }
  co_return out;
}

asio::awaitable<CoreResult<void>> delete_object(std::shared_ptr<AppState> state, std::string key) {
  auto presigning = presign_object(state, "delete", key, std::nullopt);
  auto presigned = co_await std::move(presigning);
  if (!presigned) co_return std::unexpected(std::move(presigned.error()));
  auto client = net::shared_http_client(state->process().net(), overlay_route_address(*state));
  auto collector = std::make_shared<ErrorTextCollector>();
  auto refused = std::make_shared<bool>(false);
  net::StreamedRequest request{.method = "DELETE", .url = presigned->url};
  request.on_head = [refused](std::uint16_t status, const net::HeaderList&) {
    *refused = !(status >= 200 && status <= 299) && status != 404;
    return *refused;
  };
  request.on_body = [collector](crypto::ByteView piece) { return collector->add(piece); };
  auto exchange = [client, request = std::move(request)] { return net::exchange_streamed(*client, request); };
  auto exchange_call = on_blocking_pool(state->runtime().blocking_pool(), std::move(exchange));
  auto result = co_await std::move(exchange_call);
  if (!result) co_return std::unexpected(CoreError::network(without_url(error_chain_text(result.error()), presigned->url)));
  const std::uint16_t status = result->status;
  if ((status >= 200 && status <= 299) || status == 404) co_return CoreResult<void>{};
  co_return std::unexpected(
      CoreError::message(fmt::format("R2 delete failed: {} \u2014 {}", http_status_text(status), collector->text())));
}

}  // namespace venlox::core
