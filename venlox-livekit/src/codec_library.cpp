/*
 * Defines C functions under FFmpeg's own names and forwards them to the code that dlopen and
 * dlvsym find at run time. A call enters one of the extern "C" functions, which asks functions()
 * for a table of pointers; the first request runs open() on the names from built_for(), and open()
 * fills the table one look_up() at a time. The table is complete or absent, since the first file
 * or symbol not found ends the opening. Either outcome is kept in a static and shared by all later
 * calls.
 */
#include "codec_library.hpp"

#include "venlox/core/diag.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <optional>

#include <fmt/core.h>

namespace venlox::livekit::codec_library {

namespace {

// The functions of each library, as FUNCTION(name) entries.
#define VENLOX_AVUTIL_FUNCTIONS(FUNCTION)                                                                 \
  FUNCTION(av_buffer_create) FUNCTION(av_buffer_get_opaque) FUNCTION(av_frame_alloc) FUNCTION(av_frame_free) \
  FUNCTION(av_frame_unref) FUNCTION(av_image_check_size)
// A name listed here or above needs a field of the same name in Functions, or the expansion in
// open() does not compile. A field without an entry compiles but stays null.
#define VENLOX_AVCODEC_FUNCTIONS(FUNCTION)                                                                   \
  FUNCTION(av_packet_alloc) FUNCTION(av_packet_free) FUNCTION(avcodec_align_dimensions)                      \
  FUNCTION(avcodec_alloc_context3) FUNCTION(avcodec_find_decoder) FUNCTION(avcodec_free_context)            \
  FUNCTION(avcodec_open2) FUNCTION(avcodec_receive_frame) FUNCTION(avcodec_send_packet)

// Has no destructor that closes the handle, so the pointers looked up through it outlive this
// object.
struct Library {
  void* handle = nullptr;
  std::string file;
  std::string version;  // the symbol version of the build's headers ("LIBAVCODEC_59")
};

std::expected<Library, std::string> open_library(const std::string& file, std::string version) {
  // RTLD_NOW makes an unresolved function fail here, where it can be reported, instead of at a
  // later call. RTLD_LOCAL keeps the library's names out of the global scope, where this program
  // has functions of the same names.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("{} could not be opened: {}", file, why != nullptr ? why : "no reason given"));
  }
  return Library{handle, file, std::move(version)};
}

// Looks up one function at the library's version; false, with `missing` saying which, if absent.
template <class Function>
bool look_up(const Library& library, const char* name, Function& into, std::string& missing) {
  // Asking for the version too rejects a file that has the name under another version only, whose
  // signature or struct layouts might differ from the headers compiled in.
  void* symbol = ::dlvsym(library.handle, name, library.version.c_str());
  if (symbol == nullptr) {
    missing = fmt::format("{} has no {}@{}", library.file, name, library.version);
    return false;
  }
  // The cast checks nothing; the type comes from the field passed as `into`, which the headers
  // declare.
  into = reinterpret_cast<Function>(symbol);
  return true;
}

}  // namespace

Files built_for() {
  return {fmt::format("libavcodec.so.{}", LIBAVCODEC_VERSION_MAJOR), fmt::format("libavutil.so.{}", LIBAVUTIL_VERSION_MAJOR)};
}

std::expected<Functions, std::string> open(const Files& files) {
  // libavutil first: libavcodec needs it, and its absence is the clearer message.
  auto avutil = open_library(files.avutil, fmt::format("LIBAVUTIL_{}", LIBAVUTIL_VERSION_MAJOR));
  if (!avutil) return std::unexpected(avutil.error());
  auto avcodec = open_library(files.avcodec, fmt::format("LIBAVCODEC_{}", LIBAVCODEC_VERSION_MAJOR));
  if (!avcodec) return std::unexpected(avcodec.error());
  Functions functions{};
  std::string missing;
// One name serves twice: #name is the string to look up, functions.name the field to fill. The
// return leaves open() itself.
#define VENLOX_FROM_AVUTIL(name) \
  if (!look_up(*avutil, #name, functions.name, missing)) return std::unexpected(missing);
#define VENLOX_FROM_AVCODEC(name) \
  if (!look_up(*avcodec, #name, functions.name, missing)) return std::unexpected(missing);
  VENLOX_AVUTIL_FUNCTIONS(VENLOX_FROM_AVUTIL)
  VENLOX_AVCODEC_FUNCTIONS(VENLOX_FROM_AVCODEC)
#undef VENLOX_FROM_AVUTIL
#undef VENLOX_FROM_AVCODEC
  return functions;
}

const Functions* functions() {
  // An empty result is stored as well, so a failed opening is not tried again before the process
  // restarts.
  static const std::optional<Functions> opened = []() -> std::optional<Functions> {
    auto result = open(built_for());
    if (!result) {
      core::diag_logf("[media] the video codec library is not available, so H.264 video cannot be decoded: {}",
                      result.error());
      return std::nullopt;
    }
    return *result;
  }();
  return opened ? &*opened : nullptr;
}

}  // namespace venlox::livekit::codec_library

// The definitions the WebRTC library links against. Each goes through to the library's own,
// or answers as the library does when it fails.
namespace codec = venlox::livekit::codec_library;

extern "C" {

AVBufferRef* av_buffer_create(uint8_t* data, size_t size, void (*free)(void* opaque, uint8_t* data), void* opaque,
                              int flags) {
  // Without a table `free` is not called, so the caller still owns `data`.
  const auto* f = codec::functions();
  return f != nullptr ? f->av_buffer_create(data, size, free, opaque, flags) : nullptr;
}

void* av_buffer_get_opaque(const AVBufferRef* buffer) {
  const auto* f = codec::functions();
  return f != nullptr ? f->av_buffer_get_opaque(buffer) : nullptr;
}

AVFrame* av_frame_alloc(void) {
  const auto* f = codec::functions();
  return f != nullptr ? f->av_frame_alloc() : nullptr;
}

void av_frame_free(AVFrame** frame) {
  // The table's presence never changes once decided, so without it av_frame_alloc has handed out
  // no frame that would need freeing here.
  if (const auto* f = codec::functions()) f->av_frame_free(frame);
}

void av_frame_unref(AVFrame* frame) {
  if (const auto* f = codec::functions()) f->av_frame_unref(frame);
}

int av_image_check_size(unsigned int width, unsigned int height, int log_offset, void* log_context) {
  const auto* f = codec::functions();
  return f != nullptr ? f->av_image_check_size(width, height, log_offset, log_context) : AVERROR(ENOSYS);
}

AVPacket* av_packet_alloc(void) {
  const auto* f = codec::functions();
  return f != nullptr ? f->av_packet_alloc() : nullptr;
}

void av_packet_free(AVPacket** packet) {
  if (const auto* f = codec::functions()) f->av_packet_free(packet);
}

void avcodec_align_dimensions(AVCodecContext* context, int* width, int* height) {
  // There is no result to carry an error: without a table, width and height keep the caller's
  // values.
  if (const auto* f = codec::functions()) f->avcodec_align_dimensions(context, width, height);
}

AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) {
  const auto* f = codec::functions();
  return f != nullptr ? f->avcodec_alloc_context3(codec) : nullptr;
}

const AVCodec* avcodec_find_decoder(enum AVCodecID id) {
  const auto* f = codec::functions();
  return f != nullptr ? f->avcodec_find_decoder(id) : nullptr;
}

void avcodec_free_context(AVCodecContext** context) {
  if (const auto* f = codec::functions()) f->avcodec_free_context(context);
}

int avcodec_open2(AVCodecContext* context, const AVCodec* codec, AVDictionary** options) {
  const auto* f = codec::functions();
  return f != nullptr ? f->avcodec_open2(context, codec, options) : AVERROR(ENOSYS);
}

int avcodec_receive_frame(AVCodecContext* context, AVFrame* frame) {
  const auto* f = codec::functions();
  // ENOSYS differs from EAGAIN and AVERROR_EOF, which a decoding loop takes as "send more" and
  // "finished", so this reads as a real failure.
  return f != nullptr ? f->avcodec_receive_frame(context, frame) : AVERROR(ENOSYS);
}

int avcodec_send_packet(AVCodecContext* context, const AVPacket* packet) {
  const auto* f = codec::functions();
  return f != nullptr ? f->avcodec_send_packet(context, packet) : AVERROR(ENOSYS);
}

}  // extern "C"
