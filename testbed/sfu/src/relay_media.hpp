#pragma once
// How the room server relays media without reading it. Each encoded frame is taken from a
// publisher's receiver before any decoder (video then goes on to a decoder that discards it,
// so the receiving side never times out asking for key frames) and is re-sent to each
// subscriber unchanged: video through a pass-through in place of an encoder, which hands on
// the frame its picture carries while the subscriber can decode it (`relay_chain.hpp`); audio
// by putting the relayed bytes in place of what the sender's encoder made of silence. A
// subscriber's key-frame request travels back to the publisher. Includes WebRTC headers: only
// the server's WebRTC-facing sources include it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "venlox/livekit/webrtc_deleters.hpp"  // before any WebRTC header

#include <api/frame_transformer_interface.h>
#include <api/media_stream_interface.h>
#include <api/notifier.h>
#include <api/video/video_frame_buffer.h>
#include <api/video_codecs/video_decoder_factory.h>
#include <api/video_codecs/video_encoder_factory.h>
#include <media/base/video_broadcaster.h>

#include "venlox/livekit/post_gate.hpp"
#include "venlox/livekit/webrtc_glue.hpp"
#include "venlox/sfu/peer_link.hpp"
#include "venlox/sfu/relay_queue.hpp"

namespace venlox::sfu::relay {

// Video encoders that send what the pictures carry, and decoders that drop what they get.
std::unique_ptr<webrtc::VideoEncoderFactory> pass_through_encoders();
std::unique_ptr<webrtc::VideoDecoderFactory> discarding_decoders();

// What a relayed frame's sender tells the relay: a key frame is wanted, bytes went out.
struct SenderHooks {
  std::function<void()> ask_key_frame;
  std::function<void(std::size_t bytes)> sent;
};

// A picture that is an encoded frame: the pass-through encoder sends its bytes as they are.
// Anything else that looks at it sees a black picture of its size.
class CarriedFrame : public webrtc::VideoFrameBuffer {
 public:
  CarriedFrame(std::shared_ptr<const RelayedFrame> frame, std::shared_ptr<const SenderHooks> hooks)
      : frame_(std::move(frame)), hooks_(std::move(hooks)) {}
  Type type() const override { return Type::kNative; }
  int width() const override { return frame_->width; }
  int height() const override { return frame_->height; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;

  const RelayedFrame& frame() const { return *frame_; }
  const SenderHooks& hooks() const { return *hooks_; }

 private:
  std::shared_ptr<const RelayedFrame> frame_;
  std::shared_ptr<const SenderHooks> hooks_;
};

// A video source fed by relayed frames; it ignores what sinks ask for (nothing is scaled).
class RelayVideoSource : public webrtc::Notifier<webrtc::VideoTrackSourceInterface> {
 public:
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }
  bool GetStats(Stats*) override { return false; }
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, const rtc::VideoSinkWants& wants) override {
    sinks_.AddOrUpdateSink(sink, wants);
  }
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override { sinks_.RemoveSink(sink); }
  bool SupportsEncodedOutput() const override { return false; }
  void GenerateKeyFrame() override {}
  void AddEncodedSink(rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame>*) override {}
  void RemoveEncodedSink(rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame>*) override {}

  void deliver(std::shared_ptr<const RelayedFrame> frame, std::shared_ptr<const SenderHooks> hooks);

 private:
  rtc::VideoBroadcaster sinks_;
};

// On a publisher's receiver: copies every encoded frame out, then lets it go on.
class ReceiverTap : public livekit::webrtc_glue::TransformerCallbacks {
 public:
  using Taken = std::function<void(std::shared_ptr<const RelayedFrame>)>;
  ReceiverTap(bool video, Taken taken) : video_(video), taken_(std::move(taken)) {}
  ~ReceiverTap() override = default;
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;

 private:
  const bool video_;
  Taken taken_;
  std::mutex lock_;
  int width_ = 0;  // of the last key frame: delta frames do not say
  int height_ = 0;
  std::uint64_t taken_count_ = 0;
};

// On a subscriber's audio sender: each frame the encoder made of silence leaves carrying the
// oldest relayed frame that is not stale (`take_relayed`) instead; with none waiting, nothing
// leaves.
class AudioRelaySender : public livekit::webrtc_glue::TransformerCallbacks {
 public:
  explicit AudioRelaySender(std::function<void(std::size_t bytes)> sent) : sent_(std::move(sent)) {}
  void queue(std::shared_ptr<const RelayedFrame> frame);
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;

 private:
  std::function<void(std::size_t)> sent_;
  std::mutex lock_;
  RelayQueue waiting_;
};

}  // namespace venlox::sfu::relay
