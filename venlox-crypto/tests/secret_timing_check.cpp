// The secret-timing check, run under valgrind's memcheck (see secret_check.hpp): the secret
// key material is marked undefined, so any branch or memory index that depends on it is
// reported as the use of an uninitialised value and fails the run.
//
//   secret_timing_check all     ML-KEM-768/1024 decapsulation (expanded key and seed) and
//                               ML-DSA-44/65/87 signing, on every path the processor has
//                               (portable, AVX2); must run clean
//   secret_timing_check branch  a deliberately secret-dependent branch; must be reported
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "secret_check.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/mlkem.hpp"
#include "venlox/crypto/vector_path.hpp"

namespace vc = venlox::crypto;

namespace {

void mark_secret(const void* data, std::size_t size) { (void)VALGRIND_MAKE_MEM_UNDEFINED(data, size); }

// The output is secret too, but whoever holds it may look at it.
template <class T>
void use_result(const T& bytes) {
  (void)VALGRIND_MAKE_MEM_DEFINED(bytes.data(), bytes.size());
  unsigned sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) sum += bytes.data()[i];
  std::printf("%02x", sum & 0xff);
}

bool check_mlkem(vc::MlKemParams params, std::string_view name) {
  vc::Bytes seed(vc::kMlKemSeedSize);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto pair = vc::mlkem_keygen_from_seed(params, seed);
  if (!pair) return false;
  const vc::Bytes m(vc::kMlKemMessageSize, 0x5a);
  auto enc = vc::mlkem_encaps(params, pair->ek, m);
  if (!enc) return false;
  vc::Bytes forged = enc->ciphertext;
  forged[3] ^= 1;
  // dk = s || ek || H(ek) || z: s and z are secret, ek and its hash public.
  const std::size_t s_size = pair->dk.size() - pair->ek.size() - 64;
  mark_secret(pair->dk.data(), s_size);
  mark_secret(pair->dk.data() + pair->dk.size() - 32, 32);
  mark_secret(seed.data(), seed.size());
  for (const auto* ct : {&enc->ciphertext, &forged}) {
    auto expanded = vc::mlkem_decaps(params, pair->dk, *ct);
    auto from_seed = vc::mlkem_decaps_from_seed(params, seed, *ct);
    if (!expanded || !from_seed) return false;
    use_result(*expanded);
    use_result(*from_seed);
  }
  std::printf(" %.*s decapsulation\n", static_cast<int>(name.size()), name.data());
  return true;
}

bool check_mldsa(vc::mldsa::ParameterSet set, std::string_view name) {
  const vc::Bytes seed(vc::mldsa::kSeedSize, 0x11);
  auto key = vc::mldsa::SigningKey::from_seed(set, seed);
  if (!key) return false;
  vc::detail::mark_signing_key_secret(*key);
  std::array<std::uint8_t, vc::mldsa::kRndSize> rnd{};
  rnd.fill(0x22);
  mark_secret(rnd.data(), rnd.size());
  for (std::uint8_t i = 0; i < 3; ++i) {
    const vc::Bytes message{i, 1, 2, 3};
    auto sig = vc::mldsa::sign(*key, message, {}, rnd);
    if (!sig) return false;
    use_result(*sig);
  }
  std::printf(" %.*s signing\n", static_cast<int>(name.size()), name.data());
  return true;
}

// What the check is there to find: a branch on a secret byte. The stores are volatile so
// that the compiler keeps the branch instead of selecting a value without one.
volatile int odd_seen = 0, even_seen = 0;

int secret_dependent_branch() {
  std::uint8_t secret[1] = {0x35};
  mark_secret(secret, 1);
  if (secret[0] & 1)
    odd_seen = 1;
  else
    even_seen = 1;
  std::printf("branched on a secret\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "all";
  if (mode == "branch") return secret_dependent_branch();
  if (mode != "all") {
    std::fprintf(stderr, "usage: secret_timing_check [all|branch]\n");
    return 2;
  }
  using vc::mldsa::ParameterSet;
  bool ok = true;
  for (const auto path : vc::available_vector_paths()) {
    vc::force_portable_path(path == vc::VectorPath::Portable);
    const auto name = vc::vector_path_name(vc::vector_path());
    std::printf("on the %.*s path:\n", static_cast<int>(name.size()), name.data());
    ok = ok && check_mlkem(vc::MlKemParams::k768, "ML-KEM-768") && check_mlkem(vc::MlKemParams::k1024, "ML-KEM-1024") &&
         check_mldsa(ParameterSet::MlDsa44, "ML-DSA-44") && check_mldsa(ParameterSet::MlDsa65, "ML-DSA-65") &&
         check_mldsa(ParameterSet::MlDsa87, "ML-DSA-87");
  }
  return ok ? 0 : 1;
}
