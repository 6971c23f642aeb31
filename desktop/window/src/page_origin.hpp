#pragma once
// Who may talk to the program through the web view. Only the embedded interface, served
// from "venlox-app://localhost", may call commands and shell operations; the view itself
// stays on that origin, outside web links going to the system browser instead.
// Plain text functions, no toolkit: the shell asks them and acts on the answer.
#include <optional>
#include <string>
#include <string_view>

namespace venlox::window {

// The origin of the embedded interface's pages.
inline constexpr std::string_view kInterfaceOrigin = "venlox-app://localhost";

// "scheme://host[:port]" of an absolute URL with an authority, scheme and host in lower
// case; nothing for a URL without one (about:blank, data:, mailto:), with user info
// ("venlox-app://x@localhost/") or with characters no origin has.
std::optional<std::string> origin_of(std::string_view url);

// Who sent one call on the command scheme.
struct IpcCaller {
  std::string origin;         // the caller's origin as far as it is known, for the log
  bool is_interface = false;  // true only for the embedded interface
};

// Decides from the request's "Origin" header (none when absent) and the URL of the page
// the view shows (none when unknown). A call is the interface's only when the header is
// present and names the interface's origin, and the page shown is the interface's too:
// WebKit sends "Origin" with every call from a page to the command scheme, so a call
// without one came from nowhere the interface could be.
IpcCaller classify_ipc_caller(std::optional<std::string_view> origin_header, std::optional<std::string_view> page_url);

// What the view does with a navigation it is asked to make.
enum class NavigationChoice {
  Load,             // a page of the interface: the view goes there
  OpenInBrowser,    // a web link the user followed: the system browser opens it
  Download,         // a file the interface made itself (a blob of its own origin): saved
  Refuse,           // anything else: nothing happens
};

// `user_followed` is true for a link the user clicked, or a new window a page opened in
// answer to the user's click; a drop, a redirect, a form or a script's location change
// is not. Only http and https links open in the browser. A blob address of the interface's
// own origin is a file the interface offers, and only those are downloaded.
NavigationChoice choose_navigation(std::string_view url, bool user_followed);

}  // namespace venlox::window
