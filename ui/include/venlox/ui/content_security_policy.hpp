#pragma once
// The interface's content security policy: directive name to its space-separated sources.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "venlox/ui/asset_table.hpp"

namespace venlox::ui {

struct CspDirective {
  std::string name;     // "script-src"
  std::string sources;  // "'self'"
};
using ContentSecurityPolicy = std::vector<CspDirective>;

// The one policy of every build.
ContentSecurityPolicy interface_content_security_policy();

// The header value for an HTML page: every directive as "name sources", joined by "; ".
// "script-src" also receives the script hashes and, when given, the nonce. "style-src"
// never receives a nonce: a nonce would void its 'unsafe-inline', and the interface's
// components set inline styles.
std::string content_security_policy_header(const ContentSecurityPolicy& policy,
                                           std::span<const ScriptHash> script_hashes,
                                           std::string_view script_nonce);

}  // namespace venlox::ui
