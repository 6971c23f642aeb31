/*
 * Gives a server a self-signed P-256 certificate and its key, kept as two PEM files in a directory
 * and reused from one start to the next. The stored pair is tried first; if it can't be used, a
 * new one is generated, written and returned. Both ways end in the same packing step, which
 * derives the PEM, the DER and the SHA-256 from one certificate object, so they always agree.
 * OpenSSL objects sit in owning pointers, and failures come back as text.
 */
#include "venlox/testbed/tls_identity.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "venlox/testbed/private_files.hpp"
#include "venlox/crypto/hash.hpp"

namespace venlox::testbed {

namespace {

constexpr long kValiditySeconds = 30L * 24 * 60 * 60;
constexpr long kBackdateSeconds = 60L * 60;      // tolerate a client clock slightly behind
// A stored certificate with a day or less left is replaced, so with 30 days of validity a pair is
// reused for about 29.
constexpr long kMinRemainingSeconds = 24L * 60 * 60;

// The free function is a template argument, so the deleter has no state and the pointers stay as
// small as raw ones. unique_ptr doesn't call it on null.
template <auto Free>
struct OpenSslDeleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;

// Takes the oldest queued error, usually the closest to the cause, and clears the rest so a later
// failure doesn't report them. With an empty queue the text is "unknown error".
std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return fmt::format("{}: {}", what, text);
}

// `data` points into the BIO's own buffer, so the bytes are copied out before the BIO is freed.
std::string bio_contents(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so `ext` is still freed here.
bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::expected<X509Ptr, std::string> make_certificate(EVP_PKEY* key, const TlsNames& names) {
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  std::uint8_t serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return std::unexpected(openssl_error("RAND_bytes"));
  serial_bytes[0] &= 0x7f;  // a positive serial number
  std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  // Points into the certificate and is not freed separately; the entry added through it below
  // lands in the certificate directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The chain stops at the first failure, and its order counts. The public key is set before the
  // subject key identifier, whose "hash" is computed from it; the subject is filled before it is
  // copied as issuer; and signing comes last, since the signature covers everything set before it.
  const bool ok =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 && serial &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) != nullptr &&
      X509_set_pubkey(cert.get(), key) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(names.common_name.c_str()), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 &&
      // Self-signed and trusted directly: it is its own authority, for this server only.
      add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
      add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
      add_extension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      add_extension(cert.get(), NID_subject_key_identifier, "hash") &&
      add_extension(cert.get(), NID_subject_alt_name, names.subject_alt_names.c_str()) &&
      X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return std::unexpected(openssl_error("building the certificate"));
  return cert;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto text = testbed::read_file_text(path);
  if (!text) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return std::move(*text);
}

// Owner-only from the moment the file exists, since it may hold the private key.
std::expected<void, std::string> write_owner_only(const std::filesystem::path& path, std::string_view data) {
  if (!testbed::write_private_file(path, data)) return std::unexpected(fmt::format("cannot write {}", path.string()));
  return {};
}

// The BIO reads `pem` in place without copying it. Only the first certificate in the text is read,
// so anything after it is ignored.
std::expected<X509Ptr, std::string> parse_certificate(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::unexpected(openssl_error("reading the certificate"));
  return cert;
}

// i2d_X509 with a null output only reports the length. The second call writes and moves its
// pointer past the end, which is why it gets `out` and not the vector's own pointer.
std::expected<std::vector<std::uint8_t>, std::string> certificate_der(X509* cert) {
  const int der_size = i2d_X509(cert, nullptr);
  if (der_size <= 0) return std::unexpected(openssl_error("encoding the certificate"));
  std::vector<std::uint8_t> der(static_cast<std::size_t>(der_size));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  return der;
}

std::array<std::uint8_t, 32> sha256_of(const std::vector<std::uint8_t>& bytes) {
  const auto hashed = crypto::hash(crypto::HashAlg::Sha256, bytes);
  std::array<std::uint8_t, 32> digest{};
  std::copy_n(hashed.begin(), digest.size(), digest.begin());
  return digest;
}

// Also used for a pair just loaded from disk, so its PEM is written afresh from the parsed objects
// rather than passed through.
std::expected<TlsIdentity, std::string> identity_from(X509* cert, EVP_PKEY* key) {
  TlsIdentity identity;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_bio.get(), cert) != 1) return std::unexpected(openssl_error("writing the certificate"));
  identity.certificate_pem = bio_contents(cert_bio.get());

  // A secure-memory BIO, and the key goes from its buffer straight into SecretBytes, not through
  // bio_contents, which would leave a copy in an ordinary string. With no cipher given, the PEM is
  // unencrypted.
  BioPtr key_bio(BIO_new(BIO_s_secmem()));
  if (PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(openssl_error("writing the key"));
  }
  char* key_data = nullptr;
  const long key_size = BIO_get_mem_data(key_bio.get(), &key_data);
  identity.private_key_pem = crypto::SecretBytes(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(key_data), static_cast<std::size_t>(key_size)));

  auto der = certificate_der(cert);
  if (!der) return std::unexpected(der.error());
  identity.certificate_der = std::move(*der);
  // Hashes the member, as `der` has just been moved from.
  identity.certificate_sha256 = sha256_of(identity.certificate_der);
  return identity;
}

// The stored pair, when both files are there, match, and the certificate has time left.
std::optional<TlsIdentity> load_stored(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  auto cert_pem = read_file(cert_path);
  auto key_pem = read_file(key_path);
  if (!cert_pem || !key_pem) return std::nullopt;
  crypto::SecretBytes key_bytes(crypto::as_bytes(*key_pem));
  // Clears the plain string once `key_bytes` holds the key.
  crypto::secure_wipe(key_pem->data(), key_pem->size());
  auto cert = parse_certificate(*cert_pem);
  if (!cert) return std::nullopt;
  BioPtr key_bio(BIO_new_mem_buf(key_bytes.data(), static_cast<int>(key_bytes.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // A failed parse leaves errors in the queue. This function reports none, so they are cleared
  // here or the next openssl_error could show them as its own.
  ERR_clear_error();
  if (!key || X509_check_private_key(cert->get(), key.get()) != 1) return std::nullopt;
  time_t deadline = time(nullptr) + kMinRemainingSeconds;
  // X509_cmp_time gives 1 only when the expiry is after the deadline, and 0 when the time can't be
  // read, so an unreadable expiry is refused too.
  if (X509_cmp_time(X509_get0_notAfter(cert->get()), &deadline) <= 0) return std::nullopt;
  auto identity = identity_from(cert->get(), key.get());
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

}  // namespace

std::expected<TlsIdentity, std::string> load_or_create_tls_identity(const std::filesystem::path& dir) {
  return load_or_create_tls_identity(dir, TlsNames{});
}

std::expected<TlsIdentity, std::string> load_or_create_tls_identity(const std::filesystem::path& dir,
                                                                    const TlsNames& names) {
  // The stem lets several identities share a directory: "a-" gives a-cert.pem and a-key.pem.
  const auto cert_path = dir / (names.file_stem + "cert.pem");
  const auto key_path = dir / (names.file_stem + "key.pem");
  // Missing, unreadable, mismatched and nearly expired files are all treated alike: no error, just
  // a new pair written over them. Clients that trusted the old certificate then need the new one.
  if (auto stored = load_stored(cert_path, key_path)) return std::move(*stored);

  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("making the P-256 key"));
  auto cert = make_certificate(key.get(), names);
  if (!cert) return std::unexpected(cert.error());
  auto identity = identity_from(cert->get(), key.get());
  if (!identity) return identity;
  // A view into `identity`, so the key is written without another copy in memory.
  const std::string_view key_text(reinterpret_cast<const char*>(identity->private_key_pem.data()),
                                  identity->private_key_pem.size());
  // If the second write fails, a new key may sit beside an old certificate. load_stored checks
  // that the two match, so the next start makes a fresh pair instead of using them.
  if (auto written = write_owner_only(key_path, key_text); !written) return std::unexpected(written.error());
  if (auto written = write_owner_only(cert_path, identity->certificate_pem); !written) {
    return std::unexpected(written.error());
  }
  return identity;
}

// Hashes the DER and not the text, so line breaks or notes around the PEM block don't change the
// result, and it equals certificate_sha256 for the same certificate.
std::expected<std::array<std::uint8_t, 32>, std::string> certificate_pem_sha256(std::string_view pem) {
  auto cert = parse_certificate(pem);
  if (!cert) return std::unexpected(cert.error());
  auto der = certificate_der(cert->get());
  if (!der) return std::unexpected(der.error());
  return sha256_of(*der);
}

}  // namespace venlox::testbed
