/*
 * Carries encoded frames through WebRTC without decoding them. ReceiverTap copies a publisher's
 * frame into a RelayedFrame and passes it to its callback; video later enters
 * RelayVideoSource::deliver, which wraps it in a CarriedFrame picture, and PassThroughEncoder
 * unwraps that picture and emits the same bytes. Audio waits in AudioRelaySender's queue until the
 * sender's own next frame comes through Transform and is filled with it. The tap numbers the video
 * frames, and the encoder decides by those numbers whether a frame can follow the last. Locks
 * guard the tap's sizes and the audio queue.
 */
#include "relay_media.hpp"

#include <api/video/encoded_image.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_decoder.h>
#include <api/video_codecs/video_encoder.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <modules/video_coding/codecs/interface/common_constants.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <rtc_base/time_utils.h>

#include "venlox/sfu/relay_chain.hpp"

namespace venlox::sfu::relay {

namespace {

// The relay carries VP8 (publishers are answered down to it), so that is all it sends.
std::vector<webrtc::SdpVideoFormat> relayed_formats() { return {webrtc::SdpVideoFormat("VP8")}; }

class PassThroughEncoder : public webrtc::VideoEncoder {
 public:
  int InitEncode(const webrtc::VideoCodec*, const Settings&) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  // After this, Encode returns at its first check until a callback is registered again; chain_ is
  // left as it was.
  int32_t Release() override {
    callback_ = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters&) override {}

  int32_t Encode(const webrtc::VideoFrame& picture, const std::vector<webrtc::VideoFrameType>* frame_types) override {
    auto buffer = picture.video_frame_buffer();
    // Reporting success for a picture that is skipped keeps WebRTC from treating it as an encoder
    // failure. The kind is tested before the cast below, which relies on each native picture that
    // gets here being a CarriedFrame.
    if (!callback_ || buffer->type() != webrtc::VideoFrameBuffer::Type::kNative) return WEBRTC_VIDEO_CODEC_OK;
    const auto& carried = static_cast<const CarriedFrame&>(*buffer);
    const auto& frame = carried.frame();
    const bool key_wanted = frame_types != nullptr &&
                            std::find(frame_types->begin(), frame_types->end(), webrtc::VideoFrameType::kVideoFrameKey) !=
                                frame_types->end();
    // A delta frame after a gap would be decoded onto the wrong picture: it waits, with the
    // publisher asked for a key frame, as it is when the subscriber asks for one.
    const RelayDecision decision = relay_decision(chain_, frame.sequence, frame.key_frame, key_wanted);
    if (decision.ask_key_frame && carried.hooks().ask_key_frame) carried.hooks().ask_key_frame();
    if (!decision.send) return WEBRTC_VIDEO_CODEC_OK;
    webrtc::EncodedImage image;
    // Create copies the bytes, so the image does not depend on the shared RelayedFrame, which
    // other subscribers' encoders may be reading too.
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(frame.bytes.data(), frame.bytes.size()));
    image._frameType = frame.key_frame ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image._encodedWidth = static_cast<uint32_t>(frame.width);
    image._encodedHeight = static_cast<uint32_t>(frame.height);
    // Both times are the picture's, which deliver stamped on its way in; the publisher's own
    // timestamps are not carried over.
    image.SetTimestamp(picture.timestamp());
    image.capture_time_ms_ = picture.render_time_ms();
    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecVP8;
    info.codecSpecific.VP8.nonReference = false;
    info.codecSpecific.VP8.temporalIdx = webrtc::kNoTemporalIdx;
    info.codecSpecific.VP8.layerSync = false;
    info.codecSpecific.VP8.keyIdx = webrtc::kNoKeyIdx;
    callback_->OnEncodedImage(image, &info);
    if (carried.hooks().sent) carried.hooks().sent(frame.bytes.size());
    return WEBRTC_VIDEO_CODEC_OK;
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    // Without native support WebRTC would convert each picture through ToI420 first, and Encode
    // would be given a black I420 picture that it skips. Scaling is off because the frame's size
    // is fixed by its bytes, and a trusted rate controller keeps WebRTC's own frame dropper from
    // removing frames.
    info.supports_native_handle = true;
    info.implementation_name = "relay pass-through";
    info.scaling_settings = webrtc::VideoEncoder::ScalingSettings::kOff;
    info.has_trusted_rate_controller = true;
    return info;
  }

 private:
  webrtc::EncodedImageCallback* callback_ = nullptr;
  RelayChain chain_;
};

class PassThroughEncoders : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return relayed_formats(); }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat&) override {
    return std::make_unique<PassThroughEncoder>();
  }
};

// Decodes nothing and says all is well, so the receive side never asks for a key frame of
// its own (only a subscriber's request reaches the publisher).
class DiscardingDecoder : public webrtc::VideoDecoder {
 public:
  bool Configure(const Settings&) override { return true; }
  int32_t Decode(const webrtc::EncodedImage&, bool, int64_t) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback*) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
};

class DiscardingDecoders : public webrtc::VideoDecoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return builtin_->GetSupportedFormats(); }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat&) override {
    return std::make_unique<DiscardingDecoder>();
  }

 private:
  // The receive side takes its codec list from the package's own decoders (a shorter list
  // leaves the receive stream without a decoder); the answer is cut to VP8 separately.
  std::unique_ptr<webrtc::VideoDecoderFactory> builtin_ = webrtc::CreateBuiltinVideoDecoderFactory();
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoderFactory> pass_through_encoders() { return std::make_unique<PassThroughEncoders>(); }
std::unique_ptr<webrtc::VideoDecoderFactory> discarding_decoders() { return std::make_unique<DiscardingDecoders>(); }

rtc::scoped_refptr<webrtc::I420BufferInterface> CarriedFrame::ToI420() {
  // I420 halves its chroma planes, so a side is kept at 2 or more: a 0 by 0 frame gives a 2 by 2
  // picture and 640 by 360 stays as it is.
  auto black = webrtc::I420Buffer::Create(std::max(width(), 2), std::max(height(), 2));
  webrtc::I420Buffer::SetBlack(black.get());
  return black;
}

void RelayVideoSource::deliver(std::shared_ptr<const RelayedFrame> frame, std::shared_ptr<const SenderHooks> hooks) {
  if (frame->width <= 0 || frame->height <= 0) return;  // nothing to size the stream by yet
  // The size was read above because the move leaves frame null.
  auto buffer = rtc::make_ref_counted<CarriedFrame>(std::move(frame), std::move(hooks));
  sinks_.OnFrame(webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(rtc::TimeMicros()).build());
}

void ReceiverTap::Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  auto copy = std::make_shared<RelayedFrame>();
  copy->video = video_;
  const auto data = frame->GetData();
  copy->bytes.assign(data.begin(), data.end());
  if (video_) {
    std::lock_guard guard(lock_);
    const auto& picture = static_cast<const webrtc::TransformableVideoFrameInterface&>(*frame);
    copy->key_frame = picture.IsKeyFrame();
    // Sizes are taken from key frames and kept: a key frame of 640 by 360 gives its size to the
    // delta frames after it. Until the first one with a width, frames go out as 0 by 0 and deliver
    // skips them.
    if (copy->key_frame && picture.GetMetadata().GetWidth() > 0) {
      width_ = picture.GetMetadata().GetWidth();
      height_ = picture.GetMetadata().GetHeight();
    }
    copy->width = width_;
    copy->height = height_;
    // Numbered before anything can drop the frame, so the first is 1 and a frame lost later shows
    // as a missing number.
    copy->sequence = ++taken_count_;
  }
  // Called with the lock released, so the callback may take locks of its own. The copy leaves
  // first and the original then continues to the receiver's decoder.
  taken_(std::move(copy));
  hand_back(std::move(frame));
}

void AudioRelaySender::queue(std::shared_ptr<const RelayedFrame> frame) {
  std::lock_guard guard(lock_);
  queue_relayed(waiting_, std::move(frame), RelayClock::now());
}

void AudioRelaySender::Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  std::shared_ptr<const RelayedFrame> relayed;
  {
    std::lock_guard guard(lock_);
    relayed = take_relayed(waiting_, RelayClock::now());
    // Returning here destroys the frame, so the encoder's silence is not sent.
    if (!relayed) return;
  }
  frame->SetData(rtc::ArrayView<const std::uint8_t>(relayed->bytes.data(), relayed->bytes.size()));
  hand_back(std::move(frame));
  if (sent_) sent_(relayed->bytes.size());
}

}  // namespace venlox::sfu::relay
