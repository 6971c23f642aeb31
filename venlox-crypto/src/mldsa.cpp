// ML-DSA key generation, signing and verification, written once over the
// compile-time parameters of a set and dispatched from the run-time enum.
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/mldsa_public_key.hpp"

#include "secret_check.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "keccak_x4.hpp"
#include "mldsa_poly.hpp"
#include "mlkem_poly.hpp"
#include "venlox/crypto/keccak.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::crypto::mldsa {

using namespace detail;

namespace {

template <int K, int L, int Eta, int Tau, int Beta, int Gamma1Bits, std::int32_t Gamma2, int Omega, int Lambda>
struct Params {
  static constexpr int kK = K;
  static constexpr int kL = L;
  static constexpr int kEta = Eta;
  static constexpr int kTau = Tau;
  static constexpr int kBeta = Beta;
  static constexpr int kGamma1Bits = Gamma1Bits;
  static constexpr std::int32_t kGamma1 = std::int32_t{1} << Gamma1Bits;
  static constexpr std::int32_t kGamma2 = Gamma2;
  static constexpr int kOmega = Omega;
  static constexpr std::size_t kCTildeBytes = Lambda / 4;
  static constexpr int kEtaBits = bit_length(2 * Eta);
  static constexpr int kZBits = Gamma1Bits + 1;
  static constexpr int kW1Bits = bit_length((kQ - 1) / (2 * Gamma2) - 1);
  static constexpr std::size_t kW1Bytes = std::size_t{32} * K * kW1Bits;
  static constexpr std::size_t kPublicKeyBytes = 32 + std::size_t{320} * K;
  static constexpr std::size_t kSecretKeyBytes = 128 + std::size_t{32} * ((K + L) * kEtaBits + kD * K);
  static constexpr std::size_t kZBytes = std::size_t{32} * kZBits;
  static constexpr std::size_t kSignatureBytes = kCTildeBytes + L * kZBytes + Omega + K;
};

using P44 = Params<4, 4, 2, 39, 78, 17, (kQ - 1) / 88, 80, 128>;
using P65 = Params<6, 5, 4, 49, 196, 19, (kQ - 1) / 32, 55, 192>;
using P87 = Params<8, 7, 2, 60, 120, 19, (kQ - 1) / 32, 75, 256>;
static_assert(P44::kPublicKeyBytes == 1312 && P44::kSignatureBytes == 2420 && P44::kSecretKeyBytes == 2560);
static_assert(P65::kPublicKeyBytes == 1952 && P65::kSignatureBytes == 3309 && P65::kSecretKeyBytes == 4032);
static_assert(P87::kPublicKeyBytes == 2592 && P87::kSignatureBytes == 4627 && P87::kSecretKeyBytes == 4896);

template <class F>
decltype(auto) with_params(ParameterSet set, F&& f) {
  switch (set) {
    case ParameterSet::MlDsa44:
      return f(P44{});
    case ParameterSet::MlDsa65:
      return f(P65{});
    case ParameterSet::MlDsa87:
      break;
  }
  return f(P87{});
}

// A stack value holding secrets; wiped when it goes out of scope. Zeroed first unless Unset:
// the signer's working arrays are each written whole before they are read, and zeroing their
// forty-odd kilobytes on every signature cost about a transform.
template <class T, bool Unset = false>
struct Wiped {
  T v;
  Wiped() {
    if constexpr (!Unset) v = T{};
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { secure_wipe(&v, sizeof v); }
};

template <class T>
using WipedUnset = Wiped<T, true>;

template <int N>
using PolyArray = std::array<Poly, N>;

// Polynomials are always written whole before they are read, so their vectors are sized
// without zeroing: clearing a key's twenty-odd kilobytes costs about a transform.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
};
using PolyVector = std::vector<Poly, UnsetAllocator<Poly>>;
using SmallPolyVector = std::vector<mlkem_detail::Poly, UnsetAllocator<mlkem_detail::Poly>>;

void wipe_polys(PolyVector& v) { secure_wipe(v.data(), v.size() * sizeof(Poly)); }

}  // namespace

struct SigningKey::Impl {
  ParameterSet set;
  std::array<std::uint8_t, 32> rho;
  std::array<std::uint8_t, 32> key;  // K
  std::array<std::uint8_t, 64> tr;
  PolyVector a;  // the matrix, row-major, NTT domain
  PolyVector s1, s2, t0;  // NTT domain
  // On the AVX2 path, s1 and s2 also in the 16-bit transform that c s1 and c s2 are taken
  // through (avx2::small_product); empty for a key built elsewhere, which signs without them.
  SmallPolyVector s1_small, s2_small;
  Bytes public_key;  // the standard's encoding: rho, then t1 at 10 bits per coefficient
  ~Impl() {
    secure_wipe(key.data(), key.size());
    secure_wipe(tr.data(), tr.size());
    wipe_polys(s1);
    wipe_polys(s2);
    wipe_polys(t0);
    for (auto* small : {&s1_small, &s2_small}) secure_wipe(small->data(), small->size() * sizeof(mlkem_detail::Poly));
  }
};

struct VerifyingKey::Impl {
  ParameterSet set;
  std::array<std::uint8_t, 32> rho;
  std::array<std::uint8_t, 64> tr;
  PolyVector a;   // the matrix, row-major, NTT domain
  PolyVector t1;  // t1 * 2^d, NTT domain
};

namespace {

// The matrix A, row-major, drawn by `draw(entries, index)`.
template <class P, class Draw>
PolyVector draw_matrix(Draw&& draw) {
  PolyVector a(P::kK * P::kL);
  std::array<Poly*, P::kK * P::kL> entries;
  std::array<std::array<std::uint8_t, 2>, P::kK * P::kL> index;
  for (int i = 0; i < P::kK; ++i) {
    for (int j = 0; j < P::kL; ++j) {
      entries[i * P::kL + j] = &a[i * P::kL + j];
      index[i * P::kL + j] = {static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i)};
    }
  }
  draw(std::span<Poly* const>(entries), std::span<const std::array<std::uint8_t, 2>>(index));
  return a;
}

template <class P>
PolyVector expand_matrix(std::span<const std::uint8_t, 32> rho) {
  return draw_matrix<P>([&](auto entries, auto index) { expand_a_many(entries, rho, index); });
}

// The matrix of a public key and its tr = H(pk, 64), in one run of sponges.
template <class P>
PolyVector expand_matrix_and_tr(std::span<const std::uint8_t, 32> rho, ByteView public_key,
                                std::span<std::uint8_t, 64> tr) {
  return draw_matrix<P>([&](auto entries, auto index) { expand_a_and_hash(entries, rho, index, public_key, tr); });
}

// Row i of A * v for v in the NTT domain; the result is in [0, q), normal domain.
template <class P>
void matrix_row_times(Poly& out, const PolyVector& a, const Poly* v, int i) {
  pointwise_sum(out, &a[i * P::kL], v, P::kL);
  poly_reduce(out);
  invntt_tomont(out);
  poly_caddq(out);
}

template <class P>
void matrix_times(Poly* out, const PolyVector& a, const Poly* v) {
  for (int i = 0; i < P::kK; ++i) matrix_row_times<P>(out[i], a, v, i);
}

// Row i of the key from t_i = (A s1)_i: (t1_i, t0_i) = Power2Round(t_i + s2_i), t1_i encoded
// into the public key, and, for a key that will sign, s2_i and t0_i left in the NTT domain
// (a key generated for its public key alone is dropped without them).
template <class P>
void finish_key_row(SigningKey::Impl& key, const Poly& t, std::uint8_t* public_key, int i, bool for_signing) {
  Poly t1;
  poly_power2round(t1, key.t0[i], t, key.s2[i]);
  pack_high_bits(t1, 10, public_key + 32 + i * 320);
  if (!for_signing) return;
  if (!key.s2_small.empty()) avx2::small_ntt(key.s2_small[i], key.s2[i]);
  ntt(key.s2[i]);
  ntt(key.t0[i]);
}

// Key generation on the AVX2 path in one run of four-way sponges: the secret vectors first,
// then the matrix row by row, and H(pk) beside them. As each row of A is drawn its row of
// the public key is encoded, and the H(pk) sponge, started after the first row, absorbs it
// while the other lanes draw the later rows; waiting for a row, it lends its lane to the
// next entry, so that little of it is left to run alone at the end.
template <class P>
struct StreamedKey {
  SigningKey::Impl& key;
  std::uint8_t* public_key;
  bool for_signing;
  int secrets_left = P::kL + P::kK;
  std::array<int, P::kK> row_left;
  int rows_encoded = 0;
  bool transformed = false;
  bool hashed = false;

  void advance() {
    if (secrets_left != 0) return;
    if (!transformed) {
      for (std::size_t j = 0; j < key.s1_small.size(); ++j) avx2::small_ntt(key.s1_small[j], key.s1[j]);
      for (auto& s1 : key.s1) ntt(s1);
      transformed = true;
    }
    while (rows_encoded < P::kK && row_left[rows_encoded] == 0) {
      Wiped<Poly> t;
      matrix_row_times<P>(t.v, key.a, key.s1.data(), rows_encoded);
      finish_key_row<P>(key, t.v, public_key, rows_encoded, for_signing);
      ++rows_encoded;
    }
  }
  static std::size_t ready(const void* context) {
    const auto& k = *static_cast<const StreamedKey*>(context);
    return 32 + static_cast<std::size_t>(k.rows_encoded) * 320;
  }
  static bool take_tr(void* context, const std::uint8_t* block) {
    auto& k = *static_cast<StreamedKey*>(context);
    std::copy_n(block, k.key.tr.size(), k.key.tr.begin());
    k.hashed = true;
    return true;
  }
};

template <class P>
struct StreamedSecret {
  StreamedKey<P>* owner = nullptr;
  Poly* out = nullptr;
  int count = 0;
  BoundedDraw drawn;
  // Only the values drawn so far are wiped: the draw is long and mostly unused.
  ~StreamedSecret() { secure_wipe(drawn.data(), static_cast<std::size_t>(count) * sizeof drawn[0]); }
  static bool take(void* context, const std::uint8_t* block) {
    auto& d = *static_cast<StreamedSecret*>(context);
    d.count = avx2::accept_bounded(d.drawn.data(), d.count, block, P::kEta);
    if (d.count < kN) return false;
    std::copy_n(d.drawn.begin(), kN, d.out->c.begin());
    secure_wipe(d.drawn.data(), static_cast<std::size_t>(d.count + 1) * sizeof d.drawn[0]);
    d.count = 0;
    --d.owner->secrets_left;
    d.owner->advance();
    return true;
  }
};

template <class P>
struct StreamedEntry {
  StreamedKey<P>* owner = nullptr;
  Poly* out = nullptr;
  int row = 0;
  int count = 0;
  static bool take(void* context, const std::uint8_t* block) {
    auto& d = *static_cast<StreamedEntry*>(context);
    d.count = avx2::accept_uniform_block(*d.out, d.count, block);
    if (d.count < kN) return false;
    --d.owner->row_left[d.row];
    d.owner->advance();
    return true;
  }
};

template <class P>
void expand_key_streamed(SigningKey::Impl& key, std::span<const std::uint8_t, 64> rho_prime, Bytes& public_key,
                         bool for_signing) {
  StreamedKey<P> streamed{key, public_key.data(), for_signing};
  streamed.row_left.fill(P::kL);
  // Everything of the run lives here, sized by the parameter set: no allocation, and the
  // secret draws are left unset (each is written before it is read).
  std::array<::venlox::crypto::detail::KeccakLaneJob, P::kL + P::kK + P::kK * P::kL + 1> jobs;
  std::size_t job_count = 0;
  Wiped<std::array<std::array<std::uint8_t, 66>, P::kL + P::kK>> secret_in;
  std::array<StreamedSecret<P>, P::kL + P::kK> secrets;
  for (int n = 0; n < P::kL + P::kK; ++n) {
    auto& in = secret_in.v[n];
    std::copy(rho_prime.begin(), rho_prime.end(), in.begin());
    in[64] = static_cast<std::uint8_t>(n);
    in[65] = static_cast<std::uint8_t>(n >> 8);
    secrets[n].owner = &streamed;
    secrets[n].out = n < P::kL ? &key.s1[n] : &key.s2[n - P::kL];
    jobs[job_count++] = {Shake256::kRate, 0x1F, in.data(), in.size(), StreamedSecret<P>::take, &secrets[n]};
  }
  std::array<std::array<std::uint8_t, 34>, P::kK * P::kL> matrix_in;
  std::array<StreamedEntry<P>, P::kK * P::kL> entries;
  for (int i = 0; i < P::kK; ++i) {
    for (int j = 0; j < P::kL; ++j) {
      auto& in = matrix_in[i * P::kL + j];
      std::copy(key.rho.begin(), key.rho.end(), in.begin());
      in[32] = static_cast<std::uint8_t>(j);
      in[33] = static_cast<std::uint8_t>(i);
      entries[i * P::kL + j] = {&streamed, &key.a[i * P::kL + j], i};
      jobs[job_count++] = {Shake128::kRate, 0x1F, in.data(), in.size(), StreamedEntry<P>::take, &entries[i * P::kL + j]};
    }
    if (i == 0)
      jobs[job_count++] = {Shake256::kRate, 0x1F, public_key.data(), P::kPublicKeyBytes, StreamedKey<P>::take_tr,
                           &streamed, StreamedKey<P>::ready, &streamed};
  }
  ::venlox::crypto::detail::keccak_run(std::span(jobs).first(job_count));
  if (!streamed.hashed) shake256(public_key, key.tr);  // not reached: the matrix is drawn whole
}

template <class P>
void encode_w1(const Poly* w1, std::uint8_t* out) {
  static_assert(P::kW1Bits == 6 || P::kW1Bits == 4);
  for (int i = 0; i < P::kK; ++i) pack_high_bits(w1[i], P::kW1Bits, out + i * 32 * P::kW1Bits);
}

// H(mu || w1Encode(w1), lambda/4).
template <class P>
std::array<std::uint8_t, P::kCTildeBytes> commitment_hash(Mu mu, const Poly* w1) {
  std::array<std::uint8_t, P::kW1Bytes> encoded;
  encode_w1<P>(w1, encoded.data());
  Shake256 h;
  h.absorb(mu);
  h.absorb(encoded);
  std::array<std::uint8_t, P::kCTildeBytes> out;
  h.squeeze(out);
  return out;
}

// The commitment hash as one sponge of a run (AVX2 path): `input` holds mu || w1Encode(w1).
template <class P>
struct CommitmentJob {
  WipedUnset<std::array<std::uint8_t, kMuSize + P::kW1Bytes>> input;
  std::array<std::uint8_t, P::kCTildeBytes>* c_tilde;

  CommitmentJob(Mu mu, const Poly* w1, std::array<std::uint8_t, P::kCTildeBytes>& out) : c_tilde(&out) {
    std::copy(mu.begin(), mu.end(), input.v.begin());
    encode_w1<P>(w1, input.v.data() + kMuSize);
  }
  static bool take(void* context, const std::uint8_t* block) {
    auto& job = *static_cast<CommitmentJob*>(context);
    std::copy_n(block, P::kCTildeBytes, job.c_tilde->begin());
    return true;
  }
  ::venlox::crypto::detail::KeccakLaneJob job() {
    return {Shake256::kRate, 0x1F, input.v.data(), input.v.size(), take, this};
  }
};

// mu = H(tr || pieces..., 64).
std::array<std::uint8_t, kMuSize> message_representative(std::span<const std::uint8_t, 64> tr,
                                                         std::initializer_list<ByteView> pieces) {
  Shake256 h;
  h.absorb(tr);
  for (ByteView piece : pieces) h.absorb(piece);
  std::array<std::uint8_t, kMuSize> mu;
  h.squeeze(mu);
  return mu;
}

// mu of pure ML-DSA: M' = 0 || |ctx| || ctx || M, absorbed piecewise rather than
// concatenated. InvalidLength for a context over 255 bytes.
Result<std::array<std::uint8_t, kMuSize>> pure_message_representative(std::span<const std::uint8_t, 64> tr,
                                                                      ByteView message, ByteView context) {
  if (context.size() > kMaxContextSize) return std::unexpected(CryptoError::InvalidLength);
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
  return message_representative(tr, {prefix, context, message});
}

// The mu of pure ML-DSA for two messages under one key, their sponges run side by side on
// the four-way permutation where the processor has it: two long messages (a group's whole
// tree, signed twice by a commit) then cost about what one costs alone.
using MuPair = std::array<std::array<std::uint8_t, kMuSize>, 2>;
Result<MuPair> pure_message_representatives(std::span<const std::uint8_t, 64> tr, ByteView first, ByteView second,
                                            ByteView context) {
  if (context.size() > kMaxContextSize) return std::unexpected(CryptoError::InvalidLength);
  const std::array<ByteView, 2> messages{first, second};
  MuPair mu;
  if (!use_avx2()) {
    for (std::size_t i = 0; i < 2; ++i) mu[i] = *pure_message_representative(tr, messages[i], context);
    return mu;
  }
  // The four-way sponge reads each input whole: tr || 0 || |ctx| || ctx || M, laid out once.
  struct Digest {
    std::uint8_t* out;
    static bool take(void* self, const std::uint8_t* block) {
      std::memcpy(static_cast<Digest*>(self)->out, block, kMuSize);
      return true;
    }
  };
  std::array<Bytes, 2> inputs;
  std::array<Digest, 2> digests{Digest{mu[0].data()}, Digest{mu[1].data()}};
  std::array<::venlox::crypto::detail::KeccakLaneJob, 2> jobs;
  for (std::size_t i = 0; i < 2; ++i) {
    Bytes& in = inputs[i];
    in.reserve(tr.size() + 2 + context.size() + messages[i].size());
    in.insert(in.end(), tr.begin(), tr.end());
    in.push_back(0);
    in.push_back(static_cast<std::uint8_t>(context.size()));
    in.insert(in.end(), context.begin(), context.end());
    in.insert(in.end(), messages[i].begin(), messages[i].end());
    jobs[i] = {Shake256::kRate, 0x1F, in.data(), in.size(), Digest::take, &digests[i]};
  }
  ::venlox::crypto::detail::keccak_x4_run(jobs);
  return mu;
}

// KeyGen_internal: the expanded signing key, and the encoded public key. Only a key that will
// sign (not only give its public key) gets s2 and t0 in the NTT domain and the AVX2 path's
// small forms.
template <class P>
std::unique_ptr<SigningKey::Impl> expand_seed(ParameterSet set, ByteView seed, Bytes& public_key, bool for_signing) {
  Wiped<std::array<std::uint8_t, 128>> expanded;  // rho || rho' || K
  {
    Shake256 h;
    const std::uint8_t dims[2] = {static_cast<std::uint8_t>(P::kK), static_cast<std::uint8_t>(P::kL)};
    h.absorb(seed);
    h.absorb(dims);
    h.squeeze(expanded.v);
  }
  auto impl = std::make_unique<SigningKey::Impl>();
  impl->set = set;
  std::copy_n(expanded.v.begin(), 32, impl->rho.begin());
  std::copy_n(expanded.v.begin() + 96, 32, impl->key.begin());
  const std::span<const std::uint8_t, 64> rho_prime(expanded.v.data() + 32, 64);

  impl->s1.resize(P::kL);
  impl->s2.resize(P::kK);
  impl->t0.resize(P::kK);
  public_key.resize(P::kPublicKeyBytes);
  std::copy(impl->rho.begin(), impl->rho.end(), public_key.begin());
  if (use_avx2()) {
    impl->a.resize(P::kK * P::kL);
    if (for_signing) {
      impl->s1_small.resize(P::kL);
      impl->s2_small.resize(P::kK);
    }
    expand_key_streamed<P>(*impl, rho_prime, public_key, for_signing);
    return impl;
  }
  impl->a = expand_matrix<P>(impl->rho);
  {
    std::array<Poly*, P::kL + P::kK> secrets;  // s1 from nonces 0..l-1, s2 from l..l+k-1
    for (int j = 0; j < P::kL; ++j) secrets[j] = &impl->s1[j];
    for (int i = 0; i < P::kK; ++i) secrets[P::kL + i] = &impl->s2[i];
    expand_s_many(secrets, rho_prime, 0, P::kEta);
  }
  for (int j = 0; j < P::kL; ++j) ntt(impl->s1[j]);
  Wiped<PolyArray<P::kK>> t;
  matrix_times<P>(t.v.data(), impl->a, impl->s1.data());

  for (int i = 0; i < P::kK; ++i) finish_key_row<P>(*impl, t.v[i], public_key.data(), i, for_signing);
  shake256(public_key, impl->tr);
  return impl;
}

template <class P>
Result<std::unique_ptr<SigningKey::Impl>> decode_secret_key(ParameterSet set, ByteView sk) {
  if (sk.size() != P::kSecretKeyBytes) return std::unexpected(CryptoError::InvalidLength);
  auto impl = std::make_unique<SigningKey::Impl>();
  impl->set = set;
  std::copy_n(sk.begin(), 32, impl->rho.begin());
  std::copy_n(sk.begin() + 32, 32, impl->key.begin());
  std::copy_n(sk.begin() + 64, 64, impl->tr.begin());
  const std::uint8_t* p = sk.data() + 128;
  constexpr std::size_t kEtaPolyBytes = 32 * P::kEtaBits;
  int out_of_range = 0;
  auto decode_small = [&](PolyVector& v, SmallPolyVector& small, int count) {
    v.resize(count);
    if (use_avx2()) small.resize(count);
    for (int n = 0; n < count; ++n) {
      Poly& s = v[n];
      unpack_offset<P::kEtaBits>(p, P::kEta, s);
      out_of_range |= poly_exceeds(s, P::kEta + 1);
      if (!small.empty()) avx2::small_ntt(small[n], s);
      ntt(s);
      p += kEtaPolyBytes;
    }
  };
  decode_small(impl->s1, impl->s1_small, P::kL);
  // s2 in the normal domain, for t = A s1 + s2 below (the key keeps only its transform).
  Wiped<PolyArray<P::kK>> s2_plain;
  for (int i = 0; i < P::kK; ++i) {
    unpack_offset<P::kEtaBits>(p + static_cast<std::size_t>(i) * kEtaPolyBytes, P::kEta, s2_plain.v[i]);
  }
  decode_small(impl->s2, impl->s2_small, P::kK);
  if (out_of_range) return std::unexpected(CryptoError::SigningError);
  impl->t0.resize(P::kK);
  for (auto& t0 : impl->t0) {
    unpack_offset<kD>(p, 1 << (kD - 1), t0);
    ntt(t0);
    p += 32 * kD;
  }
  impl->a = expand_matrix<P>(impl->rho);
  // The encoded secret key carries no t1: the public key is rebuilt from A s1 + s2.
  impl->public_key.resize(P::kPublicKeyBytes);
  std::copy(impl->rho.begin(), impl->rho.end(), impl->public_key.begin());
  for (int i = 0; i < P::kK; ++i) {
    Wiped<Poly> t, t0;
    Poly t1;
    matrix_row_times<P>(t.v, impl->a, impl->s1.data(), i);
    poly_power2round(t1, t0.v, t.v, s2_plain.v[i]);
    pack_high_bits(t1, 10, impl->public_key.data() + 32 + i * 320);
  }
  return impl;
}

template <class P>
Bytes sign_with(const SigningKey::Impl& key, Mu mu, Rnd rnd) {
  Wiped<std::array<std::uint8_t, 64>> rho_pp;  // the per-signature mask seed
  {
    Shake256 h;
    h.absorb(key.key);
    h.absorb(rnd);
    h.absorb(mu);
    h.squeeze(rho_pp.v);
  }
  // This attempt's mask and the next one's: on the AVX2 path the next mask is drawn beside
  // this attempt's commitment hash, whose seven blocks leave the lanes for it idle otherwise.
  WipedUnset<std::array<PolyArray<P::kL>, 2>> mask_of;
  std::size_t current = 0;
  bool drawn_ahead = false;
  const auto masks = [&](std::size_t which) {
    std::array<Poly*, P::kL> out;
    for (int j = 0; j < P::kL; ++j) out[j] = &mask_of.v[which][j];
    return out;
  };
  WipedUnset<PolyArray<P::kL>> y_hat, z;
  WipedUnset<PolyArray<P::kK>> w, w1, w_minus_cs2, hint;
  Wiped<Poly> c, scratch, r_high;
  Wiped<mlkem_detail::Poly> c_small;
  std::array<std::uint8_t, P::kCTildeBytes> c_tilde;
  const bool small = use_avx2() && !key.s1_small.empty();
  // c s1 and c s2 in the normal domain: exact through the 16-bit transform where the key
  // has it, otherwise through this one (congruent values, which the reductions after map
  // to the same numbers).
  const auto times_c = [&](Poly& out, const Poly& s_hat, const SmallPolyVector& s_small, int n) {
    if (small) return avx2::small_product(out, c_small.v, s_small[n]);
    pointwise(out, c.v, s_hat);
    invntt_tomont(out);
  };

  for (std::uint32_t kappa = 0;; kappa += P::kL) {
    const PolyArray<P::kL>& y = mask_of.v[current];
    if (!drawn_ahead) expand_mask_many(masks(current), rho_pp.v, static_cast<std::uint16_t>(kappa), P::kGamma1Bits);
    for (int j = 0; j < P::kL; ++j) {
      y_hat.v[j] = y[j];
      ntt(y_hat.v[j]);
    }
    matrix_times<P>(w.v.data(), key.a, y_hat.v.data());
    for (int i = 0; i < P::kK; ++i) poly_decompose<P::kGamma2>(w.v[i], &w1.v[i], nullptr);
    if (use_avx2()) {
      CommitmentJob<P> commitment(mu, w1.v.data(), c_tilde);
      expand_mask_beside(masks(1 - current), rho_pp.v, static_cast<std::uint16_t>(kappa + P::kL), P::kGamma1Bits,
                         commitment.job());
      drawn_ahead = true;
    } else {
      c_tilde = commitment_hash<P>(mu, w1.v.data());
    }
    // The challenge is public once signed, and a rejected attempt's challenge reveals nothing.
    ::venlox::crypto::detail::declassify(c_tilde.data(), c_tilde.size());
    sample_in_ball(c.v, c_tilde, P::kTau);
    if (small) avx2::small_ntt(c_small.v, c.v);
    ntt(c.v);

    // Every bound is evaluated on every pass and combined, so that the only
    // secret-dependent branch is the final accept-or-retry.
    int reject = 0;
    for (int j = 0; j < P::kL; ++j) {
      times_c(z.v[j], key.s1[j], key.s1_small, j);
      poly_add_reduce(z.v[j], y[j]);
      reject |= poly_exceeds(z.v[j], P::kGamma1 - P::kBeta);
    }
    int hints = 0;
    for (int i = 0; i < P::kK; ++i) {
      times_c(scratch.v, key.s2[i], key.s2_small, i);
      Poly& r = w_minus_cs2.v[i];
      poly_sub_freeze(r, w.v[i], scratch.v);
      poly_decompose<P::kGamma2>(r, &r_high.v, &scratch.v);  // scratch: LowBits(w - c s2)
      reject |= poly_exceeds(scratch.v, P::kGamma2 - P::kBeta);

      pointwise(scratch.v, c.v, key.t0[i]);
      invntt_tomont(scratch.v);
      poly_reduce(scratch.v);
      reject |= poly_exceeds(scratch.v, P::kGamma2);
      // MakeHint(-ct0, w - cs2 + ct0): does adding ct0 move the high bits?
      poly_add_freeze(scratch.v, r, scratch.v);
      poly_decompose<P::kGamma2>(scratch.v, &scratch.v, nullptr);
      hints += poly_make_hint(hint.v[i], scratch.v, r_high.v);
    }
    reject |= static_cast<int>(static_cast<std::uint32_t>(P::kOmega - hints) >> 31);
    ::venlox::crypto::detail::declassify(&reject, sizeof reject);
    if (reject) {
      if (drawn_ahead) current = 1 - current;
      continue;
    }
    // Accepted: z and the hints are the signature.
    for (int j = 0; j < P::kL; ++j) ::venlox::crypto::detail::declassify(z.v[j].c.data(), sizeof z.v[j].c);
    for (int i = 0; i < P::kK; ++i) ::venlox::crypto::detail::declassify(hint.v[i].c.data(), sizeof hint.v[i].c);

    // Accepted: everything below is the public signature.
    Bytes sig(P::kSignatureBytes, 0);
    std::copy(c_tilde.begin(), c_tilde.end(), sig.begin());
    std::uint8_t* out = sig.data() + P::kCTildeBytes;
    for (int j = 0; j < P::kL; ++j) pack_offset<P::kZBits>(z.v[j], P::kGamma1, out + j * P::kZBytes);
    // The hint positions: each coefficient's position written at the next free place, which
    // moves on only for a hint (no branch per coefficient); at most omega are there.
    std::uint8_t* hint_bytes = out + P::kL * P::kZBytes;
    std::array<std::uint8_t, P::kOmega + 1> positions{};
    int index = 0;
    for (int i = 0; i < P::kK; ++i) {
      for (int n = 0; n < kN; ++n) {
        positions[index] = static_cast<std::uint8_t>(n);
        index += hint.v[i].c[n];
      }
      hint_bytes[P::kOmega + i] = static_cast<std::uint8_t>(index);
    }
    std::copy_n(positions.begin(), index, hint_bytes);
    return sig;
  }
}

// HintBitUnpack; false for a malformed (non-canonical) encoding.
template <class P>
bool decode_hints(const std::uint8_t* y, Poly* hint) {
  int index = 0;
  for (int i = 0; i < P::kK; ++i) {
    hint[i].c.fill(0);
    const int end = y[P::kOmega + i];
    if (end < index || end > P::kOmega) return false;
    const int first = index;
    for (; index < end; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      hint[i].c[y[index]] = 1;
    }
  }
  for (int i = index; i < P::kOmega; ++i)
    if (y[i] != 0) return false;
  return true;
}

template <class P>
bool verify_with(const VerifyingKey::Impl& key, Mu mu, ByteView sig) {
  const std::uint8_t* c_tilde = sig.data();
  const std::uint8_t* z_bytes = c_tilde + P::kCTildeBytes;
  PolyArray<P::kL> z;
  for (int j = 0; j < P::kL; ++j) {
    mask_from_bytes(z[j], z_bytes + j * P::kZBytes, P::kGamma1Bits);  // unpack_offset<kZBits>(., kGamma1)
    if (poly_exceeds(z[j], P::kGamma1 - P::kBeta)) return false;
    ntt(z[j]);
  }
  PolyArray<P::kK> hint;
  if (!decode_hints<P>(z_bytes + P::kL * P::kZBytes, hint.data())) return false;

  Poly c;
  sample_in_ball(c, std::span(c_tilde, P::kCTildeBytes), P::kTau);
  ntt(c);
  PolyArray<P::kK> w1;
  Poly ct1;
  for (int i = 0; i < P::kK; ++i) {
    Poly& w = w1[i];
    pointwise_sum(w, &key.a[i * P::kL], z.data(), P::kL);
    pointwise(ct1, c, key.t1[i]);
    for (int n = 0; n < kN; ++n) w.c[n] = reduce32(w.c[n] - ct1.c[n]);
    invntt_tomont(w);
    poly_use_hint<P::kGamma2>(w, hint[i]);
  }
  const auto expected = commitment_hash<P>(mu, w1.data());
  return std::equal(expected.begin(), expected.end(), c_tilde);
}

template <class P>
std::shared_ptr<const VerifyingKey::Impl> decode_public_key(ParameterSet set, ByteView pk) {
  auto impl = std::make_shared<VerifyingKey::Impl>();
  impl->set = set;
  std::copy_n(pk.begin(), 32, impl->rho.begin());
  impl->a = expand_matrix_and_tr<P>(impl->rho, pk, impl->tr);
  impl->t1.resize(P::kK);
  for (int i = 0; i < P::kK; ++i) {
    unpack_bits<10>(pk.data() + 32 + i * 320, impl->t1[i].c.data());
    for (auto& x : impl->t1[i].c) x <<= kD;
    ntt(impl->t1[i]);
  }
  return impl;
}

}  // namespace

std::size_t public_key_size(ParameterSet set) {
  return with_params(set, [](auto p) { return decltype(p)::kPublicKeyBytes; });
}
std::size_t signature_size(ParameterSet set) {
  return with_params(set, [](auto p) { return decltype(p)::kSignatureBytes; });
}
std::size_t encoded_secret_key_size(ParameterSet set) {
  return with_params(set, [](auto p) { return decltype(p)::kSecretKeyBytes; });
}

// ---- Keys ----

Result<KeyPair> keygen_from_seed(ParameterSet set, ByteView seed) {
  if (seed.size() != kSeedSize) return std::unexpected(CryptoError::InvalidLength);
  KeyPair pair{SecretArray<kSeedSize>(seed), {}};
  with_params(set, [&](auto p) { expand_seed<decltype(p)>(set, seed, pair.public_key, false); });
  return pair;
}

Result<KeyPair> generate(ParameterSet set) {
  SecretArray<kSeedSize> seed;
  if (auto r = random_fill(seed.span()); !r) return std::unexpected(r.error());
  return keygen_from_seed(set, seed);
}

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

ParameterSet SigningKey::parameter_set() const { return impl_->set; }
const Bytes& public_key_of(const SigningKey& key) { return key.impl().public_key; }

Result<SigningKey> SigningKey::from_seed(ParameterSet set, ByteView seed) {
  if (seed.size() != kSeedSize) return std::unexpected(CryptoError::InvalidLength);
  Bytes public_key;
  auto impl = with_params(set, [&](auto p) { return expand_seed<decltype(p)>(set, seed, public_key, true); });
  impl->public_key = std::move(public_key);
  return SigningKey(std::move(impl));
}

Result<SigningKey> SigningKey::from_encoded(ParameterSet set, ByteView encoded) {
  auto impl = with_params(set, [&](auto p) { return decode_secret_key<decltype(p)>(set, encoded); });
  if (!impl) return std::unexpected(impl.error());
  return SigningKey(std::move(*impl));
}

ParameterSet VerifyingKey::parameter_set() const { return impl_->set; }

Result<VerifyingKey> VerifyingKey::decode(ParameterSet set, ByteView public_key) {
  if (public_key.size() != public_key_size(set)) return std::unexpected(CryptoError::InvalidLength);
  return VerifyingKey(with_params(set, [&](auto p) { return decode_public_key<decltype(p)>(set, public_key); }));
}

// ---- Signing ----

Bytes sign_mu(const SigningKey& key, Mu mu, Rnd rnd) {
  return with_params(key.parameter_set(), [&](auto p) { return sign_with<decltype(p)>(key.impl(), mu, rnd); });
}

Bytes sign_internal(const SigningKey& key, ByteView formatted_message, Rnd rnd) {
  const auto mu = message_representative(key.impl().tr, {formatted_message});
  return sign_mu(key, mu, rnd);
}

Result<Bytes> sign(const SigningKey& key, ByteView message, ByteView context, Rnd rnd) {
  const auto mu = pure_message_representative(key.impl().tr, message, context);
  if (!mu) return std::unexpected(mu.error());
  return sign_mu(key, *mu, rnd);
}

Result<std::array<Bytes, 2>> sign_pair(const SigningKey& key, ByteView first, ByteView second, ByteView context,
                                       Rnd rnd_first, Rnd rnd_second) {
  const auto mu = pure_message_representatives(key.impl().tr, first, second, context);
  if (!mu) return std::unexpected(mu.error());
  return std::array<Bytes, 2>{sign_mu(key, (*mu)[0], rnd_first), sign_mu(key, (*mu)[1], rnd_second)};
}

namespace {

// The expansion of the seed this thread last signed with: a signer signs many times from
// the same seed, and the expansion (the matrix above all) costs more than a signature. One
// per thread, so no lock; wiped when replaced and when the thread ends. The vector path is
// part of the match: the two paths may lay out the expanded polynomials differently.
struct LastSigner {
  ParameterSet set;
  bool avx2;
  SecretArray<kSeedSize> seed;
  SigningKey key;
};

Result<const SigningKey*> expanded_signer(ParameterSet set, ByteView seed) {
  thread_local std::optional<LastSigner> last;
  if (seed.size() != kSeedSize) return std::unexpected(CryptoError::InvalidLength);
  const bool avx2 = use_avx2();
  if (last && last->set == set && last->avx2 == avx2 && ct_equal(last->seed.view(), seed)) return &last->key;
  auto key = SigningKey::from_seed(set, seed);
  if (!key) return std::unexpected(key.error());
  last.reset();
  last.emplace(LastSigner{set, avx2, SecretArray<kSeedSize>(seed), std::move(*key)});
  return &last->key;
}

}  // namespace

Result<Bytes> sign(ParameterSet set, ByteView seed, ByteView message, ByteView context, Rnd rnd) {
  if (context.size() > kMaxContextSize) return std::unexpected(CryptoError::InvalidLength);
  auto key = expanded_signer(set, seed);
  if (!key) return std::unexpected(key.error());
  return sign(**key, message, context, rnd);
}

// ---- Verification ----

Result<void> verify_mu(const VerifyingKey& key, Mu mu, ByteView signature) {
  const ParameterSet set = key.parameter_set();
  if (signature.size() != signature_size(set)) return std::unexpected(CryptoError::InvalidLength);
  const bool ok = with_params(set, [&](auto p) { return verify_with<decltype(p)>(key.impl(), mu, signature); });
  if (!ok) return std::unexpected(CryptoError::InvalidSignature);
  return {};
}

Result<void> verify_internal(const VerifyingKey& key, ByteView formatted_message, ByteView signature) {
  const auto mu = message_representative(key.impl().tr, {formatted_message});
  return verify_mu(key, mu, signature);
}

Result<void> verify(const VerifyingKey& key, ByteView message, ByteView context, ByteView signature) {
  const auto mu = pure_message_representative(key.impl().tr, message, context);
  if (!mu) return std::unexpected(mu.error());
  return verify_mu(key, *mu, signature);
}

Result<void> verify(ParameterSet set, ByteView public_key, ByteView message, ByteView context, ByteView signature) {
  if (context.size() > kMaxContextSize || signature.size() != signature_size(set))
    return std::unexpected(CryptoError::InvalidLength);
  auto key = VerifyingKey::decode(set, public_key);
  if (!key) return std::unexpected(key.error());
  return verify(*key, message, context, signature);
}

#ifdef VENLOX_SECRET_TIMING_CHECK
}  // namespace venlox::crypto::mldsa

namespace venlox::crypto::detail {

void mark_signing_key_secret(const mldsa::SigningKey& key) {
  const auto& impl = key.impl();
  (void)VALGRIND_MAKE_MEM_UNDEFINED(impl.key.data(), impl.key.size());
  for (const auto* polys : {&impl.s1, &impl.s2, &impl.t0})
    for (const auto& p : *polys) (void)VALGRIND_MAKE_MEM_UNDEFINED(p.c.data(), sizeof p.c);
  for (const auto* polys : {&impl.s1_small, &impl.s2_small})
    for (const auto& p : *polys) (void)VALGRIND_MAKE_MEM_UNDEFINED(p.c.data(), sizeof p.c);
}

}  // namespace venlox::crypto::detail

namespace venlox::crypto::mldsa {
#endif
}  // namespace venlox::crypto::mldsa
