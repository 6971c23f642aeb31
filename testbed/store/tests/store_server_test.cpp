#include <array>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/crypto/hash.hpp"

namespace venlox::store {
namespace {

using testbed::testing::HttpCall;
using testbed::testing::HttpResult;
using testbed::testing::TempDir;
using testing::InProcessStore;
using testing::Presign;

// The published worked example of query-string authentication: a GET of test.txt in
// examplebucket, signed on 24 May 2013 for a day.
TEST(object_store_sigv4_test, ReproducesThePublishedPresignedAddressExample) {
  const testbed::StoreCredentials credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  const auto at = testbed::parse_amz_date("20130524T000000Z");
  ASSERT_TRUE(at);
  const testbed::PresignInput input{.method = "GET",
                                    .host = "examplebucket.s3.amazonaws.com",
                                    .path = "/test.txt",
                                    .now = *at,
                                    .expires_in = 86400,
                                    .region = "us-east-1"};
  EXPECT_EQ("https://examplebucket.s3.amazonaws.com/test.txt?" + testbed::presigned_query(credentials, input),
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
            "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-"
            "Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

// One TLS connection to the store driven by hand: what a client sends, when it stops sending,
// and how fast it reads the answer.
class RawConnection {
 public:
  RawConnection(std::uint16_t port, const std::string& certificate) {
    tls_.add_certificate_authority(boost::asio::buffer(certificate));
    tls_.set_verify_mode(boost::asio::ssl::verify_peer);
    stream_.next_layer().connect({boost::asio::ip::address_v4::loopback(), port});
    stream_.handshake(boost::asio::ssl::stream_base::client);
  }
  // False when the store has closed the connection.
  bool send(std::string_view bytes) {
    boost::system::error_code closed;
    boost::asio::write(stream_, boost::asio::buffer(bytes), closed);
    return !closed;
  }
  // Ends the sending side of the socket without closing the TLS session, so the answer still arrives.
  void stop_sending() {
    boost::system::error_code closed_already;
    stream_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, closed_already);
  }
  // Reads until the store closes, pausing after every `pause_every` bytes when a pause is given.
  std::string read_all(std::size_t pause_every = 0, std::chrono::milliseconds pause = {}) {
    std::string answer;
    std::array<char, 16 * 1024> piece;
    std::size_t since_pause = 0;
    for (;;) {
      boost::system::error_code ended;
      const std::size_t n = stream_.read_some(boost::asio::buffer(piece), ended);
      answer.append(piece.data(), n);
      if (ended) return answer;
      since_pause += n;
      if (pause_every > 0 && since_pause >= pause_every) {
        since_pause = 0;
        std::this_thread::sleep_for(pause);
      }
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_{io_, tls_};
};

std::string body_of_answer(const std::string& answer) {
  const auto end_of_head = answer.find("\r\n\r\n");
  return end_of_head == std::string::npos ? std::string() : answer.substr(end_of_head + 4);
}

class object_store_server_test : public ::testing::Test {
 protected:
  void SetUp() override { store_ = std::make_unique<InProcessStore>(state_dir()); }
  std::filesystem::path state_dir() const { return dir_.path() / "state"; }
  std::string url(const Presign& ask) const { return testing::presigned_url(state_dir(), store_->port(), ask); }

  HttpResult call(std::string method, std::string url, std::optional<std::string> body = std::nullopt,
                  std::vector<std::string> headers = {}) {
    headers.push_back("Expect:");
    return testbed::testing::http_call(HttpCall{.method = std::move(method),
                                                .url = std::move(url),
                                                .body = std::move(body),
                                                .headers = std::move(headers),
                                                .trusted_certificate_pem = testing::store_certificate(state_dir())});
  }
  HttpResult put(const std::string& key, const std::string& body, std::vector<std::string> headers = {}) {
    return call("PUT", url({.method = "PUT", .key = key, .content_length = body.size()}), body, std::move(headers));
  }
  HttpResult get(const std::string& key) { return call("GET", url({.key = key})); }
  RawConnection connect() const { return RawConnection(store_->port(), testing::store_certificate(state_dir())); }
  // The request line and head of a presigned address, as a client writes them.
  std::string request_head(const std::string& method, const std::string& address,
                           std::optional<std::uint64_t> length = std::nullopt) const {
    const std::string origin = fmt::format("https://127.0.0.1:{}", store_->port());
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method,
                                   address.substr(origin.size()), store_->port());
    if (length) head += fmt::format("Content-Length: {}\r\n", *length);
    return head + "\r\n";
  }
  void restart(std::chrono::milliseconds idle_limit = StoreOptions{}.idle_limit) {
    store_.reset();
    store_ = std::make_unique<InProcessStore>(StoreOptions{.state_dir = state_dir(), .idle_limit = idle_limit});
  }
  bool parts_left() const {
    std::error_code error;
    const auto incoming = state_dir() / "objects" / ".incoming";
    return std::filesystem::is_directory(incoming, error) &&
           std::filesystem::directory_iterator(incoming, error) != std::filesystem::directory_iterator();
  }
  void control(const std::string& name, const nlohmann::json& body) {
    const auto answer = call("POST", fmt::format("https://127.0.0.1:{}/_test/store/{}", store_->port(), name), body.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  static std::string code_of(const HttpResult& result) {
    const auto start = result.body.find("<Code>");
    const auto end = result.body.find("</Code>");
    return start == std::string::npos || end == std::string::npos ? result.body
                                                                   : result.body.substr(start + 6, end - start - 6);
  }
  static std::string checksum_header(const std::string& body) {
    return "x-amz-checksum-sha256: " +
           api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(body)));
  }

  TempDir dir_;
  std::unique_ptr<InProcessStore> store_;
};

TEST_F(object_store_server_test, PutGetAndDeleteAnObjectThatOutlivesARestart) {
  const std::string key = "media/v2-abc.enc";
  EXPECT_EQ(put(key, "sealed bytes").status, 200);
  restart();
  const auto found = get(key);
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, "sealed bytes");
  EXPECT_EQ(call("DELETE", url({.method = "DELETE", .key = key})).status, 204);
  const auto gone = get(key);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(code_of(gone), "NoSuchKey");
  EXPECT_EQ(call("DELETE", url({.method = "DELETE", .key = key})).status, 204) << "absent is no error";
}

TEST_F(object_store_server_test, EveryTamperingOfASignedAddressIsRefused) {
  const std::string key = "media/one.enc";
  const std::string body = "0123456789";
  const std::string put_url = url({.method = "PUT", .key = key, .content_length = body.size()});
  const std::string get_url = url({.key = key});
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"another method", "DELETE", get_url, std::nullopt},
      {"another key", "GET", replaced(get_url, "one.enc", "two.enc"), std::nullopt},
      {"a query parameter added", "GET", replaced(get_url, "X-Amz-Signature", "x-id=1&X-Amz-Signature"), std::nullopt},
      {"a longer lifetime", "GET", replaced(get_url, "X-Amz-Expires=900", "X-Amz-Expires=901"), std::nullopt},
      {"another length", "PUT", put_url, body + "!"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.method, c.url, c.body);
    EXPECT_EQ(answer.status, 403) << c.name;
    EXPECT_EQ(code_of(answer), "SignatureDoesNotMatch") << c.name;
  }
  EXPECT_EQ(call("PUT", put_url, body).status, 200) << "the untouched address still works";
  const auto unsigned_length = call("PUT", url({.method = "PUT", .key = key}), body);
  EXPECT_EQ(unsigned_length.status, 403) << "a PUT whose length is not signed is refused";
  const auto anonymous = call("GET", fmt::format("https://127.0.0.1:{}/venlox-media/{}", store_->port(), key));
  EXPECT_EQ(anonymous.status, 403);
  const auto too_long = call("GET", url({.key = key, .expires_in = 604'801}));
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(code_of(too_long), "AuthorizationQueryParametersError");
}

TEST_F(object_store_server_test, AnAddressExpiresByTheTestbedClock) {
  ASSERT_EQ(put("media/late.enc", "x").status, 200);
  const std::string address = url({.key = "media/late.enc", .expires_in = 60});
  EXPECT_EQ(call("GET", address).status, 200);
  ASSERT_TRUE(testbed::write_clock_offset(state_dir(), std::chrono::seconds(61)));
  const auto expired = call("GET", address);
  EXPECT_EQ(expired.status, 403);
  EXPECT_NE(expired.body.find("Request has expired"), std::string::npos) << expired.body;
  ASSERT_TRUE(testbed::write_clock_offset(state_dir(), std::chrono::seconds(0)));
  EXPECT_EQ(call("GET", address).status, 200);
}

TEST_F(object_store_server_test, ConditionalCreateAndChecksumGuardTheStoredBytes) {
  const std::string key = "media/v2-once.enc";
  EXPECT_EQ(put(key, "first", {"If-None-Match: *", checksum_header("first")}).status, 200);
  const auto again = put(key, "other", {"If-None-Match: *"});
  EXPECT_EQ(again.status, 412);
  EXPECT_EQ(code_of(again), "PreconditionFailed");
  EXPECT_EQ(get(key).body, "first");

  const auto wrong = put("media/v2-digest.enc", "bytes", {checksum_header("other bytes")});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(code_of(wrong), "BadDigest");
  EXPECT_EQ(get("media/v2-digest.enc").status, 404) << "a refused body leaves no object";

  EXPECT_EQ(put(key, "replaced").status, 200) << "without the condition an object is replaced";
  EXPECT_EQ(get(key).body, "replaced");
}

TEST_F(object_store_server_test, ABodyThatEndsBeforeItsLengthIsAnIncompleteBodyAndLeavesNoObject) {
  const std::string key = "media/v2-short.enc";
  auto connection = connect();
  ASSERT_TRUE(connection.send(request_head("PUT", url({.method = "PUT", .key = key, .content_length = 10}), 10) + "01234"));
  connection.stop_sending();
  const std::string answer = connection.read_all();
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("<Code>IncompleteBody</Code>"), std::string::npos) << answer;
  EXPECT_NE(answer.find("(5 of 10 arrived)"), std::string::npos) << answer;
  EXPECT_EQ(get(key).status, 404);
  EXPECT_FALSE(parts_left()) << "the cut upload's part is removed";
}

// The store's limit is on silence, not on a whole transfer: a body or an answer that keeps
// moving, however slowly, outlasts it. (The pauses are far below the limit; no time is measured.)
TEST_F(object_store_server_test, ASlowButSteadyTransferOutlastsTheIdleLimit) {
  restart(std::chrono::milliseconds(1000));
  const std::string key = "media/v2-slow.enc";
  const std::size_t pieces = 16;
  const std::string piece(64 * 1024, 's');
  {
    auto connection = connect();
    ASSERT_TRUE(connection.send(request_head(
        "PUT", url({.method = "PUT", .key = key, .content_length = pieces * piece.size()}), pieces * piece.size())));
    for (std::size_t i = 0; i < pieces; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!connection.send(piece)) {
        ADD_FAILURE() << "the store closed the connection after piece " << i;
        break;
      }
    }
    connection.stop_sending();
    const std::string answer = connection.read_all();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  }
  EXPECT_EQ(get(key).body.size(), pieces * piece.size());

  const std::uint64_t large = 24u << 20;
  control("seed", {{"key", "media/v2-large.enc"}, {"size", large}});
  auto reader = connect();
  ASSERT_TRUE(reader.send(request_head("GET", url({.key = "media/v2-large.enc"}))));
  reader.stop_sending();
  const std::string answer = reader.read_all(1u << 20, std::chrono::milliseconds(100));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_EQ(body_of_answer(answer).size(), large) << "the whole object reaches a slow reader";
}

TEST_F(object_store_server_test, ControlsSeedCorruptAndFailObjects) {
  control("seed", {{"key", "media/zeros.enc"}, {"size", 70000}});
  EXPECT_EQ(get("media/zeros.enc").body, std::string(70000, '\0'));
  control("seed", {{"key", "media/text.enc"}, {"bytes_base64", api::base64_encode(crypto::as_bytes("abc"))}});
  control("corrupt", {{"key", "media/text.enc"}, {"offset", 1}});
  EXPECT_EQ(get("media/text.enc").body, "acc");

  control("fail", {{"method", "GET"}, {"status", 503}, {"times", 2}});
  EXPECT_EQ(get("media/text.enc").status, 503);
  EXPECT_EQ(get("media/text.enc").status, 503);
  EXPECT_EQ(get("media/text.enc").status, 200);

  control("drop", {{"method", "GET"}});
  EXPECT_NE(get("media/text.enc").code, CURLE_OK) << "the connection closes without an answer";
  EXPECT_EQ(get("media/text.enc").status, 200);

  const auto listed = call("GET", fmt::format("https://127.0.0.1:{}/_test/store/objects", store_->port())).json();
  ASSERT_TRUE(listed.contains("objects"));
  EXPECT_EQ(listed["objects"].size(), 2u);
}

TEST_F(object_store_server_test, KeysThatWouldLeaveTheBucketNameNoFile) {
  for (const std::string key : {"media/../../x", "media//x", "./x", "a b"}) {
    EXPECT_FALSE(testbed::object_file(state_dir(), testbed::kStoreBucket, key)) << key;
  }
  EXPECT_TRUE(testbed::object_file(state_dir(), testbed::kStoreBucket, "avatars/u-1/ab.png"));
}

}  // namespace
}  // namespace venlox::store
