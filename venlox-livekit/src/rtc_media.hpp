#pragma once
// The WebRTC side of room media: the pushed audio and video sources, the sinks that copy
// remote frames out, and the frame transformer that runs our frame cryptor on every encoded
// frame. Includes WebRTC headers: only the library's WebRTC-facing sources include it.
#include <map>
#include <memory>
#include <mutex>

#include "venlox/livekit/webrtc_deleters.hpp"  // before any WebRTC header

#include <api/frame_transformer_interface.h>
#include <api/media_stream_interface.h>
#include <api/notifier.h>
#include <api/video/video_frame.h>
#include <api/video/video_sink_interface.h>
#include <media/base/adapted_video_track_source.h>

#include "venlox/livekit/frame_crypt.hpp"
#include "venlox/livekit/media.hpp"
#include "venlox/livekit/post_gate.hpp"
#include "venlox/livekit/webrtc_glue.hpp"

namespace venlox::livekit::detail {

webrtc::AudioSourceInterface* webrtc_source(const LocalAudioSource& source);
webrtc::VideoTrackSourceInterface* webrtc_source(const LocalVideoSource& source);

// Remote audio as 48 kHz mono frames: each callback's samples are copied, downmixed and
// resampled on WebRTC's thread, then handed over through the gate.
class AudioSinkAdapter : public webrtc::AudioTrackSinkInterface {
 public:
  AudioSinkAdapter(PostGate gate, std::shared_ptr<RemoteAudioStream> stream)
      : gate_(std::move(gate)), stream_(std::move(stream)) {}
  void OnData(const void* audio_data, int bits_per_sample, int sample_rate, size_t number_of_channels,
              size_t number_of_frames) override;
  int NumPreferredChannels() const override { return 1; }

 private:
  PostGate gate_;
  std::shared_ptr<RemoteAudioStream> stream_;
};

class VideoSinkAdapter : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  VideoSinkAdapter(PostGate gate, std::shared_ptr<RemoteVideoStream> stream)
      : gate_(std::move(gate)), stream_(std::move(stream)) {}
  void OnFrame(const webrtc::VideoFrame& frame) override;

 private:
  PostGate gate_;
  std::shared_ptr<RemoteVideoStream> stream_;
};

// Seals (sending) or opens (receiving) every encoded frame of one sender or receiver. The
// codec of a frame comes from its payload type, as the last negotiation mapped them; audio
// is Opus. A frame that cannot be sealed or opened is dropped: it never leaves in the clear
// and never reaches a decoder as noise.
class CryptorTransformer : public webrtc_glue::TransformerCallbacks {
 public:
  // `expected` is the codec taken until the negotiation's payload types are known.
  CryptorTransformer(std::shared_ptr<FrameCryptor> cryptor, bool sending, bool video, FrameCodec expected)
      : cryptor_(std::move(cryptor)), sending_(sending), video_(video), expected_(expected) {}

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;

  void set_payload_codecs(std::map<int, FrameCodec> codecs);
  const std::shared_ptr<FrameCryptor>& cryptor() const { return cryptor_; }

 private:
  FrameCodec codec_of(std::uint8_t payload_type) const;

  std::shared_ptr<FrameCryptor> cryptor_;
  const bool sending_;
  const bool video_;
  const FrameCodec expected_;
  mutable std::mutex lock_;
  std::map<int, FrameCodec> codecs_;
  // A sender seals every frame into this one buffer, which the frame then copies from, so
  // no frame other than an H.264 one (whose units are escaped into copies of their own)
  // allocates or clears memory of its own.
  std::mutex sealed_lock_;
  crypto::Bytes sealed_;
};

// The frame codec a negotiated codec name ("VP8", "opus", ...) stands for.
FrameCodec frame_codec_of_name(std::string_view name);

}  // namespace venlox::livekit::detail
