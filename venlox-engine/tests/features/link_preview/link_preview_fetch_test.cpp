// The fenced link-preview fetch against the testbed's web site: every hop checked (scheme,
// port, addresses, redirects), the caps and the deadline, and the preview built from the
// page's head and image. The site stands in for a public one through the test allowance;
// names go through an injected resolver and are refused before anything connects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/picture_fixtures.hpp"
#include "testbed_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/link_preview/link_preview.hpp"

namespace venlox::engine::link_preview {

// Failures name the error instead of dumping its bytes.
void PrintTo(const PreviewFetchError& error, std::ostream* out) {
  *out << preview_fetch_error_name(error.kind);
  // A zero status means the error carries no HTTP status: a 404 prints as the kind's name followed
  // by 404, a timeout as the name alone.
  if (error.status != 0) *out << " " << error.status;
}

namespace {

using nlohmann::json;
using Kind = PreviewFetchErrorKind;

// Stands in for DNS with a fixed table and ignores the port. A host outside the table gets an
// error, which the tests then see as LookupFailed. The mixed.test entry puts the admitted address
// first, so a check that looked at the first address alone would let it through.
std::expected<std::vector<IpAddress>, std::string> fake_names(const std::string& host, std::uint16_t) {
  auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
  if (host == "site.test") return std::vector{ip("127.0.0.1")};
  if (host == "private.test") return std::vector{ip("10.0.0.5")};
  if (host == "mixed.test") return std::vector{ip("127.0.0.1"), ip("10.0.0.5")};
  if (host == "slow.test") {
    // Blocks the calling thread, as a synchronous resolver does. The 1.5 s is well past the 300 ms
    // budget of the deadline test that uses this name.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::vector{ip("127.0.0.1")};
  }
  return std::unexpected(std::string("no such name"));
}

// Holds whatever runs on a pool until released, as other work filling the blocking pool
// does. Declare it after the pool it holds: it releases before the pool joins.
class Hold {
 public:
  // Tests release explicitly and the destructor releases again. A second set_value on the same
  // promise would throw, so call_once lets only the first call through.
  void release() {
    std::call_once(released_, [this] { promise_.set_value(); });
  }
  std::shared_future<void> until() const { return until_; }
  // Each call ties up one thread of the pool, so a single call is enough to block a pool of one.
  // The task holds its own copy of the shared future and does not refer back to this object.
  void occupy(boost::asio::thread_pool& pool) {
    boost::asio::post(pool, [until = until_] { until.wait(); });
  }
  // Needed even where a test releases by hand: a failed ASSERT leaves the test body early, and the
  // pool would then wait for a task that never ends.
  ~Hold() { release(); }

 private:
  // Must stay declared before until_, whose initialiser takes the future from this promise. A
  // promise gives out its future only once, hence the shared one that any number of waiters can
  // copy.
  std::promise<void> promise_;
  std::shared_future<void> until_ = promise_.get_future().share();
  std::once_flag released_;
};

// Runs a testbed web site for each test and points the fetch at it through network_. Tests
// register pages on the site, fetch them through the coroutine helpers, and then read the site's
// request log to see what really reached it.
class link_preview_fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    tb_.run();
    network_.resolve = fake_names;
    // The allowance ties address, port and certificate together. The tests below show that the
    // address on another port is refused, and so is the right port with another address in the
    // answer.
    network_.test_site = TestPreviewSite{.address = boost::asio::ip::make_address("127.0.0.1"),
                                         .port = tb_.server().web_port(),
                                         .certificate_pem = tb_.server().tls_identity().certificate_pem};
    dir_ = tb_.state_dir_parent() / "account";
    std::filesystem::create_directories(dir_);
    state_ = core::AppState::create(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_),
                                    std::make_shared<core::DataPaths>(dir_, true));
  }
  // Drops the fixture's hold on the state while the runtime and testbed it was built on are still
  // alive.
  void TearDown() override { state_.reset(); }

  // Uses the literal address, for which fake_names has no entry, so these fetches do not depend on
  // the resolver. The site's certificate is accepted for this address but not for site.test.
  std::string site(std::string_view path) {
    return "https://127.0.0.1:" + std::to_string(tb_.server().web_port()) + std::string(path);
  }
  // The ASSERT returns from this helper only. If the site turns a page down, the test is marked
  // failed but its body carries on.
  void page(json control) {
    const auto answer = testbed::testing::post_json(tb_.http_url("/_test/web/pages"), control);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  void html(const std::string& path, const std::string& body, std::string type = "text/html; charset=utf-8") {
    page({{"path", path}, {"headers", {{"Content-Type", type}}}, {"body", body}});
  }
  // The location is passed on as written, so a test can give a relative path, an absolute URL or a
  // malformed value.
  void redirect(const std::string& path, const std::string& location, int status = 302) {
    page({{"path", path}, {"status", status}, {"headers", {{"Location", location}}}});
  }
  // Holds the requests that arrived at the site, oldest first. A refusal made before connecting
  // leaves no entry, which is how tests tell it from a failed request.
  json site_log() { return testbed::testing::get(tb_.http_url("/_test/web/requests")).json(); }

  // Starts the coroutine on the runtime and blocks the test thread until it ends. An exception
  // thrown inside the coroutine is rethrown here by get().
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  std::expected<FetchedResource, PreviewFetchError> fetch(
      std::string url, PreviewFetchKind kind = PreviewFetchKind::Page,
      std::chrono::milliseconds budget = std::chrono::milliseconds(5000)) {
    // The deadline is a fixed point in time, set before the coroutine starts, so lookup, redirects
    // and body all draw on the same budget.
    return run(fetch_preview_bytes(runtime_.blocking_pool(), lookups(), network_, std::move(url), kind,
                                   PreviewClock::now() + budget));
  }
  // The slots belong to the process context, so separate fetches in one test count against the
  // same cap even though each asks for them anew.
  std::shared_ptr<PreviewLookupSlots> lookups() { return core::process_slots_of<PreviewLookupSlots>(state_->process()); }
  // An empty result stands for every kind of failure, so a test that cares about the cause has to
  // use fetch() or the site's log.
  std::optional<FetchedLinkPreview> preview(std::string url) { return run(build_link_preview(state_, std::move(url), network_)); }

  // Members are destroyed in reverse order, so the runtime goes before the site that its
  // coroutines talk to.
  testbed::testing::InProcessTestbed tb_;
  core::Runtime runtime_{2, 4};
  PreviewNetwork network_;
  std::filesystem::path dir_;
  std::shared_ptr<core::AppState> state_;
};

PreviewFetchError err(Kind kind, long status = 0) { return PreviewFetchError{kind, status}; }

// Compares the dumped text, because key order is part of what is checked: url, title, description,
// image is not alphabetical. The second case also shows that an empty title stays an empty string
// while absent values become null.
TEST(fetched_preview_json, KeysInTheInterfacesOrderWithNullsWhenAbsent) {
  const std::pair<FetchedLinkPreview, std::string> cases[] = {
      {FetchedLinkPreview{.url = "https://a.example/",
                          .title = "A",
                          .description = "about a",
                          .image = FetchedPreviewImage{.staged_id = "s1", .width = 4, .height = 3, .data_url = "data:x"}},
       R"({"url":"https://a.example/","title":"A","description":"about a",)"
       R"("image":{"stagedId":"s1","width":4,"height":3,"dataUrl":"data:x"}})"},
      {FetchedLinkPreview{.url = "https://b.example/", .title = "", .description = std::nullopt, .image = std::nullopt},
       R"({"url":"https://b.example/","title":"","description":null,"image":null})"},
  };
  for (const auto& [preview, text] : cases) EXPECT_EQ(fetched_preview_json(preview).dump(), text);
}

TEST_F(link_preview_fetch, GetsAPageWithTheFixedHeaders) {
  html("/a", "<title>A</title>");
  const auto got = fetch(site("/a"));
  ASSERT_TRUE(got) << preview_fetch_error_name(got.error().kind);
  EXPECT_EQ(std::string(got->body.begin(), got->body.end()), "<title>A</title>");
  EXPECT_EQ(got->final_url, site("/a"));
  const auto log = site_log();
  // One entry means the page was fetched with a single GET, without a probe before it.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["user_agent"], std::string(kPreviewUserAgent));
  EXPECT_EQ(log[0]["accept"], std::string(kPreviewPageAccept));
}

TEST_F(link_preview_fetch, RefusesBeforeAnyRequest) {
  const std::string port = std::to_string(tb_.server().web_port());
  struct Case {
    std::string url;
    PreviewFetchError error;
  } const cases[] = {
      {"http://127.0.0.1:" + port + "/a", err(Kind::SchemeNotAllowed)},
      {"https://127.0.0.1:8443/a", err(Kind::PortNotAllowed)},
      {"https://127.0.0.1/a", err(Kind::AddressNotPublic)},  // the allowance is for its own port only
      {"https://[::1]/", err(Kind::AddressNotPublic)},
      {"https://10.1.2.3/", err(Kind::AddressNotPublic)},
      {"https://[fd00::1]/", err(Kind::AddressNotPublic)},
      {"https://[::ffff:192.168.1.1]/", err(Kind::AddressNotPublic)},
      {"https://[2002:c0a8:0101::1]/", err(Kind::AddressNotPublic)},
      {"https://private.test/", err(Kind::AddressNotPublic)},
      {"https://mixed.test:" + port + "/a", err(Kind::AddressNotPublic)},
      {"https://unknown.test/", err(Kind::LookupFailed)},
      {"not a url", err(Kind::InvalidUrl)},
  };
  for (const auto& c : cases) {
    const auto got = fetch(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error(), c.error) << c.url << ": " << preview_fetch_error_name(got.error().kind);
  }
  EXPECT_EQ(site_log().size(), 0u);
}

TEST_F(link_preview_fetch, ChecksTheCertificateAgainstTheName) {
  // The name resolves to the admitted address, but the site's certificate does not name it.
  html("/a", "<title>A</title>");
  const auto got = fetch("https://site.test:" + std::to_string(tb_.server().web_port()) + "/a");
  ASSERT_FALSE(got);
  // RequestFailed rather than AddressNotPublic shows that the address check passed and the TLS
  // handshake was what stopped the fetch.
  EXPECT_EQ(got.error(), err(Kind::RequestFailed));
}

TEST_F(link_preview_fetch, FollowsFiveRedirectsButNotSix) {
  // Builds a chain from /hop0 to /hop6 with both forms of Location: even hops give a relative
  // path, odd hops an absolute URL. Starting at /hop1 takes five redirects to reach the page,
  // starting at /hop0 takes six.
  for (int i = 0; i < 6; ++i) redirect("/hop" + std::to_string(i), i % 2 ? site("/hop" + std::to_string(i + 1)) : "/hop" + std::to_string(i + 1));
  html("/hop6", "<title>end</title>");
  // What is counted here is hops, not time: a budget no loaded machine's seven handshakes
  // come near.
  constexpr auto kAmpleBudget = std::chrono::milliseconds(60000);
  const auto five = fetch(site("/hop1"), PreviewFetchKind::Page, kAmpleBudget);
  ASSERT_TRUE(five) << preview_fetch_error_name(five.error().kind);
  EXPECT_EQ(five->final_url, site("/hop6"));
  // Clears the requests of the first fetch, so that the count below covers the second one alone.
  testbed::testing::http_call({.method = "DELETE", .url = tb_.http_url("/_test/web/requests")});
  const auto six = fetch(site("/hop0"), PreviewFetchKind::Page, kAmpleBudget);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), err(Kind::TooManyRedirects));
  // The requests are /hop0 to /hop5. The sixth redirect is refused when its answer arrives, so
  // /hop6 is not asked for again.
  EXPECT_EQ(site_log().size(), 6u);
}

TEST_F(link_preview_fetch, ChecksEveryRedirectHop) {
  const std::string port = std::to_string(tb_.server().web_port());
  redirect("/to-http", "http://127.0.0.1:" + port + "/a");
  redirect("/to-8443", "https://127.0.0.1:8443/a");
  redirect("/to-private", "https://private.test/a");
  redirect("/to-mixed", "https://mixed.test:" + port + "/a", 301);
  // A redirect without a Location cannot be followed, so it is reported as an ordinary unexpected
  // status, here 302.
  page({{"path", "/no-location"}, {"status", 302}});
  // The Location carries raw UTF-8 bytes instead of percent escapes. It is treated like a missing
  // one and also ends as status 302.
  redirect("/non-ascii", site("/caf\xC3\xA9"));
  // The error pages carry a proper HTML type and a title, so that only the status can be the
  // reason for refusing them.
  page({{"path", "/missing"}, {"status", 404}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<title>x</title>"}});
  page({{"path", "/broken"}, {"status", 500}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<title>x</title>"}});
  html("/plain", "<title>x</title>", "text/plain");
  page({{"path", "/untyped"}, {"body", "<title>x</title>"}});
  html("/a", "<title>A</title>");
  struct Case {
    const char* path;
    PreviewFetchError error;
  } const cases[] = {
      {"/to-http", err(Kind::SchemeNotAllowed)},
      {"/to-8443", err(Kind::PortNotAllowed)},
      {"/to-private", err(Kind::AddressNotPublic)},
      {"/to-mixed", err(Kind::AddressNotPublic)},
      {"/no-location", err(Kind::UnexpectedStatus, 302)},
      {"/non-ascii", err(Kind::UnexpectedStatus, 302)},
      {"/missing", err(Kind::UnexpectedStatus, 404)},
      {"/broken", err(Kind::UnexpectedStatus, 500)},
      {"/plain", err(Kind::ContentTypeRefused)},
      {"/untyped", err(Kind::ContentTypeRefused)},
  };
  for (const auto& c : cases) {
    const auto got = fetch(site(c.path));
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), c.error) << c.path << ": " << preview_fetch_error_name(got.error().kind);
  }
  // Only the first hop of each reached the site; /a never did.
  for (const auto& entry : site_log()) EXPECT_NE(entry["path"], "/a");
}

TEST_F(link_preview_fetch, CutsALongPageAndAcceptsAnyCaseOfHtml) {
  // The page asks for 2,000,000 bytes, more than the cap, with the title at the very start so that
  // it survives the cut. Unlike an image, a page over its cap is shortened and still accepted.
  page({{"path", "/long"}, {"headers", {{"Content-Type", "Text/HTML; charset=UTF-8"}}}, {"body", "<title>Long</title>"},
        {"size", 2'000'000}});
  const auto got = fetch(site("/long"));
  ASSERT_TRUE(got) << preview_fetch_error_name(got.error().kind);
  EXPECT_EQ(got->body.size(), kPreviewPageCap);
  const auto titled = preview(site("/long"));
  ASSERT_TRUE(titled) << "the page cut at its cap still gives its preview";
  EXPECT_EQ(titled->title, "Long");
}

TEST_F(link_preview_fetch, ImageCapAndAnnouncedLength) {
  const json png = {{"Content-Type", "image/png"}};
  // The cap is inclusive: exactly kPreviewImageCap bytes pass and one more is TooLarge.
  page({{"path", "/exact.png"}, {"headers", png}, {"size", kPreviewImageCap}});
  page({{"path", "/over.png"}, {"headers", png}, {"size", kPreviewImageCap + 1}});
  // A chunked answer announces no length, so the excess can only be noticed by counting the bytes
  // as they come in.
  page({{"path", "/over-chunked.png"}, {"headers", png}, {"size", 6'000'000}, {"chunked", true}});
  // Announces 6 MB but sends a few bytes: a client that read on would wait for the rest.
  page({{"path", "/announced.png"}, {"headers", png}, {"body", "tiny"}, {"declare_length", 6'000'000}});
  const auto exact = fetch(site("/exact.png"), PreviewFetchKind::Image);
  ASSERT_TRUE(exact) << preview_fetch_error_name(exact.error().kind);
  EXPECT_EQ(exact->body.size(), kPreviewImageCap);
  for (const char* path : {"/over.png", "/over-chunked.png", "/announced.png"}) {
    const auto got = fetch(site(path), PreviewFetchKind::Image);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), err(Kind::TooLarge)) << path << ": " << preview_fetch_error_name(got.error().kind);
  }
  // The last request was for an image, which goes out with its own Accept value instead of the one
  // for pages.
  EXPECT_EQ(site_log().back()["accept"], std::string(kPreviewImageAccept));
}

TEST_F(link_preview_fetch, OneDeadlineForLookupAndRequest) {
  page({{"path", "/slow"}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<title>s</title>"}, {"delay_ms", 1500}});
  const auto slow_page = fetch(site("/slow"), PreviewFetchKind::Page, std::chrono::milliseconds(300));
  ASSERT_FALSE(slow_page);
  EXPECT_EQ(slow_page.error(), err(Kind::TimedOut));
  const auto slow_name = fetch("https://slow.test/", PreviewFetchKind::Page, std::chrono::milliseconds(300));
  ASSERT_FALSE(slow_name);
  EXPECT_EQ(slow_name.error(), err(Kind::TimedOut));
}

TEST_F(link_preview_fetch, TimeQueuedForThePoolCountsAgainstTheDeadline) {
  html("/a", "<title>A</title>");
  boost::asio::thread_pool pool(1);
  Hold hold;
  // Hands back the future without waiting on it, because the test thread must stay free to release
  // the pool while the fetch is queued.
  auto fetch_on_held_pool = [&](std::string url, PreviewClock::time_point deadline) {
    return boost::asio::co_spawn(runtime_.executor(),
                                 fetch_preview_bytes(pool, lookups(), network_, std::move(url), PreviewFetchKind::Page, deadline),
                                 boost::asio::use_future);
  };

  // The request waits for the pool's only thread until its deadline has gone by: once the
  // thread is free it must not be sent with the time it had when it was queued.
  hold.occupy(pool);
  const auto request_deadline = PreviewClock::now() + std::chrono::milliseconds(300);
  auto queued_request = fetch_on_held_pool(site("/a"), request_deadline);
  // The extra 50 ms puts the release clearly after the deadline, so the queued request finds no
  // time left when it gets the thread.
  std::this_thread::sleep_until(request_deadline + std::chrono::milliseconds(50));
  hold.release();
  const auto request = queued_request.get();
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), err(Kind::TimedOut));
  EXPECT_EQ(site_log().size(), 0u) << "a request queued past its deadline is never sent";

  // The lookup waits the same way; the fetch ends at its deadline, and the lookup, once it
  // reaches a thread, does not ask the resolver any more.
  Hold second_hold;
  second_hold.occupy(pool);
  std::mutex asked_mutex;
  std::vector<std::string> asked;
  // Runs on a pool thread and writes to locals of this test, hence the mutex. The list is read
  // only after the pool has been joined.
  network_.resolve = [&](const std::string& host, std::uint16_t port) {
    std::lock_guard lock(asked_mutex);
    asked.push_back(host);
    return fake_names(host, port);
  };
  // The name is not in fake_names, so a lookup that ran in time would give LookupFailed instead of
  // TimedOut.
  const auto lookup = fetch_on_held_pool("https://queued.test/", PreviewClock::now() + std::chrono::milliseconds(300)).get();
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error(), err(Kind::TimedOut));
  // Has to come before the join, which would otherwise wait for the held thread without end. The
  // join then lets the queued lookup run its course, so an empty list really means the resolver
  // was not asked.
  second_hold.release();
  pool.join();
  EXPECT_TRUE(asked.empty()) << "a lookup that reached the pool after its deadline still ran";
}

TEST_F(link_preview_fetch, CapsTheLookupsInFlight) {
  // A resolver that hangs, as one with no reachable server does: each lookup holds its pool
  // thread after its fetch has timed out.
  boost::asio::thread_pool pool(kPreviewLookupsInFlight + 2);
  Hold hold;
  std::mutex asked_mutex;
  std::vector<std::string> asked;
  network_.resolve = [&, until = hold.until()](const std::string& host, std::uint16_t port) {
    {
      // The lock ends with this inner block, before the wait. A hung lookup that kept it would
      // stop the following ones from recording their names.
      std::lock_guard lock(asked_mutex);
      asked.push_back(host);
    }
    if (host == "hangs.test") until.wait();
    return fake_names(host, port);
  };
  auto fetch_on = [&](std::string url, std::chrono::milliseconds budget) {
    auto call = fetch_preview_bytes(pool, lookups(), network_, std::move(url), PreviewFetchKind::Page,
                                    PreviewClock::now() + budget);
    return run(std::move(call));
  };
  // The fetches run one after another, each giving up after its second while its lookup goes on
  // holding a place. After the loop every place is taken.
  for (int i = 0; i < kPreviewLookupsInFlight; ++i) {
    const auto hung = fetch_on("https://hangs.test/", std::chrono::milliseconds(1000));
    EXPECT_EQ(hung.error(), err(Kind::TimedOut));
  }
  // A name the resolver knows, so that only the cap can make its lookup fail.
  const auto refused = fetch_on("https://private.test/", std::chrono::milliseconds(1000));
  EXPECT_EQ(refused.error(), err(Kind::LookupFailed));
  hold.release();
  // Waits until the hung lookups have returned and given back their places. The fetch after it
  // uses the runtime's own pool, since a joined pool runs nothing more, but still counts against
  // the same slots.
  pool.join();
  // Once the hung lookups have ended their places are free again.
  const auto later = fetch("https://private.test/");
  EXPECT_EQ(later.error(), err(Kind::AddressNotPublic));
  // The one entry comes from the later fetch. Had the refused lookup been started, there would be
  // two.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "private.test"), 1) << "a lookup past the cap was started";
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "hangs.test"), kPreviewLookupsInFlight);
}

TEST_F(link_preview_fetch, TheTestPortAdmitsTheTestAddressAlone) {
  // A name that also resolves to a public address is refused on the test site's port, even
  // though its first address is the site's and a public address would pass on 443.
  html("/a", "<title>A</title>");
  // The return type is spelled out because the two returns differ, one a plain vector and the
  // other an expected, which a lambda cannot deduce.
  network_.resolve = [](const std::string& host, std::uint16_t port) -> std::expected<std::vector<IpAddress>, std::string> {
    if (host == "public-too.test") {
      return std::vector{boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("93.184.216.34")};
    }
    return fake_names(host, port);
  };
  const auto got = fetch("https://public-too.test:" + std::to_string(tb_.server().web_port()) + "/a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), err(Kind::AddressNotPublic)) << preview_fetch_error_name(got.error().kind);
  EXPECT_EQ(site_log().size(), 0u);
}

// ---- the preview built from the page ----

TEST_F(link_preview_fetch, BuildsThePreviewWithAStagedImage) {
  const auto picture = testing::png_of(testing::pattern(1200, 800));
  page({{"path", "/img/pic.png"}, {"headers", {{"Content-Type", "image/png"}}},
        {"body_base64", api::base64_encode(picture)}});
  html("/img/page",
       R"(<head><meta property="og:title" content="  The   title "><meta name="description" content="About &amp; more">)"
       R"(<meta property="og:image" content=" pic.png "></head>)");
  // The redirect changes directory on purpose: pic.png resolved against /start would be /pic.png,
  // which does not exist, while against /img/page it is /img/pic.png.
  redirect("/start", "/img/page");
  const auto got = preview(site("/start"));
  ASSERT_TRUE(got);
  // The preview keeps the link that was asked for, not the address reached after the redirect.
  EXPECT_EQ(got->url, site("/start"));
  // Spaces are trimmed at the ends and runs inside collapse to one; the description below shows
  // that entities are decoded.
  EXPECT_EQ(got->title, "The title");
  EXPECT_EQ(got->description, "About & more");
  ASSERT_TRUE(got->image) << "the relative image resolves against the page reached after the redirect";
  EXPECT_EQ(got->image->staged_id.size(), 26u);
  // The id is 26 characters from a base32 alphabet that leaves out I, L, O and U.
  EXPECT_EQ(got->image->staged_id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  // The 1200 by 800 picture comes out at half size, 600 by 400, with its proportions kept.
  EXPECT_EQ(got->image->width, 600u);
  EXPECT_EQ(got->image->height, 400u);
  const auto staged = core::find_staged_attachment(state_->process().staged(), got->image->staged_id);
  ASSERT_TRUE(staged);
  // The PNG has been re-encoded as JPEG, and the data URL holds the very bytes that were staged.
  EXPECT_EQ(got->image->data_url, "data:image/jpeg;base64," + api::base64_encode(*staged));
  const auto json_form = fetched_preview_json(*got);
  EXPECT_EQ(json_form.dump().substr(0, 8), R"({"url":")");
  EXPECT_EQ(json_form["image"]["stagedId"], got->image->staged_id);
}

TEST_F(link_preview_fetch, TitleRulesAndImagesThatGiveNone) {
  html("/long-title", "<title>" + std::string(250, 'x') + "</title><meta property=\"og:image\" content=\"/pic.svg\">");
  page({{"path", "/pic.svg"}, {"headers", {{"Content-Type", "image/svg+xml"}}}, {"body", "<svg/>"}});
  html("/avif", R"(<title>Avif</title><meta property="og:image" content="/pic.avif">)");
  page({{"path", "/pic.avif"}, {"headers", {{"Content-Type", "image/avif"}}}, {"body", "...."}});
  // A description and an image link do not make up for a missing title: the whole preview is
  // absent.
  html("/no-title", R"(<meta name="description" content="d"><meta property="og:image" content="/pic.svg">)");
  html("/blank-title", "<title>   </title>");
  // The lone byte E9 is not valid UTF-8 and could not travel in a JSON string, so this body is
  // sent as base64.
  const std::string latin1_page = "<title>caf\xE9</title>";
  page({{"path", "/latin1"}, {"headers", {{"Content-Type", "text/html; charset=iso-8859-1"}}},
        {"body_base64", api::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(latin1_page.data()), latin1_page.size()))}});
  const auto long_title = preview(site("/long-title"));
  ASSERT_TRUE(long_title);
  // The 250 letters become 199 plus an ellipsis, 200 characters in all; the ellipsis alone takes
  // three bytes in UTF-8.
  EXPECT_EQ(long_title->title, std::string(199, 'x') + "\xE2\x80\xA6");
  EXPECT_FALSE(long_title->image);
  EXPECT_EQ(long_title->description, std::nullopt);
  const auto avif = preview(site("/avif"));
  ASSERT_TRUE(avif);
  EXPECT_FALSE(avif->image);
  EXPECT_FALSE(preview(site("/no-title")));
  EXPECT_FALSE(preview(site("/blank-title")));
  const auto latin1 = preview(site("/latin1"));
  ASSERT_TRUE(latin1);
  // The declared iso-8859-1 is not applied. The page is read as UTF-8, where E9 is invalid and
  // turns into the replacement character U+FFFD.
  EXPECT_EQ(latin1->title, "caf\xEF\xBF\xBD");
  // Images that were turned down must leave nothing behind in the staging area.
  EXPECT_EQ(staged_attachment_total(state_->process().staged()), 0u);
}

TEST_F(link_preview_fetch, ASlowPageLeavesNoTimeForTheImage) {
  const auto picture = testing::png_of(testing::pattern(40, 30));
  page({{"path", "/late.png"}, {"headers", {{"Content-Type", "image/png"}}}, {"body_base64", api::base64_encode(picture)},
        {"delay_ms", 3000}});
  // The page takes 2.5 s of the 5 s, which leaves a loaded machine's handshakes 2.5 s more;
  // the picture needs 3 s, more than the page leaves but less than a fresh 5 s would give.
  page({{"path", "/late"}, {"headers", {{"Content-Type", "text/html"}}},
        {"body", R"(<title>Late</title><meta property="og:image" content="/late.png">)"}, {"delay_ms", 2500}});
  const auto got = preview(site("/late"));
  ASSERT_TRUE(got) << "the page came within the deadline";
  EXPECT_EQ(got->title, "Late");
  // A picture that runs out of time costs only the image; the title already read is still
  // returned.
  EXPECT_FALSE(got->image);
}

TEST_F(link_preview_fetch, LinksTheGateRefusesAreNeverFetched) {
  html("/a", "<title>A</title>");
  const std::string port = std::to_string(tb_.server().web_port());
  // One link for each rule: plain http, an empty host, and a URL that is too long with its 2048
  // letters of query.
  const std::vector<std::string> refused = {"http://127.0.0.1:" + port + "/a", "https:///a", site("/a?") + std::string(2048, 'q')};
  for (const auto& url : refused) {
    EXPECT_FALSE(preview(url)) << url.substr(0, 40);
  }
  // An empty preview could also come from a failed fetch, so it is the empty log that shows the
  // links were stopped beforehand.
  EXPECT_EQ(site_log().size(), 0u);
}

}  // namespace
}  // namespace venlox::engine::link_preview
