#include "venlox/livekit/frame_crypt.hpp"

#include <algorithm>
#include <cstring>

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

// ---- the cryptor ----

// The frame keys a cryptor has built, by slot, each valid for one generation of its slot.
struct FrameCryptor::Cache {
  struct Entry {
    std::uint64_t generation = 0;
    std::optional<crypto::AesGcmInPlace> aead;
  };
  std::vector<Entry> by_slot;
};

FrameCryptor::FrameCryptor(std::shared_ptr<KeyProvider> keys, StateChanged changed)
    : keys_(std::move(keys)), changed_(std::move(changed)), cache_(std::make_unique<Cache>()) {
  cache_->by_slot.resize(static_cast<std::size_t>(keys_->options().key_ring_size));
}

FrameCryptor::~FrameCryptor() = default;

void FrameCryptor::set_key_index(int index) { key_index_ = index; }

void FrameCryptor::report(CryptorState state) {
  if (state_.exchange(state) != state && changed_) changed_(state);
}

namespace {

// The frame key of slot `index`, built once per generation of the slot; MissingKey for an
// empty slot. The slot's key is only copied out when the cache is stale.
std::expected<const crypto::AesGcmInPlace*, CryptorState> cached_aead(FrameCryptor::Cache& cache, const KeyProvider& keys,
                                                                       int index) {
  const auto generation = keys.generation(index);
  if (!generation) return std::unexpected(CryptorState::MissingKey);
  auto& entry = cache.by_slot[static_cast<std::size_t>(index)];
  if (entry.aead && entry.generation == *generation) return &*entry.aead;
  const auto slot = keys.slot(index);
  if (!slot) return std::unexpected(CryptorState::MissingKey);
  auto made = crypto::AesGcmInPlace::create(frame_key_of(slot->key, keys.options().ratchet_salt));
  if (!made) return std::unexpected(CryptorState::InternalError);
  entry.aead.emplace(std::move(*made));
  entry.generation = slot->generation;
  return &*entry.aead;
}

// Seals `out[text_begin, text_end)` in place under `aad` and writes the trailer right after it.
bool seal_in_place(const crypto::AesGcmInPlace& aead, ByteView aad, Bytes& out, std::size_t text_begin,
                   std::size_t text_end, std::uint8_t index) {
  std::uint8_t* trailer = out.data() + text_end;
  std::span<std::uint8_t> iv(trailer + kFrameTagLength, kFrameIvLength);
  if (!crypto::random_fill(iv)) return false;
  trailer[kFrameTagLength + kFrameIvLength] = index;
  std::span<std::uint8_t> text(out.data() + text_begin, text_end - text_begin);
  return static_cast<bool>(aead.seal(iv, aad, text, std::span<std::uint8_t>(trailer, kFrameTagLength)));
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
  if (frame.empty()) return Bytes{};
  const int index = key_index_.load();
  std::lock_guard guard(cache_lock_);
  // An index outside the ring has no generation, so it is a missing key like an empty slot.
  const auto found = cached_aead(*cache_, *keys_, index);
  if (!found) {
    report(found.error());
    return std::unexpected(found.error());
  }
  const auto* aead = *found;
  const auto key_index = static_cast<std::uint8_t>(index);
  if (info.codec != FrameCodec::h264) {
    const std::size_t header = clear_header_length(info, frame.size());
    Bytes out(frame.size() + kFrameTrailerLength);
    std::memcpy(out.data(), frame.data(), frame.size());
    const ByteView aad(out.data(), header);
    if (!seal_in_place(*aead, aad, out, header, frame.size(), key_index)) {
      report(CryptorState::EncryptionFailed);
      return std::unexpected(CryptorState::EncryptionFailed);
    }
    report(CryptorState::Ok);
    return out;
  }
  const auto units = parse_annex_b(frame);
  if (!units) {
    report(CryptorState::EncryptionFailed);
    return std::unexpected(CryptorState::EncryptionFailed);
  }
  Bytes aad;
  Bytes body;
  for (const auto& unit : *units) {
    aad.push_back(unit.header);
    body.insert(body.end(), frame.begin() + unit.begin, frame.begin() + unit.end);
  }
  const std::size_t text_size = body.size();
  body.resize(text_size + kFrameTrailerLength);
  if (!seal_in_place(*aead, aad, body, 0, text_size, key_index)) {
    report(CryptorState::EncryptionFailed);
    return std::unexpected(CryptorState::EncryptionFailed);
  }
  Bytes out;
  out.reserve(body.size() + units->size() * 5 + body.size() / 64);
  std::size_t at = 0;
  for (std::size_t i = 0; i < units->size(); ++i) {
    const auto& unit = (*units)[i];
    const std::size_t length = i + 1 == units->size() ? body.size() - at : unit.end - unit.begin;
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.push_back(unit.header);
    const Bytes escaped = escape_nal_payload(ByteView(body).subspan(at, length));
    out.insert(out.end(), escaped.begin(), escaped.end());
    at += length;
  }
  report(CryptorState::Ok);
  return out;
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
  const auto found = cached_aead(*cache_, *keys_, trailer.index);
  if (!found) return failed(found.error());
  fill_text();
  bool opened = static_cast<bool>((*found)->open(trailer.iv, aad, text, trailer.tag));
  CryptorState reached = CryptorState::Ok;
  if (!opened) {
    // The sender may have ratcheted the slot on: try the next steps, and keep the one that opens.
    const auto slot = keys_->slot(trailer.index);
    if (!slot) return failed(CryptorState::MissingKey);
    const auto& salt = keys_->options().ratchet_salt;
    crypto::SecretBytes key = slot->key.clone();
    for (int step = 0; step < keys_->options().ratchet_window_size && !opened; ++step) {
      key = ratchet_step(key, salt);
      auto trial = crypto::AesGcmInPlace::create(frame_key_of(key, salt));
      if (!trial) return failed(CryptorState::InternalError);
      fill_text();
      opened = static_cast<bool>(trial->open(trailer.iv, aad, text, trailer.tag));
    }
    if (!opened) return failed(CryptorState::DecryptionFailed);
    keys_->adopt_ratcheted(trailer.index, slot->generation, key);
    reached = CryptorState::KeyRatcheted;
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
