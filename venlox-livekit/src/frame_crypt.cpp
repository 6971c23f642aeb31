#include "venlox/livekit/frame_crypt.hpp"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <map>

#include "venlox/crypto/aead_in_place.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::livekit {

namespace {

using crypto::ByteView;
using crypto::Bytes;

constexpr std::size_t kFrameKeyLength = 32;
// The two derivations differ in their info, so a ratcheted slot key is never a frame key.
constexpr std::string_view kFrameKeyInfo = "";
constexpr std::string_view kRatchetInfo = "ratchet";
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

crypto::SecretBytes derive(ByteView slot_key, std::string_view salt, std::string_view info) {
  const auto prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, crypto::as_bytes(salt), slot_key);
  auto out = crypto::hkdf_expand(crypto::HashAlg::Sha256, prk, crypto::as_bytes(info), kFrameKeyLength);
  // 32 bytes out of a SHA-256 key are always within HKDF's range.
  return std::move(*out);
}

// One NAL unit of an Annex B frame: its header byte and where its payload lies.
struct NalUnit {
  std::uint8_t header = 0;
  std::size_t begin = 0;  // first payload byte
  std::size_t end = 0;    // one past the last
};

// The position of the next 00 00 01 at or after `from`; the frame's size when there is none.
std::size_t next_start_code(ByteView frame, std::size_t from) {
  for (std::size_t i = from; i + 2 < frame.size(); ++i) {
    if (frame[i + 2] > 1) {
      i += 2;  // no start code can begin at i, i+1 or i+2
      continue;
    }
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) return i;
  }
  return frame.size();
}

// The units of a frame that starts with a start code; none for anything else. Zeros just
// before a start code belong to it (a four-byte start code), not to the unit before.
std::optional<std::vector<NalUnit>> parse_annex_b(ByteView frame) {
  std::size_t at = 0;
  while (at < frame.size() && frame[at] == 0) ++at;
  if (at < 2 || at >= frame.size() || frame[at] != 1) return std::nullopt;
  std::vector<NalUnit> units;
  std::size_t unit_start = at + 1;
  for (;;) {
    const std::size_t next = next_start_code(frame, unit_start);
    std::size_t end = next;
    while (end > unit_start && frame[end - 1] == 0) --end;
    if (end == unit_start) return std::nullopt;  // a unit without even a header byte
    units.push_back(NalUnit{frame[unit_start], unit_start + 1, end});
    if (next == frame.size()) break;
    unit_start = next + 3;
  }
  return units;
}

}  // namespace

std::string_view cryptor_state_name(CryptorState state) {
  switch (state) {
    case CryptorState::New: return "New";
    case CryptorState::Ok: return "Ok";
    case CryptorState::EncryptionFailed: return "EncryptionFailed";
    case CryptorState::DecryptionFailed: return "DecryptionFailed";
    case CryptorState::MissingKey: return "MissingKey";
    case CryptorState::KeyRatcheted: return "KeyRatcheted";
    case CryptorState::InternalError: return "InternalError";
  }
  return "InternalError";
}

crypto::SecretBytes frame_key_of(ByteView slot_key, std::string_view salt) { return derive(slot_key, salt, kFrameKeyInfo); }
crypto::SecretBytes ratchet_step(ByteView slot_key, std::string_view salt) { return derive(slot_key, salt, kRatchetInfo); }

// ---- the key ring ----

KeyProvider::KeyProvider(KeyProviderOptions options)
    : options_(std::move(options)), slots_(static_cast<std::size_t>(options_.key_ring_size)) {}

std::expected<std::shared_ptr<KeyProvider>, std::string> KeyProvider::create(KeyProviderOptions options) {
  if (!options.shared_key) return std::unexpected(std::string("only a shared key ring is supported"));
  // A frame names its slot in one byte.
  if (options.key_ring_size < 1 || options.key_ring_size > 256) {
    return std::unexpected(std::string("the key ring holds 1 to 256 slots"));
  }
  if (options.ratchet_window_size < 0) return std::unexpected(std::string("the ratchet window is not negative"));
  if (options.ratchet_salt.empty()) return std::unexpected(std::string("the ratchet salt is not empty"));
  if (options.failure_tolerance < -1) return std::unexpected(std::string("the failure tolerance is -1 or more"));
  return std::shared_ptr<KeyProvider>(new KeyProvider(std::move(options)));
}

std::expected<void, std::string> KeyProvider::set_shared_key(int index, ByteView key) {
  if (!valid_index(index)) return std::unexpected("no key slot " + std::to_string(index));
  if (key.empty()) return std::unexpected(std::string("a frame key is not empty"));
  std::lock_guard guard(lock_);
  slots_[index] = Slot{next_generation_++, crypto::SecretBytes(key)};
  latest_ = index;
  return {};
}

std::optional<crypto::SecretBytes> KeyProvider::shared_key(int index) const {
  if (!valid_index(index)) return std::nullopt;
  std::lock_guard guard(lock_);
  if (slots_[index].key.empty()) return std::nullopt;
  return slots_[index].key.clone();
}

std::expected<crypto::SecretBytes, std::string> KeyProvider::ratchet_shared_key(int index) {
  if (!valid_index(index)) return std::unexpected("no key slot " + std::to_string(index));
  std::lock_guard guard(lock_);
  auto& slot = slots_[index];
  if (slot.key.empty()) return std::unexpected("key slot " + std::to_string(index) + " is empty");
  slot = Slot{next_generation_++, ratchet_step(slot.key, options_.ratchet_salt)};
  return slot.key.clone();
}

std::expected<void, std::string> KeyProvider::clear_shared_key(int index) {
  if (!valid_index(index)) return std::unexpected("no key slot " + std::to_string(index));
  std::lock_guard guard(lock_);
  slots_[index] = Slot{next_generation_++, {}};
  latest_ = index;
  return {};
}

std::optional<std::uint64_t> KeyProvider::generation(int index) const {
  if (!valid_index(index)) return std::nullopt;
  std::lock_guard guard(lock_);
  if (slots_[index].key.empty()) return std::nullopt;
  return slots_[index].generation;
}

std::optional<KeyProvider::Slot> KeyProvider::slot(int index) const {
  if (!valid_index(index)) return std::nullopt;
  std::lock_guard guard(lock_);
  const auto& slot = slots_[index];
  if (slot.key.empty()) return std::nullopt;
  return Slot{slot.generation, slot.key.clone()};
}

bool KeyProvider::adopt_ratcheted(int index, std::uint64_t generation, ByteView key) {
  if (!valid_index(index)) return false;
  std::lock_guard guard(lock_);
  if (slots_[index].generation != generation) return false;
  slots_[index] = Slot{next_generation_++, crypto::SecretBytes(key)};
  return true;
}

// ---- layouts ----

std::size_t clear_header_length(const FrameInfo& info, std::size_t frame_size) {
  std::size_t wanted = 0;
  switch (info.codec) {
    case FrameCodec::opus: wanted = 1; break;
    case FrameCodec::vp8: wanted = info.key_frame ? 10 : 3; break;
    case FrameCodec::vp9:
    case FrameCodec::h264:
    case FrameCodec::other: wanted = 0; break;
  }
  return std::min(wanted, frame_size);
}

namespace {

// Whether `bytes` ends in a zero followed by nothing but threes.
bool ends_in_zero_then_threes(const Bytes& bytes) {
  auto it = bytes.rbegin();
  while (it != bytes.rend() && *it == 3) ++it;
  return it != bytes.rend() && *it == 0;
}

}  // namespace

Bytes escape_nal_payload(ByteView raw) {
  Bytes out;
  out.reserve(raw.size() + raw.size() / 64 + 2);
  int zeros = 0;
  for (const std::uint8_t b : raw) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (ends_in_zero_then_threes(out)) out.push_back(3);
  return out;
}

Bytes unescape_nal_payload(ByteView escaped) {
  Bytes in(escaped.begin(), escaped.end());
  if (ends_in_zero_then_threes(in) && in.back() == 3) in.pop_back();
  Bytes out;
  out.reserve(in.size());
  int zeros = 0;
  for (const std::uint8_t b : in) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// ---- IVs and replay windows ----

// Why an IV never repeats under one key. A sender's counter takes each value from 0 to
// 2^32 - 1 once under a prefix and never wraps: at its end the sender draws a new prefix
// before it seals again. The prefix is 64 random bits, drawn by each sender (each cryptor, so
// each track and each restart) when it starts on a key, and again at a counter's end; two IVs
// under one key can only meet if two of these draws are equal, which for d draws happens with
// a chance below d^2 / 2^65 (under 2^-33 for 65536 draws, far more than one key, one epoch of
// one room, ever sees).
bool next_frame_iv(FrameIvSequence& sequence, std::span<std::uint8_t, kFrameIvLength> iv) {
  if (sequence.next >= kFrameCounterEnd) {
    std::array<std::uint8_t, kFrameIvPrefixLength> prefix{};
    if (!crypto::random_fill(prefix)) return false;
    sequence.prefix = prefix;
    sequence.next = 0;
  }
  std::memcpy(iv.data(), sequence.prefix.data(), kFrameIvPrefixLength);
  const auto counter = static_cast<std::uint32_t>(sequence.next);
  for (std::size_t i = 0; i < kFrameIvLength - kFrameIvPrefixLength; ++i) {
    iv[kFrameIvPrefixLength + i] = static_cast<std::uint8_t>(counter >> (8 * (3 - i)));
  }
  ++sequence.next;
  return true;
}

namespace {

using SenderPrefix = std::array<std::uint8_t, kFrameIvPrefixLength>;

// The counters one receiver has opened of one sender (one prefix) under one key: the
// highest, and which of the kFrameReplayWindow counters up to it.
struct ReplayWindow {
  SenderPrefix prefix{};
  std::uint32_t highest = 0;
  std::bitset<kFrameReplayWindow> seen;  // bit i: counter highest - i
  std::uint64_t last_heard = 0;
};

// What one receiver knows of the senders under one key: the windows of the last
// kFrameReplaySenders heard, and the senders whose windows it gave up, which stay closed.
struct ReplayWindows {
  std::vector<ReplayWindow> open;
  std::vector<SenderPrefix> closed;
};

// Takes `counter` into `window` unless it was opened before or is older than the window holds.
bool accept_counter(ReplayWindow& window, std::uint32_t counter) {
  if (counter > window.highest) {
    const std::uint32_t ahead = counter - window.highest;
    if (ahead >= kFrameReplayWindow) {
      window.seen.reset();
    } else {
      window.seen <<= ahead;
    }
    window.seen.set(0);
    window.highest = counter;
    return true;
  }
  const std::uint32_t behind = window.highest - counter;
  if (behind >= kFrameReplayWindow || window.seen.test(behind)) return false;
  window.seen.set(behind);
  return true;
}

// Takes the frame of `iv` into the windows of its key. A sender heard for the first time gets
// a window of its own, starting with this counter; once there are kFrameReplaySenders, the
// least recently heard sender is closed to make room. A closed sender's frames are refused,
// and so is a new sender once kFrameClosedSenders are closed: no sender is ever forgotten,
// so none of its frames can be opened twice.
bool accept_frame(ReplayWindows& windows, std::uint64_t& clock, ByteView iv) {
  SenderPrefix prefix{};
  std::memcpy(prefix.data(), iv.data(), prefix.size());
  std::uint32_t counter = 0;
  for (std::size_t i = kFrameIvPrefixLength; i < kFrameIvLength; ++i) counter = counter << 8 | iv[i];
  ++clock;
  auto& open = windows.open;
  auto found = std::find_if(open.begin(), open.end(), [&](const ReplayWindow& w) { return w.prefix == prefix; });
  if (found == open.end()) {
    if (std::find(windows.closed.begin(), windows.closed.end(), prefix) != windows.closed.end()) return false;
    if (open.size() < kFrameReplaySenders) {
      found = open.emplace(open.end());
    } else {
      if (windows.closed.size() >= kFrameClosedSenders) return false;
      found = std::min_element(open.begin(), open.end(),
                               [](const ReplayWindow& a, const ReplayWindow& b) { return a.last_heard < b.last_heard; });
      windows.closed.push_back(found->prefix);
    }
    *found = ReplayWindow{prefix, counter, {}, clock};
    found->seen.set(0);
    return true;
  }
  found->last_heard = clock;
  return accept_counter(*found, counter);
}

}  // namespace

// ---- what a ring's receivers opened ----

// Per slot: the key its records were made under, and per participant the windows of that
// participant's senders. A slot's records all belong to its one key: the first frame opened
// under another key starts the slot over (frames of the old key no longer open there).
struct OpenedFrames::Records {
  struct Slot {
    crypto::SecretBytes key;
    std::map<std::string, ReplayWindows, std::less<>> by_participant;
    std::uint64_t clock = 0;  // frames accepted, for the windows' least recently heard
  };
  std::map<int, Slot> by_slot;
};

OpenedFrames::OpenedFrames() : records_(std::make_unique<Records>()) {}
OpenedFrames::~OpenedFrames() = default;

bool OpenedFrames::accept(std::string_view participant, int index, ByteView slot_key, ByteView iv) {
  std::lock_guard guard(lock_);
  auto& slot = records_->by_slot[index];
  if (slot.key.view().size() != slot_key.size() ||
      !std::equal(slot_key.begin(), slot_key.end(), slot.key.view().begin())) {
    slot.key = crypto::SecretBytes(slot_key);
    slot.by_participant.clear();
  }
  auto found = slot.by_participant.find(participant);
  if (found == slot.by_participant.end()) {
    if (slot.by_participant.size() >= kFrameRecordedParticipants) return false;
    found = slot.by_participant.emplace(std::string(participant), ReplayWindows{}).first;
  }
  return accept_frame(found->second, slot.clock, iv);
}

std::vector<std::string> OpenedFrames::participants(int index) const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  const auto found = records_->by_slot.find(index);
  if (found == records_->by_slot.end()) return out;
  for (const auto& [participant, windows] : found->second.by_participant) out.push_back(participant);
  return out;
}

// ---- the cryptor ----

// What a cryptor keeps per slot, valid while the slot holds the same key: the frame key built
// from it and a sender's IVs (a receiver's windows are the ring's). A slot set again to the
// key it held (a rejoin, a repeated install) keeps all of it, so no counter starts over.
struct FrameCryptor::Cache {
  struct Entry {
    std::uint64_t generation = 0;  // of the slot when last checked; 0: check at the next frame
    crypto::SecretBytes key;
    std::optional<crypto::AesGcmInPlace> aead;
    FrameIvSequence ivs;
    // The slot generation under which a frame opened neither under the slot's key nor any
    // ratchet step of it (0: none). Until the slot changes, a frame naming it gets one try
    // under the slot's key: a stream of frames under a key this receiver lacks would
    // otherwise cost a full ratchet search each.
    std::uint64_t failed_generation = 0;
  };
  std::vector<Entry> by_slot;
};

FrameCryptor::FrameCryptor(std::shared_ptr<KeyProvider> keys, StateChanged changed, std::string participant)
    : keys_(std::move(keys)),
      changed_(std::move(changed)),
      participant_(std::move(participant)),
      cache_(std::make_unique<Cache>()) {
  cache_->by_slot.resize(static_cast<std::size_t>(keys_->options().key_ring_size));
}

FrameCryptor::~FrameCryptor() = default;

void FrameCryptor::set_key_index(int index) { key_index_ = index; }

void FrameCryptor::report(CryptorState state) {
  if (state_.exchange(state) != state && changed_) changed_(state);
}

namespace {

using CacheEntry = FrameCryptor::Cache::Entry;

// Starts `entry` over on `key`, whose frame key is `aead`.
void start_entry(CacheEntry& entry, std::uint64_t generation, crypto::SecretBytes key, crypto::AesGcmInPlace aead) {
  entry.generation = generation;
  entry.key = std::move(key);
  entry.aead.emplace(std::move(aead));
  entry.ivs = {};
  entry.failed_generation = 0;
}

// The entry of slot `index`, brought up to the slot's key; MissingKey for an empty slot. The
// slot's key is only copied out when its generation moved.
std::expected<CacheEntry*, CryptorState> cached_entry(FrameCryptor::Cache& cache, const KeyProvider& keys, int index) {
  const auto generation = keys.generation(index);
  if (!generation) return std::unexpected(CryptorState::MissingKey);
  auto& entry = cache.by_slot[static_cast<std::size_t>(index)];
  if (entry.aead && entry.generation == *generation) return &entry;
  auto slot = keys.slot(index);
  if (!slot) return std::unexpected(CryptorState::MissingKey);
  if (entry.aead && entry.key == slot->key) {
    entry.generation = slot->generation;
    return &entry;
  }
  auto made = crypto::AesGcmInPlace::create(frame_key_of(slot->key, keys.options().ratchet_salt));
  if (!made) return std::unexpected(CryptorState::InternalError);
  start_entry(entry, slot->generation, std::move(slot->key), std::move(*made));
  return &entry;
}

// The trailer's parts, in the frame's last kFrameTrailerLength bytes.
struct TrailerSpans {
  std::span<std::uint8_t> tag;
  std::span<std::uint8_t, kFrameIvLength> iv;
  std::uint8_t& index;
};

TrailerSpans trailer_spans(std::uint8_t* trailer) {
  return TrailerSpans{std::span<std::uint8_t>(trailer, kFrameTagLength),
                      std::span<std::uint8_t, kFrameIvLength>(trailer + kFrameTagLength, kFrameIvLength),
                      trailer[kFrameTagLength + kFrameIvLength]};
}

// Seals `text` into `out` (as long as it, or `text` itself) under `aad` and the entry's next
// IV, and writes the trailer at `trailer`.
bool seal_frame_text(CacheEntry& entry, ByteView aad, ByteView text, std::span<std::uint8_t> out, std::uint8_t* trailer,
                     std::uint8_t index) {
  const TrailerSpans parts = trailer_spans(trailer);
  if (!next_frame_iv(entry.ivs, parts.iv)) return false;
  parts.index = index;
  return static_cast<bool>(entry.aead->seal_to(parts.iv, aad, text, out, parts.tag));
}

struct Trailer {
  ByteView tag;
  ByteView iv;
  int index = 0;
};

Trailer trailer_of(ByteView body) {
  const std::size_t n = body.size();
  return Trailer{body.subspan(n - kFrameTrailerLength, kFrameTagLength),
                 body.subspan(n - kFrameIvLength - 1, kFrameIvLength), body[n - 1]};
}

}  // namespace

std::expected<Bytes, CryptorState> FrameCryptor::seal(const FrameInfo& info, ByteView frame) {
  Bytes buffer;
  const auto sealed = seal_into(info, frame, buffer);
  if (!sealed) return std::unexpected(sealed.error());
  buffer.resize(sealed->size());
  return buffer;
}

std::expected<ByteView, CryptorState> FrameCryptor::seal_into(const FrameInfo& info, ByteView frame, Bytes& buffer) {
  if (frame.empty()) return ByteView{};
  const int index = key_index_.load();
  std::lock_guard guard(cache_lock_);
  // An index outside the ring has no generation, so it is a missing key like an empty slot.
  const auto found = cached_entry(*cache_, *keys_, index);
  if (!found) {
    report(found.error());
    return std::unexpected(found.error());
  }
  CacheEntry& entry = **found;
  const auto key_index = static_cast<std::uint8_t>(index);
  const auto encryption_failed = [this]() -> std::expected<ByteView, CryptorState> {
    report(CryptorState::EncryptionFailed);
    return std::unexpected(CryptorState::EncryptionFailed);
  };
  if (info.codec != FrameCodec::h264) {
    // One pass: the clear header is copied, the rest encrypted straight from the frame into
    // the buffer, which is never cleared first.
    const std::size_t header = clear_header_length(info, frame.size());
    const std::size_t sealed_size = frame.size() + kFrameTrailerLength;
    if (buffer.size() < sealed_size) buffer.resize(sealed_size);
    std::memcpy(buffer.data(), frame.data(), header);
    const std::span<std::uint8_t> text_out(buffer.data() + header, frame.size() - header);
    if (!seal_frame_text(entry, frame.first(header), frame.subspan(header), text_out, buffer.data() + frame.size(),
                         key_index)) {
      return encryption_failed();
    }
    report(CryptorState::Ok);
    return ByteView(buffer.data(), sealed_size);
  }
  const auto units = parse_annex_b(frame);
  if (!units) return encryption_failed();
  Bytes aad;
  Bytes body;
  for (const auto& unit : *units) {
    aad.push_back(unit.header);
    body.insert(body.end(), frame.begin() + unit.begin, frame.begin() + unit.end);
  }
  const std::size_t text_size = body.size();
  body.resize(text_size + kFrameTrailerLength);
  const std::span<std::uint8_t> text(body.data(), text_size);
  if (!seal_frame_text(entry, aad, text, text, body.data() + text_size, key_index)) return encryption_failed();
  buffer.clear();
  buffer.reserve(body.size() + units->size() * 5 + body.size() / 64);
  std::size_t at = 0;
  for (std::size_t i = 0; i < units->size(); ++i) {
    const auto& unit = (*units)[i];
    const std::size_t length = i + 1 == units->size() ? body.size() - at : unit.end - unit.begin;
    buffer.insert(buffer.end(), std::begin(kStartCode), std::end(kStartCode));
    buffer.push_back(unit.header);
    const Bytes escaped = escape_nal_payload(ByteView(body).subspan(at, length));
    buffer.insert(buffer.end(), escaped.begin(), escaped.end());
    at += length;
  }
  report(CryptorState::Ok);
  return ByteView(buffer);
}

std::expected<Bytes, CryptorState> FrameCryptor::open(const FrameInfo& info, ByteView frame) {
  if (frame.empty()) return Bytes{};
  const int tolerance = keys_->options().failure_tolerance;
  if (tolerance >= 0 && failures_in_a_row_ > tolerance) return std::unexpected(CryptorState::DecryptionFailed);
  const auto failed = [this](CryptorState state) -> std::expected<Bytes, CryptorState> {
    ++failures_in_a_row_;
    report(state);
    return std::unexpected(state);
  };

  // What was sealed: `aad`, and `sealed` = text ‖ trailer. Other codecs are opened in place
  // in the output (one copy of the frame); H.264 payloads are first unescaped and gathered.
  Bytes out;
  Bytes aad_bytes;
  Bytes gathered;
  ByteView aad;
  ByteView sealed;
  std::size_t text_offset = 0;  // where the text starts in `out`
  std::optional<std::vector<NalUnit>> units;
  std::vector<std::size_t> lengths;  // of the units' opened payloads
  if (info.codec != FrameCodec::h264) {
    if (frame.size() < kFrameTrailerLength) return failed(CryptorState::DecryptionFailed);
    text_offset = clear_header_length(info, frame.size() - kFrameTrailerLength);
    aad = frame.first(text_offset);
    sealed = frame.subspan(text_offset);
  } else {
    units = parse_annex_b(frame);
    if (!units) return failed(CryptorState::DecryptionFailed);
    for (const auto& unit : *units) {
      aad_bytes.push_back(unit.header);
      const Bytes payload = unescape_nal_payload(frame.subspan(unit.begin, unit.end - unit.begin));
      lengths.push_back(payload.size());
      gathered.insert(gathered.end(), payload.begin(), payload.end());
    }
    if (lengths.back() < kFrameTrailerLength) return failed(CryptorState::DecryptionFailed);
    lengths.back() -= kFrameTrailerLength;
    aad = aad_bytes;
    sealed = gathered;
  }
  const Trailer trailer = trailer_of(sealed);
  frame_key_index_.store(trailer.index);
  if (trailer.index >= keys_->options().key_ring_size) return failed(CryptorState::DecryptionFailed);
  const std::size_t text_size = sealed.size() - kFrameTrailerLength;
  out.resize(text_offset + text_size);
  std::memcpy(out.data(), aad.data(), text_offset);
  const std::span<std::uint8_t> text(out.data() + text_offset, text_size);
  const auto fill_text = [&] { std::memcpy(text.data(), sealed.data(), text_size); };

  std::lock_guard guard(cache_lock_);
  const auto found = cached_entry(*cache_, *keys_, trailer.index);
  if (!found) return failed(found.error());
  CacheEntry& entry = **found;
  fill_text();
  decrypt_attempts_.fetch_add(1, std::memory_order_relaxed);
  bool opened = static_cast<bool>(entry.aead->open(trailer.iv, aad, text, trailer.tag));
  CryptorState reached = CryptorState::Ok;
  if (!opened) {
    // The sender may have ratcheted the slot on: try the next steps, and keep the one that opens.
    const auto slot = keys_->slot(trailer.index);
    if (!slot) return failed(CryptorState::MissingKey);
    if (entry.failed_generation == slot->generation) return failed(CryptorState::DecryptionFailed);
    const auto& salt = keys_->options().ratchet_salt;
    crypto::SecretBytes key = slot->key.clone();
    std::optional<crypto::AesGcmInPlace> trial;
    for (int step = 0; step < keys_->options().ratchet_window_size && !opened; ++step) {
      key = ratchet_step(key, salt);
      auto made = crypto::AesGcmInPlace::create(frame_key_of(key, salt));
      if (!made) return failed(CryptorState::InternalError);
      trial.emplace(std::move(*made));
      fill_text();
      decrypt_attempts_.fetch_add(1, std::memory_order_relaxed);
      opened = static_cast<bool>(trial->open(trailer.iv, aad, text, trailer.tag));
    }
    if (!opened) {
      entry.failed_generation = slot->generation;
      return failed(CryptorState::DecryptionFailed);
    }
    keys_->adopt_ratcheted(trailer.index, slot->generation, key);
    // The entry moves on to the ratcheted key; the next frame checks it against the slot,
    // which holds it now unless the slot changed meanwhile.
    start_entry(entry, 0, std::move(key), std::move(*trial));
    reached = CryptorState::KeyRatcheted;
  }
  // Only an authentic frame reaches the window, so a forged counter cannot shut out real ones.
  if (!keys_->opened_frames().accept(participant_, trailer.index, entry.key.view(), trailer.iv)) {
    // Opened before, on this track or another of the participant's (or too old to tell):
    // played again, dropped; no fault of the key.
    crypto::secure_wipe(out.data(), out.size());
    return std::unexpected(CryptorState::DecryptionFailed);
  }
  failures_in_a_row_ = 0;
  report(reached);
  if (!units) return out;

  Bytes rebuilt;
  rebuilt.reserve(text.size() + units->size() * 5);
  std::size_t at = 0;
  for (std::size_t i = 0; i < units->size(); ++i) {
    rebuilt.insert(rebuilt.end(), std::begin(kStartCode), std::end(kStartCode));
    rebuilt.push_back((*units)[i].header);
    rebuilt.insert(rebuilt.end(), text.begin() + at, text.begin() + at + lengths[i]);
    at += lengths[i];
  }
  return rebuilt;
}

}  // namespace venlox::livekit
