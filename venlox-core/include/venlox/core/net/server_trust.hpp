#pragma once
// The certificate check of the chosen server, one rule for TCP (OpenSSL) and QUIC (GnuTLS):
// a certificate whose SHA-256 equals the pin is accepted at once; otherwise the base store
// (the operating system's trust store, or the built-in Mozilla roots) decides with its
// ordinary chain, host-name and validity checks.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core::net {

using CertificatePin = std::array<std::uint8_t, 32>;

struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// The TLS layer's part in a failed TCP request, carried as the cause of its SendError so
// that a caller can tell an untrusted certificate from a server that cannot be reached.
class TlsError final : public BoxedError {
 public:
  enum class Kind : std::uint8_t { InvalidCertificate, Other };
  TlsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  std::string display() const override { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// The operating system's trust store, read by the first check that needs it: reading the
// distribution's bundle takes tens of milliseconds of the program's start, and a pinned
// server never needs it.
struct OsRootsOnDemand {
  std::filesystem::path bundle_file;  // the distribution's bundle, tried first
  std::filesystem::path bundle_dir;   // its hashed folder
  std::once_flag read;
  std::shared_ptr<X509_STORE> store;
};

struct ServerVerifier {
  std::optional<CertificatePin> pin;            // SHA-256 of the end-entity certificate (DER)
  std::shared_ptr<X509_STORE> os;               // the base verifier's roots, when given
  bool os_is_builtin_roots = false;
  std::shared_ptr<OsRootsOnDemand> os_on_demand;  // otherwise the roots, read at first need
};

// The verifier of a chosen server; never fails. Its base roots are the operating system's
// trust store, read at the first check that gets past the pin; when that store cannot be
// used, the check logs "[server-trust] OS trust store unavailable, using Mozilla's roots: {}"
// and uses the built-in roots.
std::shared_ptr<const ServerVerifier> build_server_verifier(std::optional<CertificatePin> pin);
// The same over a given bundle file and folder in place of the operating system's.
std::shared_ptr<const ServerVerifier> build_server_verifier(std::optional<CertificatePin> pin,
                                                            std::filesystem::path bundle_file,
                                                            std::filesystem::path bundle_dir);

// The roots a check by `verifier` uses (reading them first if they are read on demand).
X509_STORE* verifier_roots(const ServerVerifier& verifier);

// A verifier over the built-in roots alone (HTTP/3 when no server trust is installed).
std::shared_ptr<const ServerVerifier> builtin_roots_verifier();

// A verifier whose roots are the certificates of `pem` alone (a test server's own), with the
// ordinary chain, host-name and validity checks; text that holds none trusts nothing.
std::shared_ptr<const ServerVerifier> verifier_trusting_pem(std::string_view pem);

// The check itself. `chain` is the server's certificates in DER, end-entity first; `host`
// is the name (or IP literal) the connection was made to.
bool server_certificate_accepted(const ServerVerifier& verifier, std::span<const crypto::Bytes> chain,
                                 std::string_view host);

// Makes an OpenSSL client context check servers with `verifier` for `host` (and nothing
// else: no second chain or name check by the caller is needed). The context keeps its own
// references.
void bind_server_verifier(SSL_CTX* ctx, std::shared_ptr<const ServerVerifier> verifier, std::string host);

// The network context's server trust slot (the "server-trust lock"): set when a server is
// chosen at start-up, read by the HTTP/3 transport when it is built. The trust is also
// offered to the HTTP clients' TLS slot; false when that slot took nothing (it was filled
// already, or the direct client had been built before: those clients keep what they have).
struct NetContext;
bool install_server_trust(NetContext& net, std::shared_ptr<const ServerVerifier> verifier);
std::shared_ptr<const ServerVerifier> current_server_trust(NetContext& net);

}  // namespace venlox::core::net
