#pragma once
// The media route: token, hash and session checks, the cache file's lookup and header, the
// Range header, and the region job that decrypts the requested chunks on the blocking pool
// and hands them to the answer through a channel of two blocks, for as long as the
// connection's lease on the unlock holds.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/http.hpp>

#include "venlox/core/content_types.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core {

class AppState;

// True when the session has a token and `token` is that token (compared in constant time).
boost::asio::awaitable<bool> check_media_token(AppState& state, std::string_view token);

// Adds the headers every media answer carries, in this order: Cache-Control and Pragma (the
// page stores no decrypted media), Access-Control-Allow-Origin (the window's page alone may
// read it) and Access-Control-Expose-Headers, and Content-Security-Policy "sandbox" (a
// picture that is a document with scripts, SVG say, runs none of them when opened on its own).
void apply_media_answer_headers(boost::beast::http::fields& fields);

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

class MediaLease;

// The region job ends before its next chunk once `lease` has ended.
boost::asio::awaitable<MediaAnswer> serve_media(std::shared_ptr<AppState> state, std::string token, std::string hash,
                                                const boost::beast::http::fields& request_headers,
                                                std::shared_ptr<const MediaLease> lease);

}  // namespace venlox::core
