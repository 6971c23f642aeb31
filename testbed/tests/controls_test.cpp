// The /_test/ controls over real sockets: each changes how the next matching requests
// are answered, and the request log tells what happened.
#include <atomic>
#include <future>

#include "testbed_fixture.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

// The tests arm a control through control(), send ordinary requests and then compare three things:
// what the client got, how often the handler ran (calls_) and what the request log says. The
// counter matters because the answer alone can't show whether a failed request had an effect.
class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A handler with an effect the test can count, like a real endpoint storing something.
    testbed_.server().routes().add("POST", "/v1/test/counter", [this](const Request&, ServerState&) {
      return json_response(200, {{"count", ++calls_}});
    });
    // The route is added before the server starts, so it is in place for the first request.
    testbed_.run();
  }
  std::string url(std::string_view path) { return testbed_.http_url(path); }
  HttpResult control(std::string_view kind, const json& body) {
    return post_json(url("/_test/" + std::string(kind)), body);
  }
  HttpResult counter() { return http_call({.method = "POST", .url = url("/v1/test/counter"), .body = "{}"}); }
  // The log entries of one path, oldest first.
  json logged(std::string_view path) {
    // The log covers all paths, so the entries are filtered here and the order is kept.
    json out = json::array();
    for (const auto& entry : get(url("/_test/requests")).json()) {
      if (entry["path"] == path) out.push_back(entry);
    }
    return out;
  }
  // Atomic because the handler raises it while the test's thread reads it. It is declared before
  // testbed_ and so outlives the server whose handler uses it.
  std::atomic<int> calls_{0};
  InProcessTestbed testbed_;
};

TEST_F(ControlsTest, OverrideAnswersItsStatusOnceThenTheHandlerRunsAgain) {
  // With no "times" the control is used up by one request, which is why the second counter() call
  // reaches the handler.
  ASSERT_EQ(control("override", {{"path", "/v1/test/counter"},
                                 {"status", 503},
                                 {"body", "{\"error\":\"busy\"}"},
                                 {"headers", {{"Retry-After", "7"}}}})
                .status,
            200);
  const auto forced = counter();
  EXPECT_EQ(forced.status, 503);
  EXPECT_EQ(forced.body, "{\"error\":\"busy\"}");
  // Header lines are compared as received, with their line ending.
  EXPECT_NE(std::find(forced.response_headers.begin(), forced.response_headers.end(), "Retry-After: 7\r\n"),
            forced.response_headers.end());
  // An override replaces the handler, it does not run it and discard the result.
  EXPECT_EQ(calls_, 0);

  const auto normal = counter();
  EXPECT_EQ(normal.status, 200);
  EXPECT_EQ(calls_, 1);

  // A status that carries no body is sent without the control's body, and the
  // connection stays usable.
  CurlClient client;
  ASSERT_EQ(control("override", {{"path", "/v1/health"}, {"status", 204}, {"body", "ignored"}}).status, 200);
  // The same client is used for both requests: no new connection on the second shows that the
  // first answer ended where the client expected. Stray body bytes after the 204 would have been
  // read as the start of the next answer.
  const auto empty = client.perform({.url = url("/v1/health")});
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  const auto after = client.perform({.url = url("/v1/health")});
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.new_connections, 0);

  // An answer whose length is not told goes out chunked, whole.
  ASSERT_EQ(control("override", {{"path", "/v1/health"}, {"status", 200}, {"body", "{\"streamed\":1}"}, {"untold_length", true}})
                .status,
            200);
  const auto chunked = client.perform({.url = url("/v1/health")});
  EXPECT_EQ(chunked.body, "{\"streamed\":1}");
  const auto& heads = chunked.response_headers;
  EXPECT_NE(std::find(heads.begin(), heads.end(), "Transfer-Encoding: chunked\r\n"), heads.end());
  // A chunked answer must not also state a length, so the absence of that header is checked as
  // well as the presence of the other.
  EXPECT_FALSE(std::any_of(heads.begin(), heads.end(), [](const std::string& h) { return h.starts_with("Content-Length"); }));

  const json entries = logged("/v1/test/counter");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["status"], 503);
  // An entry names the controls that shaped its answer; an untouched request has an empty list.
  EXPECT_EQ(entries[0]["controls"], json({"override"}));
  EXPECT_EQ(entries[1]["status"], 200);
  EXPECT_EQ(entries[1]["controls"], json::array());
}

TEST_F(ControlsTest, MatchingByMethodPrefixAndCount) {
  struct Case {
    const char* name;
    json control;
    std::vector<std::pair<std::string, std::string>> requests;  // method, path
    std::vector<long> statuses;
  };
  // The statuses stand in the order of the requests and need the same number of entries. In the
  // first row the GET passes without using the control, the first POST gets the 500, and the
  // second gets 404 because the path has no POST route. A 404 in the other rows likewise marks a
  // path that neither the control nor a route matched.
  const std::vector<Case> cases{
      {"method must match", {{"path", "/v1/health"}, {"method", "POST"}, {"status", 500}},
       {{"GET", "/v1/health"}, {"POST", "/v1/health"}, {"POST", "/v1/health"}}, {200, 500, 404}},
      {"prefix with star", {{"path", "/v1/*"}, {"status", 502}},
       {{"GET", "/v2/x"}, {"GET", "/v1/health"}, {"GET", "/v1/health"}}, {404, 502, 200}},
      {"exact is not a prefix", {{"path", "/v1/health"}, {"status", 502}},
       {{"GET", "/v1/health/more"}, {"GET", "/v1/health"}}, {404, 502}},
      {"times counts uses", {{"path", "/v1/health"}, {"status", 429}, {"times", 2}},
       {{"GET", "/v1/health"}, {"GET", "/v1/health"}, {"GET", "/v1/health"}}, {429, 429, 200}},
      {"times 0 lasts until reset", {{"path", "/v1/health"}, {"status", 500}, {"times", 0}},
       {{"GET", "/v1/health"}, {"GET", "/v1/health"}, {"GET", "/v1/health"}, {"GET", "/v1/health"}},
       {500, 500, 500, 500}},
  };
  for (const Case& c : cases) {
    // Controls outlive the row that set them, so each row starts from an empty list.
    ASSERT_EQ(control("reset", json::object()).status, 200);
    ASSERT_EQ(control("override", c.control).status, 200) << c.name;
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      const auto& [method, path] = c.requests[i];
      EXPECT_EQ(http_call({.method = method, .url = url(path)}).status, c.statuses[i]) << c.name << " #" << i;
    }
  }
  // The last row's control has no limit on its uses and ends only by a reset; the health check
  // then proves that it is gone.
  ASSERT_EQ(control("reset", json::object()).status, 200);
  EXPECT_EQ(get(url("/v1/health")).status, 200);
}

TEST_F(ControlsTest, ControlRoutesAreNotSubjectToControls) {
  // Both controls are unlimited and would match the control routes by their pattern. If they
  // applied there, the test could neither list them nor reset them.
  ASSERT_EQ(control("override", {{"path", "*"}, {"status", 500}, {"times", 0}}).status, 200);
  ASSERT_EQ(control("drop", {{"path", "/_test/*"}, {"times", 0}}).status, 200);
  const auto listed = get(url("/_test/controls"));
  ASSERT_EQ(listed.status, 200);
  const json controls = listed.json();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0]["kind"], "override");
  // Zero here means "no limit", not "used up": a used-up control would not be listed.
  EXPECT_EQ(controls[0]["times_left"], 0);
  EXPECT_EQ(controls[1]["kind"], "drop");
  // The override does work on ordinary paths, so the answers above come from the exemption and not
  // from a control without effect.
  EXPECT_EQ(get(url("/v1/health")).status, 500);
  EXPECT_EQ(control("reset", json::object()).status, 200);
  EXPECT_EQ(get(url("/_test/controls")).json(), json::array());
}

TEST_F(ControlsTest, MalformedControlsAreRefused) {
  // Besides missing and mistyped values, the rows cover an informational status (101), one past
  // the range (600), an unknown key ("time" for "times") and a store_then_fail with neither or
  // both of status and drop. A declared length of 2^40 + 1 is too large, and a declared length
  // contradicts an untold one. The header value with a NUL gives its length explicitly, as the
  // literal would otherwise end at the NUL.
  const std::vector<std::pair<std::string, json>> bad{
      {"override", {{"status", 500}}},
      {"override", {{"path", "/v1/x"}}},
      {"override", {{"path", "/v1/x"}, {"status", 101}}},
      {"override", {{"path", "/v1/x"}, {"status", 600}}},
      {"override", {{"path", "/v1/x"}, {"status", 500}, {"times", -1}}},
      {"override", {{"path", "/v1/x"}, {"status", 500}, {"time", 2}}},
      {"delay", {{"path", "/v1/x"}}},
      {"delay", {{"path", "/v1/x"}, {"ms", "100"}}},
      {"store_then_fail", {{"path", "/v1/x"}}},
      {"store_then_fail", {{"path", "/v1/x"}, {"status", 500}, {"drop", true}}},
      {"drop", json::array()},
      // A header must not smuggle a line break into the answer, nor be named by a non-token.
      {"override", {{"path", "/v1/x"}, {"status", 500}, {"headers", {{"X-A", "a\r\nSet-Cookie: s=1"}}}}},
      {"override", {{"path", "/v1/x"}, {"status", 500}, {"headers", {{"X-A", "a\nb"}}}}},
      {"override", {{"path", "/v1/x"}, {"status", 500}, {"headers", {{"X-A", std::string("a\0b", 3)}}}}},
      {"override", {{"path", "/v1/x"}, {"status", 500}, {"headers", {{"X A", "v"}}}}},
      {"override", {{"path", "/v1/x"}, {"status", 500}, {"headers", {{"X-A\r\nX-B", "v"}}}}},
      {"store_then_fail", {{"path", "/v1/x"}, {"status", 500}, {"headers", {{"", "v"}}}}},
      {"override", {{"path", "/v1/x"}, {"status", 200}, {"declare_length", -1}}},
      {"override", {{"path", "/v1/x"}, {"status", 200}, {"declare_length", "9"}}},
      {"override", {{"path", "/v1/x"}, {"status", 200}, {"declare_length", (std::uint64_t{1} << 40) + 1}}},
      {"override", {{"path", "/v1/x"}, {"status", 200}, {"untold_length", 1}}},
      {"override", {{"path", "/v1/x"}, {"status", 200}, {"declare_length", 9}, {"untold_length", true}}},
  };
  for (const auto& [kind, body] : bad) {
    const auto result = control(kind, body);
    EXPECT_EQ(result.status, 400) << kind << " " << body.dump();
    EXPECT_EQ(result.json()["error"], "bad_request") << kind << " " << body.dump();
  }
  // Sent as raw text, since a body that is not JSON can't be built from a JSON value.
  EXPECT_EQ(http_call({.method = "POST", .url = url("/_test/override"), .body = "{not json"}).status, 400);
  // A refused control must not be left half added, or it would change the answers of later
  // requests.
  EXPECT_EQ(get(url("/_test/controls")).json(), json::array());
}

TEST_F(ControlsTest, DelayHoldsTheAnswerWhileLaterRequestsGoThrough) {
  ASSERT_EQ(control("delay", {{"path", "/v1/test/counter"}, {"ms", 1500}}).status, 200);
  // The launch policy is needed: a deferred call would not start before get(), and the loop below
  // would wait for ever for the control to be used.
  auto delayed = std::async(std::launch::async, [this] { return counter(); });
  // The control is used up once the delayed request has arrived and started waiting.
  while (!get(url("/_test/controls")).json().empty()) std::this_thread::yield();
  ASSERT_EQ(get(url("/v1/health")).status, 200);
  const auto answer = delayed.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(calls_, 1);

  // The times are compared as text, which works because their fixed-width UTC form sorts in time
  // order. Equal times are allowed, as both requests may arrive within one tick.
  const json health = logged("/v1/health");
  const json slow = logged("/v1/test/counter");
  ASSERT_EQ(health.size(), 1u);
  ASSERT_EQ(slow.size(), 1u);
  // Received first, finished last.
  EXPECT_LE(slow[0]["ts"].get<std::string>(), health[0]["ts"].get<std::string>());
  // The sequence number is given when an exchange is logged at its end, so the delayed request
  // gets the higher one although it came in first.
  EXPECT_GT(slow[0]["seq"], health[0]["seq"]);
  EXPECT_EQ(slow[0]["controls"], json({"delay"}));
  EXPECT_EQ(slow[0]["outcome"], "answered");
}

TEST_F(ControlsTest, DropClosesTheConnectionWithoutRunningTheHandler) {
  ASSERT_EQ(control("drop", {{"path", "/v1/test/counter"}}).status, 200);
  for (const bool https : {false, true}) {
    if (https) {
      // The first round used up its drop, so the HTTPS round needs a new one.
      ASSERT_EQ(control("drop", {{"path", "/v1/test/counter"}}).status, 200);
    }
    const auto dropped = http_call({.method = "POST",
                                    .url = https ? testbed_.https_url("/v1/test/counter") : url("/v1/test/counter"),
                                    .body = "{}",
                                    .capture_certificate = https});
    // The client sees a transport error and no status at all, not an HTTP error answer.
    EXPECT_NE(dropped.code, CURLE_OK) << (https ? "https" : "http");
    EXPECT_EQ(dropped.status, 0);
  }
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(counter().status, 200);

  const json entries = logged("/v1/test/counter");
  // Dropped requests are logged too: two drops and the final normal call. Their status is null
  // because nothing was sent.
  ASSERT_EQ(entries.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(entries[i]["outcome"], "dropped");
    EXPECT_TRUE(entries[i]["status"].is_null());
    EXPECT_EQ(entries[i]["controls"], json({"drop"}));
  }
  EXPECT_EQ(entries[2]["outcome"], "answered");
}

TEST_F(ControlsTest, StoreThenFailRunsTheHandlerAndLosesItsAnswer) {
  ASSERT_EQ(control("store_then_fail", {{"path", "/v1/test/counter"}, {"status", 500}}).status, 200);
  const auto failed = counter();
  EXPECT_EQ(failed.status, 500);
  // The handler ran although the client was told 500; this is the difference from an override.
  EXPECT_EQ(calls_, 1);

  ASSERT_EQ(control("store_then_fail", {{"path", "/v1/test/counter"}, {"drop", true}}).status, 200);
  const auto dropped = counter();
  EXPECT_NE(dropped.code, CURLE_OK);
  EXPECT_EQ(calls_, 2);

  const auto normal = counter();
  // The count of 3 shows that both earlier calls took effect, though the client never saw their
  // answers.
  EXPECT_EQ(normal.json()["count"], 3);

  const json entries = logged("/v1/test/counter");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["outcome"], "stored-then-failed");
  EXPECT_EQ(entries[0]["status"], 500);
  EXPECT_EQ(entries[1]["outcome"], "stored-then-failed");
  // With a drop no status went out, so null is logged, whereas the forced 500 above is logged as
  // sent.
  EXPECT_TRUE(entries[1]["status"].is_null());
  EXPECT_EQ(entries[2]["outcome"], "answered");
}

TEST(ServerStop, StopEndsConnectionsThatAreWaitingOnADelay) {
  // Declared outside the block so that it outlives the testbed: the result is collected after the
  // server has been destroyed.
  std::future<HttpResult> waiting;
  {
    InProcessTestbed testbed;
    testbed.run();
    ASSERT_EQ(post_json(testbed.http_url("/_test/delay"), {{"path", "/v1/health"}, {"ms", 600000}}).status, 200);
    // The address is copied into the thread's lambda, since the testbed may be gone while the
    // request is still waiting.
    const std::string url = testbed.http_url("/v1/health");
    waiting = std::async(std::launch::async, [url] { return get(url); });
    while (!get(testbed.http_url("/_test/controls")).json().empty()) std::this_thread::yield();
  }  // stopping must not wait out the ten minutes
  // The waiting request ends with a transport error: the connection is closed, and the delayed
  // answer is not sent early.
  EXPECT_NE(waiting.get().code, CURLE_OK);
}

TEST_F(ControlsTest, ADeeplyNestedBodyIsRefusedAndTheTestbedGoesOn) {
  // Built as text and posted raw. Code that handles one nesting level per function call could run
  // out of stack at 200,000 levels, which would end the process and not just the request.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const std::pair<const char*, std::string> bodies[] = {
      {"/_test/override", R"({"path":"/v1/x","status":500,"body":)" + deep + "}"},
      {"/_test/ds/seed", R"({"users":)" + deep + "}"},
      {"/_test/deployment", R"({"upgrade_body":)" + deep + "}"},
      {"/_test/client_policy", R"({"body":)" + deep + "}"},
  };
  for (const auto& [route, body] : bodies) {
    const auto answer = http_call({.method = "POST", .url = url(route), .body = body});
    EXPECT_EQ(answer.status, 400) << route;
    // The health check follows each body, so a server that went down is reported against the route
    // that caused it.
    ASSERT_EQ(get(url("/v1/health")).status, 200) << "after " << route;
  }
  EXPECT_EQ(get(url("/_test/controls")).json(), json::array());
}

TEST_F(ControlsTest, SwitchesTakeOnlyFinalHttpStatuses) {
  for (const char* route : {"/_test/deployment", "/_test/client_policy"}) {
    // Zero, negative, informational and too large numbers are refused, and so are a string and a
    // fraction, even where the text looks like a valid status.
    for (const json& status : {json(0), json(99), json(101), json(600), json(70000), json(-404), json("503"), json(5.5)}) {
      // control() puts "/_test/" in front itself, so those seven characters are cut off the route
      // here.
      const auto refused = control(std::string(route).substr(7), {{"status", status}});
      EXPECT_EQ(refused.status, 400) << route << " " << status.dump();
    }
    EXPECT_EQ(control(std::string(route).substr(7), {{"status", 503}}).status, 200) << route;
  }
  EXPECT_EQ(get(url("/client-policy.json")).status, 503);
  EXPECT_EQ(get(url("/v1/deployment")).status, 503);
  // A null status switches the forced answer off again, and the route goes back to its normal 200.
  EXPECT_EQ(control("deployment", {{"status", nullptr}}).status, 200);
  EXPECT_EQ(get(url("/v1/deployment")).status, 200);
}

}  // namespace
}  // namespace venlox::testbed
