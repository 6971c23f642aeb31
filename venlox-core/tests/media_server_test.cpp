// The loopback media server over TCP: byte ranges and their refusals, the token, hash and
// session checks, damaged cache files removed at first use, the no-store headers, HEAD and
// keep-alive, a failed bind, and a stop that lets an answer in flight finish.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "media_server_fixture.hpp"
#include "venlox/core/media_server/byte_range.hpp"
#include "venlox/core/media_server/serve_media.hpp"

// Named, not anonymous: the test program compiles its sources in units.
namespace media_server_test_cases {

namespace fs = std::filesystem;
namespace vc = venlox::crypto;
using namespace venlox::core;
using namespace venlox::core::testing;

vc::Bytes pattern(std::size_t n) {
  vc::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  return out;
}

std::string slice(const vc::Bytes& bytes, std::size_t first, std::size_t last) {
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.begin() + static_cast<std::ptrdiff_t>(last + 1));
}

std::string header(const http::response<http::string_body>& r, http::field f) { return std::string(r[f]); }

const std::string kHash(64, 'a');

// Changes one byte of a file, whatever it held.
void flip_byte(const fs::path& path, std::streamoff offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(offset);
  const char old = static_cast<char>(f.get());
  f.seekp(offset);
  f.put(static_cast<char>(old ^ 0x01));
}

TEST(media_server_ranges, RangeHeadersParseAsMediaElementsSendThem) {
  using K = ByteRange::Kind;
  struct Case {
    const char* value;
    std::uint64_t size;
    ByteRange expected;
  };
  const Case cases[] = {
      {"bytes=0-", 1000, {K::range, 0, 999}},          {"bytes=-200", 1000, {K::range, 800, 999}},
      {"bytes=-5000", 1000, {K::range, 0, 999}},       {"bytes=500-100", 1000, {K::unsatisfiable, 0, 0}},
      {"bytes=1000-", 1000, {K::unsatisfiable, 0, 0}}, {"bytes=0-99,200-299", 1000, {}},
      {"bytes=10-20", 1000, {K::range, 10, 20}},       {"bytes=990-5000", 1000, {K::range, 990, 999}},
      {"bytes=+5-+6", 1000, {K::range, 5, 6}},         {"bytes=-0", 1000, {K::unsatisfiable, 0, 0}},
      {"bytes= 0-1", 1000, {}},                        {"bytes=-", 1000, {}},
      {"bytes=+-1", 1000, {}},                         {"bytes=5", 1000, {}},
      {"bytes=", 1000, {}},                            {"items=0-1", 1000, {}},
      {"bytes=0-1x", 1000, {}},                        {"bytes=99999999999999999999-", 1000, {}},
      {"bytes=0-", 0, {K::unsatisfiable, 0, 0}},       {"bytes=-", 0, {K::unsatisfiable, 0, 0}},
      {"bytes=0", 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_byte_range(c.value, c.size), c.expected) << c.value << " of " << c.size;
}

TEST(media_server_ranges, ContentTypesComeFromTheCacheExtension) {
  EXPECT_EQ(content_type_for_extension("png"), "image/png");
  EXPECT_EQ(content_type_for_extension("jpeg"), "image/jpeg");
  EXPECT_EQ(content_type_for_extension("weba"), "audio/webm");
  EXPECT_EQ(content_type_for_extension("PNG"), "application/octet-stream");
  EXPECT_EQ(content_type_for_extension("bin"), "application/octet-stream");
}

using media_server = MediaServerFixture;

TEST_F(media_server, RangesOfAThousandByteFileAnswerWithExactlyTheirBytes) {
  const vc::Bytes plain = pattern(1000);
  cache(kHash, plain);
  struct Case {
    const char* range;
    unsigned status;
    const char* content_range;
    std::size_t first, last;
  };
  for (const Case& c : {Case{"bytes=0-", 206, "bytes 0-999/1000", 0, 999}, Case{"bytes=-200", 206, "bytes 800-999/1000", 800, 999},
                        Case{"bytes=-5000", 206, "bytes 0-999/1000", 0, 999}, Case{"bytes=10-19", 206, "bytes 10-19/1000", 10, 19},
                        Case{"bytes=0-99,200-299", 200, "", 0, 999}}) {
    auto answer = get(media_target(kHash), {{http::field::range, c.range}});
    EXPECT_EQ(answer.result_int(), c.status) << c.range;
    EXPECT_EQ(header(answer, http::field::content_range), c.content_range) << c.range;
    EXPECT_EQ(header(answer, http::field::content_length), std::to_string(c.last - c.first + 1)) << c.range;
    EXPECT_EQ(answer.body(), slice(plain, c.first, c.last)) << c.range;
    EXPECT_EQ(header(answer, http::field::content_type), "image/png");
    EXPECT_EQ(header(answer, http::field::accept_ranges), "bytes");
  }
  for (const char* range : {"bytes=500-100", "bytes=1000-"}) {
    auto answer = get(media_target(kHash), {{http::field::range, range}});
    EXPECT_EQ(answer.result_int(), 416) << range;
    EXPECT_EQ(header(answer, http::field::content_range), "bytes */1000") << range;
    EXPECT_EQ(header(answer, http::field::cache_control), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_TRUE(answer.body().empty());
  }
  // A Range value holding a byte outside visible ASCII counts as absent.
  auto odd = get(media_target(kHash), {{http::field::range, "bytes=0-9\xE9"}});
  EXPECT_EQ(odd.result_int(), 200);
  EXPECT_EQ(odd.body().size(), 1000u);
}

TEST_F(media_server, EveryMediaAnswerEndsWithTheNoStoreHeadersInTheirOrder) {
  cache(kHash, pattern(10));
  auto answer = get(media_target(kHash), {{http::field::range, "bytes=0-4"}});
  ASSERT_EQ(answer.result_int(), 206);
  std::vector<std::string> names;
  for (const auto& field : answer) names.emplace_back(field.name_string());
  const std::vector<std::string> expected{"Content-Range", "Content-Length", "Content-Type", "Accept-Ranges", "Cache-Control",
                                          "Pragma", "Access-Control-Allow-Origin", "Access-Control-Expose-Headers",
                                          "Content-Security-Policy"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(header(answer, http::field::pragma), "no-cache");
  EXPECT_EQ(header(answer, http::field::access_control_allow_origin), "venlox-app://localhost");
  EXPECT_EQ(header(answer, http::field::access_control_expose_headers), "Content-Range, Content-Length, Accept-Ranges");
  // Refusals carry none of them.
  auto refused = get("/" + std::string(64, 'f') + "/" + kHash);
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(header(refused, http::field::cache_control), "");
}

// The server answers the window's page and nobody else: another origin's page learns
// nothing from it (no answer it may read, no media), and a Host other than the server's own
// address is a name rebound to it.
TEST_F(media_server, OnlyTheWindowsOriginAndTheServersOwnAddressAreAnswered) {
  cache(kHash, pattern(10));
  const std::string port = std::to_string(port_);
  const struct {
    std::string host;
    std::optional<std::string> origin;
    unsigned status;
  } cases[] = {
      {"127.0.0.1:" + port, std::nullopt, 200},
      {"127.0.0.1:" + port, "venlox-app://localhost", 200},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, 403},
      {"127.0.0.1:" + port, "https://example.com", 403},
      {"127.0.0.1:" + port, "null", 403},
      {"127.0.0.1:" + port, "venlox-app://localhost:1", 403},
      {"attacker.example:" + port, std::nullopt, 421},
      {"localhost:" + port, "venlox-app://localhost", 421},
      {"127.0.0.1:" + std::to_string(port_ + 1), std::nullopt, 421},
      {"127.0.0.1", std::nullopt, 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin.value_or("(no origin)"));
    std::vector<std::pair<http::field, std::string>> headers{{http::field::host, c.host}};
    if (c.origin) headers.emplace_back(http::field::origin, *c.origin);
    auto answer = get(media_target(kHash), headers);
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer.body().size(), c.status == 200 ? 10u : 0u);
    // Whatever the answer, no other origin is told it may read it.
    EXPECT_NE(header(answer, http::field::access_control_allow_origin), "*");
    if (c.status == 200) {
      EXPECT_EQ(header(answer, http::field::access_control_allow_origin), "venlox-app://localhost");
    }
  }
  // A request without a Host names nobody.
  EXPECT_EQ(raw_status("GET " + media_target(kHash) + " HTTP/1.1\r\n\r\n"), 421u);
}

// A picture file may be a document with scripts in it: opened on its own it runs in a
// sandbox, never as a page of the server's origin.
TEST_F(media_server, MediaAnswersRunNothingTheyContain) {
  cache(kHash, pattern(50), "svg");
  auto svg = get(media_target(kHash));
  ASSERT_EQ(svg.result_int(), 200);
  EXPECT_EQ(header(svg, http::field::content_type), "image/svg+xml");
  EXPECT_EQ(std::string(svg["Content-Security-Policy"]), "sandbox");
  const std::string other(64, 'b');
  cache(other, pattern(50), "png");
  auto picture = get(media_target(other), {{http::field::range, "bytes=0-4"}});
  EXPECT_EQ(std::string(picture["Content-Security-Policy"]), "sandbox");
}

// Whatever arrives, the page gets a status line: a body the server does not read, a method
// it does not serve, a request it cannot parse.
TEST_F(media_server, EveryRequestIsAnsweredWithAStatus) {
  cache(kHash, pattern(10));
  const std::string target = media_target(kHash);
  const std::string host_line = "Host: " + host() + "\r\n";
  const struct {
    const char* name;
    std::string request;
    unsigned status;
  } cases[] = {
      {"a PUT with a body", "PUT " + target + " HTTP/1.1\r\n" + host_line + "Content-Length: 5\r\n\r\nhello", 405},
      {"a chunked POST", "POST " + target + " HTTP/1.1\r\n" + host_line + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 405},
      {"a GET with a body", "GET " + target + " HTTP/1.1\r\n" + host_line + "Content-Length: 3\r\n\r\nabc", 400},
      {"a large PUT", "PUT " + target + " HTTP/1.1\r\n" + host_line + "Content-Length: 2000000\r\n\r\n" + std::string(2'000'000, 'x'), 405},
      {"a broken request line", "GET\r\n\r\n", 400},
      {"a header past the limit", "GET " + target + " HTTP/1.1\r\n" + host_line + "X-Long: " + std::string(20'000, 'a') + "\r\n\r\n", 431},
      {"a plain GET", "GET " + target + " HTTP/1.1\r\n" + host_line + "\r\n", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_status(c.request), c.status) << c.name;
}

TEST_F(media_server, AnEmptyFileIsWholeWithoutARangeAndUnsatisfiableWithOne) {
  cache(kHash, {});
  auto ranged = get(media_target(kHash), {{http::field::range, "bytes=0-"}});
  EXPECT_EQ(ranged.result_int(), 416);
  EXPECT_EQ(header(ranged, http::field::content_range), "bytes */0");
  auto whole = get(media_target(kHash));
  EXPECT_EQ(whole.result_int(), 200);
  EXPECT_EQ(header(whole, http::field::content_length), "0");
  EXPECT_TRUE(whole.body().empty());
}

TEST_F(media_server, ARangeAcrossAChunkBoundaryComesFromBothChunks) {
  const vc::Bytes plain = pattern(700'000);
  cache(kHash, plain, "mp4");
  auto answer = get(media_target(kHash), {{http::field::range, "bytes=262000-262300"}});
  ASSERT_EQ(answer.result_int(), 206);
  EXPECT_EQ(answer.body(), slice(plain, 262'000, 262'300));
  EXPECT_EQ(header(answer, http::field::content_type), "video/mp4");
  auto whole = get(media_target(kHash));
  ASSERT_EQ(whole.result_int(), 200);
  EXPECT_EQ(whole.body(), slice(plain, 0, plain.size() - 1));
}

TEST_F(media_server, HashesAreCheckedBeforeTheCacheIsLookedAt) {
  const std::string upper(64, 'A');
  cache(upper, pattern(5), "bin");
  auto accepted = get(media_target(upper));
  EXPECT_EQ(accepted.result_int(), 200);
  EXPECT_EQ(header(accepted, http::field::content_type), "application/octet-stream");
  for (const std::string& hash : {"V2-" + std::string(64, 'b'), "v2-" + std::string(64, 'B'), std::string("..%2F..%2Fx"),
                                  std::string(63, 'a'), std::string("%2e%2e")}) {
    EXPECT_EQ(get(media_target(hash)).result_int(), 400) << hash;
  }
  EXPECT_EQ(get(media_target("v2-" + std::string(64, 'c'))).result_int(), 404);  // no such media
  EXPECT_EQ(get("/" + token_).result_int(), 404);                               // one segment
  EXPECT_EQ(get("/" + token_ + "/" + kHash + "/more").result_int(), 404);
  EXPECT_EQ(get("/" + token_ + "/../" + kHash).result_int(), 404);
  EXPECT_EQ(get("/").result_int(), 404);
}

TEST_F(media_server, TheTokenOfTheCurrentUnlockIsTheOnlyWayIn) {
  cache(kHash, pattern(100));
  const std::string first = media_target(kHash);
  EXPECT_EQ(get(first).result_int(), 200);
  lock();
  EXPECT_EQ(get(first).result_int(), 403);
  unlock();
  EXPECT_EQ(get(first).result_int(), 403);
  EXPECT_EQ(get(media_target(kHash)).result_int(), 200);
  // A token but no unlocked keys.
  run_void(state_->unlocked_keys().set(std::nullopt));
  EXPECT_EQ(get(media_target(kHash)).result_int(), 403);
  // A token that differs only in its last character, and one of another length.
  unlock();
  std::string near = token_;
  near.back() = near.back() == '0' ? '1' : '0';
  EXPECT_EQ(get("/" + near + "/" + kHash).result_int(), 403);
  EXPECT_EQ(get("/" + token_ + "0/" + kHash).result_int(), 403);
}

TEST_F(media_server, ADamagedFileIsRemovedAtItsFirstUse) {
  // The size disagrees with the header: 404 and gone.
  const fs::path grown = cache(kHash, pattern(100));
  { std::ofstream(grown, std::ios::app) << "x"; }
  EXPECT_EQ(get(media_target(kHash)).result_int(), 404);
  EXPECT_FALSE(fs::exists(grown));

  // The first chunk fails its check: 500 with the no-store headers, and gone.
  const std::string other(64, 'b');
  const fs::path bad_first = cache(other, pattern(300'000));
  flip_byte(bad_first, 40);
  auto failed = get(media_target(other));
  EXPECT_EQ(failed.result_int(), 500);
  EXPECT_EQ(header(failed, http::field::cache_control), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_FALSE(fs::exists(bad_first));

  // A later chunk fails: the answer starts, then breaks off short, and the file is gone.
  const std::string third(64, 'c');
  const fs::path bad_later = cache(third, pattern(600'000));
  flip_byte(bad_later, 28 + 262'160 + 5);
  auto broken = get(media_target(third));
  EXPECT_EQ(broken.result_int(), 200);
  EXPECT_TRUE(last_error_) << "the body should have broken off";
  EXPECT_LT(broken.body().size(), 600'000u);
  EXPECT_FALSE(fs::exists(bad_later));
}

// A page that reads slowly leaves the answer's two places full when a later chunk fails;
// the failure must still reach the answer after those blocks, not be dropped.
TEST_F(media_server, ALaterChunkFailureReachesAnAnswerThatHasNotTakenItsBlocks) {
  const fs::path damaged = cache(kHash, pattern(5 * 262'144));
  flip_byte(damaged, 28 + 2 * 262'160 + 5);
  auto lease = take_media_lease(*media_server_slots(*state_), runtime_.executor());
  MediaAnswer answer = run(serve_media(state_, token_, kHash, http::fields{}, lease));
  ASSERT_EQ(answer.head.result_int(), 200);
  ASSERT_TRUE(answer.body);
  // Nothing is taken until the job has met the damaged chunk (it deletes the file first).
  for (int i = 0; i < 2000 && fs::exists(damaged); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(fs::exists(damaged));

  struct Taken {
    int blocks = 0;
    boost::system::error_code error;
    bool gave_up = false;
  };
  auto take_all = [](std::shared_ptr<MediaBodyChannel> body) -> asio::awaitable<Taken> {
    Taken taken;
    // A bound, so that a lost failure shows as a failed check instead of a hung test.
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(10));
    auto give_up = [&taken, body](boost::system::error_code error) {
      if (error) return;
      taken.gave_up = true;
      body->cancel();
    };
    limit.async_wait(give_up);
    for (;;) {
      auto receive_call = body->async_receive(asio::as_tuple(asio::use_awaitable));
      auto [error, block] = co_await std::move(receive_call);
      if (error) {
        taken.error = error;
        break;
      }
      ++taken.blocks;
    }
    limit.cancel();
    co_return taken;
  };
  const Taken taken = run(take_all(answer.body));
  EXPECT_FALSE(taken.gave_up) << "the answer waited for a block that never came";
  EXPECT_EQ(taken.blocks, 2);
  EXPECT_EQ(taken.error, boost::system::errc::make_error_code(boost::system::errc::io_error));
}

TEST_F(media_server, HeadAnswersTheHeadersOfGetAndAConnectionCarriesSeveralRequests) {
  const vc::Bytes plain = pattern(5000);
  cache(kHash, plain);
  auto socket = connect();
  auto head = request(socket, media_target(kHash), {{http::field::range, "bytes=100-199"}}, http::verb::head);
  EXPECT_EQ(head.result_int(), 206);
  EXPECT_EQ(header(head, http::field::content_length), "100");
  EXPECT_EQ(header(head, http::field::content_range), "bytes 100-199/5000");
  auto first = request(socket, media_target(kHash), {{http::field::range, "bytes=0-9"}});
  EXPECT_EQ(first.body(), slice(plain, 0, 9));
  auto second = request(socket, media_target(kHash), {{http::field::range, "bytes=4990-"}});
  EXPECT_EQ(second.body(), slice(plain, 4990, 4999));
  EXPECT_EQ(request(socket, "/nothing/here/at/all").result_int(), 404);
  EXPECT_EQ(request(socket, media_target(kHash), {}, http::verb::post).result_int(), 405);
}

// The web view's media player asks with "Connection: close" and no range at first.
TEST_F(media_server, ARequestThatClosesItsConnectionStillGetsTheWholeAnswer) {
  const vc::Bytes plain = pattern(100000);
  cache(kHash, plain);
  for (const char* range : {"", "bytes=0-"}) {
    std::vector<std::pair<http::field, std::string>> headers{{http::field::connection, "close"}};
    if (*range) headers.emplace_back(http::field::range, range);
    auto answer = get(media_target(kHash), headers);
    EXPECT_EQ(answer.result_int(), *range ? 206 : 200) << range;
    EXPECT_EQ(answer.body(), slice(plain, 0, plain.size() - 1)) << range;
    EXPECT_FALSE(answer.keep_alive()) << range;
  }
}

TEST_F(media_server, AStopRefusesNewConnectionsButFinishesTheAnswerInFlight) {
  const vc::Bytes plain = pattern(8 << 20);
  cache(kHash, plain, "webm");
  auto socket = connect();
  http::request<http::empty_body> req{http::verb::get, media_target(kHash), 11};
  req.set(http::field::host, host());
  http::write(socket, req);
  // Only the head is read before the stop; the rest waits in the server's region job.
  http::response_parser<http::string_body> parser;
  parser.body_limit(1ull << 30);
  http::read_header(socket, buffer_, parser);
  ASSERT_EQ(parser.get().result_int(), 200);
  stop_media_server(*state_);
  http::read(socket, buffer_, parser);
  EXPECT_EQ(parser.get().body().size(), plain.size());
  EXPECT_TRUE(parser.get().body() == slice(plain, 0, plain.size() - 1));
  // The serve task ends once that answer is done; the listener is gone.
  for (int i = 0; i < 2000 && !server_task_.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(server_task_.is_finished());
  tcp::socket late(client_io_);
  beast::error_code refused;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), refused);
  EXPECT_TRUE(refused);
}

TEST_F(media_server, ABindFailureIsLoggedAndLeavesThePortEmpty) {
  // A second session of the same process whose server cannot bind (an address this
  // machine does not have).
  auto other = AppState::create(AppConfig{}, process_, std::make_shared<DataPaths>(data_ / "other", true));
  auto started = run(start_media_server(other, "192.0.2.1"));
  EXPECT_FALSE(started);
  EXPECT_FALSE(run(media_server_slots(*other)->port.get()));
  EXPECT_TRUE(log_->contains("[setup] failed to spawn media server: ")) << log_->text();
  // The first session's server is untouched, and a third session gets a port of its own.
  auto third = AppState::create(AppConfig{}, process_, std::make_shared<DataPaths>(data_ / "third", true));
  auto third_started = run(start_media_server(third));
  ASSERT_TRUE(third_started);
  const auto third_port = run(media_server_slots(*third)->port.get());
  ASSERT_TRUE(third_port);
  EXPECT_NE(*third_port, port_);
  stop_media_server(*third);
}

}  // namespace media_server_test_cases
