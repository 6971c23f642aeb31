// The command channel on a real window (run under Xvfb): the embedded interface calls a
// command; the view refuses to go to a page of a loopback web server; and a page of that
// server that got into the view anyway cannot run any command.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "spin_main_loop.hpp"
#include "venlox/commands/managed_slots.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/ui/embedded_asset_table.hpp"
#include "web_shell.hpp"

namespace venlox::window {
namespace {

using testing::spin_until;

std::string run_in_page(WebKitWebView* view, const std::string& body);

// Calls tray_set_unread from the page shown and answers "<status>:<body>" or "failed:<why>".
std::string call_from_page(WebKitWebView* view, int count, const char* mode) {
  return run_in_page(
      view, "try {"
            "  const r = await fetch('ipc://localhost/tray_set_unread', {method: 'POST', mode: '" + std::string(mode) + "',"
            "    headers: {'Content-Type': 'text/plain'}, body: JSON.stringify({count: " + std::to_string(count) + "})});"
            "  return r.status + ':' + await r.text();"
            "} catch (e) { return 'failed:' + e; }");
}

// Runs an async function body in the page shown; answers what it returned, as text.
std::string run_in_page(WebKitWebView* view, const std::string& body) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* async, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          out->text = text;
          g_free(text);
          g_object_unref(value);
        } else {
          out->text = std::string("script error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        out->done = true;
      },
      &result);
  spin_until([&] { return result.done; }, 30'000);
  return result.text;
}

// A loopback web server with one page; counts the requests it gets.
class LoopbackSite {
 public:
  LoopbackSite() {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(
        server_, nullptr,
        +[](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self) {
          ++static_cast<LoopbackSite*>(self)->requests_;
          static constexpr char kPage[] = "<!doctype html><title>elsewhere</title><p>a page from elsewhere</p>";
          soup_server_message_set_status(message, 200, nullptr);
          soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, kPage, sizeof kPage - 1);
        },
        this, nullptr);
    GError* error = nullptr;
    if (soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      GSList* uris = soup_server_get_uris(server_);
      gchar* text = g_uri_to_string(static_cast<GUri*>(uris->data));
      url_ = std::string(text) + "page.html";
      g_free(text);
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    g_clear_error(&error);
  }
  ~LoopbackSite() { g_object_unref(server_); }
  const std::string& url() const { return url_; }
  int requests() const { return requests_; }

 private:
  SoupServer* server_ = nullptr;
  std::string url_;
  int requests_ = 0;
};

class WebShellOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    data_dir_ = std::filesystem::temp_directory_path() / ("venlox-origin-test-" + std::to_string(::getpid()));
    ::setenv("VENLOX_DATA_DIR", data_dir_.c_str(), 1);
    auto context = ui::build_application_context_on_own_thread(ui::embedded_asset_table());
    ASSERT_TRUE(context) << context.error();
    context_ = std::make_unique<ui::ApplicationContext>(std::move(*context));
    web_ = std::make_unique<WebShell>(*context_);
    shell_ = std::make_unique<commands::Shell>(runtime_.executor(), runtime_.blocking_pool(), *web_);
    web_->attach(*shell_);
    tray_ = shell_->managed().manage(std::make_shared<commands::TrayState>());
    web_->when_first_page_loaded([this] { ++first_loads_; });
    web_->open_main_window();
    ASSERT_TRUE(spin_until([&] { return shown_page().starts_with("venlox-app://localhost/") && !loading(); }, 30'000));
  }
  void TearDown() override {
    if (web_ && web_->main_window()) gtk_widget_destroy(GTK_WIDGET(web_->main_window()));
    runtime_.shutdown();
    std::error_code ec;
    if (!data_dir_.empty()) std::filesystem::remove_all(data_dir_, ec);
  }
  WebKitWebView* view() { return web_->main_web_view(); }
  std::string shown_page() {
    const char* uri = webkit_web_view_get_uri(view());
    return uri ? uri : "";
  }
  bool loading() { return webkit_web_view_is_loading(view()); }
  std::int64_t unread() { return tray_->snapshot().unread; }

  std::filesystem::path data_dir_;
  core::Runtime runtime_{2, 2};
  std::unique_ptr<ui::ApplicationContext> context_;
  std::unique_ptr<WebShell> web_;
  std::unique_ptr<commands::Shell> shell_;
  std::shared_ptr<commands::TrayState> tray_;
  int first_loads_ = 0;
};

// What waits for the page's start (the tray) runs once the first load has finished, and only
// then: a reload of the page does not run it again, and what asks after that load runs at once.
TEST_F(WebShellOriginTest, TheFirstLoadRunsWhatWaitsForItOnce) {
  EXPECT_EQ(first_loads_, 1);
  bool reloaded = false;
  const gulong watch = g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                                          if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                                        }),
                                        &reloaded);
  webkit_web_view_reload(view());
  ASSERT_TRUE(spin_until([&] { return reloaded; }, 30'000));
  g_signal_handler_disconnect(view(), watch);
  EXPECT_EQ(first_loads_, 1);
  // Asked for after the first load has finished, it runs at once.
  web_->when_first_page_loaded([this] { ++first_loads_; });
  EXPECT_EQ(first_loads_, 2);
}

TEST_F(WebShellOriginTest, OnlyTheEmbeddedInterfaceRunsCommands) {
  LoopbackSite site;
  ASSERT_FALSE(site.url().empty());

  // The interface calls a command and reads its answer.
  EXPECT_EQ(call_from_page(view(), 3, "cors"), "200:null");
  EXPECT_EQ(unread(), 3);

  // The view does not go to the web page, whoever asks.
  webkit_web_view_load_uri(view(), site.url().c_str());
  spin_until([&] { return !loading(); }, 3000);
  EXPECT_TRUE(shown_page().starts_with("venlox-app://localhost/")) << shown_page();
  EXPECT_EQ(site.requests(), 0);

  // Were it there all the same (the navigation policy switched off here), its calls fail
  // and run nothing, read or blind.
  const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
  ASSERT_EQ(g_signal_handlers_disconnect_matched(view(), match, g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                                                 nullptr, nullptr, nullptr),
            1u);
  webkit_web_view_load_uri(view(), site.url().c_str());
  ASSERT_TRUE(spin_until([&] { return shown_page() == site.url() && !loading(); }, 30'000)) << shown_page();
  ASSERT_EQ(site.requests(), 1);
  EXPECT_TRUE(call_from_page(view(), 7, "cors").starts_with("failed:"));
  const std::string blind = call_from_page(view(), 8, "no-cors");
  EXPECT_FALSE(blind.starts_with("200")) << blind;
  // Give a call that slipped through the time to land before looking.
  spin_until([] { return false; }, 500);
  EXPECT_EQ(unread(), 3);
}

// Bytes the shell answers (a file's contents, a clipboard picture) reach the page as bytes,
// marked as such, not as text the page would take for JSON.
TEST_F(WebShellOriginTest, ByteAnswersReachThePageAsBytes) {
  const std::filesystem::path file = data_dir_ / "picked.bin";
  std::filesystem::create_directories(data_dir_);
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const unsigned char bytes[] = {0x89, 'P', 'N', 'G', 0x00, 0xff, 0x10};
    std::fwrite(bytes, 1, sizeof bytes, out);
    std::fclose(out);
  }
  web_->allow_file_access(file, false);
  const std::string answer = run_in_page(
      view(), "const r = await fetch('ipc://localhost/' + encodeURIComponent('plugin:fs|read_file'), {method: 'POST',"
              "  headers: {'Content-Type': 'application/json'}, body: JSON.stringify({path: '" + file.string() + "'})});"
              "const bytes = new Uint8Array(await r.arrayBuffer());"
              "return r.status + ' ' + r.headers.get('Content-Type') + ' ' + Array.from(bytes).join(',');");
  EXPECT_EQ(answer, "200 application/octet-stream 137,80,78,71,0,255,16");
  // A JSON answer stays marked as JSON.
  const std::string json = run_in_page(
      view(), "const r = await fetch('ipc://localhost/' + encodeURIComponent('plugin:fs|stat'), {method: 'POST',"
              "  headers: {'Content-Type': 'application/json'}, body: JSON.stringify({path: '" + file.string() + "'})});"
              "return r.status + ' ' + r.headers.get('Content-Type') + ' ' + (await r.json()).size;");
  EXPECT_EQ(json, "200 application/json 7");
}

}  // namespace
}  // namespace venlox::window
