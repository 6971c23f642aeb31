// Who may call the program through the web view, and where the view may go.
#include <gtest/gtest.h>

#include "page_origin.hpp"

namespace venlox::window {
namespace {

TEST(OriginOf, TakesSchemeHostAndPortInLowerCase) {
  const struct {
    const char* url;
    std::optional<std::string> origin;
  } cases[] = {
      {"venlox-app://localhost/index.html", "venlox-app://localhost"},
      {"venlox-app://localhost", "venlox-app://localhost"},
      {"VENLOX-APP://LocalHost/vault?x#y", "venlox-app://localhost"},
      {"http://127.0.0.1:8123/page.html", "http://127.0.0.1:8123"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"venlox-app://localhost.evil.example/", "venlox-app://localhost.evil.example"},
      {"venlox-app://user@localhost/", std::nullopt},  // user info
      {"venlox-app://local%68ost/", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/html,<b>x</b>", std::nullopt},
      {"mailto:a@example.org", std::nullopt},
      {"://localhost/", std::nullopt},
      {"venlox-app:///index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(IpcCaller, OnlyTheInterfaceShowingItsOwnPageIsServed) {
  using Text = std::optional<std::string_view>;
  const struct {
    Text origin_header;
    Text page;
    bool served;
  } cases[] = {
      {"venlox-app://localhost", "venlox-app://localhost/index.html", true},
      {"venlox-app://localhost", "venlox-app://localhost/vault", true},
      // A page from a loopback web server, however it came into the view.
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123/", false},
      {"http://localhost", "venlox-app://localhost/index.html", false},
      // The interface's origin claimed while the view shows another page.
      {"venlox-app://localhost", "http://127.0.0.1:8123/", false},
      {"venlox-app://localhost", std::nullopt, false},
      // Sandboxed frames and files send an opaque origin; a call without any is nobody's.
      {"null", "venlox-app://localhost/index.html", false},
      {std::nullopt, "venlox-app://localhost/index.html", false},
      {"venlox-app://localhost:1", "venlox-app://localhost/index.html", false},
      {"venlox-app://localhost.evil.example", "venlox-app://localhost.evil.example/", false},
  };
  for (const auto& c : cases) {
    const IpcCaller caller = classify_ipc_caller(c.origin_header, c.page);
    EXPECT_EQ(caller.is_interface, c.served) << c.origin_header.value_or("(none)") << " on " << c.page.value_or("(none)");
  }
  EXPECT_EQ(classify_ipc_caller("http://127.0.0.1:8123", "http://127.0.0.1:8123/").origin, "http://127.0.0.1:8123");
}

TEST(Navigation, StaysOnTheInterfaceAndSendsFollowedWebLinksToTheBrowser) {
  const struct {
    const char* url;
    bool user_followed;
    NavigationChoice choice;
  } cases[] = {
      {"venlox-app://localhost/index.html", false, NavigationChoice::Load},
      {"venlox-app://localhost/vault", true, NavigationChoice::Load},
      {"https://example.org/help", true, NavigationChoice::OpenInBrowser},
      {"http://127.0.0.1:8123/", true, NavigationChoice::OpenInBrowser},
      // A dropped link, a redirect or a script sending the view away.
      {"http://127.0.0.1:8123/", false, NavigationChoice::Refuse},
      {"https://example.org/", false, NavigationChoice::Refuse},
      // Nothing but the web goes to the browser, however it was followed.
      {"file:///etc/passwd", true, NavigationChoice::Refuse},
      {"file:///home/u/notes.desktop", false, NavigationChoice::Refuse},
      {"ipc://localhost/get_diagnostics", true, NavigationChoice::Refuse},
      {"about:blank", false, NavigationChoice::Refuse},
      {"javascript:alert(1)", true, NavigationChoice::Refuse},
      {"data:text/html,x", true, NavigationChoice::Refuse},
      {"venlox-app://other/index.html", false, NavigationChoice::Refuse},
      // A file the interface built is saved; another origin's blob is not.
      {"blob:venlox-app://localhost/6f1c2e7a-93b0-4c55-a1f2-0d9e8c7b6a54", true, NavigationChoice::Download},
      {"blob:venlox-app://localhost/6f1c2e7a-93b0-4c55-a1f2-0d9e8c7b6a54", false, NavigationChoice::Download},
      {"blob:http://127.0.0.1:8123/6f1c2e7a-93b0-4c55-a1f2-0d9e8c7b6a54", true, NavigationChoice::Refuse},
      {"blob:null/6f1c2e7a", true, NavigationChoice::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_navigation(c.url, c.user_followed), c.choice) << c.url;
}

}  // namespace
}  // namespace venlox::window
