#pragma once
// The video codec library (libavcodec with libavutil), opened on its first use.
//
// The WebRTC library decodes H.264 with libavcodec. Linked as usual, the two libraries bring
// some thirty more (every encoder they were built with, hardware video, image formats), and
// the dynamic loader maps and binds all of them before main: a sixth of the time to the first
// window, for a decoder that is made only once a call receives H.264 video. So the program
// does not link them. codec_library.cpp defines the few functions the WebRTC library calls,
// with the libraries' own declarations; the first call opens both libraries and looks up
// every function once, and each call goes through to the library's own.
//
// When the libraries cannot be opened, the functions answer as the library does when it
// fails (no decoder, no frame, AVERROR(ENOSYS)), so the decoder's set-up fails and the call
// goes on without H.264 video; the reason is logged once.
#include <expected>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace venlox::livekit::codec_library {

// The library's functions the WebRTC library calls.
struct Functions {
  decltype(&::av_buffer_create) av_buffer_create;
  decltype(&::av_buffer_get_opaque) av_buffer_get_opaque;
  decltype(&::av_frame_alloc) av_frame_alloc;
  decltype(&::av_frame_free) av_frame_free;
  decltype(&::av_frame_unref) av_frame_unref;
  decltype(&::av_image_check_size) av_image_check_size;
  decltype(&::av_packet_alloc) av_packet_alloc;
  decltype(&::av_packet_free) av_packet_free;
  decltype(&::avcodec_align_dimensions) avcodec_align_dimensions;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
  decltype(&::avcodec_find_decoder) avcodec_find_decoder;
  decltype(&::avcodec_free_context) avcodec_free_context;
  decltype(&::avcodec_open2) avcodec_open2;
  decltype(&::avcodec_receive_frame) avcodec_receive_frame;
  decltype(&::avcodec_send_packet) avcodec_send_packet;
};

// The two files the build's headers describe ("libavcodec.so.59", "libavutil.so.57").
struct Files {
  std::string avcodec;
  std::string avutil;
};
Files built_for();

// Opens the two files and looks up each function at the symbol version of the build's
// headers. The error names the file or the function that could not be had. The libraries stay
// open for the life of the process.
std::expected<Functions, std::string> open(const Files& files);

// The process's functions, opened on the first call (once, whichever thread calls first);
// nullptr when they could not be, after one log line saying why.
const Functions* functions();

}  // namespace venlox::livekit::codec_library
