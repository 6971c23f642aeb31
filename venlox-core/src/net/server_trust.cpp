#include "venlox/core/net/server_trust.hpp"

#include "venlox/core/net/net_context.hpp"

#include <filesystem>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "venlox/core/diag.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/tls/root_store.hpp"
#include "venlox/tls/tls_config.hpp"

namespace venlox::core::net {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_der(const crypto::Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

crypto::Bytes to_der(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  crypto::Bytes out;
  if (length > 0) out.assign(der, der + length);
  OPENSSL_free(der);
  return out;
}

// A trust store from the distribution's bundle file or hashed folder.
std::expected<std::shared_ptr<X509_STORE>, std::string> os_trust_store(const std::filesystem::path& file,
                                                                       const std::filesystem::path& dir) {
  std::error_code ec;
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509StoreFree{});
  if (std::filesystem::is_regular_file(file, ec) && X509_STORE_load_file(store.get(), file.c_str()) == 1) {
    return store;
  }
  if (std::filesystem::is_directory(dir, ec) && X509_STORE_load_path(store.get(), dir.c_str()) == 1) return store;
  ERR_clear_error();
  return std::unexpected("no certificate bundle at " + file.string() + " and no folder " + dir.string());
}

std::shared_ptr<X509_STORE> builtin_store() {
  return std::shared_ptr<X509_STORE>(tls::new_builtin_root_store(), X509StoreFree{});
}

bool is_ip_literal(std::string_view host) {
  return !host.empty() && (host.find(':') != std::string_view::npos ||
                           host.find_first_not_of("0123456789.") == std::string_view::npos);
}

struct BoundVerifier {
  std::shared_ptr<const ServerVerifier> verifier;
  std::string host;
};

int bound_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<BoundVerifier*>(ptr);
      });
  return index;
}

int verify_with_bound(X509_STORE_CTX* store_ctx, void* arg) {
  const auto* bound = static_cast<const BoundVerifier*>(arg);
  std::vector<crypto::Bytes> chain;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store_ctx)) chain.push_back(to_der(leaf));
  if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store_ctx)) {
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
      X509* cert = sk_X509_value(untrusted, i);
      if (i == 0 && X509_cmp(cert, X509_STORE_CTX_get0_cert(store_ctx)) == 0) continue;
      chain.push_back(to_der(cert));
    }
  }
  if (!chain.empty() && server_certificate_accepted(*bound->verifier, chain, bound->host)) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_UNTRUSTED);
  return 0;
}

}  // namespace

std::shared_ptr<const ServerVerifier> build_server_verifier(std::optional<CertificatePin> pin) {
  return build_server_verifier(pin, X509_get_default_cert_file(), X509_get_default_cert_dir());
}

std::shared_ptr<const ServerVerifier> build_server_verifier(std::optional<CertificatePin> pin,
                                                            std::filesystem::path bundle_file,
                                                            std::filesystem::path bundle_dir) {
  tls::install_tls_provider_once();
  auto verifier = std::make_shared<ServerVerifier>();
  verifier->pin = pin;
  verifier->os_on_demand = std::make_shared<OsRootsOnDemand>();
  verifier->os_on_demand->bundle_file = std::move(bundle_file);
  verifier->os_on_demand->bundle_dir = std::move(bundle_dir);
  return verifier;
}

X509_STORE* verifier_roots(const ServerVerifier& verifier) {
  if (verifier.os || !verifier.os_on_demand) return verifier.os.get();
  OsRootsOnDemand& roots = *verifier.os_on_demand;
  std::call_once(roots.read, [&roots] {
    if (auto os = os_trust_store(roots.bundle_file, roots.bundle_dir)) {
      roots.store = std::move(*os);
    } else {
      diag_logf("[server-trust] OS trust store unavailable, using Mozilla's roots: {}", os.error());
      roots.store = builtin_store();
    }
  });
  return roots.store.get();
}

std::shared_ptr<const ServerVerifier> verifier_trusting_pem(std::string_view pem) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509StoreFree{});
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (bio) {
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (certificate == nullptr) break;
    X509_STORE_add_cert(store.get(), certificate);
    X509_free(certificate);
  }
  ERR_clear_error();  // the end of the text reads as a failure
  auto verifier = std::make_shared<ServerVerifier>();
  verifier->os = std::move(store);
  return verifier;
}

std::shared_ptr<const ServerVerifier> builtin_roots_verifier() {
  static const std::shared_ptr<const ServerVerifier> verifier = [] {
    auto v = std::make_shared<ServerVerifier>();
    v->os = builtin_store();
    v->os_is_builtin_roots = true;
    return v;
  }();
  return verifier;
}

bool server_certificate_accepted(const ServerVerifier& verifier, std::span<const crypto::Bytes> chain,
                                 std::string_view host) {
  if (chain.empty()) return false;
  if (verifier.pin) {
    const crypto::Bytes digest = crypto::hash(crypto::HashAlg::Sha256, chain.front());
    if (crypto::ct_equal(digest, *verifier.pin)) return true;
  }
  X509Ptr leaf = parse_der(chain.front());
  X509_STORE* roots = leaf ? verifier_roots(verifier) : nullptr;
  if (!roots) return false;
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  std::vector<X509Ptr> intermediates;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (X509Ptr cert = parse_der(chain[i])) {
      sk_X509_push(untrusted, cert.get());
      intermediates.push_back(std::move(cert));
    }
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool accepted = false;
  if (X509_STORE_CTX_init(ctx, roots, leaf.get(), untrusted) == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const std::string name(host);
    const int named = is_ip_literal(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                          : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    accepted = named == 1 && X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  return accepted;
}

void bind_server_verifier(SSL_CTX* ctx, std::shared_ptr<const ServerVerifier> verifier, std::string host) {
  auto* bound = new BoundVerifier{std::move(verifier), std::move(host)};
  // The context owns the record (freed with it), so the callback never outlives it.
  if (auto* previous = static_cast<BoundVerifier*>(SSL_CTX_get_ex_data(ctx, bound_index()))) delete previous;
  SSL_CTX_set_ex_data(ctx, bound_index(), bound);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_with_bound, bound);
}

bool install_server_trust(NetContext& net, std::shared_ptr<const ServerVerifier> verifier) {
  bool offered = false;
  {
    std::lock_guard clients(net.clients_lock);
    if (!net.direct && !net.http_trust) {
      net.http_trust = verifier;
      offered = true;
    }
  }
  std::lock_guard lock(net.trust_lock);
  net.trust = std::move(verifier);
  return offered;
}

std::shared_ptr<const ServerVerifier> current_server_trust(NetContext& net) {
  std::lock_guard lock(net.trust_lock);
  return net.trust;
}

}  // namespace venlox::core::net
