#pragma once
// One WebRTC peer connection for data, seen from the room: no WebRTC types cross this header,
// so only rtc_peer.cpp compiles the WebRTC headers. Every callback is posted to the executor
// given at creation (the room's strand); nothing here is called back on WebRTC's threads.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace venlox::livekit::detail {

inline constexpr const char* kReliableLabel = "_reliable";
inline constexpr const char* kLossyLabel = "_lossy";

struct IceServerEntry {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct PeerEvents {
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
  // Closes the connection; no callback follows.
  virtual void close() = 0;
};

std::expected<std::shared_ptr<RtcPeer>, std::string> create_rtc_peer(boost::asio::any_io_executor executor,
                                                                      bool loopback_only,
                                                                      const std::vector<IceServerEntry>& ice_servers,
                                                                      PeerEvents events);

}  // namespace venlox::livekit::detail
