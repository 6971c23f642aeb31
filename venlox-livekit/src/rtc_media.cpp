/*
 * Carries raw media between the program and WebRTC in both directions. Outgoing samples and
 * pictures are checked for exact size, then handed synchronously to a WebRTC source held through a
 * shared Impl, so a pusher or another holder can outlive the public handle. Incoming audio and
 * video are converted to 48 kHz mono frames and tightly packed I420 pictures, then posted through
 * a gate to a stream. CryptorTransformer sits on the encoded frames between those ends, sealing
 * when sending and opening when receiving, and passes on only frames for which that succeeded. The
 * last part builds the peer connection factory, with an audio device that records nothing and
 * discards what it plays.
 */
#include "rtc_media.hpp"

#include "venlox/livekit/webrtc_glue.hpp"

#include <algorithm>
#include <vector>

#include <api/audio_codecs/audio_decoder_factory_template.h>
#include <api/audio_codecs/audio_encoder_factory_template.h>
#include <api/audio_codecs/opus/audio_decoder_opus.h>
#include <api/audio_codecs/opus/audio_encoder_opus.h>
#include <api/audio_options.h>
#include <api/create_peerconnection_factory.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <modules/audio_device/include/test_audio_device.h>
#include <openssl/err.h>
#include <p2p/base/default_ice_transport_factory.h>
#include <api/video/i420_buffer.h>
#include <rtc_base/time_utils.h>

namespace venlox::livekit {

namespace {

// Rounds up, because I420 keeps a chroma sample for an odd last column or row: a side of 5 gives
// 3. The picture checks, the blank picture and the receiving sink share it, so their plane sizes
// agree.
std::size_t chroma(int side) { return static_cast<std::size_t>((side + 1) / 2); }

// An audio source that is nothing but its sinks: each pushed frame goes straight to them.
class PushedAudioSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  // The pointer is borrowed, so a sink has to be removed before it is destroyed. A sink added
  // twice is stored twice and hears each frame twice.
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard guard(lock_);
    sinks_.push_back(sink);
  }
  // Drops each entry for this sink. Since deliver holds the same lock while it calls the sinks, no
  // delivery to this one is still running once this returns.
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard guard(lock_);
    std::erase(sinks_, sink);
  }
  // The sound was processed before it came here; WebRTC's own processing stays off.
  const cricket::AudioOptions options() const override {
    cricket::AudioOptions options;
    options.echo_cancellation = false;
    options.auto_gain_control = false;
    options.noise_suppression = false;
    options.highpass_filter = false;
    return options;
  }
  // Runs the sinks on the caller's thread with the lock held, so a slow sink delays the pusher. A
  // sink must not add or remove sinks from inside OnData, as the mutex is not recursive. With one
  // channel, the sample count is also the frame count.
  void deliver(std::span<const std::int16_t> samples) {
    std::lock_guard guard(lock_);
    for (auto* sink : sinks_) sink->OnData(samples.data(), 16, kAudioSampleRate, 1, samples.size());
  }

 private:
  std::mutex lock_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
};

// Gives pushed frames a way into the base class, whose OnFrame is protected and passes them on to
// the track's sinks. The screencast flag is fixed at construction.
class PushedVideoSource : public rtc::AdaptedVideoTrackSource {
 public:
  explicit PushedVideoSource(bool screencast) : screencast_(screencast) {}
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return screencast_; }
  absl::optional<bool> needs_denoising() const override { return false; }
  void deliver(const webrtc::VideoFrame& frame) { OnFrame(frame); }

 private:
  const bool screencast_;
};

}  // namespace

struct LocalAudioSource::Impl {
  rtc::scoped_refptr<PushedAudioSource> source = rtc::make_ref_counted<PushedAudioSource>();
};

struct LocalVideoSource::Impl {
  explicit Impl(bool screencast) : source(rtc::make_ref_counted<PushedVideoSource>(screencast)) {}
  rtc::scoped_refptr<PushedVideoSource> source;
};

std::shared_ptr<LocalAudioSource> LocalAudioSource::create() {
  return std::shared_ptr<LocalAudioSource>(new LocalAudioSource(std::make_shared<Impl>()));
}
LocalAudioSource::~LocalAudioSource() = default;

// Accepts exactly one frame of kAudioFrameSamples; other lengths return false and nothing is
// delivered. True means the frame went to the sinks present at that moment, even if there were
// none.
bool LocalAudioSource::push(std::span<const std::int16_t> samples) {
  if (samples.size() != kAudioFrameSamples) return false;
  impl_->source->deliver(samples);
  return true;
}

std::function<bool(std::span<const std::int16_t>)> LocalAudioSource::pusher() {
  // Holds the source itself, not this handle: a track may outlive the handle it came from.
  return [impl = impl_](std::span<const std::int16_t> samples) {
    if (samples.size() != kAudioFrameSamples) return false;
    impl->source->deliver(samples);
    return true;
  };
}

std::shared_ptr<LocalVideoSource> LocalVideoSource::create(bool screencast) {
  return std::shared_ptr<LocalVideoSource>(new LocalVideoSource(std::make_shared<Impl>(screencast)));
}
LocalVideoSource::~LocalVideoSource() = default;

bool LocalVideoSource::push(const I420Picture& picture) {
  // Has to come before the casts below, where a negative side would turn into a huge unsigned
  // size.
  if (picture.width <= 0 || picture.height <= 0) return false;
  const auto luma = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
  const auto plane = chroma(picture.width) * chroma(picture.height);
  // The copy below gets bare pointers and trusts the dimensions, so this check is what keeps it
  // from reading past a plane. A 5 by 3 picture needs 15 luma bytes and 3 * 2 = 6 bytes in each
  // chroma plane.
  if (picture.y.size() != luma || picture.u.size() != plane || picture.v.size() != plane) return false;
  const int chroma_stride = static_cast<int>(chroma(picture.width));
  auto buffer = webrtc::I420Buffer::Copy(picture.width, picture.height, picture.y.data(), picture.width,
                                         picture.u.data(), chroma_stride, picture.v.data(), chroma_stride);
  // Zero stands for "no timestamp" and is replaced by the current time, so a caller cannot ask for
  // a literal time of zero.
  const std::int64_t at = picture.timestamp_us != 0 ? picture.timestamp_us : rtc::TimeMicros();
  impl_->source->deliver(webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(at).build());
  return true;
}

// Luma 16 with both chroma planes at 128 is black in limited-range YUV. Negative sides become 0
// and give empty planes, a picture that LocalVideoSource::push refuses.
I420Picture blank_picture(int width, int height) {
  I420Picture picture;
  picture.width = std::max(width, 0);
  picture.height = std::max(height, 0);
  picture.y.assign(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height), 16);
  picture.u.assign(chroma(picture.width) * chroma(picture.height), 128);
  picture.v.assign(chroma(picture.width) * chroma(picture.height), 128);
  return picture;
}

std::string_view video_codec_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::vp8: return "VP8";
    case VideoCodec::vp9: return "VP9";
    case VideoCodec::h264: return "H264";
    case VideoCodec::av1: return "AV1";
    case VideoCodec::h265: return "H265";
  }
  // Reached only by a value outside the cases above, such as one cast from an integer.
  return "VP8";
}

}  // namespace venlox::livekit

namespace venlox::livekit::detail {

// Both overloads return a borrowed pointer without adding a reference, so the source has to be
// kept alive while the pointer is used.
webrtc::AudioSourceInterface* webrtc_source(const LocalAudioSource& source) { return source.impl().source.get(); }
webrtc::VideoTrackSourceInterface* webrtc_source(const LocalVideoSource& source) { return source.impl().source.get(); }

void AudioSinkAdapter::OnData(const void* audio_data, int bits_per_sample, int sample_rate, size_t number_of_channels,
                              size_t number_of_frames) {
  // Also protects the arithmetic below: the channel count and the rate are divisors, and
  // number_of_frames - 1 would wrap around for an empty block.
  if (bits_per_sample != 16 || sample_rate <= 0 || number_of_channels == 0 || number_of_frames == 0) return;
  const auto* in = static_cast<const std::int16_t*>(audio_data);
  // Downmix to mono, then bring the rate to 48 kHz by linear interpolation (Opus decodes at
  // 48 kHz already, so this is usually a plain copy).
  std::vector<std::int32_t> mono(number_of_frames);
  for (std::size_t i = 0; i < number_of_frames; ++i) {
    // Summed in 32 bits because two loud channels overflow 16: 30000 + 30000 = 60000, which
    // averages back to 30000.
    std::int32_t sum = 0;
    for (std::size_t c = 0; c < number_of_channels; ++c) sum += in[i * number_of_channels + c];
    mono[i] = sum / static_cast<std::int32_t>(number_of_channels);
  }
  AudioFrame frame;
  // Multiplies before dividing to keep the integer result exact: 441 frames at 44100 Hz give 480,
  // and 160 at 16000 Hz also give 480.
  const std::size_t out_count = number_of_frames * static_cast<std::size_t>(kAudioSampleRate) / static_cast<std::size_t>(sample_rate);
  frame.samples.resize(out_count);
  for (std::size_t i = 0; i < out_count; ++i) {
    const double at = static_cast<double>(i) * sample_rate / kAudioSampleRate;
    // Each block is resampled alone, with no samples kept from the previous one, so positions past
    // the last input hold its value. From 160 frames at 16000 Hz, output 1 lies at 0.33 between
    // inputs 0 and 1, while output 479 lies at 159.67 and uses input 159 on both sides. At 48 kHz
    // t is 0 and each sample passes unchanged.
    const auto left = std::min(static_cast<std::size_t>(at), number_of_frames - 1);
    const auto right = std::min(left + 1, number_of_frames - 1);
    const double t = at - static_cast<double>(left);
    frame.samples[i] = static_cast<std::int16_t>(std::clamp(mono[left] * (1 - t) + mono[right] * t, -32768.0, 32767.0));
  }
  // The task carries its own copy of stream_ and the finished frame, so it does not touch this
  // adapter when it runs. It is mutable so that the frame can be moved out of it.
  gate_.post([stream = stream_, frame = std::move(frame)]() mutable { stream->push(std::move(frame)); });
}

void VideoSinkAdapter::OnFrame(const webrtc::VideoFrame& frame) {
  // The decoder may deliver another pixel format or a native buffer; a frame that cannot be
  // converted is dropped.
  auto i420 = frame.video_frame_buffer()->ToI420();
  if (!i420) return;
  I420Picture picture;
  picture.width = i420->width();
  picture.height = i420->height();
  picture.timestamp_us = frame.timestamp_us();
  // Copies row by row because a decoder's stride may be wider than the picture. With width 5 and
  // stride 64, row 2 is read from byte 128 and written at byte 10. The packed result has the plane
  // sizes that LocalVideoSource::push checks for.
  const auto copy_plane = [](const std::uint8_t* data, int stride, std::size_t width, std::size_t height) {
    std::vector<std::uint8_t> out(width * height);
    for (std::size_t row = 0; row < height; ++row) {
      std::copy_n(data + row * static_cast<std::size_t>(stride), width, out.begin() + static_cast<std::ptrdiff_t>(row * width));
    }
    return out;
  };
  picture.y = copy_plane(i420->DataY(), i420->StrideY(), static_cast<std::size_t>(picture.width), static_cast<std::size_t>(picture.height));
  picture.u = copy_plane(i420->DataU(), i420->StrideU(), chroma(picture.width), chroma(picture.height));
  picture.v = copy_plane(i420->DataV(), i420->StrideV(), chroma(picture.width), chroma(picture.height));
  gate_.post([stream = stream_, picture = std::move(picture)]() mutable { stream->push(std::move(picture)); });
}

// Matches without regard to case. Names not listed, AV1 and H265 among them, become
// FrameCodec::other. The lambda takes an unsigned char because std::tolower is undefined for
// negative values.
FrameCodec frame_codec_of_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "opus") return FrameCodec::opus;
  if (lower == "vp8") return FrameCodec::vp8;
  if (lower == "vp9") return FrameCodec::vp9;
  if (lower == "h264") return FrameCodec::h264;
  return FrameCodec::other;
}

// Owns the frame throughout: an early return destroys it, and only a frame whose payload was
// replaced reaches hand_back.
void CryptorTransformer::Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  FrameInfo info;
  if (video_) {
    // The cast is unchecked, so video_ has to match the kind of stream this transformer is
    // attached to.
    const auto& picture = static_cast<const webrtc::TransformableVideoFrameInterface&>(*frame);
    info.codec = codec_of(frame->GetPayloadType());
    info.key_frame = picture.IsKeyFrame();
  } else {
    info.codec = FrameCodec::opus;
  }
  // A view into the frame's own payload, not a copy, so it must be fully used before SetData
  // replaces that payload.
  const auto data = frame->GetData();
  const crypto::ByteView bytes(data.data(), data.size());
  if (sending_) {
    // sealed_ is a working buffer reused between calls. The lock lasts through SetData so that
    // another call cannot overwrite the sealed bytes before the frame has taken them.
    std::lock_guard guard(sealed_lock_);
    const auto sealed = cryptor_->seal_into(info, bytes, sealed_);
    if (!sealed) return;  // dropped; the cryptor reported why
    frame->SetData(rtc::ArrayView<const std::uint8_t>(sealed->data(), sealed->size()));
  } else {
    const auto opened = cryptor_->open(info, bytes);
    if (!opened) return;  // dropped; the cryptor reported why
    frame->SetData(rtc::ArrayView<const std::uint8_t>(opened->data(), opened->size()));
  }
  hand_back(std::move(frame));
}

// Replaces the whole table instead of merging, so a payload type absent from the new one falls
// back to expected_. It uses a different lock from the sealing buffer, so an update does not wait
// for a frame being sealed.
void CryptorTransformer::set_payload_codecs(std::map<int, FrameCodec> codecs) {
  std::lock_guard guard(lock_);
  codecs_ = std::move(codecs);
}

FrameCodec CryptorTransformer::codec_of(std::uint8_t payload_type) const {
  std::lock_guard guard(lock_);
  const auto found = codecs_.find(payload_type);
  // With a table of only 96 to vp8, type 96 gives vp8 and type 97 gives expected_. The same
  // happens for all types while the table is empty.
  return found == codecs_.end() ? expected_ : found->second;
}

}  // namespace venlox::livekit::detail

namespace venlox::livekit::webrtc_glue {

namespace {

// WebRTC starts the device's recording as soon as anything sends audio, and the device insists
// on a capturer then. Ours captures nothing and says so at once, which ends the recording:
// local audio comes only from the pushed sources, never mixed with a device's.
class NoCapture : public webrtc::TestAudioDeviceModule::Capturer {
 public:
  int SamplingFrequency() const override { return kAudioSampleRate; }
  int NumChannels() const override { return 1; }
  bool Capture(rtc::BufferT<int16_t>* buffer) override {
    buffer->Clear();
    return false;
  }
};

// Hands the library's own ICE transport on; released (on the network thread, right after the
// connection's DTLS transport) it leaves that thread's OpenSSL error queue empty.
class ErrorClearingIceTransport : public webrtc::IceTransportInterface {
 public:
  explicit ErrorClearingIceTransport(rtc::scoped_refptr<webrtc::IceTransportInterface> inner) : inner_(std::move(inner)) {}
  ~ErrorClearingIceTransport() override {
    // Released by hand because members are destroyed only after the destructor body. Left to that,
    // errors raised while the inner transport shuts down would be queued after the clearing below.
    // OpenSSL keeps this queue per thread, and leftovers can make a later TLS call on another
    // connection look failed.
    inner_ = nullptr;
    ERR_clear_error();
  }
  cricket::IceTransportInternal* internal() override { return inner_->internal(); }

 private:
  rtc::scoped_refptr<webrtc::IceTransportInterface> inner_;
};

// Lets the library's default factory build each transport and wraps the result, so connections get
// the usual ICE behaviour plus the cleanup on release.
class ErrorClearingIceTransports : public webrtc::IceTransportFactory {
 public:
  rtc::scoped_refptr<webrtc::IceTransportInterface> CreateIceTransport(const std::string& transport_name, int component,
                                                                       webrtc::IceTransportInit init) override {
    return rtc::make_ref_counted<ErrorClearingIceTransport>(
        library_.CreateIceTransport(transport_name, component, std::move(init)));
  }

 private:
  webrtc::DefaultIceTransportFactory library_;
};

}  // namespace

std::unique_ptr<webrtc::IceTransportFactory> error_clearing_ice_transports() {
  return std::make_unique<ErrorClearingIceTransports>();
}

// The threads are borrowed and have to outlive the factory. A null video encoder or decoder
// factory selects WebRTC's built-in one, and the two nulls at the end leave the audio mixer and
// audio processing to the library's defaults.
rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> media_factory(
    rtc::Thread* network, rtc::Thread* worker, rtc::Thread* signaling, webrtc::TaskQueueFactory* task_queues,
    std::unique_ptr<webrtc::VideoEncoderFactory> video_encoders, std::unique_ptr<webrtc::VideoDecoderFactory> video_decoders) {
  // Remote audio reaches the per-track sinks only while something pulls playout: this
  // device pulls every 10 ms and drops the mix (the program's own mixer plays), and it
  // records nothing.
  auto device = worker->BlockingCall([task_queues] {
    return webrtc::TestAudioDeviceModule::Create(task_queues, std::make_unique<NoCapture>(),
                                                 webrtc::TestAudioDeviceModule::CreateDiscardRenderer(kAudioSampleRate, 1));
  });
  // Rooms speak Opus only: the package's built-in audio set leaves it out, so it is named.
  return webrtc::CreatePeerConnectionFactory(network, worker, signaling, device,
                                             webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus>(),
                                             webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(),
                                             video_encoders ? std::move(video_encoders) : webrtc::CreateBuiltinVideoEncoderFactory(),
                                             video_decoders ? std::move(video_decoders) : webrtc::CreateBuiltinVideoDecoderFactory(),
                                             nullptr, nullptr);
}

webrtc::AudioSourceInterface* audio_source_of(const LocalAudioSource& source) { return detail::webrtc_source(source); }

}  // namespace venlox::livekit::webrtc_glue
