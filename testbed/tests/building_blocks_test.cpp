// The pure pieces under the server: path patterns, route precedence, control bookkeeping
// and the text encodings used in its JSON.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kept_port_marks.hpp"
#include "listener.hpp"
#include "venlox/testbed/controls.hpp"
#include "venlox/testbed/request_log.hpp"
#include "venlox/testbed/encoding.hpp"
#include "venlox/testbed/path_pattern.hpp"
#include "venlox/testbed/route_table.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {
namespace {

// A stand-in keeps the port it chose; a port from the system's range for outgoing
// connections could be handed to another program while it is down.
TEST(OwnPort, IsChosenOutsideTheSystemsRange) {
  // Both ends of the range belong to the system. The draw may be any number, since it is wrapped
  // to the count of free ports, and the result is empty when no port from 10000 up lies outside
  // the range.
  struct Case {
    EphemeralRange range;
    std::uint32_t draw;
    std::optional<std::uint16_t> port;
  };
  // With 32768-60999 taken, 10000-32767 gives 22768 ports and 61000-65535 gives 4536, together
  // 27304. Draw 22767 is therefore the last port below the range, 22768 jumps to 61000, 27303 is
  // 65535, and 27304 wraps round to 10000. A range that starts under 10000 leaves just the ports
  // above it, as with 1024-20000, where draw 0 gives 20001.
  const Case cases[] = {
      {{32768, 60999}, 0, 10000},     {{32768, 60999}, 22767, 32767}, {{32768, 60999}, 22768, 61000},
      {{32768, 60999}, 27303, 65535}, {{32768, 60999}, 27304, 10000}, {{1024, 65535}, 7, std::nullopt},
      {{1024, 20000}, 0, 20001},      {{1024, 5000}, 0, 10000},       {{10000, 65535}, 3, std::nullopt},
      {{40000, 65535}, 29999, 39999},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(port_outside(c.range, c.draw), c.port) << c.range.low << "-" << c.range.high << " draw " << c.draw;
  }
  boost::asio::io_context io;
  // The table above uses made-up ranges; this part checks real listeners against the range of the
  // machine the test runs on. It repeats because one chosen port could be outside the range by
  // luck.
  const EphemeralRange range = system_ephemeral_range();
  for (int i = 0; i < 20; ++i) {
    // Port 0 asks the listener to choose. The acceptor goes out of scope after each round, so the
    // rounds do not pile up open ports.
    auto acceptor = listen_on_loopback(io, 0);
    ASSERT_TRUE(acceptor) << acceptor.error();
    const auto port = acceptor->local_endpoint().port();
    EXPECT_TRUE(port < range.low || port > range.high) << port;
    EXPECT_GE(port, kFirstOwnPort);
  }
}

// A kept port that another server holds for a moment (one that drew the same number while
// this one was down) is taken once it is let go, rather than failing the start at once.
TEST(OwnPort, AKeptPortHeldForAMomentIsTakenOnceFreed) {
  boost::asio::io_context io;
  auto holder = listen_on_loopback(io, 0);
  ASSERT_TRUE(holder) << holder.error();
  const auto port = holder->local_endpoint().port();
  // The port is let go from another thread because listen_on_loopback() blocks this one while it
  // keeps trying. It has to go on for at least the half second that the holder stays open.
  std::thread releaser([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    holder->close();
  });
  auto again = listen_on_loopback(io, port);
  // The join must come before the ASSERT. An ASSERT returns from the test when it fails, and
  // destroying a thread that is still joinable ends the whole program.
  releaser.join();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->local_endpoint().port(), port);
}

// A port a stand-in keeps is passed over by the others' draws while its state folder still
// keeps it; a mark whose folder is gone, or no longer names the port, counts for nothing.
TEST(OwnPort, AMarkKeepsAPortOnlyWhileItsFolderKeepsIt) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id may have left.
  const auto root = std::filesystem::temp_directory_path() / ("vx-marks-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const auto marks = root / "marks";
  struct Case {
    const char* name;
    const char* kept_file;  // the state folder's listen-ports.json; null: no folder
    bool marked;
    bool kept;
  };
  // The mark is for port 20001 throughout; what differs is what the folder says about it. Any of
  // the file's port keys may hold the number, but it has to be a number: the text "20001" does not
  // count, and neither does a file that cannot be parsed.
  const Case cases[] = {
      {"kept by a live folder", R"({"https_port": 20001, "http_port": 20002, "web_port": 0, "files_port": 0})", true,
       true},
      {"kept as another of its ports", R"({"https_port": 20002, "http_port": 20001})", true, true},
      {"the folder now keeps other ports", R"({"https_port": 20003, "http_port": 20004})", true, false},
      {"the folder is gone", nullptr, true, false},
      {"a damaged file", "{\"https_port\": 200", true, false},
      {"a port as text", R"({"https_port": "20001"})", true, false},
      {"no mark", R"({"https_port": 20001, "http_port": 20002})", false, false},
  };
  for (const Case& c : cases) {
    // The row's index gives each case a state folder of its own, so in the "folder is gone" row no
    // earlier row has created it. The marks are wiped each time for the same reason: a mark left
    // over would make "no mark" look kept.
    const auto state = root / (std::string("state-") + std::to_string(&c - cases));
    std::filesystem::remove_all(marks);
    if (c.kept_file) {
      std::filesystem::create_directories(state);
      // The temporary stream is closed at the end of the statement, so the text is on disk before
      // the mark is looked up.
      std::ofstream(state / "listen-ports.json") << c.kept_file;
    }
    if (c.marked) { ASSERT_TRUE(mark_kept_port(marks, 20001, state)) << c.name; }
    EXPECT_EQ(port_kept_by_a_stand_in(marks, 20001), c.kept) << c.name;
    // No row marks or names 20005, so a lookup that ignored the port number would show up here.
    EXPECT_FALSE(port_kept_by_a_stand_in(marks, 20005)) << c.name;
  }
  std::filesystem::remove_all(root);
}

// A program beside the testbed (the room server, the object store) keeps its port in a file of
// its own in the folder; its mark names that file and counts while the file names the port.
TEST(OwnPort, AMarkOfAProgramsOwnFileKeepsThePortWhileTheFileNamesIt) {
  const auto root = std::filesystem::temp_directory_path() / ("vx-side-marks-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const auto marks = root / "marks";
  const struct {
    const char* name;
    const char* kept_file;  // sfu.json; null: no file
    bool kept;
  } cases[] = {
      {"the file names the port", R"({"port": 20011})", true},
      {"the file names another port", R"({"port": 20012})", false},
      {"the file is gone", nullptr, false},
      {"a damaged file", "{\"port\": 200", false},
  };
  // Here the mark is given the file itself, not its folder. The folder exists in each row, so only
  // the file's content or absence decides.
  for (const auto& c : cases) {
    const auto state = root / (std::string("state-") + std::to_string(&c - cases));
    std::filesystem::remove_all(marks);
    std::filesystem::create_directories(state);
    const auto file = state / "sfu.json";
    // The file names the port at the moment of marking and is changed afterwards, so the mark is
    // valid when made and becomes stale later. Opening the file for writing again truncates it,
    // which leaves just the new text.
    std::ofstream(file) << R"({"port": 20011})";
    ASSERT_TRUE(mark_kept_port(marks, 20011, file)) << c.name;
    if (c.kept_file) std::ofstream(file) << c.kept_file;
    else std::filesystem::remove(file);
    EXPECT_EQ(port_kept_by_a_stand_in(marks, 20011), c.kept) << c.name;
  }
  std::filesystem::remove_all(root);
}

TEST(PathPattern, MatchesExactlyByPrefixOrBySegments) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"/v1/health", "/v1/health", true},       {"/v1/health", "/v1/health/", false},
      {"/v1/health", "/v1/healthz", false},     {"/v1/*", "/v1/", true},
      {"/v1/*", "/v1/a/b", true},               {"/v1/*", "/v2/a", false},
      {"*", "/anything", true},                 {"/v1/links/{id}/preview", "/v1/links/42/preview", true},
      {"/v1/links/{id}/preview", "/v1/links//preview", false},
      {"/v1/links/{id}/preview", "/v1/links/42/preview/x", false},
      {"/v1/links/{id}/preview", "/v1/links/42", false},
      {"/v1/links/{id}", "/v1/links/a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_path_pattern(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
  }
  // The third argument is optional; when given, it receives the text of each braced segment under
  // its name.
  PathParams params;
  ASSERT_TRUE(match_path_pattern("/v1/{a}/x/{b}", "/v1/one/x/two", &params));
  EXPECT_EQ(params, (PathParams{{"a", "one"}, {"b", "two"}}));
}

// Runs a route's handler to completion on a private io_context.
Response call(const RouteTable& routes, std::string method, std::string path) {
  boost::asio::io_context io;
  // The folder is not created here, as the handlers in these tests do not touch the state.
  ServerState state(std::filesystem::temp_directory_path() / "venlox-testbed-unit-does-not-exist");
  auto match = routes.find(method, path);
  if (!match) return error_response(404, "not_found");
  Request request{.method = method, .path = path, .params = match->params};
  // The coroutine makes no progress until io.run(), which returns once the work is finished.
  // Waiting on the future before that would block for good, since this thread is the one that runs
  // the work. An exception in the handler comes out of get().
  auto future = boost::asio::co_spawn(io, match->handler(request, state), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(RouteTable, LiteralRoutesWinAndBothHandlerKindsRun) {
  RouteTable routes;
  // The pattern with a parameter is added before the literal path it overlaps, so the literal
  // route can't win just by being first. This handler returns its response directly, while the
  // next one is a coroutine; call() runs both the same way.
  routes.add("GET", "/v1/items/{id}", [](const Request& r, ServerState&) {
    return json_response(200, {{"param", r.params.at("id")}});
  });
  routes.add("GET", "/v1/items/special", [](const Request&, ServerState&) -> boost::asio::awaitable<Response> {
    co_return json_response(200, {{"literal", true}});
  });
  routes.add("POST", "/v1/*", [](const Request&, ServerState&) { return json_response(201, {{"any", true}}); });

  EXPECT_EQ(call(routes, "GET", "/v1/items/special").body, R"({"literal":true})");
  EXPECT_EQ(call(routes, "GET", "/v1/items/7").body, R"({"param":"7"})");
  // The path fits the GET pattern as well, but the method does not, so the POST wildcard answers.
  EXPECT_EQ(call(routes, "POST", "/v1/items/7").status, 201u);
  // Matching the path is not enough: no route was added for DELETE.
  EXPECT_FALSE(routes.find("DELETE", "/v1/items/7"));
}

Request request_to(std::string method, std::string path, std::string body = {}) {
  return Request{.method = std::move(method), .path = std::move(path), .body = std::move(body)};
}

TEST(Controls, TakeUsesTheOldestMatchAndCountsDown) {
  Controls controls;
  // "times" sets how often a control is used, and without it the control is used once. The first
  // control is the wider pattern and the second the exact path, so the test can tell age from
  // exactness.
  auto first = parse_control(ControlKind::override_answer, {{"path", "/v1/*"}, {"status", 500}, {"times", 2}});
  auto second = parse_control(ControlKind::override_answer, {{"path", "/v1/x"}, {"status", 503}});
  auto delay = parse_control(ControlKind::delay, {{"path", "/v1/x"}, {"ms", 5}, {"method", "post"}});
  ASSERT_TRUE(first && second && delay);
  controls.add(*first);
  controls.add(*second);
  controls.add(*delay);

  // No drop was added. A take that finds nothing must also leave the controls of other kinds as
  // they were.
  EXPECT_FALSE(controls.take(ControlKind::drop, request_to("GET", "/v1/x")));
  EXPECT_FALSE(controls.take(ControlKind::delay, request_to("GET", "/v1/x")));  // method is upper-cased and must match
  EXPECT_EQ(controls.take(ControlKind::delay, request_to("POST", "/v1/x"))->delay, std::chrono::milliseconds(5));
  // The older control answers twice although the newer one names the path exactly. Once its two
  // uses are gone the 503 gets its turn, and after that nothing is left: 500, 500, 503, none.
  EXPECT_EQ(controls.take(ControlKind::override_answer, request_to("GET", "/v1/x"))->status, 500u);
  EXPECT_EQ(controls.take(ControlKind::override_answer, request_to("GET", "/v1/x"))->status, 500u);
  EXPECT_EQ(controls.take(ControlKind::override_answer, request_to("GET", "/v1/x"))->status, 503u);
  EXPECT_FALSE(controls.take(ControlKind::override_answer, request_to("GET", "/v1/x")));
  // Used-up controls are removed, not kept with a count of zero, and that includes the delay taken
  // above.
  EXPECT_EQ(controls.to_json(), nlohmann::ordered_json::array());
}

// Two calls to one path at once: a control aimed by body text answers only the call it names,
// however the two are ordered.
TEST(Controls, ABodyMatchLeavesOtherCallsToThePathAlone) {
  Controls controls;
  auto aimed = parse_control(ControlKind::override_answer,
                             {{"path", "/v1/read"}, {"status", 503}, {"body_contains", "\"want_dm\":true"}});
  ASSERT_TRUE(aimed) << aimed.error();
  controls.add(*aimed);
  EXPECT_EQ(control_to_json(*aimed)["body_contains"], "\"want_dm\":true");

  // The first call has the right path but not the text, the second the text but not the path.
  // Neither may use up the control's single use, or the third call would get no 503.
  EXPECT_FALSE(controls.take(ControlKind::override_answer, request_to("POST", "/v1/read", R"({"after":0})")));
  EXPECT_FALSE(controls.take(ControlKind::override_answer, request_to("POST", "/v1/other", R"({"want_dm":true})")));
  EXPECT_EQ(controls.take(ControlKind::override_answer, request_to("POST", "/v1/read", R"({"want_dm":true})"))->status,
            503u);
  EXPECT_FALSE(controls.take(ControlKind::override_answer, request_to("POST", "/v1/read", R"({"want_dm":true})")));

  // An empty text is contained in any body, so such a control would aim at nothing in particular;
  // it is refused like a value of the wrong type.
  for (const nlohmann::json& bad : {nlohmann::json(""), nlohmann::json(3), nlohmann::json::array()}) {
    auto refused = parse_control(ControlKind::drop, {{"path", "/v1/read"}, {"body_contains", bad}});
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_EQ(refused.error(), "\"body_contains\" must be a non-empty string");
  }
}

TEST(Encoding, HexBase64AndUtf8) {
  // One, two and three input bytes give two, one and no padding signs. The last pair shows that
  // raw bytes are accepted and that the alphabet is the standard one with a slash.
  const std::pair<std::string, std::string> base64_cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& [input, expected] : base64_cases) EXPECT_EQ(to_base64(input), expected) << input;
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");

  // The NUL case passes its length explicitly, because a string built from the bare literal would
  // stop at the NUL and be empty. The cases "\xc3" and "\xe2\x82" are sequences cut off before
  // their last byte.
  const std::pair<std::string, bool> utf8_cases[] = {
      {"plain", true},          {"h\xc3\xa9", true},         {"\xf0\x9f\x98\x80", true},
      {std::string("\0", 1), true}, {"\xc3", false},         {"\xc0\xaf", false},  // overlong '/'
      {"\xed\xa0\x80", false},  // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},          {"\xe2\x82", false},
  };
  for (const auto& [input, valid] : utf8_cases) EXPECT_EQ(is_valid_utf8(input), valid) << to_hex(std::span(
      reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));

  // The 123 milliseconds left over after whole seconds become the three-digit fraction.
  EXPECT_EQ(rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123))),
            "2023-11-14T22:13:20.123Z");
}

TEST(RequestLog, KeepsOnlyTheLatestInMemoryAndTheRestOnDiskAcrossARestart) {
  std::random_device random;
  const auto dir = std::filesystem::temp_directory_path() / ("venlox-request-log-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "requests.jsonl";
  // 25 more than memory holds, so the first 25 entries have to come back from the file.
  const std::uint64_t total = RequestLog::kEntriesInMemory + 25;
  Request request{.method = "POST", .path = "/v1/x"};
  {
    RequestLog log(file);
    for (std::uint64_t i = 1; i <= total; ++i) {
      request.body = std::to_string(i);
      // append() returns the entry's sequence number, which starts at 1. Each body holds the same
      // number, so an entry can be recognised by either.
      ASSERT_EQ(log.append(request, LoggedExchange{.status = 200}), i);
    }
    EXPECT_EQ(log.entries_in_memory(), RequestLog::kEntriesInMemory);
    const auto all = log.entries_since(0);
    ASSERT_EQ(all.size(), total);
    EXPECT_EQ(all[0]["body"], "1");
    EXPECT_EQ(all[total - 1]["seq"], total);
    // The argument is exclusive: asking from total - 3 gives the last three entries.
    EXPECT_EQ(log.entries_since(total - 3).size(), 3u);
  }
  // A crash cut the last line short; the restarted log passes over it and goes on.
  std::ofstream(file, std::ios::app) << R"({"seq":)";
  RequestLog restarted(file);
  EXPECT_EQ(restarted.entries_since(0).size(), total);
  // Numbering goes on from the last whole entry; the cut line uses up no number.
  EXPECT_EQ(restarted.append(request, LoggedExchange{.status = 200}), total + 1);
  EXPECT_EQ(restarted.entries_since(total).size(), 1u);
  // A further log reads the same file while this one is still open, so the new entry must already
  // be on disk, and it must not be glued to the cut line, or it would be lost with it.
  EXPECT_EQ(RequestLog(file).entries_since(0).size(), total + 1);

  restarted.clear();
  EXPECT_TRUE(restarted.entries_since(0).empty());
  // Clearing empties memory and file but does not restart the numbers, so a reader that remembers
  // the last number it saw still gets what comes after.
  EXPECT_EQ(restarted.append(request, LoggedExchange{.status = 200}), total + 2);
  EXPECT_EQ(RequestLog(file).entries_since(0).size(), 1u);
  std::filesystem::remove_all(dir);
}

// The file's line of an entry is the JSON library's own dump of it, whatever the body holds.
TEST(RequestLog, WritesEachLineAsTheJsonLibraryDumpsTheEntry) {
  std::random_device random;
  const auto dir = std::filesystem::temp_directory_path() / ("venlox-request-log-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "requests.jsonl";
  std::string every_control;
  // All 32 control characters, the line break among them. An entry must still take up a single
  // line in the file, which holds only if these are escaped.
  for (char c = 0; c < 0x20; ++c) every_control.push_back(c);
  const std::string bodies[] = {
      "",
      R"({"id":"m1","ciphertext":"00ff","push_to":["u2"],"sealed":1})",
      R"(a "quoted" \ back\slash and a stray "body":"" inside)",
      every_control + "\x7f",
      "h\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8 end",
      "\xff\xfe not UTF-8, logged as base64",
      "\\u0041 /slash/ \"",
  };
  // The header and the third body both contain text that looks like an empty body field, so a line
  // put together by searching for that text would be filled in at the wrong place.
  Request request{.method = "POST", .path = "/v1/messages/send", .query = "a=\"1\""};
  request.headers.emplace_back("x-venlox-note", R"("body":"" in a header)");
  {
    RequestLog log(file);
    for (const auto& body : bodies) {
      request.body = body;
      log.append(request, LoggedExchange{.status = 200, .controls = {"delay"}});
    }
    const auto entries = log.entries_since(0);
    ASSERT_EQ(entries.size(), std::size(bodies));
    std::ifstream in(file, std::ios::binary);
    std::size_t i = 0;
    for (std::string line; std::getline(in, line); ++i) {
      ASSERT_LT(i, entries.size());
      // These are the arguments for a compact dump that leaves non-ASCII characters as they are
      // and replaces invalid UTF-8 where the default would throw.
      EXPECT_EQ(line, entries[i].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << i;
      // A body that is not valid UTF-8 cannot be a JSON string as it stands, so it is stored as
      // base64 and flagged. Of the bodies above that applies to the one starting with "\xff\xfe".
      const bool base64 = entries[i]["body_base64"].get<bool>();
      EXPECT_EQ(entries[i]["body"].get<std::string>(), base64 ? to_base64(bodies[i]) : bodies[i]) << i;
    }
    // The loop ends quietly when lines run out, so the count is checked to catch a file that is
    // too short.
    EXPECT_EQ(i, std::size(bodies));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace venlox::testbed
