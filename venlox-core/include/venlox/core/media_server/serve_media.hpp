#pragma once
// The media route: token, hash and session checks, the cache file's lookup and header, the
// Range header, and the region job that decrypts the requested chunks on the blocking pool
// and hands them to the answer through a channel of two blocks.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/http.hpp>

#include "venlox/crypto/bytes.hpp"

namespace venlox::core {

class AppState;

// True when the session has a token and `token` is that token (compared in constant time).
boost::asio::awaitable<bool> check_media_token(AppState& state, std::string_view token);

// "image/png" for "png", ...; "application/octet-stream" for anything not in the table.
std::string_view content_type_for_extension(std::string_view extension);

// Adds the headers that keep the page from storing decrypted media, in this order:
// Cache-Control, Pragma, Access-Control-Allow-Origin, Access-Control-Expose-Headers.
void apply_no_store_headers(boost::beast::http::fields& fields);

// One decrypted chunk and the part of it that lies inside the requested bytes.
struct MediaBlock {
  crypto::SecretBytes chunk;
  std::size_t begin = 0;
  std::size_t end = 0;
};
using MediaBodyChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, MediaBlock)>;

// Status and headers of a media answer, and the stream of its body (none without one).
// Content-Length always holds the body's length.
struct MediaAnswer {
  boost::beast::http::response<boost::beast::http::empty_body> head;
  std::shared_ptr<MediaBodyChannel> body;
  std::uint64_t body_length = 0;
};

boost::asio::awaitable<MediaAnswer> serve_media(std::shared_ptr<AppState> state, std::string token, std::string hash,
                                                const boost::beast::http::fields& request_headers);

}  // namespace venlox::core
