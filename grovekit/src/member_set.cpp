#include "grovekit/member_set.hpp"

#include <array>
#include <cstring>
#include <random>
#include <string_view>

#include "venlox/crypto/random.hpp"

namespace grovekit {

namespace {

using HashKeys = std::array<std::uint64_t, 2>;

// Drawn once per process; the system's random device stands in if the secure source fails,
// which still keeps the keys unknown to peers.
const HashKeys& process_hash_keys() {
  static const HashKeys keys = [] {
    HashKeys k{};
    std::array<std::uint8_t, 16> raw{};
    if (!venlox::crypto::random_fill(raw)) {
      std::random_device device;
      for (auto& b : raw) b = static_cast<std::uint8_t>(device());
    }
    std::memcpy(k.data(), raw.data(), raw.size());
    return k;
  }();
  return keys;
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 over a byte stream that the caller feeds field by field.
class SipHasher {
 public:
  explicit SipHasher(const HashKeys& k)
      : v0_(k[0] ^ 0x736f6d6570736575ULL), v1_(k[1] ^ 0x646f72616e646f6dULL), v2_(k[0] ^ 0x6c7967656e657261ULL),
        v3_(k[1] ^ 0x7465646279746573ULL) {}

  void write(const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      tail_ |= std::uint64_t{data[i]} << (8 * (length_ % 8));
      if (++length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }
  // Each field is prefixed with its length so that ("ab","c") and ("a","bc") differ.
  void field(std::string_view s) {
    write_u64(s.size());
    write(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  void write_u64(std::uint64_t x) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(x >> (8 * i));
    write(b, 8);
  }

  std::uint64_t finish() {
    compress(tail_ | (std::uint64_t{length_ & 0xff} << 56));
    v2_ ^= 0xff;
    for (int i = 0; i < 4; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
    v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subpart, as a lossy text reader would.
std::string text_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = at(i);
    std::size_t trail = 0;
    unsigned char first_lo = 0x80, first_hi = 0xBF;
    if (lead < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) trail = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) trail = 2, first_lo = lead == 0xE0 ? 0xA0 : 0x80, first_hi = lead == 0xED ? 0x9F : 0xBF;
    else if (lead >= 0xF0 && lead <= 0xF4) trail = 3, first_lo = lead == 0xF0 ? 0x90 : 0x80, first_hi = lead == 0xF4 ? 0x8F : 0xBF;
    std::size_t taken = 1;
    while (taken <= trail && i + taken < s.size()) {
      const unsigned char c = at(i + taken);
      const bool fits = taken == 1 ? (c >= first_lo && c <= first_hi) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++taken;
    }
    if (trail > 0 && taken == trail + 1)
      out.append(s.substr(i, taken));
    else
      out.append("\xEF\xBF\xBD");
    i += taken;
  }
  return out;
}

std::string_view identity_of(const Credential& credential) {
  const auto& bytes = credential.serialized_credential_content;
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::size_t GroupMemberKeyHash::operator()(const GroupMemberKey& key) const noexcept {
  SipHasher h(process_hash_keys());
  h.write_u64(key.leaf_index);
  h.field(key.user_id);
  h.field(key.device_id);
  h.field({reinterpret_cast<const char*>(key.signature_key.data()), key.signature_key.size()});
  return static_cast<std::size_t>(h.finish());
}

std::string credential_user_id(const Credential& credential) {
  const std::string_view identity = identity_of(credential);
  return text_lossy(identity.substr(0, identity.find(':')));
}

std::string credential_device_id(const Credential& credential) {
  const std::string_view identity = identity_of(credential);
  const auto colon = identity.find(':');
  if (colon == std::string_view::npos) return {};
  return text_lossy(identity.substr(colon + 1));
}

GroupMemberKey group_member_key(LeafNodeIndex index, const LeafNode& leaf) {
  const Credential& credential = leaf.payload.credential;
  return {credential_user_id(credential), credential_device_id(credential), index, leaf.payload.signature_key};
}

GroupMemberSet member_set_of_leaves(const std::vector<TreeSyncLeafNode>& leaves) {
  GroupMemberSet set;
  for (std::size_t i = 0; i < leaves.size(); ++i)
    if (leaves[i]) set.insert(group_member_key(static_cast<LeafNodeIndex>(i), *leaves[i]));
  return set;
}

std::vector<AddedMember> members_added_since(const GroupMemberSet& before, const std::vector<TreeSyncLeafNode>& after,
                                             SignatureScheme scheme) {
  std::vector<AddedMember> added;
  for (const GroupMemberKey& key : member_set_of_leaves(after))
    if (!before.contains(key)) added.push_back({key.user_id, key.device_id, key.signature_key, scheme});
  return added;
}

bool member_set_contains(const GroupMemberSet& set, const GroupMemberKey& key) { return set.contains(key); }

}  // namespace grovekit
