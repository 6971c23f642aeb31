// Verifying an update package's minisign signature: a 100 MiB package, prehashed (the signing
// tool's default) and legacy, through the same reader and check the install uses. The key and
// signature files are written here in the tool's format from libsodium's own signing.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "venlox/api/codec.hpp"
#include "venlox/updater/minisign.hpp"

namespace {

// 104,857,600 bytes, which is also what each round adds to the reported throughput.
constexpr std::size_t kPackageBytes = 100u * 1024 * 1024;

std::string b64(const std::vector<std::uint8_t>& bytes) { return venlox::api::base64_encode(bytes); }

struct Signed {
  std::string public_key;
  std::string signature;
  std::vector<std::uint8_t> package;
};

// Draws a new key pair and a random package on every call, so libsodium must be initialised first.
Signed make_signed(bool prehashed, const std::string& version) {
  Signed out;
  out.package.resize(kPackageBytes);
  randombytes_buf(out.package.data(), out.package.size());
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  const std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  // Algorithm tag, key id and public key: 2 + 8 + 32 = 42 bytes before base64. The signature line
  // repeats the id, which ties a signature to its key.
  std::vector<std::uint8_t> key_line{'E', 'd'};
  key_line.insert(key_line.end(), id.begin(), id.end());
  key_line.insert(key_line.end(), pk.begin(), pk.end());
  out.public_key = "untrusted comment: bench key\n" + b64(key_line) + "\n";

  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  // The prehashed form signs only the package's 64-byte BLAKE2b digest, the legacy form the whole
  // package.
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), out.package.data(), out.package.size(), nullptr, 0);
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), sk.data());
  } else {
    crypto_sign_detached(signature.data(), nullptr, out.package.data(), out.package.size(), sk.data());
  }
  // The second tag letter tells the verifier which form was signed, so it must follow the same
  // flag as the branch above.
  std::vector<std::uint8_t> sig_line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  sig_line.insert(sig_line.end(), id.begin(), id.end());
  sig_line.insert(sig_line.end(), signature.begin(), signature.end());
  const std::string comment = "version:" + version;
  // The global signature covers the 64 raw signature bytes, then the comment without its "trusted
  // comment: " prefix. For "version:99.0.0" that is 64 + 14 = 78 bytes.
  std::vector<std::uint8_t> global_input(signature.begin(), signature.end());
  global_input.insert(global_input.end(), comment.begin(), comment.end());
  std::vector<std::uint8_t> global(crypto_sign_BYTES);
  crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), sk.data());
  out.signature = "untrusted comment: bench signature\n" + b64(sig_line) + "\ntrusted comment: " + comment + "\n" + b64(global) + "\n";
  return out;
}

void BM_VerifyPackage(benchmark::State& state) {
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium did not start");
    return;
  }
  const std::string version = "99.0.0";
  // Built ahead of the loop, so that key generation, the random fill and signing stay out of the
  // timing.
  const Signed made = make_signed(state.range(0) == 1, version);
  for (auto _ : state) {
    auto verdict = venlox::updater::verify_package(made.public_key, made.signature, made.package, &version);
    if (!verdict) {
      // SkipWithError does not end a range-based loop by itself, hence the return.
      state.SkipWithError(verdict.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(verdict);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
  state.SetLabel(state.range(0) == 1 ? "prehashed, 100 MiB" : "legacy, 100 MiB");
}
BENCHMARK(BM_VerifyPackage)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
