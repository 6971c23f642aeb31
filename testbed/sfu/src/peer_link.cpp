// The only file of the room server that sees WebRTC: the library's proxies block the caller
// until their own thread has run the call, so its observers never call back into it; they
// copy what they were told and post it to the owner's executor.
#include "venlox/sfu/peer_link.hpp"

#include <map>
#include <utility>
#include <vector>

#include "venlox/livekit/webrtc_deleters.hpp"  // before any WebRTC header

#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/thread.h>

#include "relay_media.hpp"
#include "venlox/livekit/media.hpp"
#include "venlox/livekit/post_gate.hpp"
#include "venlox/livekit/webrtc_glue.hpp"

namespace venlox::sfu {

// Owns the three WebRTC threads and the factory built on them. Connections made from the factory
// run on these threads, so this object has to outlive the links opened with it.
class RtcFactory {
 public:
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
  std::unique_ptr<webrtc::TaskQueueFactory> task_queues;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;

  // The factory is let go while its threads still run, because its release is carried out on the
  // signalling thread. This drops one reference only: an open link holds another until
  // PeerLink::close().
  ~RtcFactory() {
    factory = nullptr;
    if (signaling) signaling->Stop();
    if (worker) worker->Stop();
    if (network) network->Stop();
  }
};

std::expected<std::shared_ptr<RtcFactory>, std::string> start_rtc_factory() {
  // The library logs every step of every connection, and even a normal close as an error;
  // what goes wrong reaches the owner through the link's events instead.
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  auto rtc = std::make_shared<RtcFactory>();
  // The network thread does the socket work and so needs a socket server; the other two only run
  // tasks handed to them.
  rtc->network = rtc::Thread::CreateWithSocketServer();
  rtc->worker = rtc::Thread::Create();
  rtc->signaling = rtc::Thread::Create();
  rtc->network->SetName("rtc-network", nullptr);
  rtc->worker->SetName("rtc-worker", nullptr);
  rtc->signaling->SetName("rtc-signaling", nullptr);
  // On failure the early return drops the last reference, and the destructor stops whichever
  // threads did start.
  if (!rtc->network->Start() || !rtc->worker->Start() || !rtc->signaling->Start()) {
    return std::unexpected(std::string("the WebRTC threads did not start"));
  }
  // The media engine is there to negotiate the tracks it relays; it never decodes them.
  rtc->task_queues = webrtc::CreateDefaultTaskQueueFactory();
  // The factory gets bare pointers to the threads and the task queues, so both are kept as members
  // beside it.
  rtc->factory = livekit::webrtc_glue::media_factory(rtc->network.get(), rtc->worker.get(), rtc->signaling.get(),
                                                     rtc->task_queues.get(), relay::pass_through_encoders(),
                                                     relay::discarding_decoders());
  if (!rtc->factory) return std::unexpected(std::string("no WebRTC peer-connection factory"));
  webrtc::PeerConnectionFactoryInterface::Options options;
  // Loopback interfaces are ignored by default; here they are the only ones that matter.
  options.network_ignore_mask = 0;
  // Options apply only to connections created after this call, so they are set before the factory
  // is handed out.
  rtc->factory->SetOptions(options);
  return rtc;
}

namespace {

struct ChannelObserver;

// The library keeps a bare pointer to the observer. UnregisterObserver() therefore has to run
// before an entry is replaced or erased, as adopt() and close() do.
struct Channel {
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  std::unique_ptr<ChannelObserver> observer;
};

// A track this link sends on behalf of another participant.
struct RelayOut {
  // For a video track `video` is set and both audio fields stay null; for an audio track it is the
  // other way round. relay() picks its path by testing `video`.
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  rtc::scoped_refptr<relay::RelayVideoSource> video;
  std::shared_ptr<livekit::LocalAudioSource> audio;
  rtc::scoped_refptr<relay::AudioRelaySender> audio_sender;
  std::shared_ptr<const relay::SenderHooks> hooks;
};

}  // namespace

using livekit::webrtc_glue::error_text;
using livekit::webrtc_glue::on_local_set;
using livekit::webrtc_glue::on_remote_set;

// The state behind a PeerLink, shared so that late callbacks can find out through a weak pointer
// whether it still exists. The maps have no lock: posted work changes them on the executor, so
// PeerLink's methods have to be called there too.
struct PeerLink::Impl : std::enable_shared_from_this<PeerLink::Impl> {
  explicit Impl(boost::asio::any_io_executor executor) : gate(std::move(executor)) {}

  // Shut by close(): a closed link posts nothing more to its executor.
  livekit::PostGate gate;
  PeerEvents events;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  // The connection knows this object by a bare pointer, so it is kept here and left in place by
  // close(), which ends the connection first.
  std::unique_ptr<webrtc::PeerConnectionObserver> observer;
  std::map<std::string, Channel, std::less<>> channels;
  std::map<std::string, RelayOut, std::less<>> relayed;                                      // by track id
  std::map<std::string, rtc::scoped_refptr<webrtc::RtpReceiverInterface>, std::less<>> received;  // by mid
  // Candidates that came before the other side's description; the connection cannot take them
  // until then. add_candidate() fills the list and flush_candidates() empties it.
  std::vector<std::string> held_candidates;
  bool remote_set = false;

  bool closed() const { return gate.closed(); }
  // Runs `work` on the executor unless the link was closed or dropped meanwhile.
  template <class F>
  static void post(const std::weak_ptr<Impl>& weak, F work) {
    // Locked here only to reach the gate. The queued work holds the weak pointer again, so a
    // waiting event does not keep a dropped link alive, and the second lock decides whether it
    // still runs.
    auto self = weak.lock();
    if (!self) return;
    self->gate.post([weak, work = std::move(work)]() mutable {
      if (auto link = weak.lock()) work(*link);
    });
  }

  void adopt(rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
  // The relay re-sends VP8 only: an offered VP9 or H.264 is answered with VP8 (and its
  // retransmission and protection codecs) alone.
  void answer_video_as_vp8() {
    // Preferences have to be picked from the library's own capability entries, so the list is
    // filtered from those. With VP8, rtx, VP9, H264, red and ulpfec on offer, VP8, rtx, red and
    // ulpfec remain.
    std::vector<webrtc::RtpCodecCapability> vp8;
    for (const auto& codec : factory->GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs) {
      if (codec.name == "VP8" || codec.name == "rtx" || codec.name == "red" || codec.name == "ulpfec") vp8.push_back(codec);
    }
    // The transceivers for an offer's video sections exist only once the remote description is
    // applied, and the answer is built from their preferences. answer_offer() therefore calls this
    // between the two steps.
    for (const auto& transceiver : pc->GetTransceivers()) {
      if (transceiver->media_type() == cricket::MEDIA_TYPE_VIDEO) (void)transceiver->SetCodecPreferences(vp8);
    }
  }
  void flush_candidates();
  std::expected<void, std::string> apply_candidate(const std::string& init_json);
};

namespace {

// The local description as text. Called on WebRTC's signalling thread, where the description
// lives: read from any other thread it races with the candidates gathered into it, and the text
// can pair one address family's "c=" line with the other's address.
std::string local_sdp_text(webrtc::PeerConnectionInterface& pc) {
  // The text stays empty when the connection has no local description.
  std::string sdp;
  if (const auto* description = pc.local_description()) description->ToString(&sdp);
  return sdp;
}

}  // namespace

namespace {

// Told of a channel's events on a WebRTC thread. It hands on the label rather than the channel,
// and the posted work looks the channel up again on the executor.
struct ChannelObserver : webrtc::DataChannelObserver {
  std::weak_ptr<PeerLink::Impl> link;
  std::string label;

  void OnStateChange() override {
    PeerLink::Impl::post(link, [label = label](PeerLink::Impl& impl) {
      // The entry may be gone or replaced by the time this runs. The state is read now, not when
      // it changed, so after two quick changes the owner can hear the same state twice.
      const auto found = impl.channels.find(label);
      if (found == impl.channels.end()) return;
      const auto state = found->second.channel->state();
      if (state == webrtc::DataChannelInterface::kOpen && impl.events.channel_state) impl.events.channel_state(label, true);
      if (state == webrtc::DataChannelInterface::kClosed && impl.events.channel_state) {
        impl.events.channel_state(label, false);
      }
    });
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    // The buffer is only lent for the length of this call, so the bytes are copied before posting.
    // Whether the message was marked text or binary is not passed on.
    std::string bytes(buffer.data.cdata<char>(), buffer.data.size());
    PeerLink::Impl::post(link, [label = label, bytes = std::move(bytes)](PeerLink::Impl& impl) mutable {
      if (impl.events.message) impl.events.message(label, std::move(bytes));
    });
  }
};

// Turns the connection's callbacks into PeerEvents on the owner's executor. Each callback copies
// what it needs and returns, so the signalling thread does not wait for the owner.
struct ConnectionObserver : webrtc::PeerConnectionObserver {
  std::weak_ptr<PeerLink::Impl> link;

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    // The channel map may only change on the executor, so even the registration of the observer is
    // posted. adopt() makes up for an opening that happens in between.
    PeerLink::Impl::post(link, [channel](PeerLink::Impl& impl) { impl.adopt(channel); });
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  // On the signalling thread, before the track's first frame: the tap goes in here, so no
  // frame passes unrelayed.
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    auto receiver = transceiver->receiver();
    // A transceiver without a mid is recorded under the empty string, and a receiver without a
    // track lends its own id. The mid is the key for later frames, removal and key-frame requests.
    ReceivedTrack track{transceiver->mid().value_or(""), receiver->track() ? receiver->track()->id() : receiver->id(),
                        receiver->stream_ids(), receiver->media_type() == cricket::MEDIA_TYPE_VIDEO};
    // The tap holds the link weakly, like the observer: WebRTC may keep the tap longer than the
    // link lives. Frames are shared as const, so one copy can go to several subscribers.
    auto tap = rtc::make_ref_counted<relay::ReceiverTap>(track.video, [link = link, mid = track.mid](std::shared_ptr<const RelayedFrame> frame) {
      PeerLink::Impl::post(link, [mid, frame = std::move(frame)](PeerLink::Impl& impl) {
        if (impl.events.frame) impl.events.frame(mid, frame);
      });
    });
    receiver->SetDepacketizerToDecoderFrameTransformer(tap);
    PeerLink::Impl::post(link, [receiver, track = std::move(track)](PeerLink::Impl& impl) {
      impl.received[track.mid] = receiver;
      if (impl.events.track) impl.events.track(track);
    });
  }
  void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override {
    PeerLink::Impl::post(link, [receiver](PeerLink::Impl& impl) {
      // The library names only the receiver, so the mid is found by searching. It is copied before
      // the erase, which destroys the key, and the loop ends there because the iterator is no
      // longer valid.
      for (auto it = impl.received.begin(); it != impl.received.end(); ++it) {
        if (it->second != receiver) continue;
        const std::string mid = it->first;
        impl.received.erase(it);
        if (impl.events.track_gone) impl.events.track_gone(mid);
        return;
      }
    });
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    // The server is reached over loopback only, so candidates for other interfaces are not told to
    // the other side.
    if (!candidate->candidate().address().IsLoopbackIP()) return;
    auto init = livekit::webrtc_glue::candidate_init_json(*candidate);
    if (!init) return;
    PeerLink::Impl::post(link, [text = std::move(*init)](PeerLink::Impl& impl) {
      if (impl.events.candidate) impl.events.candidate(text);
    });
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    using State = webrtc::PeerConnectionInterface::PeerConnectionState;
    // A disconnected state is not reported, since the connection can recover from it by itself.
    // The closing done by PeerLink::close() is not reported either: the gate is shut before it.
    if (state != State::kFailed && state != State::kClosed) return;
    PeerLink::Impl::post(link, [](PeerLink::Impl& impl) {
      if (impl.events.failed) impl.events.failed();
    });
  }
};

}  // namespace

// Takes over a channel from either side: one made by add_channel() or one the other side opened. A
// second channel with the same label replaces the first.
void PeerLink::Impl::adopt(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  auto observer = std::make_unique<ChannelObserver>();
  observer->link = weak_from_this();
  observer->label = channel->label();
  // Registered before the state is read below. An opening between the two is then reported twice
  // at worst; in the reverse order it could be missed.
  channel->RegisterObserver(observer.get());
  const std::string label = channel->label();
  const bool open = channel->state() == webrtc::DataChannelInterface::kOpen;
  // The assignment below destroys the old observer, so the old channel must forget it first.
  if (auto old = channels.find(label); old != channels.end()) old->second.channel->UnregisterObserver();
  channels[label] = Channel{std::move(channel), std::move(observer)};
  // Opened before the observer was there: its state change was not seen.
  if (open && events.channel_state) events.channel_state(label, true);
}

std::expected<void, std::string> PeerLink::Impl::apply_candidate(const std::string& init_json) {
  auto candidate = livekit::webrtc_glue::candidate_from_init(init_json);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  if (!*candidate) return {};  // the end of the other side's candidates
  if (!pc->AddIceCandidate(candidate->get())) return std::unexpected(std::string("candidate refused"));
  return {};
}

void PeerLink::Impl::flush_candidates() {
  // Set before the list is worked off, so later candidates go straight to the connection. It is
  // never set back, and on a later exchange of descriptions the list is simply empty.
  remote_set = true;
  auto held = std::exchange(held_candidates, {});
  // Errors are ignored here because add_candidate() has already answered success for these
  // candidates.
  for (const auto& candidate : held) (void)apply_candidate(candidate);
}

PeerLink::PeerLink(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closing twice does no harm, so an owner may call close() earlier and still drop the link later.
PeerLink::~PeerLink() { close(); }

std::expected<std::shared_ptr<PeerLink>, std::string> PeerLink::open(RtcFactory& factory,
                                                                     boost::asio::any_io_executor executor,
                                                                     PeerEvents events) {
  auto impl = std::make_shared<Impl>(std::move(executor));
  impl->events = std::move(events);
  auto observer = std::make_unique<ConnectionObserver>();
  // Set before the connection exists, so that its very first callback already finds the link.
  observer->link = impl;
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  // Needed for AddTransceiver() in add_relay_track(), and it gives every track a mid of its own,
  // which `received` uses as its key.
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  webrtc::PeerConnectionDependencies deps(observer.get());
  deps.ice_transport_factory = livekit::webrtc_glue::error_clearing_ice_transports();
  auto pc = factory.factory->CreatePeerConnectionOrError(config, std::move(deps));
  if (!pc.ok()) return std::unexpected("no peer connection: " + error_text(pc.error()));
  impl->pc = pc.MoveValue();
  impl->factory = factory.factory;
  impl->observer = std::move(observer);
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<PeerLink>(new PeerLink(std::move(impl)));
}

// The first channel has to be there before make_offer(), since an offer describes data channels
// only once one exists.
std::expected<void, std::string> PeerLink::add_channel(const std::string& label, bool reliable) {
  if (impl_->closed()) return std::unexpected(std::string("closed"));
  webrtc::DataChannelInit init;
  init.ordered = true;
  // Without a limit a message is repeated until it arrives. With 0 repeats a lost one is skipped
  // while order is kept: if 2 of 1, 2, 3 is lost, 1 and 3 arrive.
  if (!reliable) init.maxRetransmits = 0;
  auto channel = impl_->pc->CreateDataChannelOrError(label, &init);
  if (!channel.ok()) return std::unexpected("no data channel: " + error_text(channel.error()));
  impl_->adopt(channel.MoveValue());
  return {};
}

// On a closed link `done` runs at once, inside this call; otherwise it runs later on the executor.
// If the link closes in the meantime it does not run at all, so nothing may depend on it for
// cleanup.
void PeerLink::make_offer(Done<std::string> done) {
  if (impl_->closed()) return done(std::unexpected(std::string("closed")));
  std::weak_ptr<Impl> weak = impl_;
  // The connection is held by the callback so the description can be read where it lives.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = impl_->pc;
  // Given no description, SetLocalDescription() creates the fitting one itself: an offer here, an
  // answer in answer_offer(). The text holds the candidates gathered so far; later ones come
  // through events.candidate.
  impl_->pc->SetLocalDescription(on_local_set([weak, done, pc](webrtc::RTCError error) {
    std::string sdp = error.ok() ? local_sdp_text(*pc) : std::string();
    Impl::post(weak, [done, error = std::move(error), sdp = std::move(sdp)](Impl&) {
      if (!error.ok()) return done(std::unexpected("offer: " + error_text(error)));
      done(sdp);
    });
  }));
}

// Goes back and forth between threads: the offer is applied on the signalling thread, held
// candidates and codec choice follow on the executor, then the answer is set and its text posted
// back to `done`. Text that does not parse is refused inside this call.
void PeerLink::answer_offer(const std::string& sdp, Done<std::string> done) {
  if (impl_->closed()) return done(std::unexpected(std::string("closed")));
  webrtc::SdpParseError parse_error;
  auto offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp, &parse_error);
  if (!offer) return done(std::unexpected("bad offer: " + parse_error.description));
  std::weak_ptr<Impl> weak = impl_;
  impl_->pc->SetRemoteDescription(std::move(offer), on_remote_set([weak, done](webrtc::RTCError error) {
    Impl::post(weak, [weak, done, error = std::move(error)](Impl& impl) {
      if (!error.ok()) return done(std::unexpected("offer: " + error_text(error)));
      // Both steps need the offer applied, and the codec choice has to come before
      // SetLocalDescription(), which fixes the answer.
      impl.flush_candidates();
      impl.answer_video_as_vp8();
      rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = impl.pc;
      impl.pc->SetLocalDescription(on_local_set([weak, done, pc](webrtc::RTCError error) {
        std::string sdp = error.ok() ? local_sdp_text(*pc) : std::string();
        Impl::post(weak, [done, error = std::move(error), sdp = std::move(sdp)](Impl&) {
          if (!error.ok()) return done(std::unexpected("answer: " + error_text(error)));
          done(sdp);
        });
      }));
    });
  }));
}

// Finishes the exchange make_offer() began. `done` only ever gets true or an error, under the same
// terms as there: at once for a closed link or unreadable text, otherwise on the executor.
void PeerLink::take_answer(const std::string& sdp, Done<bool> done) {
  if (impl_->closed()) return done(std::unexpected(std::string("closed")));
  webrtc::SdpParseError parse_error;
  auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &parse_error);
  if (!answer) return done(std::unexpected("bad answer: " + parse_error.description));
  std::weak_ptr<Impl> weak = impl_;
  impl_->pc->SetRemoteDescription(std::move(answer), on_remote_set([weak, done](webrtc::RTCError error) {
    Impl::post(weak, [done, error = std::move(error)](Impl& impl) {
      if (!error.ok()) return done(std::unexpected("answer: " + error_text(error)));
      impl.flush_candidates();
      done(true);
    });
  }));
}

std::expected<void, std::string> PeerLink::add_candidate(const std::string& init_json) {
  if (impl_->closed()) return std::unexpected(std::string("closed"));
  // Success here means only that the candidate was kept; whether the connection accepts it shows
  // later, in flush_candidates(). The 65th early one is refused.
  if (!impl_->remote_set) {
    // Bounded: a peer that trickles without ever describing itself is not worth more.
    if (impl_->held_candidates.size() >= 64) return std::unexpected(std::string("too many early candidates"));
    impl_->held_candidates.push_back(init_json);
    return {};
  }
  return impl_->apply_candidate(init_json);
}

// False when the link is closed, the label unknown, the channel not open or the library refuses
// the message. True means taken for sending, not delivered. Messages always go out marked binary.
bool PeerLink::send(std::string_view label, std::string_view bytes) {
  if (impl_->closed()) return false;
  const auto found = impl_->channels.find(label);
  if (found == impl_->channels.end()) return false;
  auto& channel = found->second.channel;
  if (channel->state() != webrtc::DataChannelInterface::kOpen) return false;
  return channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), true));
}

bool PeerLink::channel_open(std::string_view label) const {
  const auto found = impl_->channels.find(label);
  return !impl_->closed() && found != impl_->channels.end() &&
         found->second.channel->state() == webrtc::DataChannelInterface::kOpen;
}

std::expected<void, std::string> PeerLink::add_relay_track(const std::string& track_id, const std::string& stream_id, bool video,
                                                            RelaySenderHooks hooks) {
  if (impl_->closed()) return std::unexpected(std::string("closed"));
  // Adding the same id again counts as success and changes nothing; the new hooks are dropped.
  if (impl_->relayed.contains(track_id)) return {};
  RelayOut out;
  // `sent` is copied here, not moved, because the audio path below still needs it for its own
  // sender.
  out.hooks = std::make_shared<relay::SenderHooks>(relay::SenderHooks{std::move(hooks.key_frame_wanted), hooks.sent});
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
  if (video) {
    out.video = rtc::make_ref_counted<relay::RelayVideoSource>();
    track = impl_->factory->CreateVideoTrack(track_id, out.video.get());
  } else {
    out.audio = livekit::LocalAudioSource::create();
    track = impl_->factory->CreateAudioTrack(track_id, livekit::webrtc_glue::audio_source_of(*out.audio));
  }
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  init.stream_ids = {stream_id};
  if (video) {
    // Frames go out as they came: nothing may scale or drop them for bandwidth's sake.
    webrtc::RtpEncodingParameters encoding;
    encoding.max_bitrate_bps = 20'000'000;
    init.send_encodings.push_back(encoding);
  }
  // The subscriber learns of the track only through a new offer and answer. On failure nothing has
  // been stored yet, so the same id can be tried again.
  auto added = impl_->pc->AddTransceiver(track, init);
  if (!added.ok()) return std::unexpected("relay track: " + error_text(added.error()));
  out.sender = added.value()->sender();
  if (video) {
    // The library accepts new parameters only if they were read from this sender before, so they
    // are fetched, changed and set back.
    auto parameters = out.sender->GetParameters();
    parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
    (void)out.sender->SetParameters(parameters);
  } else {
    // Sits between encoder and packetiser, where a queued frame takes the place of the encoded
    // silence.
    out.audio_sender = rtc::make_ref_counted<relay::AudioRelaySender>(std::move(hooks.sent));
    out.sender->SetEncoderToPacketizerFrameTransformer(out.audio_sender);
  }
  impl_->relayed.emplace(track_id, std::move(out));
  return {};
}

std::expected<void, std::string> PeerLink::remove_relay_track(const std::string& track_id) {
  const auto found = impl_->relayed.find(track_id);
  if (found == impl_->relayed.end()) return std::unexpected("no relayed track " + track_id);
  auto removed = impl_->closed() ? webrtc::RTCError::OK() : impl_->pc->RemoveTrackOrError(found->second.sender);
  // Erased even when the library reports an error, so has_relay_track() says no from here on and
  // the id is free again.
  impl_->relayed.erase(found);
  if (!removed.ok()) return std::unexpected("relay track: " + error_text(removed));
  return {};
}

bool PeerLink::has_relay_track(std::string_view track_id) const { return impl_->relayed.contains(track_id); }

// A frame for an unknown track is dropped without a word: frames can still be on their way when a
// track has been removed.
void PeerLink::relay(std::string_view track_id, const std::shared_ptr<const RelayedFrame>& frame) {
  if (impl_->closed()) return;
  const auto found = impl_->relayed.find(track_id);
  if (found == impl_->relayed.end()) return;
  auto& out = found->second;
  if (out.video) {
    out.video->deliver(frame, out.hooks);
    return;
  }
  // One relayed frame per frame the encoder makes of 20 ms of silence (the packet time Opus
  // is negotiated with).
  out.audio_sender->queue(frame);
  // The frame was queued first, so the encoder finds it waiting when the silence arrives. One push
  // is 10 ms, and two fill one 20 ms packet; with a single push only half of the frames would get
  // out.
  static const std::vector<std::int16_t> silence(livekit::kAudioFrameSamples, 0);
  out.audio->push(silence);
  out.audio->push(silence);
}

// Takes the mid of a received track; an unknown mid or an audio track is ignored. The kind check
// is also what makes the cast below valid.
void PeerLink::request_key_frame(const std::string& mid) {
  if (impl_->closed()) return;
  const auto found = impl_->received.find(mid);
  if (found == impl_->received.end()) return;
  auto track = found->second->track();
  if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) return;
  static_cast<webrtc::VideoTrackInterface*>(track.get())->GetSource()->GenerateKeyFrame();
}

void PeerLink::close() {
  if (!impl_ || impl_->closed()) return;
  // Shut first, so that nothing the steps below set off reaches the owner.
  impl_->gate.close();
  // Has to come before channels.clear(), which destroys the observers the channels point to.
  for (auto& [label, channel] : impl_->channels) channel.channel->UnregisterObserver();
  // Once this returns, the connection no longer calls its observer. Only then are the tracks and
  // receivers it was using released.
  if (impl_->pc) impl_->pc->Close();
  impl_->channels.clear();
  impl_->relayed.clear();
  impl_->received.clear();
  impl_->pc = nullptr;
  // The factory goes with the server's WebRTC threads; a link kept alive by a late post
  // must not hold it past them.
  impl_->factory = nullptr;
}

}  // namespace venlox::sfu
