#include "venlox/core/media_server/serve_media.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/media_cache_file.hpp"
#include "venlox/core/media_server/byte_range.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

struct ExtensionType {
  std::string_view extension;
  std::string_view content_type;
};
constexpr std::array<ExtensionType, 16> kContentTypes{{
    {"png", "image/png"},   {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
    {"webp", "image/webp"}, {"avif", "image/avif"},     {"svg", "image/svg+xml"}, {"mp4", "video/mp4"},
    {"mov", "video/quicktime"}, {"webm", "video/webm"}, {"mp3", "audio/mpeg"},  {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"},   {"wav", "audio/wav"},       {"weba", "audio/webm"}, {"flac", "audio/flac"},
}};

// Whether the first chunk of a region could be read; sent once by the region job.
using FirstChunkSignal = boost::asio::experimental::concurrent_channel<void(error_code, bool)>;

struct RegionJob {
  CacheReader reader;
  fs::path file;
  std::uint64_t first_chunk = 0;
  std::uint64_t last_chunk = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::shared_ptr<MediaBodyChannel> body;
  std::shared_ptr<FirstChunkSignal> first_chunk_readable;
  std::shared_ptr<const MediaLease> lease;
};

// Says "no" for a job that ends before it said anything, so the answer never waits forever.
class FirstChunkAnswer {
 public:
  explicit FirstChunkAnswer(std::shared_ptr<FirstChunkSignal> signal) : signal_(std::move(signal)) {}
  FirstChunkAnswer(const FirstChunkAnswer&) = delete;
  FirstChunkAnswer& operator=(const FirstChunkAnswer&) = delete;
  ~FirstChunkAnswer() { say(false); }
  void say(bool readable) {
    if (signal_) (void)signal_->try_send(error_code{}, readable);
    signal_.reset();
  }

 private:
  std::shared_ptr<FirstChunkSignal> signal_;
};

http::response<http::empty_body> bare_answer(http::status status, unsigned version) {
  http::response<http::empty_body> head{status, version};
  head.set(http::field::content_length, "0");
  return head;
}

MediaAnswer no_store_answer(http::status status, unsigned version) {
  MediaAnswer answer{bare_answer(status, version), nullptr, 0};
  apply_media_answer_headers(answer.head);
  return answer;
}

// The Range header is read only when every byte is visible ASCII or a tab.
std::optional<std::string_view> usable_range_header(const http::fields& headers) {
  auto it = headers.find(http::field::range);
  if (it == headers.end()) return std::nullopt;
  const std::string_view value = it->value();
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
  return visible ? std::optional(value) : std::nullopt;
}

// Closes the body channel when the region job ends before its last block went out (an
// exception included), so the answer waiting on it breaks off instead of waiting forever.
class UnfinishedBodyCloser {
 public:
  explicit UnfinishedBodyCloser(std::shared_ptr<MediaBodyChannel> body) : body_(std::move(body)) {}
  UnfinishedBodyCloser(const UnfinishedBodyCloser&) = delete;
  UnfinishedBodyCloser& operator=(const UnfinishedBodyCloser&) = delete;
  ~UnfinishedBodyCloser() {
    if (body_) body_->close();
  }
  // Every block (or the failure) is in the channel: closing now would discard what the
  // answer has not taken yet.
  void finished() { body_.reset(); }

 private:
  std::shared_ptr<MediaBodyChannel> body_;
};

// Decrypts the region's chunks in turn and hands their requested parts to the answer; runs
// on the blocking pool and ends on the first failure, when the answer stops reading, or
// when the unlock it serves has ended (its reader, key schedule included, goes with it).
boost::asio::awaitable<void> stream_cache_region(RegionJob job) {
  FirstChunkAnswer first_answer(job.first_chunk_readable);
  UnfinishedBodyCloser closer(job.body);
  for (std::uint64_t i = job.first_chunk; i <= job.last_chunk; ++i) {
    if (job.lease->ended()) co_return;
    crypto::SecretBytes buffer;
    if (!read_cache_chunk(job.reader, i, buffer)) {
      std::error_code ignored;
      fs::remove(job.file, ignored);
      if (i == job.first_chunk) {
        first_answer.say(false);
      } else {
        // The page sees the transfer break off: "media cache chunk failed its check". The
        // error waits its turn behind the blocks the answer has not taken yet.
        auto fail_call = job.body->async_send(boost::system::errc::make_error_code(boost::system::errc::io_error),
                                              MediaBlock{}, boost::asio::as_tuple(boost::asio::use_awaitable));
        auto [unsent] = co_await std::move(fail_call);
        if (!unsent) closer.finished();
      }
      co_return;
    }
    if (i == job.first_chunk) first_answer.say(true);
    const std::uint64_t p = i * kCacheChunkSize;
    const std::uint64_t length = buffer.size();
    const std::uint64_t begin = job.first > p ? std::min(length, job.first - p) : 0;
    const std::uint64_t end = job.last + 1 < p ? 0 : std::min(length, job.last + 1 - p);
    MediaBlock block{std::move(buffer), static_cast<std::size_t>(begin), static_cast<std::size_t>(std::max(begin, end))};
    auto send_call = job.body->async_send(error_code{}, std::move(block), boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [sent] = co_await std::move(send_call);
    if (sent) co_return;
  }
  closer.finished();
}

}  // namespace

boost::asio::awaitable<bool> check_media_token(AppState& state, std::string_view token) {
  auto current = co_await state.account().media_token.get();
  co_return current && crypto::ct_equal(crypto::as_bytes(*current), crypto::as_bytes(token));
}

std::string_view content_type_for_extension(std::string_view extension) {
  for (const auto& row : kContentTypes) {
    if (row.extension == extension) return row.content_type;
  }
  return "application/octet-stream";
}

void apply_media_answer_headers(http::fields& fields) {
  fields.insert(http::field::cache_control, "no-store, no-cache, must-revalidate, max-age=0");
  fields.insert(http::field::pragma, "no-cache");
  fields.insert(http::field::access_control_allow_origin, kWindowPageOrigin);
  fields.insert(http::field::access_control_expose_headers, "Content-Range, Content-Length, Accept-Ranges");
  fields.insert("Content-Security-Policy", "sandbox");
}

boost::asio::awaitable<MediaAnswer> serve_media(std::shared_ptr<AppState> state, std::string token, std::string hash,
                                                const http::fields& request_headers, std::shared_ptr<const MediaLease> lease) {
  constexpr unsigned version = 11;
  auto token_call = check_media_token(*state, token);
  if (!co_await std::move(token_call)) co_return MediaAnswer{bare_answer(http::status::forbidden, version), nullptr, 0};
  if (!is_media_hash(hash)) co_return MediaAnswer{bare_answer(http::status::bad_request, version), nullptr, 0};
  // A clone: it wipes itself on every way out of here.
  auto keys = co_await state->unlocked_keys().get();
  if (!keys) co_return MediaAnswer{bare_answer(http::status::forbidden, version), nullptr, 0};

  // Finding the entry in the folder and opening it both wait on the disk: the pool does both.
  struct OpenedEntry {
    FoundCacheFile found;
    CacheReader reader;
  };
  auto& pool = state->runtime().blocking_pool();
  auto open = [&startup = state->process().startup(), key = keys->db_key.clone(), hash]() -> std::optional<OpenedEntry> {
    const auto folder = media_cache_user_dir(startup);
    auto found = folder ? find_cache_file(*folder, hash) : std::nullopt;
    if (!found) return std::nullopt;
    auto reader = open_cache_reader(found->path, key, hash);
    if (!reader) {
      // A damaged file goes at its first use; the next fetch writes it again.
      std::error_code ignored;
      fs::remove(found->path, ignored);
      return std::nullopt;
    }
    return OpenedEntry{std::move(*found), std::move(*reader)};
  };
  auto open_call = on_blocking_pool(pool, std::move(open));
  auto opened = co_await std::move(open_call);
  keys.reset();
  if (!opened) co_return MediaAnswer{bare_answer(http::status::not_found, version), nullptr, 0};
  const FoundCacheFile found = std::move(opened->found);
  CacheReader reader = std::move(opened->reader);

  const std::uint64_t size = reader.length;
  const std::string_view content_type = content_type_for_extension(found.extension);
  const auto range_header = usable_range_header(request_headers);
  const ByteRange range = range_header ? parse_byte_range(*range_header, size) : ByteRange{};
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    MediaAnswer answer{bare_answer(http::status::range_not_satisfiable, version), nullptr, 0};
    answer.head.erase(http::field::content_length);
    answer.head.set(http::field::content_range, fmt::format("bytes */{}", size));
    answer.head.set(http::field::content_length, "0");
    apply_media_answer_headers(answer.head);
    co_return answer;
  }
  const bool ranged = range.kind == ByteRange::Kind::range;
  const std::uint64_t first = ranged ? range.first : 0;
  const std::uint64_t last = ranged ? range.last : (size == 0 ? 0 : size - 1);

  auto body = std::make_shared<MediaBodyChannel>(state->executor(), 2);
  auto first_chunk = std::make_shared<FirstChunkSignal>(state->executor(), 1);
  RegionJob job{.reader = std::move(reader),
                .file = found.path,
                .first_chunk = first / kCacheChunkSize,
                .last_chunk = last / kCacheChunkSize,
                .first = first,
                .last = last,
                .body = body,
                .first_chunk_readable = first_chunk,
                .lease = std::move(lease)};
  auto region = stream_cache_region(std::move(job));
  boost::asio::co_spawn(pool.get_executor(), std::move(region), boost::asio::detached);

  auto [signal_error, readable] = co_await first_chunk->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (signal_error || !readable) {
    body->cancel();
    body->close();
    co_return no_store_answer(http::status::internal_server_error, version);
  }

  MediaAnswer answer{http::response<http::empty_body>{ranged ? http::status::partial_content : http::status::ok, version},
                     body, ranged ? last - first + 1 : size};
  if (ranged) answer.head.set(http::field::content_range, fmt::format("bytes {}-{}/{}", first, last, size));
  answer.head.set(http::field::content_length, std::to_string(answer.body_length));
  answer.head.set(http::field::content_type, content_type);
  answer.head.set(http::field::accept_ranges, "bytes");
  apply_media_answer_headers(answer.head);
  co_return answer;
}

}  // namespace venlox::core
