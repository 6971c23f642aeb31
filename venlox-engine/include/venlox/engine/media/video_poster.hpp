#pragma once
// A video's poster from one still frame: its blurhash, its size and, when one fits, a JPEG
// of at most 12 KiB. The same maker serves the outbox (a sent video's "pv") and a
// receiving device that makes its own poster for a video that came without one.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "venlox/engine/media/image_codec.hpp"

namespace venlox::engine::media {

inline constexpr std::size_t kPosterFrameLimit = 8'388'608;
inline constexpr std::size_t kPosterJpegLimit = 12'288;

struct VideoPoster {
  std::optional<std::string> jpeg_base64;  // none when no encoding fitted
  std::string blurhash;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const VideoPoster&, const VideoPoster&) = default;
};

// The frame is a data URL or bare base64 of a PNG, JPEG, GIF or WebP, blanks around it
// ignored. Errors: "poster frame is <n> base64 bytes; the limit is 8388608", "poster frame
// base64: <why>", "poster decode: <why>", "poster frame is empty" and "poster JPEG: <why>"
// (the encoder failed).
std::expected<VideoPoster, std::string> make_video_poster(std::string_view frame);

// The poster's JPEG encoder: the media codec's, or a test's stand-in that fails.
using PosterJpegEncoder =
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(const RgbImage&, int quality)>;
std::expected<VideoPoster, std::string> make_video_poster(std::string_view frame, const PosterJpegEncoder& encode);

using PosterMaker = std::function<std::expected<VideoPoster, std::string>(std::string frame)>;
using PosterOutcome = std::expected<VideoPoster, std::string>;

// The maker run on the blocking pool: the outer error is the job's own failure (it threw),
// the inner one the maker's refusal of the frame.
boost::asio::awaitable<std::expected<PosterOutcome, std::string>> make_video_poster_on_pool(
    boost::asio::thread_pool& pool, std::string frame, PosterMaker maker);

}  // namespace venlox::engine::media
