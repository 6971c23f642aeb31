#pragma once
// End-to-end sealing of media frames: a room's shared key ring and the per-track cryptors that
// seal every outgoing encoded frame and open every incoming one, so the room server relays
// bytes it cannot read. Plain code over byte strings: the WebRTC side only hands frames in.
//
// A sealed frame is: the codec's clear header (what the packetizer and depacketizer must read)
// ‖ AES-256-GCM ciphertext of the rest ‖ 16-byte tag ‖ 12-byte IV ‖ 1-byte key index. The
// clear header is the additional authenticated data. The IV is an 8-byte random prefix the
// sender drew when it started on the key ‖ a 4-byte big-endian frame counter from 0: every
// sender of a room seals under the same key, so IVs built from RTP fields could repeat
// between senders, and one repeat breaks GCM (see `next_frame_iv` for why these cannot).
//
// A receiver opens each frame of a participant once: the key ring keeps, per participant (the
// identity the room names a track's publisher by), per key and per sender prefix, the counters
// opened within the last `kFrameReplayWindow` frames, and every receiving cryptor of that
// participant drops a frame already opened or one older than that; a sender whose window was
// given up is closed, not forgotten. The record lives with the ring, not with a track or a
// connection, so the room server cannot play frames again by announcing a new track, nor
// after a reconnection made on the same ring. It cannot tell senders apart: with one key for
// the whole room, the server can still present one participant's frames (once) as another's.
//
// H.264 frames keep their Annex B structure: each NAL unit's header byte stays clear and is
// part of the AAD, the payloads are sealed as one text, cut back to the units' lengths (the
// trailer goes at the end of the last), and each sealed payload is escaped so that no start
// code appears inside it.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/crypto/bytes.hpp"

namespace venlox::livekit {

enum class FrameCodec : std::uint8_t { opus, vp8, vp9, h264, other };

// A cryptor's state as the room reports it.
enum class CryptorState : std::uint8_t { New, Ok, EncryptionFailed, DecryptionFailed, MissingKey, KeyRatcheted, InternalError };
std::string_view cryptor_state_name(CryptorState state);

inline constexpr std::string_view kDefaultRatchetSalt = "LKFrameEncryptionKey";
inline constexpr std::size_t kFrameTagLength = 16;
inline constexpr std::size_t kFrameIvLength = 12;
inline constexpr std::size_t kFrameTrailerLength = kFrameTagLength + kFrameIvLength + 1;
inline constexpr std::size_t kFrameIvPrefixLength = 8;
// A sender's counter under one prefix runs from 0 to kFrameCounterEnd - 1 and never wraps.
inline constexpr std::uint64_t kFrameCounterEnd = std::uint64_t{1} << 32;
// How many counters back from the newest it opened of a sender a receiver still takes a frame
// it has not seen (5 s of Opus, 8 s of 30 fps video: far more than any reordering).
inline constexpr std::size_t kFrameReplayWindow = 256;
// How many senders' windows a ring keeps per participant and key. A participant sends a few
// tracks at once (a microphone, a camera, a screen and its sound), each a sender, and a new
// sender only when a track restarts, so the senders that went before are gone: past this
// many, the least recently heard is closed.
inline constexpr std::size_t kFrameReplaySenders = 8;
// How many closed senders (8 bytes each) a receiver remembers per key. Every sender of the room
// seals under its one key, so the room server holds authentic frames of every track and could
// push a sender out of the windows with the frames of others to play it again: a closed
// sender's frames are refused. A key lasts one epoch (a join or a leave changes it), and a
// receiver meets a new sender under it only when a track starts on it: this many is a camera
// switched on and off every ten seconds for almost three hours with nobody joining or leaving.
// Past it a new sender is refused (never one forgotten) until the key changes.
inline constexpr std::size_t kFrameClosedSenders = 1024;
// How many participants a ring keeps frame records for per slot. Records of a slot go when it
// holds another key; past this many a new participant's frames are refused (never a record
// forgotten) until the key changes: only a room server inventing participants gets there.
inline constexpr std::size_t kFrameRecordedParticipants = 512;

struct KeyProviderOptions {
  // One key ring for every participant of the room; per-participant rings are not offered.
  bool shared_key = true;
  // How many ratchet steps a receiver tries on a frame that does not open.
  int ratchet_window_size = 16;
  std::string ratchet_salt{kDefaultRatchetSalt};
  // Failed frames in a row after which a receiver stops trying; -1: never gives up.
  int failure_tolerance = -1;
  int key_ring_size = 16;
};

// What the receivers of one key ring have opened: per participant and slot, the windows of
// that participant's senders under the key the slot holds. Shared by every receiving cryptor
// of the ring (each track of a participant, the tracks of a room made again on the ring after
// a reconnection); safe from any thread.
class OpenedFrames {
 public:
  OpenedFrames();
  ~OpenedFrames();
  OpenedFrames(const OpenedFrames&) = delete;
  OpenedFrames& operator=(const OpenedFrames&) = delete;

  // Takes the frame of `iv` that opened for `participant` under `slot_key` in slot `index`;
  // false when that participant's frame was opened before, is older than its window holds, or
  // its sender is closed. The first frame under another key in a slot starts the slot over.
  bool accept(std::string_view participant, int index, crypto::ByteView slot_key, crypto::ByteView iv);
  // The participants with a record in slot `index`, in order.
  std::vector<std::string> participants(int index) const;

  struct Records;

 private:
  mutable std::mutex lock_;
  std::unique_ptr<Records> records_;
};

// The key ring of a room, shared by all its cryptors; safe from any thread.
class KeyProvider {
 public:
  static std::expected<std::shared_ptr<KeyProvider>, std::string> create(KeyProviderOptions options);

  const KeyProviderOptions& options() const { return options_; }
  // Installs `key` (not empty) in slot `index`; the latest index becomes `index`.
  std::expected<void, std::string> set_shared_key(int index, crypto::ByteView key);
  // The key in slot `index` as it was set (or ratcheted to); none for an empty slot.
  std::optional<crypto::SecretBytes> shared_key(int index) const;
  // Moves slot `index` one ratchet step on and answers the new key.
  std::expected<crypto::SecretBytes, std::string> ratchet_shared_key(int index);
  // Wipes slot `index`; the latest index becomes `index`.
  std::expected<void, std::string> clear_shared_key(int index);
  // The slot written last (0 before any).
  int latest_index() const { return latest_.load(); }
  // Points the latest index (where new senders start) at `index` without touching a slot.
  void set_latest_index(int index) {
    if (valid_index(index)) latest_.store(index);
  }

  // For the cryptors: a slot's key with a generation that changes whenever the slot does.
  struct Slot {
    std::uint64_t generation = 0;
    crypto::SecretBytes key;
  };
  std::optional<Slot> slot(int index) const;
  // The slot's generation alone; none for an empty slot.
  std::optional<std::uint64_t> generation(int index) const;
  // Replaces slot `index` by `key` unless it changed since `generation` (a receiver that
  // found the key a sender ratchets to); answers whether it did.
  bool adopt_ratcheted(int index, std::uint64_t generation, crypto::ByteView key);

  // What the ring's receivers have opened; it lasts as long as the ring.
  OpenedFrames& opened_frames() const { return opened_; }

 private:
  explicit KeyProvider(KeyProviderOptions options);
  bool valid_index(int index) const { return index >= 0 && index < options_.key_ring_size; }

  KeyProviderOptions options_;
  mutable std::mutex lock_;
  std::vector<Slot> slots_;
  std::uint64_t next_generation_ = 1;
  std::atomic<int> latest_ = 0;
  mutable OpenedFrames opened_;
};

// The AES-256-GCM key a slot key stands for, and a slot key's next ratchet step (both
// HKDF-SHA-256 under the ratchet salt).
crypto::SecretBytes frame_key_of(crypto::ByteView slot_key, std::string_view salt);
crypto::SecretBytes ratchet_step(crypto::ByteView slot_key, std::string_view salt);

// The IVs one sender seals with under one key. A new sequence has no prefix yet (its counter
// stands at the end), so its first IV draws one.
struct FrameIvSequence {
  std::array<std::uint8_t, kFrameIvPrefixLength> prefix{};
  std::uint64_t next = kFrameCounterEnd;  // the counter the next frame takes
};

// Writes the next IV of `sequence` into `iv` and moves the counter on. At the counter's end
// (and for a new sequence) it first draws a new prefix and starts the counter at 0; false,
// with nothing written, only when the system's random source fails.
bool next_frame_iv(FrameIvSequence& sequence, std::span<std::uint8_t, kFrameIvLength> iv);

struct FrameInfo {
  FrameCodec codec = FrameCodec::other;
  bool key_frame = false;
};

// Bytes kept clear at the start of a frame of `info` (never more than the frame holds):
// Opus its TOC byte, VP8 10 bytes of a key frame and 3 of any other, nothing for the rest.
// H.264 is handled unit by unit instead.
std::size_t clear_header_length(const FrameInfo& info, std::size_t frame_size);

// H.264 emulation prevention over sealed bytes: after two zeros a byte of 0 to 3 gets a 3 in
// front, and a text that would end in a zero (then any threes) gets one more 3, so a start
// code that follows cannot swallow it. `unescape_nal_payload` undoes exactly that.
crypto::Bytes escape_nal_payload(crypto::ByteView raw);
crypto::Bytes unescape_nal_payload(crypto::ByteView escaped);

// One direction of one track. Sealing and opening run on WebRTC's encoding and decoding
// threads; the key index is set from any thread.
class FrameCryptor {
 public:
  using StateChanged = std::function<void(CryptorState)>;
  // `changed` is called (on the frame's thread) whenever the state moves; it must not block.
  // A receiver's frames come from `participant` (its identity; empty when the room could not
  // name the publisher) and are held to that participant's record in the ring.
  FrameCryptor(std::shared_ptr<KeyProvider> keys, StateChanged changed, std::string participant = {});
  ~FrameCryptor();
  FrameCryptor(const FrameCryptor&) = delete;
  FrameCryptor& operator=(const FrameCryptor&) = delete;

  // The slot a sender seals with.
  void set_key_index(int index);
  int key_index() const { return key_index_.load(); }
  // The slot the last frame handed to `open` names (-1 before any): what a receiver that
  // cannot open it lacks.
  int frame_key_index() const { return frame_key_index_.load(); }
  CryptorState state() const { return state_.load(); }
  // AES-GCM opens tried so far, one per key a frame was tried under: what undecryptable
  // frames cost a receiver.
  std::uint64_t decrypt_attempts() const { return decrypt_attempts_.load(std::memory_order_relaxed); }

  // The sealed frame, at the start of `buffer`, which is grown when it is too short and else
  // written over as it is, so a caller that keeps it across frames allocates nothing per
  // frame. Frames but H.264 (whose payloads are gathered and escaped) are encrypted straight
  // from `frame` into it in one pass. The failure's state when it cannot be sealed (no key in
  // the slot, a frame that is not what its codec says). An empty frame is passed on as it is.
  std::expected<crypto::ByteView, CryptorState> seal_into(const FrameInfo& info, crypto::ByteView frame,
                                                          crypto::Bytes& buffer);
  // The same into a buffer of its own.
  std::expected<crypto::Bytes, CryptorState> seal(const FrameInfo& info, crypto::ByteView frame);
  // Whose frames a receiver opens.
  const std::string& participant() const { return participant_; }
  // The opened frame, under whichever slot the frame names (and a ratchet step of it when
  // a sender moved on); the failure's state otherwise. A frame of this participant opened
  // before (by any receiver of the ring), or one too old to tell, is dropped as
  // DecryptionFailed without a change of state.
  // Once a frame opened under neither the slot's key nor any ratchet step of it, later frames
  // naming that slot get one try under its key until the slot changes (a key installed or
  // ratcheted to), not another search.
  std::expected<crypto::Bytes, CryptorState> open(const FrameInfo& info, crypto::ByteView frame);

  struct Cache;

 private:
  void report(CryptorState state);

  std::shared_ptr<KeyProvider> keys_;
  StateChanged changed_;
  std::string participant_;
  std::atomic<int> key_index_ = 0;
  std::atomic<int> frame_key_index_ = -1;
  std::atomic<CryptorState> state_ = CryptorState::New;
  std::atomic<std::uint64_t> decrypt_attempts_ = 0;
  std::mutex cache_lock_;
  std::unique_ptr<Cache> cache_;
  int failures_in_a_row_ = 0;
};

}  // namespace venlox::livekit
