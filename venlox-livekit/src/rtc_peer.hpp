#pragma once
// One WebRTC peer connection for data, seen from the room: no WebRTC types cross this header,
// so only rtc_peer.cpp compiles the WebRTC headers. Every callback is posted to the executor
// given at creation (the room's strand); nothing here is called back on WebRTC's threads.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "venlox/livekit/frame_crypt.hpp"
#include "venlox/livekit/media.hpp"

namespace venlox::livekit::detail {

inline constexpr const char* kReliableLabel = "_reliable";
inline constexpr const char* kLossyLabel = "_lossy";

struct IceServerEntry {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// A track the far end sends us, as its receiver saw it arrive.
struct RemoteTrack {
  std::string mid;
  std::string track_id;
  std::vector<std::string> stream_ids;
  bool video = false;
  // Opens its frames when the connection was made with a key ring; none otherwise.
  std::shared_ptr<FrameCryptor> cryptor;
};

struct SendTrackOptions {
  std::string track_id;
  std::vector<std::string> stream_ids;
  VideoCodec codec = VideoCodec::vp8;
  std::optional<std::uint32_t> max_bitrate;
  std::optional<double> max_framerate;
};

struct SentTrack {
  VideoCodec codec = VideoCodec::vp8;  // what is encoded (video)
  std::shared_ptr<FrameCryptor> cryptor;
};

struct PeerEvents {
  // The identity of the participant who publishes an arriving track (by its stream ids and
  // track id), empty when unknown. Unlike the others it is called on WebRTC's signalling
  // thread, as the track arrives, so that the track's first frame is already held to its
  // publisher's record of opened frames: it must answer at once and call nothing of the peer.
  std::function<std::string(const std::vector<std::string>& stream_ids, const std::string& track_id)> publisher_of;
  std::function<void(RemoteTrack)> track;
  // The receiver of `mid` ended.
  std::function<void(std::string mid)> track_gone;
  // A sender's (`sending`, by track id) or a receiver's (by mid) cryptor changed state.
  std::function<void(bool sending, std::string id, CryptorState state)> cryptor_state;
  std::function<void(std::string candidate_json)> candidate;
  std::function<void(std::string label, std::string bytes)> message;
  std::function<void(std::string label)> channel_open;
  // The connection failed or was closed by the far end.
  std::function<void()> failed;
};

using SdpDone = std::function<void(std::expected<std::string, std::string>)>;

class RtcPeer {
 public:
  virtual ~RtcPeer() = default;
  // Creates the "_reliable" (ordered) and "_lossy" (unordered, no retransmits) channels.
  virtual std::expected<void, std::string> open_data_channels() = 0;
  // Creates an offer and sets it as the local description; `done` gets its SDP.
  virtual void offer(SdpDone done) = 0;
  // Sets the remote offer, creates and sets the answer; `done` gets the answer's SDP.
  virtual void answer_offer(std::string sdp, SdpDone done) = 0;
  // Sets the remote answer to our offer; `done` gets an empty text.
  virtual void accept_answer(std::string sdp, SdpDone done) = 0;
  // A trickled candidate (JSON candidate init); kept until the remote description is set.
  virtual void add_candidate(const std::string& json) = 0;
  virtual bool channel_open(bool reliable) = 0;
  virtual std::expected<void, std::string> send(bool reliable, const std::string& bytes) = 0;

  // A sending track of the source, sealed by a new cryptor when the connection has a key ring.
  virtual std::expected<SentTrack, std::string> add_audio_track(const LocalAudioSource& source, const SendTrackOptions& options) = 0;
  virtual std::expected<SentTrack, std::string> add_video_track(const LocalVideoSource& source, bool screencast,
                                                                const SendTrackOptions& options) = 0;
  virtual std::expected<void, std::string> remove_track(const std::string& track_id) = 0;
  // A disabled track sends silence or black.
  virtual void set_track_enabled(const std::string& track_id, bool enabled) = 0;
  // Switches the sender's encodings on or off (off: nothing is encoded or sent).
  virtual std::expected<void, std::string> set_sending(const std::string& track_id, bool active) = 0;
  virtual std::optional<bool> sending(const std::string& track_id) = 0;
  // Copies the frames of the receiver of `mid` into the stream of its kind.
  virtual std::expected<void, std::string> receive_audio(const std::string& mid, std::shared_ptr<RemoteAudioStream> stream) = 0;
  virtual std::expected<void, std::string> receive_video(const std::string& mid, std::shared_ptr<RemoteVideoStream> stream) = 0;
  // Closes the connection; no callback follows.
  virtual void close() = 0;
};

std::expected<std::shared_ptr<RtcPeer>, std::string> create_rtc_peer(boost::asio::any_io_executor executor,
                                                                      bool loopback_only,
                                                                      const std::vector<IceServerEntry>& ice_servers,
                                                                      PeerEvents events,
                                                                      std::shared_ptr<KeyProvider> keys = nullptr);

// The codec names the factory can send for audio (false) or video (true), as negotiated.
std::vector<std::string> sendable_codecs(bool video);
// `wanted` when this build encodes it, VP8 otherwise.
VideoCodec encodable_codec(VideoCodec wanted);

}  // namespace venlox::livekit::detail
