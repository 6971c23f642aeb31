// The log's transport against a scripted local HTTP server: size and time limits, error
// texts, proxies and the documents' addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "brindle/documents.hpp"
#include "brindle/fetch.hpp"

namespace {

// Answers each connection with what `answer` writes; one connection at a time.
class ScriptedServer {
 public:
  using Answer = std::function<void(int fd, const std::string& request, const std::atomic<bool>& stopping)>;
  // The port is left at zero so the system picks a free one, which getsockname then reads back.
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns; its connection waits in the backlog.
  explicit ScriptedServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because serve uses the listener at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The listener is closed after the join, since the thread polls it until then. An answer that
  // loops must watch the stopping flag or the join would wait for it.
  ~ScriptedServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  // One send may take just part of the bytes, so the rest is sent again. MSG_NOSIGNAL turns a
  // client that has hung up into a false result instead of a signal that would end the test
  // program.
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms timeout is what lets the loop notice stopping when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      // Reads up to the blank line that ends the headers, which may arrive in several pieces. If
      // the client closes early, the answer gets what there is.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      // The connection is closed as soon as the answer returns, which is what ends a body sent
      // without a length.
      answer_(fd, request, stopping_);
      ::close(fd);
    }
  }

  Answer answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor sets it on the test's thread while the server thread reads it.
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

ScriptedServer::Answer fixed(std::string response) {
  return [response](int fd, const std::string&, const std::atomic<bool>&) { ScriptedServer::send_all(fd, response); };
}

// Each header passed in must end with its own CRLF, as the blank line is added right after. No
// length is computed, so tests can announce a wrong one or none.
std::string answer_with(std::string_view body, std::string_view headers) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

std::string fetch_error(const std::string& url, brindle::FetchLimits limits = {}) {
  auto agent = brindle::log_http_agent(std::nullopt, limits);
  EXPECT_TRUE(agent);
  auto text = brindle::fetch_text(*agent, url);
  // The text is streamed just when the expectation fails, which is when there is one to show. The
  // caller then gets an empty string, which does not match the expected message.
  EXPECT_FALSE(text) << *text;
  return text ? std::string() : text.error().text();
}

TEST(LogFetch, AnnouncedLengthsAgainstTheLimit) {
  // Announced one byte over: refused from the header, though body bytes follow.
  ScriptedServer over(fixed(answer_with("{}", "Content-Length: 536870913\r\n")));
  EXPECT_EQ(fetch_error(over.url("/doc")),
            "http error: read body " + over.url("/doc") + ": document is larger than the 536870912-byte limit");
  // Exactly the limit, announced and sent: accepted whole.
  ScriptedServer at([](int fd, const std::string&, const std::atomic<bool>& stopping) {
    if (!ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 536870912\r\nConnection: close\r\n\r\n")) {
      return;
    }
    const std::string chunk(1 << 20, 'a');
    // 512 chunks of 1 MiB make the announced 536870912 bytes.
    for (int i = 0; i < 512 && !stopping; ++i) {
      if (!ScriptedServer::send_all(fd, chunk)) return;
    }
  });
  {
    auto agent = brindle::log_http_agent(std::nullopt);
    ASSERT_TRUE(agent);
    const auto whole = brindle::fetch_text(*agent, at.url("/doc"));
    ASSERT_TRUE(whole) << whole.error().text();
    // Pins the default limit to the number spelled out in the header above.
    EXPECT_EQ(whole->size(), brindle::kMaxDocumentBytes);
  }
  // Announced at the limit but cut short: the header passed, the body read fails.
  ScriptedServer short_body(fixed(answer_with("{}", "Content-Length: 536870912\r\n")));
  const std::string cut = fetch_error(short_body.url("/doc"));
  EXPECT_TRUE(cut.starts_with("http error: read body " + short_body.url("/doc") + ": ")) << cut;
  // A body that ends early must be reported as a read failure and not be mistaken for an oversized
  // one.
  EXPECT_EQ(cut.find("larger than"), std::string::npos) << cut;

  // A plus sign before the number is tolerated, and the five bytes arrive whole.
  ScriptedServer plus(fixed(answer_with("[1,2]", "Content-Length: +5\r\n")));
  auto agent = brindle::log_http_agent(std::nullopt);
  ASSERT_TRUE(agent);
  const auto text = brindle::fetch_text(*agent, plus.url("/doc"));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "[1,2]");
}

TEST(LogFetch, StreamedBodiesAgainstTheLimit) {
  // Without a length the stream itself is held to the limit (a small one here, to keep the
  // test light): exactly the limit passes, one byte more fails.
  const brindle::FetchLimits limits{.max_body_bytes = 1000};
  // With no Content-Length the client learns the end of the body from the closed connection.
  ScriptedServer exact(fixed(answer_with(std::string(1000, 'a'), "")));
  auto agent = brindle::log_http_agent(std::nullopt, limits);
  ASSERT_TRUE(agent);
  const auto text = brindle::fetch_text(*agent, exact.url("/e"));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->size(), 1000u);
  ScriptedServer over(fixed(answer_with(std::string(1001, 'a'), "")));
  EXPECT_EQ(fetch_error(over.url("/e"), limits),
            "http error: read body " + over.url("/e") + ": document is larger than the 1000-byte limit");
}

// At five bytes a second the 100000 bytes would take over five hours, and data keeps arriving. So
// the limit on total time has to end this fetch.
TEST(LogFetch, DeadlineOnADripFeedingServer) {
  ScriptedServer drip([](int fd, const std::string&, const std::atomic<bool>& stopping) {
    if (!ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
    // A byte every fifth of a second: never stalled, never done.
    while (!stopping && ScriptedServer::send_all(fd, "a")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  const brindle::FetchLimits limits{.deadline = std::chrono::seconds(2)};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_error(drip.url("/slow"), limits),
            "http error: read body " + drip.url("/slow") + ": the document did not arrive within 2 s");
  // Guards against giving up early. There is no upper bound, which a busy machine could break.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// The counterpart of the drip test: three of ten bytes arrive and then nothing, so the shorter
// stall timeout has to act while the deadline keeps its default.
TEST(LogFetch, AStalledReadFails) {
  ScriptedServer silent([](int fd, const std::string&, const std::atomic<bool>& stopping) {
    if (!ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")) return;
    // Silent until the client gives up and closes.
    char byte = 0;
    // The connection is held open on purpose. Closing it would produce a cut-off body instead of a
    // stall. Once the client hangs up, recv returns zero and the answer ends.
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, &byte, 1, 0) <= 0) return;
    }
  });
  const std::string error = fetch_error(silent.url("/stalled"), brindle::FetchLimits{.stall_timeout = std::chrono::seconds(1)});
  EXPECT_TRUE(error.starts_with("http error: read body " + silent.url("/stalled") + ": ")) << error;
  EXPECT_NE(error.find("too slow"), std::string::npos) << error;
}

TEST(LogFetch, StatusAndEncodingFailures) {
  ScriptedServer missing(fixed("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found"));
  const std::string url = missing.url("/v1/account-keys/sth/latest.json");
  const std::string error = fetch_error(url);
  // A bad status is reported as a failed GET, not as a failed body read, and the full address is
  // part of the text.
  EXPECT_TRUE(error.starts_with("http error: GET " + url + ": ")) << error;
  EXPECT_NE(error.find("404"), std::string::npos) << error;

  // The byte E9 opens a three-byte sequence but a quote follows it, so one byte is invalid, at
  // index 2 after the bracket and the opening quote.
  ScriptedServer latin(fixed(answer_with("[\"\xe9\"]", "Content-Length: 4\r\n")));
  EXPECT_EQ(fetch_error(latin.url("/x")),
            "http error: read body " + latin.url("/x") + ": invalid utf-8 sequence of 1 bytes from index 2");

  ScriptedServer moved([](int fd, const std::string& request, const std::atomic<bool>&) {
    // The space after the path makes this match /old exactly; other requests, including the
    // redirected one, get the document.
    if (request.starts_with("GET /old ")) {
      ScriptedServer::send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      ScriptedServer::send_all(fd, answer_with(R"({"public_key":"ab"})", "Content-Length: 19\r\n"));
    }
  });
  auto agent = brindle::log_http_agent(std::nullopt);
  ASSERT_TRUE(agent);
  // The document is reached through a redirect with a relative Location, so a good result shows
  // that redirects are followed.
  const auto doc = brindle::fetch_public_key_doc(*agent, moved.url("/old"));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->public_key, "ab");
  // A document that does not read names its address.
  const auto sth = brindle::fetch_sth(*agent, moved.url("/old"));
  ASSERT_FALSE(sth);
  EXPECT_EQ(sth.error().text(), "http error: parse " + moved.url("/old") +
                                    ": missing field `tree_size` at line 1 column 19");
}

// Two kinds of problem are told apart. Text that stops in the middle of a sequence is incomplete,
// while a wrong byte makes it invalid, with the count of bytes that had matched so far. So E2 82
// at the end is incomplete, but E2 82 followed by z is invalid over two bytes.
TEST(LogFetch, Utf8Problems) {
  struct Case {
    std::string bytes;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"plain", std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // an overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(brindle::utf8_problem(c.bytes), c.problem) << c.bytes;
}

TEST(LogFetch, ProxiesAndTheEnvironment) {
  // Here the agent is built but nothing is fetched, so the proxies need not exist. An address
  // without a scheme is accepted as well.
  for (const char* accepted : {"socks5://127.0.0.1:9050/", "socks://127.0.0.1", "socks4a://h:1", "127.0.0.1:3128",
                               "http://user:pw@proxy:8080"}) {
    EXPECT_TRUE(brindle::log_http_agent(accepted)) << accepted;
  }
  const auto refused = brindle::log_http_agent("socks5h://127.0.0.1:9050");
  ASSERT_FALSE(refused);
  // The refusal repeats the proxy address as given, so the user can see which setting is meant.
  EXPECT_TRUE(refused.error().text().starts_with("http error: invalid overlay proxy socks5h://127.0.0.1:9050: "))
      << refused.error().text();
  EXPECT_FALSE(brindle::log_http_agent("ftp://h:1"));
  EXPECT_FALSE(brindle::log_http_agent("http://h:notaport"));

  // Proxy variables point at a port nothing listens on; the fetch goes direct regardless.
  ScriptedServer direct(fixed(answer_with("[]", "Content-Length: 2\r\n")));
  // Set before the agent is built, so that reading them either then or during the fetch would send
  // the request to the dead port and fail the test.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"}) ::setenv(name, "http://127.0.0.1:9", 1);
  auto agent = brindle::log_http_agent(std::nullopt);
  const auto text = brindle::fetch_text(*agent, direct.url("/e"));
  // Cleared before the first assertion, because a failing ASSERT leaves the test at once and the
  // variables would leak into later tests.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"}) ::unsetenv(name);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "[]");
}

TEST(LogFetch, DocumentAddresses) {
  // Both trailing slashes go, so that the paths joined on below do not contain a double slash.
  const std::string base = brindle::log_base("https://log.example//");
  EXPECT_EQ(base, "https://log.example");
  EXPECT_EQ(brindle::key_set_url(base), "https://log.example/v1/key-set.json");
  const std::string tree = brindle::tree_base(base, brindle::kAccountKeysTree);
  EXPECT_EQ(tree, "https://log.example/v1/account-keys");
  EXPECT_EQ(brindle::public_key_url(tree), tree + "/public_key.json");
  EXPECT_EQ(brindle::latest_sth_url(tree), tree + "/sth/latest.json");
  EXPECT_EQ(brindle::entries_url(tree), tree + "/entries.json");
  // The two numbers appear in the path in the order of the arguments.
  EXPECT_EQ(brindle::inclusion_proof_url(brindle::tree_base(base, brindle::kBinariesTree), 7, 6),
            "https://log.example/v1/binaries/proof/inclusion/7/6.json");
}

}  // namespace
