#include "venlox/engine/media/video_poster.hpp"

#include <exception>

#include <fmt/core.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/media/blurhash.hpp"
#include "venlox/engine/media/image_resize.hpp"

namespace venlox::engine::media {

namespace {

// The first JPEG of at most kPosterJpegLimit bytes, the frame scaled to meet 320, 160, then
// 80 pixels square, each tried at falling qualities; none when nothing fits. An encoder error
// is the poster's error.
std::expected<std::optional<std::string>, std::string> small_poster_jpeg(const RgbImage& frame,
                                                                        const PosterJpegEncoder& encode) {
  for (const std::uint32_t side : {320u, 160u, 80u}) {
    const auto [w, h] = scale_into(frame.width, frame.height, side, side);
    const RgbImage scaled = resize_image(frame, w, h);
    for (const int quality : {72, 60, 48, 36}) {
      auto jpeg = encode(scaled, quality);
      if (!jpeg) return std::unexpected("poster JPEG: " + jpeg.error());
      if (jpeg->size() <= kPosterJpegLimit) return api::base64_encode(*jpeg);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<VideoPoster, std::string> make_video_poster(std::string_view frame) {
  return make_video_poster(frame, encode_jpeg);
}

std::expected<VideoPoster, std::string> make_video_poster(std::string_view frame, const PosterJpegEncoder& encode) {
  if (auto at = frame.find(";base64,"); at != std::string_view::npos) frame.remove_prefix(at + 8);
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = frame.find_first_not_of(kSpace);
  frame = first == std::string_view::npos ? std::string_view{} : frame.substr(first);
  if (const auto last = frame.find_last_not_of(kSpace); last != std::string_view::npos) frame = frame.substr(0, last + 1);
  if (frame.size() > kPosterFrameLimit)
    return std::unexpected(fmt::format("poster frame is {} base64 bytes; the limit is {}", frame.size(), kPosterFrameLimit));
  auto bytes = api::base64_decode(frame);
  if (!bytes) return std::unexpected(fmt::format("poster frame base64: {}", bytes.error().text()));
  // The codecs' default limits hold here: the frame is outside input, and its header is
  // checked before any pixel buffer exists.
  auto picture = decode_image(*bytes);
  if (!picture) return std::unexpected("poster decode: " + picture.error());
  if (picture->width == 0 || picture->height == 0) return std::unexpected(std::string("poster frame is empty"));
  auto jpeg = small_poster_jpeg(*picture, encode);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  auto blurhash = image_blurhash(*picture);
  if (!blurhash) return std::unexpected("poster decode: " + blurhash.error());
  return VideoPoster{.jpeg_base64 = std::move(*jpeg),
                     .blurhash = std::move(*blurhash),
                     .width = picture->width,
                     .height = picture->height};
}

boost::asio::awaitable<std::expected<PosterOutcome, std::string>> make_video_poster_on_pool(
    boost::asio::thread_pool& pool, std::string frame, PosterMaker maker) {
  // A job that dies answers its reason instead of a poster.
  auto poster_call = core::on_blocking_pool(pool, [maker = std::move(maker), frame = std::move(frame)]()
                                                      -> std::expected<PosterOutcome, std::string> {
    try {
      return std::expected<PosterOutcome, std::string>(std::in_place, maker(frame));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown failure"));
    }
  });
  co_return co_await std::move(poster_call);
}

}  // namespace venlox::engine::media
