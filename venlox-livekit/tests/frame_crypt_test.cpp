#include "venlox/livekit/frame_crypt.hpp"

#include <gtest/gtest.h>

#include <random>

namespace venlox::livekit {
namespace {

using crypto::Bytes;
using crypto::ByteView;

std::shared_ptr<KeyProvider> ring_with(int slot, std::uint8_t fill) {
  auto keys = KeyProvider::create({}).value();
  const Bytes key(32, fill);
  EXPECT_TRUE(keys->set_shared_key(slot, key).has_value());
  return keys;
}

Bytes patterned(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// The state a failed seal or open reported; Ok when it succeeded.
CryptorState failure_of(const std::expected<Bytes, CryptorState>& result) {
  return result ? CryptorState::Ok : result.error();
}

struct Recorder {
  std::vector<CryptorState> states;
  FrameCryptor::StateChanged callback() {
    return [this](CryptorState s) { states.push_back(s); };
  }
};

TEST(FrameCryptLayout, ClearHeaderTrailerAndAadPerCodec) {
  struct Case {
    const char* name;
    FrameInfo info;
    std::size_t size;
    std::size_t clear;
  };
  const Case cases[] = {
      {"opus", {FrameCodec::opus, false}, 80, 1},
      {"vp8 key frame", {FrameCodec::vp8, true}, 20000, 10},
      {"vp8 delta frame", {FrameCodec::vp8, false}, 20000, 3},
      {"vp8 key frame shorter than its header", {FrameCodec::vp8, true}, 6, 6},
      {"vp9", {FrameCodec::vp9, true}, 500, 0},
      {"unknown codec", {FrameCodec::other, false}, 64, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = ring_with(5, 0x42);
    FrameCryptor sender(keys, {});
    sender.set_key_index(5);
    FrameCryptor receiver(keys, {});
    const Bytes frame = patterned(c.size, 9);
    const auto sealed = sender.seal(c.info, frame);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), frame.size() + kFrameTrailerLength);
    EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + c.clear, sealed->begin()));
    // Nothing after the clear header is left as it was.
    if (c.clear < c.size) {
      EXPECT_FALSE(std::equal(frame.begin() + c.clear, frame.end(), sealed->begin() + c.clear));
    }
    EXPECT_EQ(sealed->back(), 5) << "the trailer ends in the key index";
    EXPECT_EQ(sender.state(), CryptorState::Ok);
    const auto opened = receiver.open(c.info, *sealed);
    ASSERT_TRUE(opened.has_value()) << cryptor_state_name(opened.error());
    EXPECT_EQ(*opened, frame);
    EXPECT_EQ(receiver.state(), CryptorState::Ok);
    // The clear header is authenticated: changing it (or the sealed part) fails the frame.
    for (const std::size_t at : {std::size_t{0}, c.clear, frame.size() - 1}) {
      if (at >= frame.size()) continue;
      Bytes tampered = *sealed;
      tampered[at] ^= 0x01;
      FrameCryptor fresh(keys, {});
      EXPECT_EQ(failure_of(fresh.open(c.info, tampered)), CryptorState::DecryptionFailed) << "byte " << at;
    }
  }
}

TEST(FrameCryptLayout, ConsecutiveFramesHaveFreshIvs) {
  auto keys = ring_with(0, 0x11);
  FrameCryptor sender(keys, {});
  const Bytes frame = patterned(80, 1);
  const FrameInfo opus{FrameCodec::opus, false};
  std::vector<Bytes> ivs;
  for (int i = 0; i < 8; ++i) {
    const auto sealed = sender.seal(opus, frame).value();
    const auto iv_at = sealed.end() - 1 - static_cast<long>(kFrameIvLength);
    ivs.emplace_back(iv_at, sealed.end() - 1);
  }
  for (std::size_t i = 0; i < ivs.size(); ++i) {
    for (std::size_t j = i + 1; j < ivs.size(); ++j) EXPECT_NE(ivs[i], ivs[j]) << i << " and " << j;
  }
}

// The IV a sealed frame carries.
Bytes iv_of(const Bytes& sealed) {
  const auto at = sealed.end() - 1 - static_cast<long>(kFrameIvLength);
  return Bytes(at, sealed.end() - 1);
}

Bytes prefix_of(const Bytes& iv) { return Bytes(iv.begin(), iv.begin() + 8); }

std::uint32_t counter_of(const Bytes& iv) {
  return static_cast<std::uint32_t>(iv[8]) << 24 | static_cast<std::uint32_t>(iv[9]) << 16 |
         static_cast<std::uint32_t>(iv[10]) << 8 | iv[11];
}

// A sender's IVs are a prefix it draws when it starts on a key and a counter from 0 under it:
// every sender of a room seals under the same key, so they must never meet.
TEST(FrameCryptLayout, IvIsAPerKeyPrefixAndACounter) {
  auto keys = ring_with(0, 0x11);
  ASSERT_TRUE(keys->set_shared_key(1, Bytes(32, 0x12)));
  const FrameInfo opus{FrameCodec::opus, false};
  const Bytes frame = patterned(80, 1);
  FrameCryptor sender(keys, {});
  const auto seal_iv = [&](FrameCryptor& cryptor) { return iv_of(cryptor.seal(opus, frame).value()); };

  sender.set_key_index(0);
  const Bytes first = seal_iv(sender);
  EXPECT_EQ(counter_of(first), 0u);
  for (std::uint32_t i = 1; i < 5; ++i) {
    const Bytes iv = seal_iv(sender);
    EXPECT_EQ(prefix_of(iv), prefix_of(first));
    EXPECT_EQ(counter_of(iv), i);
  }
  // Another slot is another key: a sequence of its own; coming back goes on where it stopped.
  sender.set_key_index(1);
  const Bytes other_slot = seal_iv(sender);
  EXPECT_NE(prefix_of(other_slot), prefix_of(first));
  EXPECT_EQ(counter_of(other_slot), 0u);
  sender.set_key_index(0);
  const Bytes back = seal_iv(sender);
  EXPECT_EQ(prefix_of(back), prefix_of(first));
  EXPECT_EQ(counter_of(back), 5u);
  // The same key set again is still the same key: the counter goes on.
  ASSERT_TRUE(keys->set_shared_key(0, Bytes(32, 0x11)));
  EXPECT_EQ(counter_of(seal_iv(sender)), 6u);
  // A new key in the slot starts a new sequence under a new prefix.
  ASSERT_TRUE(keys->set_shared_key(0, Bytes(32, 0x13)));
  const Bytes new_key = seal_iv(sender);
  EXPECT_NE(prefix_of(new_key), prefix_of(first));
  EXPECT_EQ(counter_of(new_key), 0u);
  // A restarted sender (a new cryptor) draws its own prefix for the same key.
  FrameCryptor restarted(keys, {});
  const Bytes restarted_iv = seal_iv(restarted);
  EXPECT_NE(prefix_of(restarted_iv), prefix_of(new_key));
  EXPECT_EQ(counter_of(restarted_iv), 0u);
}

// A receiver opens each frame of a track once: the room server relays every frame and could
// play a participant's frames again within an epoch.
TEST(FrameCryptReplay, EachFrameOpensOncePerTrack) {
  auto keys = ring_with(2, 0x77);
  FrameCryptor sender(keys, {});
  sender.set_key_index(2);
  const FrameInfo opus{FrameCodec::opus, false};
  constexpr std::size_t kFrames = 300;
  std::vector<Bytes> sealed;
  for (std::size_t i = 0; i < kFrames; ++i) sealed.push_back(sender.seal(opus, patterned(60, static_cast<std::uint8_t>(i))).value());

  struct Step {
    std::size_t frame;
    bool opens;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::size_t w = kFrameReplayWindow;
  const Case cases[] = {
      {"in order, then one again", {{0, true}, {1, true}, {2, true}, {1, false}, {2, false}, {3, true}}},
      {"out of order within the window", {{10, true}, {5, true}, {7, true}, {5, false}, {6, true}, {10, false}, {7, false}}},
      {"the oldest the window holds, and one older",
       {{w, true}, {1, true}, {0, false}, {1, false}, {w + 1, true}, {1, false}, {2, true}}},
      {"a jump past the whole window", {{0, true}, {w + 40, true}, {40, false}, {41, true}, {0, false}, {w + 40, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    // Each case plays the frames as another participant's, so it starts on a record of its own.
    FrameCryptor receiver(keys, recorder.callback(), c.name);
    for (const auto& step : c.steps) {
      const auto opened = receiver.open(opus, sealed[step.frame]);
      ASSERT_EQ(opened.has_value(), step.opens) << "frame " << step.frame;
      if (opened) {
        EXPECT_EQ(*opened, patterned(60, static_cast<std::uint8_t>(step.frame)));
      }
    }
    // A dropped replay is no key trouble: the track stays Ok.
    EXPECT_EQ(recorder.states, std::vector<CryptorState>{CryptorState::Ok});
  }
  // Each participant has a record of its own: a receiver of another participant opens the
  // same frame once too (the room's one key cannot tell senders apart).
  FrameCryptor one(keys, {}, "carol");
  FrameCryptor other(keys, {}, "dave");
  EXPECT_TRUE(one.open(opus, sealed[4]).has_value());
  EXPECT_TRUE(other.open(opus, sealed[4]).has_value());
  EXPECT_FALSE(other.open(opus, sealed[4]).has_value());
  // A frame opened under a ratchet step of the slot is opened once too.
  {
    auto ahead = KeyProvider::create({}).value();
    ASSERT_TRUE(ahead->set_shared_key(2, Bytes(32, 0x77)));
    ASSERT_TRUE(ahead->ratchet_shared_key(2));
    FrameCryptor ratcheted_sender(ahead, {});
    ratcheted_sender.set_key_index(2);
    auto behind = ring_with(2, 0x77);
    FrameCryptor receiver(behind, {});
    const Bytes first = ratcheted_sender.seal(opus, patterned(60, 1)).value();
    ASSERT_TRUE(receiver.open(opus, first).has_value());
    EXPECT_EQ(receiver.state(), CryptorState::KeyRatcheted);
    EXPECT_FALSE(receiver.open(opus, first).has_value());
    EXPECT_TRUE(receiver.open(opus, ratcheted_sender.seal(opus, patterned(60, 2)).value()).has_value());
    EXPECT_FALSE(receiver.open(opus, first).has_value());
  }
  // The key set again in its slot (a rejoin, a repeated install) keeps what was opened.
  ASSERT_TRUE(keys->set_shared_key(2, Bytes(32, 0x77)));
  EXPECT_FALSE(one.open(opus, sealed[4]).has_value());
  EXPECT_TRUE(one.open(opus, sealed[5]).has_value());
}

// The room server announcing a new track of a participant, or the tracks of a room made again
// on the same ring after a reconnection, must not open what the participant's earlier tracks
// opened; the participant's genuine new frames still open, on every track.
TEST(FrameCryptReplay, AParticipantsFramesOpenOnceAcrossNewTracksAndAReconnection) {
  constexpr std::size_t kPlayed = 100;
  const Bytes key(32, 0x3C);
  auto alice_ring = KeyProvider::create({}).value();
  ASSERT_TRUE(alice_ring->set_shared_key(1, key));
  FrameCryptor microphone(alice_ring, {});
  microphone.set_key_index(1);
  FrameCryptor camera(alice_ring, {});
  camera.set_key_index(1);
  const FrameInfo opus{FrameCodec::opus, false};
  const FrameInfo vp8{FrameCodec::vp8, false};
  const auto seal_run = [&](FrameCryptor& sender, const FrameInfo& info, std::uint8_t seed) {
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < kPlayed; ++i) {
      frames.push_back(sender.seal(info, patterned(90, static_cast<std::uint8_t>(seed + i))).value());
    }
    return frames;
  };
  const auto opened_of = [](FrameCryptor& receiver, const FrameInfo& info, const std::vector<Bytes>& frames) {
    std::size_t opened = 0;
    for (const auto& frame : frames) opened += receiver.open(info, frame).has_value() ? 1 : 0;
    return opened;
  };
  const std::vector<Bytes> voice = seal_run(microphone, opus, 1);
  const std::vector<Bytes> picture = seal_run(camera, vp8, 2);

  auto bob_ring = KeyProvider::create({}).value();
  ASSERT_TRUE(bob_ring->set_shared_key(1, key));
  {
    FrameCryptor voice_track(bob_ring, {}, "alice");
    FrameCryptor picture_track(bob_ring, {}, "alice");
    EXPECT_EQ(opened_of(voice_track, opus, voice), kPlayed);
    EXPECT_EQ(opened_of(picture_track, vp8, picture), kPlayed);
    // The same frames played to two new tracks of Alice's.
    FrameCryptor announced(bob_ring, {}, "alice");
    FrameCryptor announced_again(bob_ring, {}, "alice");
    EXPECT_EQ(opened_of(announced, opus, voice), 0u);
    EXPECT_EQ(opened_of(announced_again, vp8, picture), 0u);
    EXPECT_EQ(opened_of(announced_again, opus, voice), 0u);
  }
  // A reconnection: the first room's tracks are gone, the new room's are made on the same ring.
  Recorder recorder;
  FrameCryptor after_reconnect(bob_ring, recorder.callback(), "alice");
  EXPECT_EQ(opened_of(after_reconnect, opus, voice), 0u);
  EXPECT_EQ(opened_of(after_reconnect, vp8, picture), 0u);
  // What Alice sends from now on opens, on the old senders and on a new one.
  EXPECT_EQ(opened_of(after_reconnect, opus, seal_run(microphone, opus, 3)), kPlayed);
  FrameCryptor restarted_camera(alice_ring, {});
  restarted_camera.set_key_index(1);
  FrameCryptor new_picture_track(bob_ring, {}, "alice");
  const std::vector<Bytes> fresh_picture = seal_run(restarted_camera, vp8, 4);
  EXPECT_EQ(opened_of(new_picture_track, vp8, fresh_picture), kPlayed);
  EXPECT_EQ(opened_of(after_reconnect, vp8, fresh_picture), 0u);
  // Dropped replays are no key trouble.
  EXPECT_EQ(recorder.states, std::vector<CryptorState>{CryptorState::Ok});
  EXPECT_EQ(bob_ring->opened_frames().participants(1), std::vector<std::string>{"alice"});
  // Another key in the slot starts the slot's records over.
  ASSERT_TRUE(bob_ring->set_shared_key(1, Bytes(32, 0x3D)));
  ASSERT_TRUE(alice_ring->set_shared_key(1, Bytes(32, 0x3D)));
  EXPECT_EQ(opened_of(after_reconnect, opus, seal_run(microphone, opus, 5)), kPlayed);
  EXPECT_EQ(opened_of(after_reconnect, opus, voice), 0u) << "frames of the old key open under no other";
}

// A new sender on a track (a restart, another participant on a reused receiver) counts from 0
// under its own prefix: its frames open though the counters were seen, and once only.
TEST(FrameCryptReplay, ASecondSenderOnOneTrackHasItsOwnWindow) {
  auto keys = ring_with(0, 0x21);
  const FrameInfo vp8{FrameCodec::vp8, false};
  FrameCryptor receiver(keys, {});
  FrameCryptor before(keys, {});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(receiver.open(vp8, before.seal(vp8, patterned(500, 1)).value()));
  FrameCryptor after(keys, {});
  const Bytes first = after.seal(vp8, patterned(500, 2)).value();
  ASSERT_TRUE(receiver.open(vp8, first).has_value());
  EXPECT_FALSE(receiver.open(vp8, first).has_value());
  // The first sender's own window is still there.
  const Bytes later = before.seal(vp8, patterned(500, 3)).value();
  EXPECT_TRUE(receiver.open(vp8, later).has_value());
  EXPECT_FALSE(receiver.open(vp8, later).has_value());
  // As many senders as a key keeps windows for are all remembered at once.
  FrameCryptor many_receiver(keys, {});
  std::vector<Bytes> firsts;
  for (std::size_t i = 0; i < kFrameReplaySenders; ++i) {
    FrameCryptor sender(keys, {});
    firsts.push_back(sender.seal(vp8, patterned(100, static_cast<std::uint8_t>(i))).value());
    ASSERT_TRUE(many_receiver.open(vp8, firsts.back()).has_value()) << i;
  }
  for (std::size_t i = 0; i < firsts.size(); ++i) EXPECT_FALSE(many_receiver.open(vp8, firsts[i]).has_value()) << i;
}

// The room server holds authentic frames of every track (every sender seals under the room's
// one key). Pushing a sender out of a receiver's windows with the frames of others must not
// let that sender's frames be opened again, nor its later ones be taken as a fresh start.
TEST(FrameCryptReplay, ASenderPushedOutOfTheWindowsStaysClosed) {
  auto keys = ring_with(0, 0x5A);
  const FrameInfo opus{FrameCodec::opus, false};
  FrameCryptor receiver(keys, {});
  FrameCryptor first(keys, {});
  const Bytes early = first.seal(opus, patterned(60, 1)).value();
  const Bytes late = first.seal(opus, patterned(60, 2)).value();
  ASSERT_TRUE(receiver.open(opus, early).has_value());
  std::vector<std::unique_ptr<FrameCryptor>> others;
  for (std::size_t i = 0; i < kFrameReplaySenders; ++i) {
    others.push_back(std::make_unique<FrameCryptor>(keys, FrameCryptor::StateChanged{}));
    ASSERT_TRUE(receiver.open(opus, others.back()->seal(opus, patterned(60, static_cast<std::uint8_t>(10 + i))).value()))
        << "honest sender " << i;
  }
  EXPECT_FALSE(receiver.open(opus, early).has_value()) << "a replay after the sender was pushed out";
  EXPECT_FALSE(receiver.open(opus, late).has_value()) << "an old counter of a pushed-out sender taken as new";
  // The senders that pushed it out still have their windows and go on being heard.
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_TRUE(receiver.open(opus, others[i]->seal(opus, patterned(60, 3)).value()).has_value()) << i;
  }
  EXPECT_EQ(receiver.state(), CryptorState::Ok);
}

// Past every window and every closed sender a key can remember, a new sender is refused
// rather than one forgotten; a new key starts the count over.
TEST(FrameCryptReplay, NewSendersBeyondWhatAKeyRemembersAreRefusedUntilTheKeyChanges) {
  auto keys = ring_with(3, 0x6B);
  const FrameInfo opus{FrameCodec::opus, false};
  FrameCryptor receiver(keys, {});
  const auto one_frame_of_a_new_sender = [&] {
    FrameCryptor sender(keys, {});
    sender.set_key_index(3);
    return sender.seal(opus, patterned(60, 7)).value();
  };
  for (std::size_t i = 0; i < kFrameReplaySenders + kFrameClosedSenders; ++i) {
    ASSERT_TRUE(receiver.open(opus, one_frame_of_a_new_sender()).has_value()) << "sender " << i;
  }
  EXPECT_FALSE(receiver.open(opus, one_frame_of_a_new_sender()).has_value());
  ASSERT_TRUE(keys->set_shared_key(3, Bytes(32, 0x6C)));
  EXPECT_TRUE(receiver.open(opus, one_frame_of_a_new_sender()).has_value());
}

// At its counter's end a sequence never wraps: it draws a new prefix and counts from 0 again.
TEST(FrameCryptLayout, CounterEndDrawsANewPrefixInsteadOfWrapping) {
  FrameIvSequence sequence;
  sequence.prefix = {1, 2, 3, 4, 5, 6, 7, 8};
  sequence.next = kFrameCounterEnd - 2;
  std::array<std::uint8_t, kFrameIvLength> iv{};
  std::vector<Bytes> ivs;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(next_frame_iv(sequence, iv));
    ivs.emplace_back(iv.begin(), iv.end());
  }
  const Bytes old_prefix = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(prefix_of(ivs[0]), old_prefix);
  EXPECT_EQ(counter_of(ivs[0]), 0xFFFFFFFEu);
  EXPECT_EQ(prefix_of(ivs[1]), old_prefix);
  EXPECT_EQ(counter_of(ivs[1]), 0xFFFFFFFFu);
  EXPECT_NE(prefix_of(ivs[2]), old_prefix);
  EXPECT_EQ(counter_of(ivs[2]), 0u);
  EXPECT_EQ(sequence.next, 1u);
}

// A caller's buffer is written over as it is: what a larger frame left in it never leaks into
// a smaller frame's seal, and the same frame seals alike into a fresh buffer.
TEST(FrameCryptLayout, SealIntoAKeptBufferWritesOnlyTheFrame) {
  auto keys = ring_with(6, 0x3C);
  FrameCryptor sender(keys, {});
  sender.set_key_index(6);
  FrameCryptor receiver(keys, {});
  const FrameInfo vp8{FrameCodec::vp8, true};
  Bytes kept(5000, 0xAB);
  for (const std::size_t size : {std::size_t{3000}, std::size_t{40}, std::size_t{4}, std::size_t{6000}}) {
    SCOPED_TRACE(size);
    const Bytes frame = patterned(size, static_cast<std::uint8_t>(size));
    const auto sealed = sender.seal_into(vp8, frame, kept);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->data(), kept.data());
    ASSERT_EQ(sealed->size(), size + kFrameTrailerLength);
    EXPECT_GE(kept.size(), std::max<std::size_t>(5000, sealed->size())) << "the buffer is never shrunk";
    const auto opened = receiver.open(vp8, Bytes(sealed->begin(), sealed->end()));
    ASSERT_TRUE(opened.has_value()) << cryptor_state_name(opened.error());
    EXPECT_EQ(*opened, frame);
  }
  const Bytes empty;
  const auto nothing = sender.seal_into(vp8, empty, kept);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
}

TEST(FrameCryptKeys, WrongKeyOrEmptySlotOpensNothing) {
  const Bytes frame = patterned(1200, 3);
  const FrameInfo vp8{FrameCodec::vp8, true};
  auto sender_keys = ring_with(3, 0xA0);
  FrameCryptor sender(sender_keys, {});
  sender.set_key_index(3);
  const auto sealed = sender.seal(vp8, frame).value();

  struct Case {
    const char* name;
    int slot;
    std::uint8_t fill;
    CryptorState expected;
  };
  const Case cases[] = {
      {"other bytes in the same slot", 3, 0xA1, CryptorState::DecryptionFailed},
      {"the same bytes in another slot", 4, 0xA0, CryptorState::MissingKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    FrameCryptor receiver(ring_with(c.slot, c.fill), recorder.callback());
    const auto opened = receiver.open(vp8, sealed);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.expected);
    EXPECT_EQ(receiver.state(), c.expected);
    EXPECT_EQ(recorder.states, std::vector<CryptorState>{c.expected});
  }
  // A sender with nothing in its slot sends nothing rather than clear media.
  Recorder recorder;
  FrameCryptor keyless(sender_keys, recorder.callback());
  keyless.set_key_index(9);
  EXPECT_EQ(failure_of(keyless.seal(vp8, frame)), CryptorState::MissingKey);
  EXPECT_EQ(recorder.states, std::vector<CryptorState>{CryptorState::MissingKey});
}

TEST(FrameCryptKeys, ReceiverFollowsSenderRatchetWithinWindow) {
  const Bytes key(32, 0x5C);
  const FrameInfo opus{FrameCodec::opus, false};
  const Bytes frame = patterned(80, 4);
  for (const int steps : {1, 16, 17}) {
    SCOPED_TRACE(steps);
    auto sender_keys = KeyProvider::create({}).value();
    auto receiver_keys = KeyProvider::create({}).value();
    ASSERT_TRUE(sender_keys->set_shared_key(2, key));
    ASSERT_TRUE(receiver_keys->set_shared_key(2, key));
    for (int i = 0; i < steps; ++i) ASSERT_TRUE(sender_keys->ratchet_shared_key(2));
    FrameCryptor sender(sender_keys, {});
    sender.set_key_index(2);
    Recorder recorder;
    FrameCryptor receiver(receiver_keys, recorder.callback());
    const auto opened = receiver.open(opus, sender.seal(opus, frame).value());
    if (steps <= 16) {
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, frame);
      EXPECT_EQ(recorder.states, std::vector<CryptorState>{CryptorState::KeyRatcheted});
      // The ring moved on with the sender: the next frame opens at once.
      EXPECT_EQ(receiver_keys->shared_key(2).value(), sender_keys->shared_key(2).value());
      ASSERT_TRUE(receiver.open(opus, sender.seal(opus, frame).value()).has_value());
      EXPECT_EQ(receiver.state(), CryptorState::Ok);
    } else {
      EXPECT_EQ(failure_of(opened), CryptorState::DecryptionFailed);
      EXPECT_EQ(receiver_keys->shared_key(2).value(), crypto::SecretBytes(key));
    }
  }
}

TEST(FrameCryptKeys, ASlotKnownToFailCostsOneTryUntilItChanges) {
  const FrameInfo opus{FrameCodec::opus, false};
  const Bytes frame = patterned(80, 6);
  const Bytes sender_key(32, 0x71);
  auto sender_keys = KeyProvider::create({}).value();
  ASSERT_TRUE(sender_keys->set_shared_key(1, sender_key));
  ASSERT_TRUE(sender_keys->set_shared_key(2, sender_key));
  FrameCryptor sender(sender_keys, {});
  sender.set_key_index(1);
  FrameCryptor other_slot_sender(sender_keys, {});
  other_slot_sender.set_key_index(2);

  // The receiver holds other bytes in both slots: it lacks the key the sender seals under.
  auto receiver_keys = KeyProvider::create({}).value();
  ASSERT_TRUE(receiver_keys->set_shared_key(1, Bytes(32, 0x72)));
  ASSERT_TRUE(receiver_keys->set_shared_key(2, Bytes(32, 0x72)));
  FrameCryptor receiver(receiver_keys, {});
  const int full_search = 1 + receiver_keys->options().ratchet_window_size;

  const auto attempts_for = [&](FrameCryptor& from) {
    const auto before = receiver.decrypt_attempts();
    const auto opened = receiver.open(opus, from.seal(opus, frame).value());
    return std::pair{opened.has_value(), receiver.decrypt_attempts() - before};
  };
  // The first frame searches the slot's key and every ratchet step; the ones after it one key.
  EXPECT_EQ(attempts_for(sender), std::pair(false, std::uint64_t(full_search)));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempts_for(sender), std::pair(false, std::uint64_t{1}));
  EXPECT_EQ(receiver.state(), CryptorState::DecryptionFailed);
  // Another slot's failure is its own: the first frame naming it still gets a full search.
  EXPECT_EQ(attempts_for(other_slot_sender), std::pair(false, std::uint64_t(full_search)));
  EXPECT_EQ(attempts_for(other_slot_sender), std::pair(false, std::uint64_t{1}));

  // The right key installed in the slot: the next frame opens at once, under one try.
  ASSERT_TRUE(receiver_keys->set_shared_key(1, sender_key));
  EXPECT_EQ(attempts_for(sender), std::pair(true, std::uint64_t{1}));
  EXPECT_EQ(receiver.state(), CryptorState::Ok);
  // A slot that changed to yet another wrong key is searched once more, then remembered again.
  ASSERT_TRUE(receiver_keys->set_shared_key(2, Bytes(32, 0x73)));
  EXPECT_EQ(attempts_for(other_slot_sender), std::pair(false, std::uint64_t(full_search)));
  EXPECT_EQ(attempts_for(other_slot_sender), std::pair(false, std::uint64_t{1}));

  // A sender that ratchets its slot and the receiver's ring following it (another track found
  // the step): the slot's new generation lets the receiver search again, and it opens.
  ASSERT_TRUE(sender_keys->ratchet_shared_key(2));
  ASSERT_TRUE(receiver_keys->set_shared_key(2, sender_key));
  EXPECT_EQ(attempts_for(other_slot_sender).first, true);
}

// A call crossing an epoch: each side stores the new epoch's key in its own time, moves its
// sender after a grace, and wipes the old slot a while later, and on a busy machine these come
// in any order between the two sides. Whatever the order, the frames the receiver lacked a key
// for are dropped, and the first frame after it holds the sender's key opens.
TEST(FrameCryptKeys, AReceiverHearsARotatingSenderAgainInEveryOrder) {
  const FrameInfo opus{FrameCodec::opus, false};
  const Bytes frame = patterned(80, 8);
  // Both rings start with the old epoch's key (0x20 bytes) in the old slot.
  const Bytes new_key(32, 0x30), noise(32, 0x99);
  constexpr int kOld = 2, kNew = 3;
  enum class Step { ReceiverStoresNew, ReceiverWipesOld, SenderStoresAndMoves, ReceiverStoresWrongNew };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the receiver first, the sender within the old slot's grace",
       {Step::ReceiverStoresNew, Step::SenderStoresAndMoves, Step::ReceiverWipesOld}},
      {"the receiver wipes the old slot before the sender moves",
       {Step::ReceiverStoresNew, Step::ReceiverWipesOld, Step::SenderStoresAndMoves}},
      {"the sender moves before the receiver has the new key",
       {Step::SenderStoresAndMoves, Step::ReceiverStoresNew, Step::ReceiverWipesOld}},
      {"the sender moves, the receiver wipes the old slot, then gets the new key",
       {Step::SenderStoresAndMoves, Step::ReceiverWipesOld, Step::ReceiverStoresNew}},
      {"the receiver holds other bytes in the new slot before the right key",
       {Step::SenderStoresAndMoves, Step::ReceiverStoresWrongNew, Step::ReceiverWipesOld, Step::ReceiverStoresNew}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender_keys = ring_with(kOld, 0x20);
    auto receiver_keys = ring_with(kOld, 0x20);
    FrameCryptor sender(sender_keys, {});
    sender.set_key_index(kOld);
    FrameCryptor receiver(receiver_keys, {});
    // Several frames between steps, as the media goes on while the keys change.
    const auto frames_open = [&] {
      int opened = 0;
      for (int i = 0; i < 3; ++i) opened += receiver.open(opus, sender.seal(opus, frame).value()).has_value();
      return opened;
    };
    ASSERT_EQ(frames_open(), 3);
    bool receiver_has_new = false, receiver_has_old = true, sender_moved = false;
    for (const Step step : c.steps) {
      switch (step) {
        case Step::ReceiverStoresNew:
          ASSERT_TRUE(receiver_keys->set_shared_key(kNew, new_key));
          receiver_has_new = true;
          break;
        case Step::ReceiverStoresWrongNew:
          ASSERT_TRUE(receiver_keys->set_shared_key(kNew, noise));
          receiver_has_new = false;
          break;
        case Step::ReceiverWipesOld:
          ASSERT_TRUE(receiver_keys->set_shared_key(kOld, noise));
          receiver_has_old = false;
          break;
        case Step::SenderStoresAndMoves:
          ASSERT_TRUE(sender_keys->set_shared_key(kNew, new_key));
          sender.set_key_index(kNew);
          sender_moved = true;
          break;
      }
      const bool readable = sender_moved ? receiver_has_new : receiver_has_old;
      EXPECT_EQ(frames_open(), readable ? 3 : 0);
    }
    EXPECT_EQ(receiver.state(), CryptorState::Ok);
    EXPECT_EQ(receiver.open(opus, sender.seal(opus, frame).value()).value(), frame);
  }
}

TEST(FrameCryptKeys, FailureToleranceDecidesWhetherReceiverKeepsTrying) {
  const FrameInfo opus{FrameCodec::opus, false};
  const Bytes frame = patterned(80, 5);
  for (const int tolerance : {-1, 2}) {
    SCOPED_TRACE(tolerance);
    KeyProviderOptions options;
    options.failure_tolerance = tolerance;
    auto keys = KeyProvider::create(options).value();
    ASSERT_TRUE(keys->set_shared_key(0, Bytes(32, 1)));
    FrameCryptor sender(keys, {});
    FrameCryptor receiver(keys, {});
    Bytes bad = sender.seal(opus, frame).value();
    bad[5] ^= 0xFF;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(receiver.open(opus, bad).has_value());
    const auto good = receiver.open(opus, sender.seal(opus, frame).value());
    EXPECT_EQ(good.has_value(), tolerance == -1);
  }
}

TEST(FrameCryptKeys, RingSlotsLatestIndexAndOptions) {
  auto keys = KeyProvider::create({}).value();
  EXPECT_EQ(keys->options().ratchet_salt, "LKFrameEncryptionKey");
  EXPECT_EQ(keys->options().key_ring_size, 16);
  EXPECT_EQ(keys->options().ratchet_window_size, 16);
  EXPECT_EQ(keys->options().failure_tolerance, -1);
  const Bytes a(32, 7), b(16, 8);
  ASSERT_TRUE(keys->set_shared_key(15, a));
  ASSERT_TRUE(keys->set_shared_key(4, b));
  EXPECT_EQ(keys->latest_index(), 4);
  EXPECT_EQ(keys->shared_key(15).value(), crypto::SecretBytes(a));
  EXPECT_EQ(keys->shared_key(4).value(), crypto::SecretBytes(b));
  ASSERT_TRUE(keys->clear_shared_key(15));
  EXPECT_EQ(keys->latest_index(), 15);
  EXPECT_FALSE(keys->shared_key(15).has_value());
  for (const int bad : {-1, 16}) {
    EXPECT_FALSE(keys->set_shared_key(bad, a).has_value());
    EXPECT_FALSE(keys->clear_shared_key(bad).has_value());
    EXPECT_FALSE(keys->shared_key(bad).has_value());
  }
  EXPECT_FALSE(keys->set_shared_key(1, Bytes{}).has_value());
  EXPECT_FALSE(keys->ratchet_shared_key(0).has_value()) << "an empty slot has nothing to ratchet";
  // The ratcheted key is a function of the old one, and not the frame key it stands for.
  const auto next = keys->ratchet_shared_key(4).value();
  EXPECT_EQ(next, ratchet_step(b, kDefaultRatchetSalt));
  EXPECT_NE(next, frame_key_of(b, kDefaultRatchetSalt));
  EXPECT_NE(frame_key_of(b, kDefaultRatchetSalt), frame_key_of(b, "another salt"));

  const std::pair<const char*, KeyProviderOptions> refused[] = {
      {"per-participant keys", {.shared_key = false}},
      {"empty ring", {.key_ring_size = 0}},
      {"ring beyond a byte", {.key_ring_size = 257}},
      {"negative window", {.ratchet_window_size = -1}},
      {"empty salt", {.ratchet_salt = ""}},
      {"tolerance below -1", {.failure_tolerance = -2}},
  };
  for (const auto& [name, options] : refused) EXPECT_FALSE(KeyProvider::create(options).has_value()) << name;
}

// ---- H.264 ----

// Every position of a 00 00 01 in `bytes`.
std::vector<std::size_t> start_codes(ByteView bytes) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i + 2 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) at.push_back(i);
  }
  return at;
}

Bytes annex_b(const std::vector<std::pair<std::uint8_t, Bytes>>& units) {
  Bytes out;
  for (const auto& [header, payload] : units) {
    out.insert(out.end(), {0, 0, 0, 1, header});
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// Payloads rich in zeros and threes, where start codes and escapes are likeliest, with the
// emulation prevention an encoder applies.
Bytes zero_heavy(std::mt19937& rng, std::size_t size) {
  Bytes out(size);
  std::uniform_int_distribution<int> pick(0, 9);
  for (auto& b : out) {
    const int r = pick(rng);
    b = r < 5 ? 0 : r < 7 ? static_cast<std::uint8_t>(r - 4) : static_cast<std::uint8_t>(pick(rng) * 25 + 4);
  }
  // Payloads end in a non-zero byte, as an encoder's do (a stop bit).
  if (!out.empty()) out.back() = 0x80;
  return escape_nal_payload(out);
}

TEST(FrameCryptH264, UnitHeadersStayClearAndNoStartCodeInsideSealedPayloads) {
  std::mt19937 rng(73);
  auto keys = ring_with(1, 0x33);
  FrameCryptor sender(keys, {});
  sender.set_key_index(1);
  FrameCryptor receiver(keys, {});
  const FrameInfo h264{FrameCodec::h264, true};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // SPS, PPS and one or more slices, as an encoder writes a key frame.
    std::vector<std::pair<std::uint8_t, Bytes>> units = {{0x67, zero_heavy(rng, 12)}, {0x68, zero_heavy(rng, 4)}};
    const int slices = 1 + round % 3;
    for (int s = 0; s < slices; ++s) units.push_back({0x65, zero_heavy(rng, 1 + (rng() % 3000))});
    const Bytes frame = annex_b(units);
    const auto sealed = sender.seal(h264, frame);
    ASSERT_TRUE(sealed.has_value());
    const auto codes = start_codes(*sealed);
    ASSERT_EQ(codes.size(), units.size()) << "a start code appeared inside a sealed payload";
    for (std::size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ((*sealed)[codes[i] + 3], units[i].first) << "unit header " << i;
      // A unit must not end in a zero the next start code would take for its own.
      const std::size_t end = i + 1 < codes.size() ? codes[i + 1] - 1 : sealed->size();
      EXPECT_NE((*sealed)[end - 1], 0) << "unit " << i;
    }
    const auto opened = receiver.open(h264, *sealed);
    ASSERT_TRUE(opened.has_value()) << cryptor_state_name(opened.error());
    EXPECT_EQ(*opened, frame);
  }
  // A changed unit header fails the frame: the headers are the additional data.
  const Bytes frame = annex_b({{0x65, patterned(100, 2)}});
  Bytes sealed = sender.seal(h264, frame).value();
  sealed[4] = 0x41;
  EXPECT_EQ(failure_of(receiver.open(h264, sealed)), CryptorState::DecryptionFailed);
  // A frame that is not Annex B is refused, not sent in the clear or mangled.
  EXPECT_EQ(failure_of(sender.seal(h264, patterned(50, 1))), CryptorState::EncryptionFailed);
}

TEST(FrameCryptH264, EscapingRoundTripsAndLeavesNoStartCode) {
  const std::vector<Bytes> cases = {
      {}, {0}, {0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 3, 3}, {0, 3}, {0, 3, 3},
      {5, 0, 3}, {0, 0, 0, 0, 0, 0}, {1, 0, 0, 4, 0, 0}, {3, 3, 3}, {0, 0, 3, 0, 0, 3}, {9, 0}};
  std::mt19937 rng(7);
  std::vector<Bytes> all = cases;
  for (int i = 0; i < 500; ++i) {
    Bytes random = unescape_nal_payload(zero_heavy(rng, rng() % 40));
    if (!random.empty() && i % 2) random.back() = static_cast<std::uint8_t>(rng() % 4);
    all.push_back(std::move(random));
  }
  for (const auto& raw : all) {
    const Bytes escaped = escape_nal_payload(raw);
    ASSERT_EQ(unescape_nal_payload(escaped), raw);
    // Followed by a start code, the escaped text still reads as one unit.
    Bytes joined = escaped;
    joined.insert(joined.end(), {0, 0, 0, 1});
    const auto codes = start_codes(joined);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_TRUE(escaped.empty() || escaped.back() != 0);
    EXPECT_EQ(codes[0], escaped.size() + 1);
  }
}

}  // namespace
}  // namespace venlox::livekit
