// One of the library's two sources that see WebRTC (rtc_media.cpp is the other): the
// process-wide factory and its threads, and the peer connection behind `RtcPeer`. WebRTC
// calls its observers on its own threads; each observer here only posts to the room's
// executor, and the room calls back into WebRTC from there, never under a lock an observer
// could wait for.
#include "rtc_peer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "venlox/livekit/webrtc_deleters.hpp"  // before any WebRTC header
#include "api/call/call_factory_interface.h"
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
#include "rtc_media.hpp"
#include "venlox/livekit/post_gate.hpp"
#include "venlox/livekit/webrtc_glue.hpp"

#if defined(__clang__)
// The deleters of webrtc_deleters.hpp, now that the types are complete.
#include "modules/audio_processing/include/audio_processing.h"
// A deleter that only saw a forward declaration would not run the real destructor, so this body
// has to stand below the include that completes the type.
void std::default_delete<webrtc::CustomProcessing>::operator()(webrtc::CustomProcessing* p) const { delete p; }
void std::default_delete<webrtc::CustomAudioAnalyzer>::operator()(webrtc::CustomAudioAnalyzer* p) const { delete p; }
#endif

namespace venlox::livekit::detail {

namespace asio = boost::asio;

namespace {

// Created on first use and kept for the life of the process: WebRTC's threads cannot be
// stopped safely while a static destructor runs.
struct RtcFactory {
  // The network thread does the socket work, the worker runs media, and the signalling thread runs
  // connection calls and their observers.
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
  std::unique_ptr<webrtc::TaskQueueFactory> task_queues;
  // Null when WebRTC could not build it. As the instance is made once, it then stays null for the
  // process, which is why `start` and `sender_capabilities` test it.
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  std::unique_ptr<rtc::BasicPacketSocketFactory> socket_factory;
  // A network list of just 127.0.0.1, for rooms served from this machine.
  std::unique_ptr<rtc::FakeNetworkManager> loopback;
};

RtcFactory& rtc_factory() {
  // A function-local static is initialised once even when several threads arrive together; the
  // later ones wait until the whole factory is built.
  static RtcFactory* instance = [] {
    // WebRTC's own diagnostics go to stderr by default; only its errors are worth a line.
    rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
    auto* f = new RtcFactory;
    // Only this thread gets a socket server, since it polls sockets; the other two merely run
    // tasks.
    f->network = rtc::Thread::CreateWithSocketServer();
    f->network->SetName("venlox-rtc-net", nullptr);
    f->network->Start();
    f->worker = rtc::Thread::Create();
    f->worker->SetName("venlox-rtc-work", nullptr);
    f->worker->Start();
    f->signaling = rtc::Thread::Create();
    f->signaling->SetName("venlox-rtc-sig", nullptr);
    f->signaling->Start();
    f->task_queues = webrtc::CreateDefaultTaskQueueFactory();
    // The factory takes plain pointers to the threads and the task queues, so all of them must
    // exist and run before this call and outlive the factory. `f` keeps them.
    f->factory = webrtc_glue::media_factory(f->network.get(), f->worker.get(), f->signaling.get(), f->task_queues.get());
    f->socket_factory = std::make_unique<rtc::BasicPacketSocketFactory>(f->network->socketserver());
    // The network thread is the one that reads this list later, so the list is made and filled
    // there. The blocking call returns only when that is done, so no caller of `rtc_factory` sees
    // a half-built instance.
    f->network->BlockingCall([f] {
      f->loopback = std::make_unique<rtc::FakeNetworkManager>();
      f->loopback->AddInterface(rtc::SocketAddress("127.0.0.1", 0), "lo");
    });
    return f;
  }();
  return *instance;
}

std::vector<webrtc::RtpCodecCapability> sender_capabilities(bool video) {
  auto& f = rtc_factory();
  // An empty list means nothing can be sent; `encodable_codec` then ends at VP8 like it does for
  // any codec missing from the list.
  if (!f.factory) return {};
  return f.factory->GetRtpSenderCapabilities(video ? cricket::MEDIA_TYPE_VIDEO : cricket::MEDIA_TYPE_AUDIO).codecs;
}

// The payload types of a negotiated codec list, as frame codecs.
std::map<int, FrameCodec> payload_codecs(const std::vector<webrtc::RtpCodecParameters>& codecs) {
  std::map<int, FrameCodec> out;
  // With payload type 96 named VP8 and 111 named opus the map reads 96 to vp8 and 111 to opus.
  // Were a number listed twice, the later entry would win.
  for (const auto& codec : codecs) out[codec.payload_type] = frame_codec_of_name(codec.name);
  return out;
}

using OwnedDescription = std::unique_ptr<webrtc::SessionDescriptionInterface>;

// Joins WebRTC's two callbacks into one result, either a description or an error text, so that the
// code after it has a single path.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  using Done = std::function<void(std::expected<OwnedDescription, std::string>)>;
  explicit CreateObserver(Done done) : done_(std::move(done)) {}
  // Owned from here on, so it is freed wherever its way ends (a skipped post included).
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override { done_(OwnedDescription(desc)); }
  // The message is copied into a string of its own, because the error object ends with this
  // callback.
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
    // Only the opening is reported. Closing needs no event, since `Peer::channel_open` and
    // `Peer::send` read the channel's state when they are called.
    if (channel_->state() != webrtc::DataChannelInterface::kOpen) return;
    // The posted function holds copies of the events and the label, not `this`: it may run after
    // the observer has been destroyed.
    gate_.post([events = events_, label = label_] {
      if (events.channel_open) events.channel_open(label);
    });
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    // The buffer belongs to WebRTC and lasts only for this callback, so the bytes are copied
    // before posting. The length is given explicitly, so zero bytes inside a message survive.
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
  // WebRTC holds this observer by raw pointer. The `unique_ptr` keeps its address fixed when the
  // vector of channels grows, and it must be unregistered before it is freed.
  std::unique_ptr<ChannelObserver> observer;
};

// `Peer` contains a `ConnectionObserver` and the observer points back to the `Peer`, so one must
// be declared ahead. The observer methods that use the peer are defined after the class for the
// same reason.
class Peer;

// A cryptor whose state changes go to the owner through the gate (it reports on the frame's
// thread, which must not wait).
std::shared_ptr<FrameCryptor> gated_cryptor(const std::shared_ptr<KeyProvider>& keys, PostGate gate, PeerEvents events,
                                            bool sending, std::string id, std::string participant = {}) {
  // For a sender the id is its track id and the participant stays empty; for a receiver the id is
  // the mid and the participant is the publisher.
  return std::make_shared<FrameCryptor>(
      keys,
      [gate = std::move(gate), events = std::move(events), sending, id = std::move(id)](CryptorState state) {
        // The state callback can fire many times, so every post copies the captured events and id
        // rather than moving them out.
        gate.post([events, sending, id, state] {
          if (events.cryptor_state) events.cryptor_state(sending, id, state);
        });
      },
      std::move(participant));
}

// Turns what the connection reports into posts to the executor. It holds the peer weakly because
// the peer owns it: a strong pointer would be a cycle, and the peer would never be destroyed.
class ConnectionObserver : public webrtc::PeerConnectionObserver {
 public:
  ConnectionObserver(PostGate gate, PeerEvents events, std::shared_ptr<KeyProvider> keys)
      : gate_(std::move(gate)), events_(std::move(events)), keys_(std::move(keys)) {}
  void set_peer(std::weak_ptr<Peer> peer) { peer_ = std::move(peer); }
  // On the signalling thread, before any frame of the track is decoded: the cryptor goes in
  // here, so no frame reaches the decoder unopened.
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override;
  void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override;
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    // The candidate is only lent for this callback, so it becomes JSON here and not in the posted
    // function. One that gives no JSON is skipped.
    auto json = webrtc_glue::candidate_init_json(*candidate);
    if (!json) return;
    gate_.post([events = events_, json = std::move(*json)]() mutable {
      if (events.candidate) events.candidate(std::move(json));
    });
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    using State = webrtc::PeerConnectionInterface::PeerConnectionState;
    // A disconnected state is left out on purpose, since ICE can recover from it by itself. Failed
    // and closed both arrive as `failed`, except after our own `close`, which shuts the gate
    // first.
    if (state != State::kFailed && state != State::kClosed) return;
    gate_.post([events = events_] {
      if (events.failed) events.failed();
    });
  }

 private:
  PostGate gate_;
  PeerEvents events_;
  std::shared_ptr<KeyProvider> keys_;
  std::weak_ptr<Peer> peer_;
};

struct SenderEntry {
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
  // Null when the peer has no keys; `refresh_payload_codecs` skips such entries.
  rtc::scoped_refptr<CryptorTransformer> transformer;
};

struct ReceiverEntry {
  rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver;
  rtc::scoped_refptr<CryptorTransformer> transformer;
  // Both sinks are null until the room asks for the media. The track keeps a raw pointer to a
  // sink, so it must be removed from the track before it is freed.
  std::unique_ptr<AudioSinkAdapter> audio_sink;
  std::unique_ptr<VideoSinkAdapter> video_sink;
};

class Peer : public RtcPeer, public std::enable_shared_from_this<Peer> {
 public:
  // Members are initialised in the order they are declared, so `events_` and `keys_` take their
  // copies before `observer_` moves the arguments away. Declaring `observer_` ahead of them would
  // leave them empty.
  Peer(asio::any_io_executor executor, PeerEvents events, std::shared_ptr<KeyProvider> keys)
      : gate_(std::move(executor)), events_(events), keys_(keys), observer_(gate_, std::move(events), std::move(keys)) {}
  // `close` returns at once if it has already run, so an explicit close followed by destruction is
  // fine. By now no weak pointer to this object can be locked, so a function still queued leaves
  // it alone.
  ~Peer() override { close(); }

  std::expected<void, std::string> start(bool loopback_only, const std::vector<IceServerEntry>& ice_servers) {
    auto& f = rtc_factory();
    if (!f.factory) return std::unexpected(std::string("the WebRTC factory could not be created"));
    // `weak_from_this` gives an empty pointer until a `shared_ptr` owns the object, so this cannot
    // move into the constructor.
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
    // The connection keeps this raw pointer to `observer_`, so the observer has to outlive `pc_`.
    webrtc::PeerConnectionDependencies deps(&observer_);
    deps.ice_transport_factory = webrtc_glue::error_clearing_ice_transports();
    if (loopback_only) {
      // With its own allocator the connection gathers candidates only from the loopback list. The
      // allocator keeps raw pointers to both objects, which live as long as the process.
      deps.allocator = std::make_unique<cricket::BasicPortAllocator>(f.loopback.get(), f.socket_factory.get());
    }
    auto created = f.factory->CreatePeerConnectionOrError(config, std::move(deps));
    if (!created.ok()) return std::unexpected("peer connection: " + std::string(created.error().message()));
    pc_ = created.MoveValue();
    return {};
  }

  std::expected<void, std::string> open_data_channels() override {
    // The first channel is ordered and resends until delivered. The second is unordered with zero
    // retransmits, so a lost packet stays lost instead of delaying newer ones. An error on either
    // ends the loop.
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
    // Channels made by `open_data_channels` pass through here too, so both kinds end up in the one
    // list.
    if (gate_.closed()) return;
    const std::string label = channel->label();
    auto observer = std::make_unique<ChannelObserver>(gate_, label, events_, channel);
    channel->RegisterObserver(observer.get());
    // The state is read after the observer is registered. A channel that opened earlier is
    // reported by the direct call below; one that opens later is reported by the observer. In the
    // other order an opening between the two steps would go unheard.
    const bool open = channel->state() == webrtc::DataChannelInterface::kOpen;
    channels_.push_back(Channel{channel, std::move(observer)});
    if (open && events_.channel_open) events_.channel_open(label);
  }

  void offer(SdpDone done) override {
    // The temporary reference lasts until the end of this statement, and WebRTC takes its own
    // reference during the call, so passing the raw pointer is enough.
    pc_->CreateOffer(description_made(std::move(done)).get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  }

  // The way runs from `set_remote` to `CreateAnswer` to `set_local`, and `done` gets the answer's
  // text only when that is in force. An error at any step goes straight to `done`. If the peer is
  // gone in between, `done` is not called.
  void answer_offer(std::string sdp, SdpDone done) override {
    // Runs on the executor, so the connection may be held for the call.
    set_remote(webrtc::SdpType::kOffer, std::move(sdp), [weak = weak_from_this(), done](std::expected<std::string, std::string> set) {
      if (!set) return done(std::move(set));
      auto self = weak.lock();
      if (!self) return;
      self->pc_->CreateAnswer(self->description_made(done).get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    });
  }

  // On success `done` receives an empty string, as an answer needs no reply.
  void accept_answer(std::string sdp, SdpDone done) override { set_remote(webrtc::SdpType::kAnswer, std::move(sdp), std::move(done)); }

  void add_candidate(const std::string& json) override {
    if (gate_.closed()) return;
    // WebRTC refuses candidates while there is no remote description, so early ones wait here in
    // arrival order until `remote_ready` feeds them back through this method.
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
    // Two channels may carry the same label, one opened here and one by the far end, and closed
    // ones stay in the list until `close`. Both label and state are therefore checked: if the
    // first match is still connecting, the second can be the open one.
    for (const auto& c : channels_) {
      if (c.channel->label() == label && c.channel->state() == webrtc::DataChannelInterface::kOpen) return true;
    }
    return false;
  }

  std::expected<void, std::string> send(bool reliable, const std::string& bytes) override {
    const std::string label = reliable ? kReliableLabel : kLossyLabel;
    for (const auto& c : channels_) {
      if (c.channel->label() != label || c.channel->state() != webrtc::DataChannelInterface::kOpen) continue;
      // The final `true` marks the message as binary, so the far end does not treat it as text.
      webrtc::DataBuffer buffer(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), true);
      // A refusal, such as a full send buffer, is returned to the caller; the packet is neither
      // queued here nor tried on another channel.
      if (!c.channel->Send(buffer)) return std::unexpected("data channel " + label + " refused the packet");
      return {};
    }
    return std::unexpected("data channel " + label + " is not open");
  }

  std::expected<SentTrack, std::string> add_audio_track(const LocalAudioSource& source, const SendTrackOptions& options) override {
    auto track = rtc_factory().factory->CreateAudioTrack(options.track_id, webrtc_source(source));
    // The VP8 argument only fills the codec slot and comes back in `SentTrack`. It says nothing
    // about an audio track, whose expected frame codec is Opus.
    return add_sender(track, false, options, VideoCodec::vp8, false);
  }

  std::expected<SentTrack, std::string> add_video_track(const LocalVideoSource& source, bool screencast,
                                                        const SendTrackOptions& options) override {
    auto track = rtc_factory().factory->CreateVideoTrack(options.track_id, webrtc_source(source));
    // The codec may change here from the one asked for to VP8, so callers must use the codec in
    // the returned `SentTrack`.
    return add_sender(track, true, options, encodable_codec(options.codec), screencast);
  }

  std::expected<void, std::string> remove_track(const std::string& track_id) override {
    const auto found = senders_.find(track_id);
    if (found == senders_.end()) return std::unexpected("no sending track " + track_id);
    auto removed = pc_->RemoveTrackOrError(found->second.sender);
    // The entry goes whether or not WebRTC accepted the removal, so the id is free again. The
    // sender is used above, before the iterator becomes invalid.
    senders_.erase(found);
    if (!removed.ok()) return std::unexpected("remove track: " + webrtc_glue::error_text(removed));
    return {};
  }

  void set_track_enabled(const std::string& track_id, bool enabled) override {
    // A disabled track still sends, but silence or black frames, whereas `set_sending` stops the
    // encodings themselves. An unknown id is ignored.
    if (const auto found = senders_.find(track_id); found != senders_.end()) found->second.track->set_enabled(enabled);
  }

  std::expected<void, std::string> set_sending(const std::string& track_id, bool active) override {
    const auto found = senders_.find(track_id);
    if (found == senders_.end()) return std::unexpected("no sending track " + track_id);
    // WebRTC accepts only parameters that came from a recent `GetParameters` call, so they are
    // read, altered and handed back, never built afresh.
    auto parameters = found->second.sender->GetParameters();
    for (auto& encoding : parameters.encodings) encoding.active = active;
    auto set = found->second.sender->SetParameters(parameters);
    if (!set.ok()) return std::unexpected("sender parameters: " + webrtc_glue::error_text(set));
    return {};
  }

  std::optional<bool> sending(const std::string& track_id) override {
    const auto found = senders_.find(track_id);
    // No value means the track is unknown; `false` means it is known but all its encodings are
    // paused.
    if (found == senders_.end()) return std::nullopt;
    const auto parameters = found->second.sender->GetParameters();
    return std::any_of(parameters.encodings.begin(), parameters.encodings.end(), [](const auto& e) { return e.active; });
  }

  std::expected<void, std::string> receive_audio(const std::string& mid, std::shared_ptr<RemoteAudioStream> stream) override {
    auto* entry = receiver(mid);
    if (entry == nullptr) return std::unexpected("no receiver " + mid);
    auto track = entry->transceiver->receiver()->track();
    // The casts below are valid only because the kind has been checked here.
    if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kAudioKind) return std::unexpected(mid + " is not audio");
    // A second call for the same mid replaces the stream. The old sink has to leave the track
    // first, since the assignment below frees it while the audio thread could still be calling it.
    if (entry->audio_sink) static_cast<webrtc::AudioTrackInterface*>(track.get())->RemoveSink(entry->audio_sink.get());
    entry->audio_sink = std::make_unique<AudioSinkAdapter>(gate_, std::move(stream));
    static_cast<webrtc::AudioTrackInterface*>(track.get())->AddSink(entry->audio_sink.get());
    return {};
  }

  std::expected<void, std::string> receive_video(const std::string& mid, std::shared_ptr<RemoteVideoStream> stream) override {
    auto* entry = receiver(mid);
    if (entry == nullptr) return std::unexpected("no receiver " + mid);
    auto track = entry->transceiver->receiver()->track();
    if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) return std::unexpected(mid + " is not video");
    auto* video = static_cast<webrtc::VideoTrackInterface*>(track.get());
    // As with audio, the old sink is taken off the track before the assignment frees it.
    if (entry->video_sink) video->RemoveSink(entry->video_sink.get());
    entry->video_sink = std::make_unique<VideoSinkAdapter>(gate_, std::move(stream));
    // Default wants put no limit on size or frame rate, so frames arrive as they were decoded.
    video->AddOrUpdateSink(entry->video_sink.get(), rtc::VideoSinkWants());
    return {};
  }

  // Called on the executor for each receiver the far end opened.
  void adopt_receiver(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver,
                      rtc::scoped_refptr<CryptorTransformer> transformer) {
    // The mid is the key by which the room names a receiver, so a transceiver without one cannot
    // be stored.
    if (gate_.closed() || !transceiver->mid()) return;
    receivers_[*transceiver->mid()] = ReceiverEntry{transceiver, transformer, nullptr, nullptr};
    // The negotiation may have finished before this entry existed. Without this refresh its
    // transformer would stay on the expected codec until the next description.
    refresh_payload_codecs();
  }

  void drop_receiver(rtc::scoped_refptr<webrtc::RtpReceiverInterface> gone) {
    for (auto it = receivers_.begin(); it != receivers_.end(); ++it) {
      // WebRTC names the receiver here and not its mid, so the map is searched by value.
      if (it->second.transceiver->receiver() != gone) continue;
      detach_sinks(it->second);
      // Copied because erasing the entry destroys the key. The event fires after the erase, so a
      // handler that asks for this mid finds nothing, and the return keeps the loop off the
      // invalid iterator.
      const std::string mid = it->first;
      receivers_.erase(it);
      if (events_.track_gone) events_.track_gone(mid);
      return;
    }
  }

  void close() override {
    if (gate_.closed()) return;
    // The gate shuts before anything is torn down, so the closed state that `pc_->Close()` causes
    // is not reported to the room as a failure.
    gate_.close();
    for (auto& [mid, entry] : receivers_) detach_sinks(entry);
    receivers_.clear();
    senders_.clear();
    // Observers are unregistered while they still exist; `channels_.clear()` at the end frees
    // them.
    for (auto& c : channels_) c.channel->UnregisterObserver();
    if (pc_) pc_->Close();
    channels_.clear();
  }

 private:
  // What WebRTC is handed while it makes or sets a description holds this connection weakly:
  // only its owner keeps it, so letting go closes it there and then. Were WebRTC's observer the
  // last holder, the connection would negotiate on for nobody and at last be destroyed on the
  // signalling thread from inside that observer's callback, closing the very machinery that is
  // running it.
  rtc::scoped_refptr<CreateObserver> description_made(SdpDone done) {
    return rtc::make_ref_counted<CreateObserver>(
        [weak = weak_from_this(), gate = gate_, done](std::expected<OwnedDescription, std::string> desc) {
          // The description has a single owner, so it is moved through the post. If the peer has
          // gone by then, it is freed with the function and `done` is not called.
          gate.post([weak, done, desc = std::move(desc)]() mutable {
            if (auto self = weak.lock()) self->set_local(std::move(desc), done);
          });
        });
  }

  void set_local(std::expected<OwnedDescription, std::string> desc, SdpDone done) {
    if (!desc) return done(std::unexpected(desc.error()));
    if (gate_.closed()) return done(std::unexpected(std::string("peer connection closed")));
    // The text is taken now because the description itself is moved into WebRTC below. It travels
    // with the observer and becomes the result once it has been set.
    std::string sdp;
    (*desc)->ToString(&sdp);
    auto observer = webrtc_glue::on_local_set([weak = weak_from_this(), gate = gate_, done, sdp](webrtc::RTCError error) {
      std::expected<std::string, std::string> result = sdp;
      if (!error.ok()) result = std::unexpected("local description: " + std::string(error.message()));
      gate.post([weak, done, result] {
        auto self = weak.lock();
        if (!self) return;
        // The codecs are refreshed before `done`, so the owner's next step already finds the
        // transformers with the negotiated payload types.
        if (result) self->refresh_payload_codecs();
        done(result);
      });
    });
    pc_->SetLocalDescription(std::move(*desc), observer);
  }

  void set_remote(webrtc::SdpType type, std::string sdp, SdpDone done) {
    // Here and on a parse error `done` runs before this method returns; otherwise it runs later
    // from the executor. Callers must cope with both.
    if (gate_.closed()) return done(std::unexpected(std::string("peer connection closed")));
    webrtc::SdpParseError error;
    auto desc = webrtc::CreateSessionDescription(type, sdp, &error);
    if (!desc) return done(std::unexpected("remote description does not parse: " + error.description));
    auto observer = webrtc_glue::on_remote_set([weak = weak_from_this(), gate = gate_, done](webrtc::RTCError error) {
      std::expected<std::string, std::string> result = std::string();
      if (!error.ok()) result = std::unexpected("remote description: " + std::string(error.message()));
      gate.post([weak, done, result] {
        auto self = weak.lock();
        if (!self) return;
        // This comes before `done`, so for an offer the waiting candidates are added before the
        // answer is created.
        if (result) self->remote_ready();
        done(result);
      });
    });
    pc_->SetRemoteDescription(std::move(desc), observer);
  }

  std::expected<SentTrack, std::string> add_sender(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track, bool video,
                                                  const SendTrackOptions& options, VideoCodec codec, bool screencast) {
    if (gate_.closed()) return std::unexpected(std::string("peer connection closed"));
    if (!track) return std::unexpected(std::string("the track could not be made"));
    // The track id is the key for every later call, so a second sender under the same id would
    // hide the first.
    if (senders_.contains(options.track_id)) return std::unexpected("track " + options.track_id + " is already sent");
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    init.stream_ids = options.stream_ids;
    webrtc::RtpEncodingParameters encoding;
    if (options.max_bitrate) encoding.max_bitrate_bps = static_cast<int>(*options.max_bitrate);
    if (options.max_framerate) encoding.max_framerate = *options.max_framerate;
    // There is a single encoding, so no simulcast layers are sent. A limit the caller left out
    // stays unset and WebRTC chooses.
    init.send_encodings.push_back(encoding);
    if (video && screencast) {
      // The detailed hint makes the encoder favour sharpness over frame rate, which keeps text on
      // a shared screen readable.
      static_cast<webrtc::VideoTrackInterface*>(track.get())->set_content_hint(webrtc::VideoTrackInterface::ContentHint::kDetailed);
    }
    auto added = pc_->AddTransceiver(track, init);
    if (!added.ok()) return std::unexpected("add track: " + webrtc_glue::error_text(added.error()));
    auto transceiver = added.MoveValue();
    if (video) {
      // The codec asked for first, VP8 after it for a far end that takes nothing else (rtx and
      // the rest stay beside them).
      std::vector<webrtc::RtpCodecCapability> preferred, fallback;
      for (const auto& capability : sender_capabilities(true)) {
        const auto kind = frame_codec_of_name(capability.name);
        // If X is wanted and the capabilities are VP8, rtx, X, then VP8 goes to the fallback and
        // the result is rtx, X, VP8. Other known video codecs are left out. If VP8 itself is
        // wanted, this branch takes it and the fallback stays empty, so nothing is listed twice.
        if (capability.name == video_codec_name(codec) || kind == FrameCodec::other) {
          preferred.push_back(capability);
        } else if (kind == FrameCodec::vp8) {
          fallback.push_back(capability);
        }
      }
      preferred.insert(preferred.end(), fallback.begin(), fallback.end());
      (void)transceiver->SetCodecPreferences(preferred);
    }
    SentTrack sent{codec, nullptr};
    rtc::scoped_refptr<CryptorTransformer> transformer;
    if (keys_) {
      sent.cryptor = gated_cryptor(keys_, gate_, events_, true, options.track_id);
      const FrameCodec expected = video ? frame_codec_of_name(video_codec_name(codec)) : FrameCodec::opus;
      transformer = rtc::make_ref_counted<CryptorTransformer>(sent.cryptor, true, video, expected);
      // The transceiver is new and sends nothing until it has been negotiated, so the transformer
      // is in place before the first frame.
      transceiver->sender()->SetEncoderToPacketizerFrameTransformer(transformer);
    }
    senders_[options.track_id] = SenderEntry{transceiver->sender(), track, transformer};
    return sent;
  }

  ReceiverEntry* receiver(const std::string& mid) {
    const auto found = receivers_.find(mid);
    // The pointer stays valid while other receivers come and go, but not after this entry is
    // erased.
    return found == receivers_.end() ? nullptr : &found->second;
  }

  static void detach_sinks(ReceiverEntry& entry) {
    auto track = entry.transceiver->receiver()->track();
    if (!track) return;
    // At most one of the two sinks is set, because `receive_audio` and `receive_video` check the
    // track's kind first. That is what makes each cast match its track.
    if (entry.audio_sink) static_cast<webrtc::AudioTrackInterface*>(track.get())->RemoveSink(entry.audio_sink.get());
    if (entry.video_sink) static_cast<webrtc::VideoTrackInterface*>(track.get())->RemoveSink(entry.video_sink.get());
    entry.audio_sink.reset();
    entry.video_sink.reset();
  }

  // The cryptors learn which payload type is which codec from the negotiated parameters.
  void refresh_payload_codecs() {
    // Runs after each description that was set and after each new receiver. It replaces every map
    // whole, so payload types from an earlier negotiation do not linger.
    for (auto& [id, entry] : senders_) {
      if (entry.transformer) entry.transformer->set_payload_codecs(payload_codecs(entry.sender->GetParameters().codecs));
    }
    for (auto& [mid, entry] : receivers_) {
      if (entry.transformer) {
        entry.transformer->set_payload_codecs(payload_codecs(entry.transceiver->receiver()->GetParameters().codecs));
      }
    }
  }

  void remote_ready() {
    // This must be set before the loop below, or `add_candidate` would put every candidate back in
    // the queue.
    remote_set_ = true;
    refresh_payload_codecs();
    // The list is moved out, so the loop does not walk a vector that `add_candidate` can append
    // to.
    auto pending = std::move(pending_candidates_);
    pending_candidates_.clear();
    for (const auto& json : pending) add_candidate(json);
  }

  // Shut by close() on the executor: WebRTC's threads post nothing after it (the executor may
  // be gone by the time a late description callback comes).
  PostGate gate_;
  // Any of these callbacks may be unset, so each is tested before it is called.
  PeerEvents events_;
  std::shared_ptr<KeyProvider> keys_;
  ConnectionObserver observer_;
  // Declared after `observer_` and therefore destroyed before it, as the connection holds a raw
  // pointer to the observer.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  // This and the containers below have no lock: they are touched on the executor only, so code on
  // a WebRTC thread must post to reach them.
  std::vector<Channel> channels_;
  std::map<std::string, SenderEntry> senders_;    // by track id
  std::map<std::string, ReceiverEntry> receivers_;  // by mid
  std::vector<std::string> pending_candidates_;
  // Stays true once set, so candidates that arrive during a later negotiation are added at once.
  bool remote_set_ = false;
};

void ConnectionObserver::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  gate_.post([peer = peer_, channel] {
    // Locking on the executor means that, if this turns out to be the last holder, the peer is
    // closed there and not on a WebRTC thread.
    if (auto alive = peer.lock()) alive->adopt(channel);
  });
}

void ConnectionObserver::OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
  auto receiver = transceiver->receiver();
  const bool video = receiver->media_type() == cricket::MEDIA_TYPE_VIDEO;
  RemoteTrack track{transceiver->mid().value_or(""), receiver->track() ? receiver->track()->id() : receiver->id(),
                    receiver->stream_ids(), video, nullptr};
  rtc::scoped_refptr<CryptorTransformer> transformer;
  if (keys_) {
    // Unlike the other events, this one is called directly on the signalling thread, because the
    // cryptor needs the publisher before the first frame. The handler must be fit for that thread
    // and must not wait for the executor.
    std::string publisher = events_.publisher_of ? events_.publisher_of(track.stream_ids, track.track_id) : std::string();
    track.cryptor = gated_cryptor(keys_, gate_, events_, false, track.mid, std::move(publisher));
    // VP8 and Opus are only the starting assumption; `adopt_receiver` brings the negotiated
    // payload types.
    transformer = rtc::make_ref_counted<CryptorTransformer>(track.cryptor, false, video, video ? FrameCodec::vp8 : FrameCodec::opus);
    receiver->SetDepacketizerToDecoderFrameTransformer(transformer);
  }
  gate_.post([peer = peer_, events = events_, transceiver, transformer, track = std::move(track)]() mutable {
    auto alive = peer.lock();
    if (!alive) return;
    // The receiver is stored before the event goes out, so the handler can call `receive_audio` or
    // `receive_video` with the mid straight away.
    alive->adopt_receiver(transceiver, transformer);
    if (events.track) events.track(std::move(track));
  });
}

void ConnectionObserver::OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
  gate_.post([peer = peer_, receiver] {
    if (auto alive = peer.lock()) alive->drop_receiver(receiver);
  });
}

}  // namespace

std::vector<std::string> sendable_codecs(bool video) {
  std::vector<std::string> names;
  for (const auto& capability : sender_capabilities(video)) {
    // WebRTC lists a codec once per profile, so a name can come up several times. Only the first
    // is kept, in WebRTC's order.
    if (std::find(names.begin(), names.end(), capability.name) == names.end()) names.push_back(capability.name);
  }
  return names;
}

VideoCodec encodable_codec(VideoCodec wanted) {
  const auto names = sendable_codecs(true);
  if (std::find(names.begin(), names.end(), video_codec_name(wanted)) != names.end()) return wanted;
  // The flag is shared by the whole process: the line is printed once and names the first codec
  // that was missing, even if another one is asked for later.
  static std::once_flag logged;
  std::call_once(logged, [wanted] {
    std::fprintf(stderr, "venlox-livekit: this build cannot encode %s; video is published as VP8\n",
                 std::string(video_codec_name(wanted)).c_str());
  });
  return VideoCodec::vp8;
}

std::expected<std::shared_ptr<RtcPeer>, std::string> create_rtc_peer(asio::any_io_executor executor, bool loopback_only,
                                                                      const std::vector<IceServerEntry>& ice_servers,
                                                                      PeerEvents events, std::shared_ptr<KeyProvider> keys) {
  auto peer = std::make_shared<Peer>(std::move(executor), std::move(events), std::move(keys));
  // The peer is already in a `shared_ptr` here, as `start` requires. On failure it is dropped on
  // return, and its `close` copes with a connection that was never made.
  if (auto started = peer->start(loopback_only, ice_servers); !started) return std::unexpected(started.error());
  return peer;
}

}  // namespace venlox::livekit::detail
