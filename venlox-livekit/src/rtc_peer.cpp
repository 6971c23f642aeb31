// The only source of the library that sees WebRTC: the process-wide factory and its threads,
// and the peer connection behind `RtcPeer`. WebRTC calls its observers on its own threads;
// each observer here only posts to the room's executor, and the room calls back into WebRTC
// from there, never under a lock an observer could wait for.
#include "rtc_peer.hpp"

#include <atomic>
#include <deque>
#include <utility>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "venlox/livekit/webrtc_deleters.hpp"  // before any WebRTC header
#include "api/call/call_factory_interface.h"
#include "api/create_peerconnection_factory.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "p2p/client/basic_port_allocator.h"
#include "rtc_base/fake_network.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "venlox/livekit/post_gate.hpp"
#include "venlox/livekit/webrtc_glue.hpp"

#if defined(__clang__)
// The deleters of webrtc_deleters.hpp, now that the types are complete.
#include "modules/audio_processing/include/audio_processing.h"
void std::default_delete<webrtc::CustomProcessing>::operator()(webrtc::CustomProcessing* p) const { delete p; }
void std::default_delete<webrtc::CustomAudioAnalyzer>::operator()(webrtc::CustomAudioAnalyzer* p) const { delete p; }
#endif

namespace venlox::livekit::detail {

namespace asio = boost::asio;

namespace {

// Created on first use and kept for the life of the process: WebRTC's threads cannot be
// stopped safely while a static destructor runs.
struct RtcFactory {
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  std::unique_ptr<rtc::BasicPacketSocketFactory> socket_factory;
  // A network list of just 127.0.0.1, for rooms served from this machine.
  std::unique_ptr<rtc::FakeNetworkManager> loopback;
};

RtcFactory& rtc_factory() {
  static RtcFactory* instance = [] {
    // WebRTC's own diagnostics go to stderr by default; only its errors are worth a line.
    rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
    auto* f = new RtcFactory;
    f->network = rtc::Thread::CreateWithSocketServer();
    f->network->SetName("venlox-rtc-net", nullptr);
    f->network->Start();
    f->worker = rtc::Thread::Create();
    f->worker->SetName("venlox-rtc-work", nullptr);
    f->worker->Start();
    f->signaling = rtc::Thread::Create();
    f->signaling->SetName("venlox-rtc-sig", nullptr);
    f->signaling->Start();
    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = f->network.get();
    deps.worker_thread = f->worker.get();
    deps.signaling_thread = f->signaling.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.call_factory = webrtc::CreateCallFactory();
    deps.event_log_factory = std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
    f->factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    f->socket_factory = std::make_unique<rtc::BasicPacketSocketFactory>(f->network->socketserver());
    f->network->BlockingCall([f] {
      f->loopback = std::make_unique<rtc::FakeNetworkManager>();
      f->loopback->AddInterface(rtc::SocketAddress("127.0.0.1", 0), "lo");
    });
    return f;
  }();
  return *instance;
}

using OwnedDescription = std::unique_ptr<webrtc::SessionDescriptionInterface>;

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  using Done = std::function<void(std::expected<OwnedDescription, std::string>)>;
  explicit CreateObserver(Done done) : done_(std::move(done)) {}
  // Owned from here on, so it is freed wherever its way ends (a skipped post included).
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override { done_(OwnedDescription(desc)); }
  void OnFailure(webrtc::RTCError error) override { done_(std::unexpected(std::string(error.message()))); }

 private:
  Done done_;
};

class ChannelObserver : public webrtc::DataChannelObserver {
 public:
  ChannelObserver(PostGate gate, std::string label, PeerEvents events,
                  rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
      : gate_(std::move(gate)), label_(std::move(label)), events_(std::move(events)), channel_(std::move(channel)) {}
  void OnStateChange() override {
    if (channel_->state() != webrtc::DataChannelInterface::kOpen) return;
    gate_.post([events = events_, label = label_] {
      if (events.channel_open) events.channel_open(label);
    });
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    std::string bytes(reinterpret_cast<const char*>(buffer.data.cdata()), buffer.data.size());
    gate_.post([events = events_, label = label_, bytes = std::move(bytes)]() mutable {
      if (events.message) events.message(label, std::move(bytes));
    });
  }

 private:
  PostGate gate_;
  std::string label_;
  PeerEvents events_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
};

struct Channel {
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  std::unique_ptr<ChannelObserver> observer;
};

class Peer;

class ConnectionObserver : public webrtc::PeerConnectionObserver {
 public:
  ConnectionObserver(PostGate gate, PeerEvents events) : gate_(std::move(gate)), events_(std::move(events)) {}
  void set_peer(std::weak_ptr<Peer> peer) { peer_ = std::move(peer); }
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    auto json = webrtc_glue::candidate_init_json(*candidate);
    if (!json) return;
    gate_.post([events = events_, json = std::move(*json)]() mutable {
      if (events.candidate) events.candidate(std::move(json));
    });
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    using State = webrtc::PeerConnectionInterface::PeerConnectionState;
    if (state != State::kFailed && state != State::kClosed) return;
    gate_.post([events = events_] {
      if (events.failed) events.failed();
    });
  }

 private:
  PostGate gate_;
  PeerEvents events_;
  std::weak_ptr<Peer> peer_;
};

class Peer : public RtcPeer, public std::enable_shared_from_this<Peer> {
 public:
  Peer(asio::any_io_executor executor, PeerEvents events)
      : gate_(std::move(executor)), events_(events), observer_(gate_, std::move(events)) {}
  ~Peer() override { close(); }

  std::expected<void, std::string> start(bool loopback_only, const std::vector<IceServerEntry>& ice_servers) {
    auto& f = rtc_factory();
    if (!f.factory) return std::unexpected(std::string("the WebRTC factory could not be created"));
    observer_.set_peer(weak_from_this());
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (const auto& server : ice_servers) {
      webrtc::PeerConnectionInterface::IceServer entry;
      entry.urls = server.urls;
      entry.username = server.username;
      entry.password = server.credential;
      config.servers.push_back(std::move(entry));
    }
    webrtc::PeerConnectionDependencies deps(&observer_);
    if (loopback_only) {
      deps.allocator = std::make_unique<cricket::BasicPortAllocator>(f.loopback.get(), f.socket_factory.get());
    }
    auto created = f.factory->CreatePeerConnectionOrError(config, std::move(deps));
    if (!created.ok()) return std::unexpected("peer connection: " + std::string(created.error().message()));
    pc_ = created.MoveValue();
    return {};
  }

  std::expected<void, std::string> open_data_channels() override {
    for (const bool reliable : {true, false}) {
      webrtc::DataChannelInit init;
      init.ordered = reliable;
      if (!reliable) init.maxRetransmits = 0;
      const std::string label = reliable ? kReliableLabel : kLossyLabel;
      auto made = pc_->CreateDataChannelOrError(label, &init);
      if (!made.ok()) return std::unexpected("data channel " + label + ": " + std::string(made.error().message()));
      adopt(made.MoveValue());
    }
    return {};
  }

  // Called on the executor for channels the far end opened.
  void adopt(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    if (gate_.closed()) return;
    const std::string label = channel->label();
    auto observer = std::make_unique<ChannelObserver>(gate_, label, events_, channel);
    channel->RegisterObserver(observer.get());
    const bool open = channel->state() == webrtc::DataChannelInterface::kOpen;
    channels_.push_back(Channel{channel, std::move(observer)});
    if (open && events_.channel_open) events_.channel_open(label);
  }

  void offer(SdpDone done) override {
    auto self = shared_from_this();
    auto created = rtc::make_ref_counted<CreateObserver>([self, done](std::expected<OwnedDescription, std::string> desc) {
      self->post_unless_closed(
          [self, done, desc = std::move(desc)]() mutable { self->set_local(std::move(desc), done); });
    });
    pc_->CreateOffer(created.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  }

  void answer_offer(std::string sdp, SdpDone done) override {
    set_remote(webrtc::SdpType::kOffer, std::move(sdp), [self = shared_from_this(), done](std::expected<std::string, std::string> set) {
      if (!set) return done(std::move(set));
      auto created = rtc::make_ref_counted<CreateObserver>([self, done](std::expected<OwnedDescription, std::string> desc) {
        self->post_unless_closed(
            [self, done, desc = std::move(desc)]() mutable { self->set_local(std::move(desc), done); });
      });
      self->pc_->CreateAnswer(created.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    });
  }

  void accept_answer(std::string sdp, SdpDone done) override { set_remote(webrtc::SdpType::kAnswer, std::move(sdp), std::move(done)); }

  void add_candidate(const std::string& json) override {
    if (gate_.closed()) return;
    if (!remote_set_) {
      pending_candidates_.push_back(json);
      return;
    }
    // A candidate that does not read, and the end-of-candidates marker, add nothing.
    auto candidate = webrtc_glue::candidate_from_init(json);
    if (!candidate || !*candidate) return;
    pc_->AddIceCandidate(std::move(*candidate), [](webrtc::RTCError) {});
  }

  bool channel_open(bool reliable) override {
    const std::string label = reliable ? kReliableLabel : kLossyLabel;
    for (const auto& c : channels_) {
      if (c.channel->label() == label && c.channel->state() == webrtc::DataChannelInterface::kOpen) return true;
    }
    return false;
  }

  std::expected<void, std::string> send(bool reliable, const std::string& bytes) override {
    const std::string label = reliable ? kReliableLabel : kLossyLabel;
    for (const auto& c : channels_) {
      if (c.channel->label() != label || c.channel->state() != webrtc::DataChannelInterface::kOpen) continue;
      webrtc::DataBuffer buffer(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), true);
      if (!c.channel->Send(buffer)) return std::unexpected("data channel " + label + " refused the packet");
      return {};
    }
    return std::unexpected("data channel " + label + " is not open");
  }

  void close() override {
    if (gate_.closed()) return;
    gate_.close();
    for (auto& c : channels_) c.channel->UnregisterObserver();
    if (pc_) pc_->Close();
    channels_.clear();
  }

 private:
  template <class Fn>
  void post_unless_closed(Fn fn) {
    gate_.post(std::move(fn));
  }

  void set_local(std::expected<OwnedDescription, std::string> desc, SdpDone done) {
    if (!desc) return done(std::unexpected(desc.error()));
    if (gate_.closed()) return done(std::unexpected(std::string("peer connection closed")));
    std::string sdp;
    (*desc)->ToString(&sdp);
    auto self = shared_from_this();
    auto observer = webrtc_glue::on_local_set([self, done, sdp](webrtc::RTCError error) {
      std::expected<std::string, std::string> result = sdp;
      if (!error.ok()) result = std::unexpected("local description: " + std::string(error.message()));
      self->post_unless_closed([done, result] { done(result); });
    });
    pc_->SetLocalDescription(std::move(*desc), observer);
  }

  void set_remote(webrtc::SdpType type, std::string sdp, SdpDone done) {
    if (gate_.closed()) return done(std::unexpected(std::string("peer connection closed")));
    webrtc::SdpParseError error;
    auto desc = webrtc::CreateSessionDescription(type, sdp, &error);
    if (!desc) return done(std::unexpected("remote description does not parse: " + error.description));
    auto self = shared_from_this();
    auto observer = webrtc_glue::on_remote_set([self, done](webrtc::RTCError error) {
      std::expected<std::string, std::string> result = std::string();
      if (!error.ok()) result = std::unexpected("remote description: " + std::string(error.message()));
      self->post_unless_closed([self, done, result] {
        if (result) self->remote_ready();
        done(result);
      });
    });
    pc_->SetRemoteDescription(std::move(desc), observer);
  }

  void remote_ready() {
    remote_set_ = true;
    auto pending = std::move(pending_candidates_);
    pending_candidates_.clear();
    for (const auto& json : pending) add_candidate(json);
  }

  // Shut by close() on the executor: WebRTC's threads post nothing after it (the executor may
  // be gone by the time a late description callback comes).
  PostGate gate_;
  PeerEvents events_;
  ConnectionObserver observer_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  std::vector<Channel> channels_;
  std::vector<std::string> pending_candidates_;
  bool remote_set_ = false;
};

void ConnectionObserver::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  gate_.post([peer = peer_, channel] {
    if (auto alive = peer.lock()) alive->adopt(channel);
  });
}

}  // namespace

std::expected<std::shared_ptr<RtcPeer>, std::string> create_rtc_peer(asio::any_io_executor executor, bool loopback_only,
                                                                      const std::vector<IceServerEntry>& ice_servers,
                                                                      PeerEvents events) {
  auto peer = std::make_shared<Peer>(std::move(executor), std::move(events));
  if (auto started = peer->start(loopback_only, ice_servers); !started) return std::unexpected(started.error());
  return peer;
}

}  // namespace venlox::livekit::detail
