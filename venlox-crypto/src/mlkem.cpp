#include "venlox/crypto/mlkem.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "keccak_x4.hpp"
#include "mlkem_poly.hpp"
#include "secret_check.hpp"
#include "vector_path_state.hpp"
#include "venlox/crypto/keccak.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::crypto {
namespace {

using namespace mlkem_detail;

struct Params {
  std::size_t k;  // module rank
  unsigned du;    // bits per coefficient of the ciphertext's vector part
  unsigned dv;    // bits per coefficient of its scalar part
};

constexpr Params params_of(MlKemParams p) {
  return p == MlKemParams::k768 ? Params{3, 10, 4} : Params{4, 11, 5};
}

constexpr std::size_t poly_bytes(unsigned bits) { return kN * bits / 8; }
constexpr std::size_t kPolyBytes12 = poly_bytes(12);

constexpr std::size_t pke_key_size(const Params& p) { return p.k * kPolyBytes12; }
constexpr std::size_t ek_size(const Params& p) { return pke_key_size(p) + kSymSize; }
constexpr std::size_t dk_size(const Params& p) { return pke_key_size(p) + ek_size(p) + 2 * kSymSize; }
constexpr std::size_t ct_size(const Params& p) { return p.k * poly_bytes(p.du) + poly_bytes(p.dv); }

// A value holding secret intermediates, wiped when it goes out of scope.
template <class T>
struct Wiped {
  T value{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { secure_wipe(&value, sizeof value); }
};

using PolyVec = std::array<Poly, kMaxK>;
using Matrix = std::array<PolyVec, kMaxK>;
using Sym = std::span<const std::uint8_t, kSymSize>;

Sym sym_at(const std::uint8_t* p) { return Sym(p, kSymSize); }

// The public matrix A (entry i, j from rho || j || i), or its transpose.
void expand_matrix(Matrix& a, Sym rho, std::size_t k, bool transposed) {
  std::array<Poly*, kMaxK * kMaxK> entries;
  std::array<std::array<std::uint8_t, 2>, kMaxK * kMaxK> xy;
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      const auto row = static_cast<std::uint8_t>(i), col = static_cast<std::uint8_t>(j);
      entries[i * k + j] = &a[i][j];
      xy[i * k + j] = transposed ? std::array<std::uint8_t, 2>{row, col} : std::array<std::uint8_t, 2>{col, row};
    }
  }
  sample_ntt_many(std::span(entries.data(), k * k), rho, std::span(xy.data(), k * k));
}

// Noise polynomials: the first `first.size()` from nonces 0, 1, ..., then `second`, then `last`.
void sample_noise(Sym seed, std::span<Poly> first, std::span<Poly> second, Poly* last = nullptr) {
  std::array<Poly*, 2 * kMaxK + 1> all;
  std::size_t n = 0;
  for (auto& p : first) all[n++] = &p;
  for (auto& p : second) all[n++] = &p;
  if (last != nullptr) all[n++] = last;
  sample_cbd2_many(std::span(all.data(), n), seed, 0);
}

// Stops the compiler from turning mask arithmetic on a secret back into a branch.
inline std::uint8_t value_barrier(std::uint8_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// A matrix entry drawn block by block in a shared four-way run (AVX2 path).
struct UniformDraw {
  Poly* p;
  std::size_t count;
};

bool take_uniform(void* context, const std::uint8_t* block) {
  auto& draw = *static_cast<UniformDraw*>(context);
  draw.count = avx2::accept_uniform_block(*draw.p, draw.count, block);
  return draw.count == kN;
}

// The sponges of the matrix (entry i, j from rho || j || i) or of its transpose (from
// rho || i || j) for a shared four-way run; `inputs` and `draws` must outlive the run.
struct MatrixJobs {
  std::array<std::array<std::uint8_t, kSymSize + 2>, kMaxK * kMaxK> inputs;
  std::array<UniformDraw, kMaxK * kMaxK> draws;

  void add(const Params& p, Sym rho, Matrix& a, bool transposed, std::vector<detail::KeccakLaneJob>& jobs) {
    for (std::size_t i = 0; i < p.k; ++i) {
      for (std::size_t j = 0; j < p.k; ++j) {
        auto& in = inputs[i * p.k + j];
        std::memcpy(in.data(), rho.data(), kSymSize);
        in[kSymSize] = static_cast<std::uint8_t>(transposed ? i : j);
        in[kSymSize + 1] = static_cast<std::uint8_t>(transposed ? j : i);
        draws[i * p.k + j] = {&a[i][j], 0};
        jobs.push_back({Shake128::kRate, 0x1F, in.data(), in.size(), take_uniform, &draws[i * p.k + j]});
      }
    }
  }
};

bool take_noise(void* context, const std::uint8_t* block) {
  avx2::cbd2_from_block(*static_cast<Poly*>(context), block);
  return true;
}

// Key generation's matrix A (entry i, j from rho || j || i) and noise (s from nonces 0 to
// k - 1, e from k to 2k - 1) in one shared run of four-way sponges (AVX2 path): the k*k + 2k
// sponges of two rates fill every lane of every permutation but the last few, where groups
// of four per kind left lanes idle and the remainders ran one sponge at a time. The longer
// matrix sponges go first, so the one-block noise sponges fill the lanes they leave.
void sample_key_x4(const Params& p, Sym rho, Sym sigma, Matrix& a, PolyVec& s, PolyVec& e) {
  std::vector<detail::KeccakLaneJob> jobs;
  MatrixJobs matrix;
  matrix.add(p, rho, a, false, jobs);
  Wiped<std::array<std::array<std::uint8_t, kSymSize + 1>, 2 * kMaxK>> noise_in;
  for (std::size_t nonce = 0; nonce < 2 * p.k; ++nonce) {
    auto& in = noise_in.value[nonce];
    std::memcpy(in.data(), sigma.data(), kSymSize);
    in[kSymSize] = static_cast<std::uint8_t>(nonce);
    Poly* target = nonce < p.k ? &s[nonce] : &e[nonce - p.k];
    jobs.push_back({Shake256::kRate, 0x1F, in.data(), in.size(), take_noise, target});
  }
  detail::keccak_run(jobs);
}

// Key generation's working values: the matrix A, and t and s in NTT form with their
// coefficients in [0, q), exactly as the encodings hold them.
struct PkeKey {
  Matrix a;
  PolyVec t_hat;
  PolyVec s_hat;  // secret: the only part wiped, the rest is the public key's
  std::array<std::uint8_t, kSymSize> rho;
  PkeKey() = default;
  PkeKey(const PkeKey&) = delete;
  PkeKey& operator=(const PkeKey&) = delete;
  ~PkeKey() { secure_wipe(&s_hat, sizeof s_hat); }
};

// t_i = A_i o s + e_i in [0, q), from row i of A and s, e in NTT form.
void compute_t_row(const Params& p, PkeKey& key, const PolyVec& e, std::size_t i) {
  Poly& t = key.t_hat[i];
  basemul_acc(t, std::span<const Poly>(key.a[i].data(), p.k), std::span<const Poly>(key.s_hat.data(), p.k));
  to_mont(t);
  add(t, e[i]);
  to_unsigned(t);
}

// (rho, sigma) = G(d || k); rho, part of the public key, is declassified and kept in key.
void seeds_of(const Params& p, Sym d, PkeKey& key, Wiped<std::array<std::uint8_t, 64>>& rho_sigma) {
  Sha3_512 g;
  g.absorb(d);
  const auto k_byte = static_cast<std::uint8_t>(p.k);  // separates the parameter sets
  g.absorb(std::span(&k_byte, 1));
  rho_sigma.value = g.finish();
  detail::declassify(rho_sigma.value.data(), kSymSize);  // the matrix seed is part of the public key
  std::memcpy(key.rho.data(), rho_sigma.value.data(), kSymSize);
}

// The inner public-key encryption scheme: key generation from d, into its working values.
void pke_expand_key(const Params& p, Sym d, PkeKey& key) {
  Wiped<std::array<std::uint8_t, 64>> rho_sigma;
  seeds_of(p, d, key, rho_sigma);
  const Sym rho = sym_at(rho_sigma.value.data());
  const Sym sigma = sym_at(rho_sigma.value.data() + kSymSize);

  Wiped<PolyVec> e;
  PolyVec& s = key.s_hat;
  if (detail::use_avx2()) {
    sample_key_x4(p, rho, sigma, key.a, s, e.value);
  } else {
    expand_matrix(key.a, rho, p.k, false);
    sample_noise(sigma, std::span(s.data(), p.k), std::span(e.value.data(), p.k));
  }
  for (std::size_t i = 0; i < p.k; ++i) {
    ntt(s[i]);
    ntt(e.value[i]);
  }

  for (std::size_t i = 0; i < p.k; ++i) compute_t_row(p, key, e.value, i);
  for (std::size_t i = 0; i < p.k; ++i) to_unsigned(s[i]);
}

// ek = encode(t) || rho.
void pke_encode_ek(const Params& p, const PkeKey& key, std::uint8_t* ek) {
  for (std::size_t i = 0; i < p.k; ++i) pack(key.t_hat[i], 12, ek + i * kPolyBytes12);
  std::memcpy(ek + pke_key_size(p), key.rho.data(), kSymSize);
}

// Key generation on the AVX2 path with H(ek) in the same four-way run as the sampling: the
// first row of the matrix and the noise go first, then the other rows; as each row of A is
// drawn, its t_i is computed and encoded into ek, and the sponge of H(ek), started after the
// noise, absorbs ek while the other lanes draw the later rows. Only the last row's few blocks
// of H(ek) run with lanes to spare.
struct StreamedKeygen {
  const Params& p;
  PkeKey& key;
  PolyVec& e;
  std::uint8_t* ek;
  std::span<std::uint8_t, kSymSize> h;
  std::size_t noise_left;
  std::array<std::size_t, kMaxK> row_left{};
  std::size_t rows_encoded = 0;
  bool transformed = false;
  bool hashed = false;

  // Encodes every leading row of t whose matrix row and noise are all drawn.
  void advance() {
    if (noise_left != 0) return;
    if (!transformed) {
      for (std::size_t i = 0; i < p.k; ++i) {
        ntt(key.s_hat[i]);
        ntt(e[i]);
      }
      transformed = true;
    }
    while (rows_encoded < p.k && row_left[rows_encoded] == 0) {
      compute_t_row(p, key, e, rows_encoded);
      pack(key.t_hat[rows_encoded], 12, ek + rows_encoded * kPolyBytes12);
      ++rows_encoded;
    }
  }
};

struct StreamedDraw {
  StreamedKeygen* keygen;
  std::size_t row;  // kMaxK for a noise polynomial
  UniformDraw draw;
};

bool take_streamed(void* context, const std::uint8_t* block) {
  auto& d = *static_cast<StreamedDraw*>(context);
  if (d.row == kMaxK) {
    avx2::cbd2_from_block(*d.draw.p, block);
    --d.keygen->noise_left;
  } else {
    if (!take_uniform(&d.draw, block)) return false;
    --d.keygen->row_left[d.row];
  }
  d.keygen->advance();
  return true;
}

std::size_t ek_ready(const void* context) {
  const auto& k = *static_cast<const StreamedKeygen*>(context);
  return k.rows_encoded == k.p.k ? ek_size(k.p) : k.rows_encoded * kPolyBytes12;
}

bool take_ek_hash(void* context, const std::uint8_t* block) {
  auto& k = *static_cast<StreamedKeygen*>(context);
  std::memcpy(k.h.data(), block, kSymSize);
  k.hashed = true;
  return true;
}

void pke_keygen_streamed(const Params& p, Sym d, std::uint8_t* ek, std::uint8_t* dk_pke,
                         std::span<std::uint8_t, kSymSize> h) {
  PkeKey key;
  Wiped<std::array<std::uint8_t, 64>> rho_sigma;
  seeds_of(p, d, key, rho_sigma);
  const Sym rho = sym_at(rho_sigma.value.data());
  const Sym sigma = sym_at(rho_sigma.value.data() + kSymSize);
  std::memcpy(ek + pke_key_size(p), rho.data(), kSymSize);

  Wiped<PolyVec> e;
  StreamedKeygen keygen{p, key, e.value, ek, h, 2 * p.k};
  std::array<StreamedDraw, kMaxK * kMaxK + 2 * kMaxK> draws;
  std::array<std::array<std::uint8_t, kSymSize + 2>, kMaxK * kMaxK> matrix_in;
  Wiped<std::array<std::array<std::uint8_t, kSymSize + 1>, 2 * kMaxK>> noise_in;
  std::vector<detail::KeccakLaneJob> jobs;
  std::size_t n = 0;
  const auto add_row = [&](std::size_t i) {
    keygen.row_left[i] = p.k;
    for (std::size_t j = 0; j < p.k; ++j, ++n) {
      auto& in = matrix_in[i * p.k + j];
      std::memcpy(in.data(), rho.data(), kSymSize);
      in[kSymSize] = static_cast<std::uint8_t>(j);
      in[kSymSize + 1] = static_cast<std::uint8_t>(i);
      draws[n] = {&keygen, i, {&key.a[i][j], 0}};
      jobs.push_back({Shake128::kRate, 0x1F, in.data(), in.size(), take_streamed, &draws[n]});
    }
  };
  // The first row of A beside the noise, so that the hash can start as early as possible.
  add_row(0);
  for (std::size_t nonce = 0; nonce < 2 * p.k; ++nonce, ++n) {
    auto& in = noise_in.value[nonce];
    std::memcpy(in.data(), sigma.data(), kSymSize);
    in[kSymSize] = static_cast<std::uint8_t>(nonce);
    Poly* target = nonce < p.k ? &key.s_hat[nonce] : &e.value[nonce - p.k];
    draws[n] = {&keygen, kMaxK, {target, 0}};
    jobs.push_back({Shake256::kRate, 0x1F, in.data(), in.size(), take_streamed, &draws[n]});
  }
  jobs.push_back({Shake256::kRate, 0x06, ek, ek_size(p), take_ek_hash, &keygen, ek_ready, &keygen});
  for (std::size_t i = 1; i < p.k; ++i) add_row(i);
  detail::keccak_run(jobs);
  if (!keygen.hashed) {  // not reached: every row is drawn, so ek is complete before the run ends
    const auto hashed = sha3_256(ByteView(ek, ek_size(p)));
    std::memcpy(h.data(), hashed.data(), kSymSize);
  }
  for (std::size_t i = 0; i < p.k; ++i) {
    to_unsigned(key.s_hat[i]);
    pack(key.s_hat[i], 12, dk_pke + i * kPolyBytes12);
  }
}

// The inner key generation, and H(ek) for the outer one.
void pke_keygen(const Params& p, Sym d, std::uint8_t* ek, std::uint8_t* dk_pke, std::span<std::uint8_t, kSymSize> h) {
  if (detail::use_avx2()) return pke_keygen_streamed(p, d, ek, dk_pke, h);
  PkeKey key;
  pke_expand_key(p, d, key);
  pke_encode_ek(p, key, ek);
  for (std::size_t i = 0; i < p.k; ++i) pack(key.s_hat[i], 12, dk_pke + i * kPolyBytes12);
  const auto hashed = sha3_256(ByteView(ek, ek_size(p)));
  std::memcpy(h.data(), hashed.data(), kSymSize);
}

// The encryption's noise: y and e1 (k polynomials each) and e2, all secret.
struct EncryptionNoise {
  PolyVec y, e1;
  Poly e2;
  EncryptionNoise() = default;
  EncryptionNoise(const EncryptionNoise&) = delete;
  EncryptionNoise& operator=(const EncryptionNoise&) = delete;
  ~EncryptionNoise() { secure_wipe(this, sizeof *this); }
};

// Encrypts the 32-byte message m with its noise already drawn under the key's working
// values: the transposed matrix and t.
void pke_encrypt_with_noise(const Params& p, const Matrix& a_t, const PolyVec& t_hat, Sym m, EncryptionNoise& noise,
                            std::uint8_t* ct) {
  Wiped<Poly> mu, u, v;
  for (std::size_t i = 0; i < p.k; ++i) ntt(noise.y[i]);

  const std::span<const Poly> y_hat(noise.y.data(), p.k);
  for (std::size_t i = 0; i < p.k; ++i) {
    basemul_acc(u.value, std::span<const Poly>(a_t[i].data(), p.k), y_hat);
    inv_ntt(u.value);
    add(u.value, noise.e1[i]);
    to_unsigned(u.value);
    compress(u.value, p.du);
    pack(u.value, p.du, ct + i * poly_bytes(p.du));
  }

  basemul_acc(v.value, std::span<const Poly>(t_hat.data(), p.k), y_hat);
  inv_ntt(v.value);
  add(v.value, noise.e2);
  from_message(mu.value, m);
  add(v.value, mu.value);
  to_unsigned(v.value);
  compress(v.value, p.dv);
  pack(v.value, p.dv, ct + p.k * poly_bytes(p.du));
}

// Encrypts the 32-byte message m with the randomness r under the key's working values:
// the transposed matrix and t.
void pke_encrypt_with(const Params& p, const Matrix& a_t, const PolyVec& t_hat, Sym m, Sym r, std::uint8_t* ct) {
  EncryptionNoise noise;
  sample_noise(r, std::span(noise.y.data(), p.k), std::span(noise.e1.data(), p.k), &noise.e2);
  pke_encrypt_with_noise(p, a_t, t_hat, m, noise, ct);
}

void hash_ek_and_rejection_key(ByteView ek, ByteView z, ByteView ciphertext, std::span<std::uint8_t, kSymSize> h,
                               std::span<std::uint8_t, kSymSize> rejection_key);

bool take_digest(void* context, const std::uint8_t* block) {
  std::memcpy(context, block, kSymSize);
  return true;
}

// The working values an encoded ek gives (t and the transposed matrix) with H(ek) and, for
// the portable decapsulation (a non-empty rejection_key), J(z || c). On the AVX2 path H(ek)
// and the matrix entries share one run of many-way sponges, the long hash first (the AVX2
// decapsulation has its own run, decaps_in_one_run).
void pke_decode_ek(const Params& p, ByteView ek, PolyVec& t_hat, Matrix& a_t, std::span<std::uint8_t, kSymSize> h,
                   ByteView z = {}, ByteView ciphertext = {}, std::span<std::uint8_t> rejection_key = {}) {
  for (std::size_t i = 0; i < p.k; ++i) unpack(t_hat[i], 12, ek.data() + i * kPolyBytes12);
  const Sym rho = sym_at(ek.data() + pke_key_size(p));
  if (!detail::use_avx2()) {
    if (rejection_key.empty()) {
      const auto hashed = sha3_256(ek);
      std::memcpy(h.data(), hashed.data(), kSymSize);
    } else {
      hash_ek_and_rejection_key(ek, z, ciphertext, h, rejection_key.first<kSymSize>());
    }
    expand_matrix(a_t, rho, p.k, true);
    return;
  }
  std::vector<detail::KeccakLaneJob> jobs;
  jobs.push_back({Shake256::kRate, 0x06, ek.data(), ek.size(), take_digest, h.data()});
  MatrixJobs matrix;
  matrix.add(p, rho, a_t, true, jobs);
  detail::keccak_run(jobs);
}

// Recovers the message from a ciphertext with the secret vector s.
void pke_decrypt_with(const Params& p, const PolyVec& s_hat, const std::uint8_t* ct,
                      std::span<std::uint8_t, kSymSize> m) {
  PolyVec u_hat;
  for (std::size_t i = 0; i < p.k; ++i) {
    unpack(u_hat[i], p.du, ct + i * poly_bytes(p.du));
    decompress(u_hat[i], p.du);
    ntt(u_hat[i]);
  }
  Wiped<Poly> v, su;
  unpack(v.value, p.dv, ct + p.k * poly_bytes(p.du));
  decompress(v.value, p.dv);

  basemul_acc(su.value, std::span<const Poly>(s_hat.data(), p.k), std::span<const Poly>(u_hat.data(), p.k));
  inv_ntt(su.value);
  sub(v.value, su.value);
  to_message(m, v.value);
}

// H(ek) and the rejection key J(z || c), which decapsulation needs both of: on the AVX2
// path the two sponges run side by side (same rate, same number of blocks).
void hash_ek_and_rejection_key(ByteView ek, ByteView z, ByteView ciphertext, std::span<std::uint8_t, kSymSize> h,
                               std::span<std::uint8_t, kSymSize> rejection_key) {
  if (detail::use_avx2()) {
    SecretBytes z_ct(z.size() + ciphertext.size());
    std::memcpy(z_ct.data(), z.data(), z.size());
    std::memcpy(z_ct.data() + z.size(), ciphertext.data(), ciphertext.size());
    const detail::KeccakJob jobs[2] = {{ek.data(), ek.size(), 0x06, h.data(), h.size()},
                                       {z_ct.data(), z_ct.size(), 0x1F, rejection_key.data(), rejection_key.size()}};
    if (detail::keccak_x4_hash(Shake256::kRate, jobs)) return;
  }
  const auto hashed = sha3_256(ek);
  std::memcpy(h.data(), hashed.data(), kSymSize);
  Shake256 j;
  j.absorb(z);
  j.absorb(ciphertext);
  j.squeeze(rejection_key);
}

// m' = Decrypt(c) and (K', r') = G(m' || h), the first half of the decapsulation proper.
void decrypt_and_derive(const Params& p, const PolyVec& s_hat, ByteView ciphertext, ByteView h,
                        std::span<std::uint8_t, kSymSize> m, std::array<std::uint8_t, 64>& key_and_coins) {
  pke_decrypt_with(p, s_hat, ciphertext.data(), m);
  Sha3_512 g;
  g.absorb(m);
  g.absorb(h);
  key_and_coins = g.finish();
}

// Constant time: the re-encryption is compared whole, whatever its first difference.
bool ciphertexts_equal(ByteView a, ByteView b) {
  if (detail::use_avx2() && a.size() == b.size()) return avx2::equal_bytes(a.data(), b.data(), a.size());
  return ct_equal(a, b);
}

// The second half: re-encrypts m' with r''s noise, and keeps K' when that gives the
// ciphertext back, else the rejection key.
SecretBytes reencrypt_and_choose(const Params& p, const Matrix& a_t, const PolyVec& t_hat, Sym m,
                                 const std::array<std::uint8_t, 64>& key_and_coins, EncryptionNoise& noise,
                                 ByteView rejection_key, ByteView ciphertext) {
  SecretBytes reencrypted(ciphertext.size());
  pke_encrypt_with_noise(p, a_t, t_hat, m, noise, reencrypted.data());
  const std::uint8_t keep =
      value_barrier(static_cast<std::uint8_t>(0u - ciphertexts_equal(ciphertext, reencrypted.view())));

  SecretBytes shared(kMlKemSharedSecretSize);
  for (std::size_t i = 0; i < kSymSize; ++i) {
    const std::uint8_t reject = rejection_key[i];
    shared[i] = static_cast<std::uint8_t>(reject ^ (keep & (key_and_coins[i] ^ reject)));
  }
  return shared;
}

// The decapsulation proper, from the key's working values, H(ek) and the rejection key.
SecretBytes decaps_with(const Params& p, const PolyVec& s_hat, const PolyVec& t_hat, const Matrix& a_t,
                        ByteView h, ByteView rejection_key, ByteView ciphertext) {
  Wiped<std::array<std::uint8_t, kSymSize>> m;
  Wiped<std::array<std::uint8_t, 64>> key_and_coins;
  decrypt_and_derive(p, s_hat, ciphertext, h, m.value, key_and_coins.value);
  EncryptionNoise noise;
  sample_noise(sym_at(key_and_coins.value.data() + kSymSize), std::span(noise.y.data(), p.k),
               std::span(noise.e1.data(), p.k), &noise.e2);
  return reencrypt_and_choose(p, a_t, t_hat, sym_at(m.value.data()), key_and_coins.value, noise, rejection_key,
                              ciphertext);
}

// Decapsulation on the AVX2 path with every sponge in one run: the decryption and G come
// first (G takes the H(ek) stored in dk), so that the re-encryption's noise is drawn beside
// the check of H(ek), the rejection key and the matrix, in lanes the long hashes leave idle.
// A stored H(ek) that does not match still ends in InvalidPublicKey, and nothing derived from
// it leaves.
Result<SecretBytes> decaps_in_one_run(const Params& p, const SecretBytes& dk, ByteView ciphertext) {
  const std::uint8_t* dk_pke = dk.data();
  const ByteView ek(dk.data() + pke_key_size(p), ek_size(p));
  const ByteView h(ek.data() + ek.size(), kSymSize);
  const ByteView z(h.data() + kSymSize, kSymSize);

  Wiped<PolyVec> s_hat;
  for (std::size_t i = 0; i < p.k; ++i) unpack(s_hat.value[i], 12, dk_pke + i * kPolyBytes12);
  Wiped<std::array<std::uint8_t, kSymSize>> m;
  Wiped<std::array<std::uint8_t, 64>> key_and_coins;
  decrypt_and_derive(p, s_hat.value, ciphertext, h, m.value, key_and_coins.value);

  PolyVec t_hat;
  for (std::size_t i = 0; i < p.k; ++i) unpack(t_hat[i], 12, ek.data() + i * kPolyBytes12);
  Matrix a_t;
  std::array<std::uint8_t, kSymSize> hashed;
  Wiped<std::array<std::uint8_t, kSymSize>> rejection_key;
  SecretBytes z_ct(z.size() + ciphertext.size());
  std::memcpy(z_ct.data(), z.data(), z.size());
  std::memcpy(z_ct.data() + z.size(), ciphertext.data(), ciphertext.size());
  std::vector<detail::KeccakLaneJob> jobs;
  jobs.push_back({Shake256::kRate, 0x06, ek.data(), ek.size(), take_digest, hashed.data()});
  jobs.push_back({Shake256::kRate, 0x1F, z_ct.data(), z_ct.size(), take_digest, rejection_key.value.data()});
  MatrixJobs matrix;
  matrix.add(p, sym_at(ek.data() + pke_key_size(p)), a_t, true, jobs);
  EncryptionNoise noise;
  std::array<Poly*, 2 * kMaxK + 1> noise_polys;
  for (std::size_t i = 0; i < p.k; ++i) {
    noise_polys[i] = &noise.y[i];
    noise_polys[p.k + i] = &noise.e1[i];
  }
  noise_polys[2 * p.k] = &noise.e2;
  Wiped<std::array<std::array<std::uint8_t, kSymSize + 1>, 2 * kMaxK + 1>> noise_in;
  for (std::size_t nonce = 0; nonce <= 2 * p.k; ++nonce) {
    auto& in = noise_in.value[nonce];
    std::memcpy(in.data(), key_and_coins.value.data() + kSymSize, kSymSize);
    in[kSymSize] = static_cast<std::uint8_t>(nonce);
    jobs.push_back({Shake256::kRate, 0x1F, in.data(), in.size(), take_noise, noise_polys[nonce]});
  }
  detail::keccak_run(jobs);
  if (!ct_equal(hashed, h)) return std::unexpected(CryptoError::InvalidPublicKey);
  return reencrypt_and_choose(p, a_t, t_hat, sym_at(m.value.data()), key_and_coins.value, noise,
                              rejection_key.value, ciphertext);
}

}  // namespace

MlKemSizes mlkem_sizes(MlKemParams params) {
  const Params p = params_of(params);
  return {ek_size(p), dk_size(p), ct_size(p)};
}

Result<MlKemKeyPair> mlkem_keygen_from_seed(MlKemParams params, ByteView seed) {
  if (seed.size() != kMlKemSeedSize) return std::unexpected(CryptoError::InvalidLength);
  const Params p = params_of(params);
  MlKemKeyPair kp{Bytes(ek_size(p)), SecretBytes(dk_size(p))};
  // dk = dk_PKE || ek || H(ek) || z
  std::uint8_t* out = kp.dk.data() + pke_key_size(p);
  pke_keygen(p, sym_at(seed.data()), kp.ek.data(), kp.dk.data(), std::span<std::uint8_t, kSymSize>(out + kp.ek.size(), kSymSize));
  std::memcpy(out, kp.ek.data(), kp.ek.size());
  std::memcpy(out + kp.ek.size() + kSymSize, seed.data() + kSymSize, kSymSize);
  return kp;
}

Result<MlKemKeyPair> mlkem_keygen(MlKemParams params) {
  SecretArray<kMlKemSeedSize> seed;
  if (auto ok = random_fill(seed.span()); !ok) return std::unexpected(ok.error());
  return mlkem_keygen_from_seed(params, seed);
}

Result<KemEncapsulation> mlkem_encaps(MlKemParams params, ByteView ek, ByteView m) {
  const Params p = params_of(params);
  if (ek.size() != ek_size(p) || m.size() != kMlKemMessageSize) return std::unexpected(CryptoError::InvalidLength);
  for (std::size_t i = 0; i < p.k; ++i) {
    if (!is_reduced_encoding(ek.data() + i * kPolyBytes12)) return std::unexpected(CryptoError::InvalidPublicKey);
  }

  PolyVec t_hat;
  Matrix a_t;
  std::array<std::uint8_t, kSymSize> h;
  pke_decode_ek(p, ek, t_hat, a_t, h);
  // (K, r) = G(m || H(ek))
  Wiped<std::array<std::uint8_t, 64>> key_and_coins;
  {
    Sha3_512 g;
    g.absorb(m);
    g.absorb(h);
    key_and_coins.value = g.finish();
  }
  KemEncapsulation out{Bytes(ct_size(p)), SecretBytes(ByteView(key_and_coins.value.data(), kSymSize))};
  pke_encrypt_with(p, a_t, t_hat, sym_at(m.data()), sym_at(key_and_coins.value.data() + kSymSize),
                   out.ciphertext.data());
  return out;
}

Result<KemEncapsulation> mlkem_encaps(MlKemParams params, ByteView ek) {
  SecretArray<kMlKemMessageSize> m;
  if (auto ok = random_fill(m.span()); !ok) return std::unexpected(ok.error());
  return mlkem_encaps(params, ek, m);
}

Result<SecretBytes> mlkem_decaps(MlKemParams params, const SecretBytes& dk, ByteView ciphertext) {
  const Params p = params_of(params);
  if (dk.size() != dk_size(p) || ciphertext.size() != ct_size(p)) return std::unexpected(CryptoError::InvalidLength);
  if (detail::use_avx2()) return decaps_in_one_run(p, dk, ciphertext);
  const std::uint8_t* dk_pke = dk.data();
  const ByteView ek(dk.data() + pke_key_size(p), ek_size(p));
  const std::uint8_t* h = ek.data() + ek.size();
  const std::uint8_t* z = h + kSymSize;
  // The rejection key is secret; H(ek) and the check on it are public.
  Wiped<std::array<std::uint8_t, kSymSize>> hashed, rejection_key;
  PolyVec t_hat;
  Matrix a_t;
  pke_decode_ek(p, ek, t_hat, a_t, hashed.value, ByteView(z, kSymSize), ciphertext, rejection_key.value);
  if (!ct_equal(hashed.value, ByteView(h, kSymSize))) return std::unexpected(CryptoError::InvalidPublicKey);

  Wiped<PolyVec> s_hat;
  for (std::size_t i = 0; i < p.k; ++i) unpack(s_hat.value[i], 12, dk_pke + i * kPolyBytes12);
  return decaps_with(p, s_hat.value, t_hat, a_t, ByteView(h, kSymSize), rejection_key.value, ciphertext);
}

Result<SecretBytes> mlkem_decaps_from_seed(MlKemParams params, ByteView seed, ByteView ciphertext) {
  const Params p = params_of(params);
  if (seed.size() != kMlKemSeedSize || ciphertext.size() != ct_size(p))
    return std::unexpected(CryptoError::InvalidLength);
  PkeKey key;
  pke_expand_key(p, sym_at(seed.data()), key);
  Bytes ek(ek_size(p));
  pke_encode_ek(p, key, ek.data());
  Wiped<std::array<std::uint8_t, kSymSize>> h, rejection_key;
  hash_ek_and_rejection_key(ek, seed.subspan(kSymSize, kSymSize), ciphertext, h.value, rejection_key.value);
  // The re-encryption needs the transpose of the matrix key generation used.
  Matrix a_t;
  for (std::size_t i = 0; i < p.k; ++i)
    for (std::size_t j = 0; j < p.k; ++j) a_t[i][j] = key.a[j][i];
  return decaps_with(p, key.s_hat, key.t_hat, a_t, h.value, rejection_key.value, ciphertext);
}

}  // namespace venlox::crypto
