#pragma once
// Text rules shared with the server's API: handles, display-text characters, URL origins,
// and the two token tests the log sanitiser uses to hide addresses and secrets.
#include <optional>
#include <string>
#include <string_view>

namespace venlox::api {

// The handle rule: 3 to 32 bytes, each a lower-case ASCII letter, digit, "_", "." or "-".
// The service applies it to a new handle, and the profile page before it asks.
bool valid_handle(std::string_view handle);

// A handle as a service answer or the accounts index names it: at most 32 bytes of the
// rule's characters, upper-case letters allowed and no lower bound, since an account may
// keep a handle from before the rule took its present form. Every handle the device keeps or
// shows passes it; anything longer, or holding spaces, control characters, escapes,
// direction marks or markup, does not.
bool accepted_handle(std::string_view handle);

// Control characters, angle brackets and the bidirectional marks, embeddings,
// overrides and isolates are refused in display texts.
bool is_forbidden_display_char(char32_t c);

// "scheme://host[:port]" with scheme and host lower-cased; nothing when the text
// has no "://", an empty scheme or an empty host.
std::optional<std::string> origin_of(std::string_view url);

// True for IPv4/IPv6 addresses (bracketed or with a zone), socket addresses,
// URLs whose host is one, and names embedding four numeric pieces (ip-10-0-0-7).
bool looks_like_ip(std::string_view token);

// Appends the token, or "[redacted:<count>]" when it is 40 or more characters
// holding both an ASCII letter and an ASCII digit, then empties the token buffer.
void redact_long_token(std::string& token, std::string& out);

// Strict parsers used by the tests above (exposed for reuse).
bool is_ipv4_text(std::string_view s);
bool is_ipv6_text(std::string_view s);
bool is_socket_address_text(std::string_view s);

}  // namespace venlox::api
