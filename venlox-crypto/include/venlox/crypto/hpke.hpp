#pragma once
// Hybrid public-key encryption (RFC 9180), base mode: set-up of a sender or receiver
// context, sealing and opening under it, single-shot seal/open, and secret export.
//
// KEMs are entries of a small table (HpkeKem); the HPKE layer only calls through it,
// so a further KEM is added by writing its functions and listing it in hpke_kem().
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"
#include "venlox/crypto/hash.hpp"

namespace venlox::crypto {

enum class HpkeKemId : std::uint16_t {
  DhKemP256 = 0x0010,
  DhKemP384 = 0x0011,
  DhKemX25519 = 0x0020,
  MlKem768 = 0x0041,
  MlKem1024 = 0x0042,
  XWing = 0x647A,
};
enum class HpkeKdfId : std::uint16_t { HkdfSha256 = 0x0001, HkdfSha384 = 0x0002, HkdfSha512 = 0x0003 };
enum class HpkeAeadId : std::uint16_t {
  Aes128Gcm = 0x0001,
  Aes256Gcm = 0x0002,
  ChaCha20Poly1305 = 0x0003,
  ExportOnly = 0xFFFF,  // a context that only exports secrets; seal and open fail
};

struct HpkeSuite {
  HpkeKemId kem;
  HpkeKdfId kdf;
  HpkeAeadId aead;
};

struct HpkeKeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

struct HpkeEncapsulation {
  SecretBytes shared_secret;
  Bytes enc;
};

// One KEM: its sizes (Nsecret, Nenc, Npk, Nsk) and operations on serialized keys.
struct HpkeKem {
  HpkeKemId id;
  std::size_t secret_length;
  std::size_t enc_length;
  std::size_t public_key_length;
  std::size_t private_key_length;
  Result<HpkeKeyPair> (*generate_key_pair)();
  Result<HpkeKeyPair> (*derive_key_pair)(ByteView ikm);
  // With a non-empty `ikm` the ephemeral key is derived from it (reproducible output
  // for tests); with an empty one it is fresh.
  Result<HpkeEncapsulation> (*encap)(ByteView public_key, ByteView ikm);
  Result<SecretBytes> (*decap)(ByteView enc, ByteView private_key);
  // Encapsulations to many public keys at once under fresh ephemeral keys, each answered as
  // encap() answers it: a KEM whose key work is cheaper in bulk (X25519's, eight ladders at a
  // time) offers it; nullptr where encap() one after another is all there is.
  std::vector<Result<HpkeEncapsulation>> (*encap_each)(std::span<const ByteView> public_keys);
};

// The table entry for `id`; nullptr for a KEM this build does not offer.
const HpkeKem* hpke_kem(HpkeKemId id);

Result<HpkeKeyPair> hpke_generate_key_pair(HpkeKemId kem);
Result<HpkeKeyPair> hpke_derive_key_pair(HpkeKemId kem, ByteView ikm);

// An established context. Each seal/open uses the next nonce in sequence.
struct HpkeContext {
  HpkeSuite suite;
  SecretBytes key;
  SecretBytes base_nonce;
  SecretBytes exporter_secret;
  std::uint64_t sequence = 0;

  // HpkeEncryptionError for an export-only context or an exhausted sequence.
  Result<Bytes> seal(ByteView aad, ByteView plaintext);
  // HpkeDecryptionError when the ciphertext does not authenticate; the sequence
  // then stays where it was.
  Result<Bytes> open(ByteView aad, ByteView ciphertext);
  // ExporterError when `length` exceeds 255 * Nh.
  Result<SecretBytes> export_secret(ByteView exporter_context, std::size_t length) const;
};

struct HpkeSenderSetup {
  Bytes enc;
  HpkeContext context;
};

// SetupBaseS. `ikm_e` as for HpkeKem::encap. Unsupported identifiers give
// UnsupportedCiphersuite / UnsupportedKdf / UnsupportedAeadAlgorithm; anything else
// that fails gives SenderSetupError.
Result<HpkeSenderSetup> hpke_setup_base_s(const HpkeSuite& suite, ByteView public_key, ByteView info,
                                          ByteView ikm_e = {});
// SetupBaseR; failures other than unsupported identifiers give ReceiverSetupError.
Result<HpkeContext> hpke_setup_base_r(const HpkeSuite& suite, ByteView enc, ByteView private_key, ByteView info);

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
};

// Single-shot encryption of one message.
Result<HpkeCiphertext> hpke_seal(const HpkeSuite& suite, ByteView public_key, ByteView info, ByteView aad,
                                 ByteView plaintext, ByteView ikm_e = {});
Result<Bytes> hpke_open(const HpkeSuite& suite, ByteView kem_output, ByteView private_key, ByteView info, ByteView aad,
                        ByteView ciphertext);

// The key schedule reads a set-up's info only through its digest (the info_hash). Sealing
// to many recipients under one long info (a welcome's group secrets, each bound to the
// whole encrypted group info) digests it once here and hands every seal the digest, so
// each recipient costs its encapsulation and not the length of the info.
struct HpkeInfoHash {
  HpkeSuite suite;
  Bytes value;
};
Result<HpkeInfoHash> hpke_info_hash(const HpkeSuite& suite, ByteView info);
Result<HpkeCiphertext> hpke_seal(const HpkeInfoHash& info, ByteView public_key, ByteView aad, ByteView plaintext,
                                 ByteView ikm_e = {});
Result<Bytes> hpke_open(const HpkeInfoHash& info, ByteView kem_output, ByteView private_key, ByteView aad,
                        ByteView ciphertext);

// Single-shot seals under one digested info, each to its own recipient, answered in order
// as hpke_seal() above answers each (fresh ephemeral keys). Sealing one path secret to the
// thousand members of a large group is one call: the KEM makes the encapsulations together
// where it can (HpkeKem::encap_each).
struct HpkeSealItem {
  ByteView public_key;
  ByteView aad;
  ByteView plaintext;
};
std::vector<Result<HpkeCiphertext>> hpke_seal_each(const HpkeInfoHash& info, std::span<const HpkeSealItem> items);

struct HpkeExported {
  Bytes kem_output;
  SecretBytes secret;
};

// Single-shot export: the sender's secret with the encapsulation, and the receiver's.
Result<HpkeExported> hpke_send_export(const HpkeSuite& suite, ByteView public_key, ByteView info,
                                      ByteView exporter_context, std::size_t length, ByteView ikm_e = {});
Result<SecretBytes> hpke_receive_export(const HpkeSuite& suite, ByteView kem_output, ByteView private_key,
                                        ByteView info, ByteView exporter_context, std::size_t length);

}  // namespace venlox::crypto
