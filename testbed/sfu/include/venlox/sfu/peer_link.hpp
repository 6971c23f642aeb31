#pragma once
// One WebRTC peer connection carrying data channels and relayed media, seen from an asio executor.
// Everything WebRTC reports is posted to that executor, so the owner's state needs no locks;
// every method is called from the executor's thread. Nothing here includes WebRTC headers:
// they are slow to compile and must be seen with the library's own debug-check setting.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace venlox::sfu {

// The WebRTC threads and the peer-connection factory, shared by every link of a process.
class RtcFactory;
std::expected<std::shared_ptr<RtcFactory>, std::string> start_rtc_factory();

// One encoded frame as a publisher sent it (sealed end to end: the server cannot read it).
struct RelayedFrame {
  bool video = false;
  bool key_frame = false;
  int width = 0;  // of the stream's last key frame (video)
  int height = 0;
  std::uint64_t sequence = 0;  // of the track's frames as its receiver took them, from 1 (video)
  std::vector<std::uint8_t> bytes;
};

// A track the other side sends us.
struct ReceivedTrack {
  std::string mid;
  std::string track_id;
  std::vector<std::string> stream_ids;
  bool video = false;
};

// What the sender of a relayed track reports, from WebRTC's threads: a subscriber asked for a
// key frame; a frame of so many bytes went out.
struct RelaySenderHooks {
  std::function<void()> key_frame_wanted;
  std::function<void(std::size_t bytes)> sent;
};

struct PeerEvents {
  // A received track: every encoded frame of it then comes to `frame`.
  std::function<void(ReceivedTrack)> track;
  std::function<void(const std::string& mid, std::shared_ptr<const RelayedFrame> frame)> frame;
  // The other side stopped sending the track of `mid` (it unpublished it).
  std::function<void(const std::string& mid)> track_gone;
  // A local candidate to hand to the other side: JSON {"candidate","sdpMid","sdpMLineIndex"}.
  // Only loopback candidates are reported (the testbed lives on 127.0.0.1).
  std::function<void(std::string)> candidate;
  // A channel opened (true) or closed (false); channels the other side opened included.
  std::function<void(const std::string& label, bool open)> channel_state;
  std::function<void(const std::string& label, std::string bytes)> message;
  // The connection failed or was closed by the other side.
  std::function<void()> failed;
};

template <class T>
using Done = std::function<void(std::expected<T, std::string>)>;

class PeerLink {
 public:
  static std::expected<std::shared_ptr<PeerLink>, std::string> open(RtcFactory& factory,
                                                                    boost::asio::any_io_executor executor,
                                                                    PeerEvents events);
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  // An in-band negotiated channel: ordered and reliable, or ordered with no retransmits.
  std::expected<void, std::string> add_channel(const std::string& label, bool reliable);
  // Makes the local offer, sets it and answers its SDP.
  void make_offer(Done<std::string> done);
  // Takes the remote offer, makes and sets the answer and answers its SDP.
  void answer_offer(const std::string& sdp, Done<std::string> done);
  // Takes the remote answer to our offer.
  void take_answer(const std::string& sdp, Done<bool> done);
  // A remote candidate (the JSON form above); held back until the remote description is set.
  std::expected<void, std::string> add_candidate(const std::string& init_json);
  // Queues the bytes as one binary message; false when the channel is not open or refused them.
  bool send(std::string_view label, std::string_view bytes);
  bool channel_open(std::string_view label) const;

  // A sending track whose frames are the relayed ones given to `relay`, under the track id and
  // stream id the subscriber maps it by.
  std::expected<void, std::string> add_relay_track(const std::string& track_id, const std::string& stream_id, bool video,
                                                   RelaySenderHooks hooks);
  std::expected<void, std::string> remove_relay_track(const std::string& track_id);
  bool has_relay_track(std::string_view track_id) const;
  void relay(std::string_view track_id, const std::shared_ptr<const RelayedFrame>& frame);
  // Asks the sender of the received video track `mid` for a key frame.
  void request_key_frame(const std::string& mid);
  // Closes the connection; no event is reported after it.
  void close();

  struct Impl;

 private:
  explicit PeerLink(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace venlox::sfu
