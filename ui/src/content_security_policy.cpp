/*
 * Holds the interface's policy as an ordered list of directives and joins such a list into one
 * header value, adding script hashes and a nonce to script-src alone.
 */
#include "venlox/ui/content_security_policy.hpp"

#include <fmt/format.h>

namespace venlox::ui {

ContentSecurityPolicy interface_content_security_policy() {
  // "ipc:" and "http://ipc.localhost" are the two forms of the command channel; the
  // loopback sources admit the program's media server (HTTP and the frame WebSocket).
  return {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"font-src", "'self' data:"},
      {"img-src", "'self' data: blob: http://127.0.0.1:* http://localhost:* https:"},
      {"media-src", "'self' data: blob: http://127.0.0.1:* http://localhost:* https:"},
      {"connect-src", "'self' ipc: http://ipc.localhost http://127.0.0.1:* http://localhost:* ws://127.0.0.1:*"},
      {"worker-src", "'self' blob:"},
      {"object-src", "'none'"},
      {"frame-src", "'none'"},
      {"form-action", "'none'"},
      {"base-uri", "'self'"},
  };
}

std::string content_security_policy_header(const ContentSecurityPolicy& policy,
                                           std::span<const ScriptHash> script_hashes,
                                           std::string_view script_nonce) {
  std::string header;
  for (const auto& directive : policy) {
    if (!header.empty()) header += "; ";
    header += directive.name;
    header += ' ';
    header += directive.sources;
    // Hashes and nonces stay out of style-src: browsers ignore 'unsafe-inline' in a directive that
    // has either, and inline styles would stop working.
    if (directive.name != "script-src") continue;
    for (const auto& hash : script_hashes) header += fmt::format(" '{}'", hash.value);
    // With the hash sha256-AAAA and the nonce n0nce the directive reads script-src 'self'
    // 'sha256-AAAA' 'nonce-n0nce'; an empty nonce adds nothing.
    if (!script_nonce.empty()) header += fmt::format(" 'nonce-{}'", script_nonce);
  }
  return header;
}

}  // namespace venlox::ui
