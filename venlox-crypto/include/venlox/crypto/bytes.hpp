#pragma once
// Byte strings, secret buffers that wipe themselves, and constant-time comparison.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace venlox::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory with zeros in a way the compiler may not drop.
void secure_wipe(void* data, std::size_t size);

// Equal length and equal contents, in time that depends only on the lengths.
bool ct_equal(ByteView a, ByteView b);

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An owned byte string holding key material. It wipes its whole allocation
// (length and spare capacity) when it is destroyed, assigned over or resized down.
// Copies are explicit (clone) so that secrets are not duplicated by accident.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(ByteView data) : bytes_(data.begin(), data.end()) {}
  // Takes the vector's contents; the caller's vector is left empty.
  static SecretBytes adopt(Bytes&& data) {
    SecretBytes s;
    s.bytes_ = std::move(data);
    return s;
  }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const { return SecretBytes(view()); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  ByteView view() const { return {bytes_.data(), bytes_.size()}; }
  std::span<std::uint8_t> span() { return {bytes_.data(), bytes_.size()}; }
  operator ByteView() const { return view(); }

  // Wipes everything and leaves the buffer empty.
  void wipe() {
    secure_wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }
  // Shrinks without leaving the cut-off tail readable.
  void truncate(std::size_t n) {
    if (n < bytes_.size()) {
      secure_wipe(bytes_.data() + n, bytes_.size() - n);
      bytes_.resize(n);
    }
  }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return ct_equal(a.view(), b.view()); }

 private:
  Bytes bytes_;
};

// A fixed-size secret that wipes itself.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(ByteView data) {
    bytes_.fill(0);
    for (std::size_t i = 0; i < N && i < data.size(); ++i) bytes_[i] = data[i];
  }
  SecretArray(const SecretArray& o) : bytes_(o.bytes_) {}
  SecretArray& operator=(const SecretArray& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  ByteView view() const { return {bytes_.data(), N}; }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
  operator ByteView() const { return view(); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace venlox::crypto
