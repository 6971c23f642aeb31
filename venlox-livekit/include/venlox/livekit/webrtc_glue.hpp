#pragma once
// Small pieces every WebRTC-facing source needs alike: trickled candidates to and from their
// JSON form, description callbacks as lambdas, and an error's text. This header includes the
// WebRTC headers: include it only from the few sources that already compile them (they must
// be seen with the library's debug-check setting).
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "venlox/livekit/webrtc_deleters.hpp"  // before any WebRTC header

#include <api/frame_transformer_interface.h>
#include <api/ice_transport_interface.h>
#include <api/jsep.h>
#include <api/task_queue/task_queue_factory.h>
#include <api/video_codecs/video_decoder_factory.h>
#include <api/video_codecs/video_encoder_factory.h>
#include <rtc_base/thread.h>
#include <api/peer_connection_interface.h>
#include <api/rtc_error.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <nlohmann/json.hpp>

#include "venlox/livekit/media.hpp"

namespace venlox::livekit::webrtc_glue {

// A peer-connection factory with the media engine rooms use: Opus, the video codecs this
// build encodes (or the given ones), no audio processing of WebRTC's own, and an audio device
// that pulls remote playout every 10 ms and drops it. `task_queues` must outlive the factory.
rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> media_factory(
    rtc::Thread* network, rtc::Thread* worker, rtc::Thread* signaling, webrtc::TaskQueueFactory* task_queues,
    std::unique_ptr<webrtc::VideoEncoderFactory> video_encoders = nullptr,
    std::unique_ptr<webrtc::VideoDecoderFactory> video_decoders = nullptr);

// The ICE transports every peer connection is given. OpenSSL keeps its errors per thread,
// every connection's DTLS runs on the one network thread, and the library never clears that
// queue: closing a connection whose DTLS handshake has not finished leaves a "shutdown while
// in init" error behind, and the next read of another connection that finds no data takes it
// for its own failure, which ends that connection (another room of the same process). A
// connection's ICE transport is released right after its DTLS transport, on that thread, so
// these clear the queue then.
std::unique_ptr<webrtc::IceTransportFactory> error_clearing_ice_transports();

// A frame transformer's way back into WebRTC: the callback a frame is handed to once
// transformed, one per SSRC where the stream registers so (video senders), else one for all.
class TransformerCallbacks : public webrtc::FrameTransformerInterface {
 public:
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    std::lock_guard guard(callbacks_lock_);
    callback_ = std::move(callback);
  }
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override {
    std::lock_guard guard(callbacks_lock_);
    by_ssrc_[ssrc] = std::move(callback);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard guard(callbacks_lock_);
    callback_ = nullptr;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
    std::lock_guard guard(callbacks_lock_);
    by_ssrc_.erase(ssrc);
  }

 protected:
  // Passes the frame on; dropped when nothing is registered for it.
  void hand_back(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    {
      std::lock_guard guard(callbacks_lock_);
      const auto own = by_ssrc_.find(frame->GetSsrc());
      callback = own != by_ssrc_.end() ? own->second : callback_;
    }
    if (callback) callback->OnTransformedFrame(std::move(frame));
  }

 private:
  std::mutex callbacks_lock_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;
  std::map<uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> by_ssrc_;
};

// The WebRTC source behind a pushed audio source.
webrtc::AudioSourceInterface* audio_source_of(const LocalAudioSource& source);

// A candidate as its JSON init {"candidate", "sdpMid", "sdpMLineIndex"}; none when the
// candidate has no text form.
inline std::optional<std::string> candidate_init_json(const webrtc::IceCandidateInterface& candidate) {
  std::string line;
  if (!candidate.ToString(&line)) return std::nullopt;
  if (!line.starts_with("candidate:")) line = "candidate:" + line;
  const nlohmann::json init = {
      {"candidate", line}, {"sdpMid", candidate.sdp_mid()}, {"sdpMLineIndex", candidate.sdp_mline_index()}};
  return init.dump();
}

// The candidate of a JSON init; a null one for the end-of-candidates marker (an empty line).
inline std::expected<std::unique_ptr<webrtc::IceCandidateInterface>, std::string> candidate_from_init(
    const std::string& init_json) {
  const auto init = nlohmann::json::parse(init_json, nullptr, false);
  if (!init.is_object() || !init.contains("candidate") || !init["candidate"].is_string()) {
    return std::unexpected(std::string("a candidate is a JSON object with \"candidate\""));
  }
  const std::string line = init["candidate"].get<std::string>();
  if (line.empty()) return nullptr;
  const std::string mid = init.contains("sdpMid") && init["sdpMid"].is_string() ? init["sdpMid"].get<std::string>() : "";
  const int index = init.contains("sdpMLineIndex") && init["sdpMLineIndex"].is_number_integer()
                        ? init["sdpMLineIndex"].get<int>()
                        : 0;
  webrtc::SdpParseError parse_error;
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(mid, index, line, &parse_error));
  if (!candidate) return std::unexpected("bad candidate: " + parse_error.description);
  return candidate;
}

inline std::string error_text(const webrtc::RTCError& error) {
  return error.message()[0] != '\0' ? std::string(error.message()) : std::string("WebRTC error");
}

template <class F>
struct SetLocalObserver : webrtc::SetLocalDescriptionObserverInterface {
  explicit SetLocalObserver(F f) : done(std::move(f)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { done(std::move(error)); }
  F done;
};

template <class F>
struct SetRemoteObserver : webrtc::SetRemoteDescriptionObserverInterface {
  explicit SetRemoteObserver(F f) : done(std::move(f)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { done(std::move(error)); }
  F done;
};

// `f(webrtc::RTCError)` once the description is set (or not), on WebRTC's signalling thread.
template <class F>
rtc::scoped_refptr<webrtc::SetLocalDescriptionObserverInterface> on_local_set(F f) {
  return rtc::make_ref_counted<SetLocalObserver<F>>(std::move(f));
}
template <class F>
rtc::scoped_refptr<webrtc::SetRemoteDescriptionObserverInterface> on_remote_set(F f) {
  return rtc::make_ref_counted<SetRemoteObserver<F>>(std::move(f));
}

}  // namespace venlox::livekit::webrtc_glue
