// Object-store transfers against the in-process testbed and the store beside it: the origin
// rule for presigned addresses, the presign request and its refusals, PUTs with their status
// rules, and the bounded error text.
#include <fcntl.h>

#include <thread>

#include "../ds/ds_fixture.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/net/shared_http_client.hpp"
#include "venlox/core/objects/object_store.hpp"
#include "venlox/store/store_server.hpp"
#include "venlox/testbed/object_store.hpp"

namespace venlox::core::dstest {
namespace {

// Sets only the store endpoint and the public media address; the other fields keep their defaults,
// so a case's outcome rests on these two strings.
AppConfig storage_config(std::string endpoint, std::string media) {
  AppConfig config;
  config.storage_endpoint = std::move(endpoint);
  config.public_media_url = std::move(media);
  return config;
}

TEST(object_store_origin_test, PresignedAddressesMustLieOnAConfiguredOrigin) {
  const struct {
    std::string url;
    std::string endpoint;
    std::string media;
    bool accepted;
  } cases[] = {
      {"https://store.example:9000/b/k?X-Amz-Signature=1", "https://store.example:9000/b", "", true},
      {"HTTPS://Store.Example:9000/b/k", "https://store.example:9000", "", true},
      {"https://media.example/k", "https://store.example", "https://media.example/public", true},
      {"https://store.example/b/k", "https://store.example:443", "", false},
      {"https://store.example:443/b/k", "https://store.example", "", false},
      {"https://user:pw@store.example/b/k", "https://store.example", "", true},
      {"https://store.example@evil.example/b/k", "https://store.example", "", false},
      {"store.example/b/k", "https://store.example", "", false},
      {"://store.example/b/k", "https://store.example", "", false},
      {"https:///b/k", "https://store.example", "", false},
      {"https://store.example/b/k", "", "", false},
      {"https://store.example/b/k", "not a url", "also not", false},
      {"http://store.example/b/k", "https://store.example", "", false},
  };
  for (const auto& c : cases) {
    auto checked = check_presigned_origin(R2PresignResponse{.url = c.url}, storage_config(c.endpoint, c.media));
    EXPECT_EQ(checked.has_value(), c.accepted) << c.url << " against " << c.endpoint;
    // Every refused row gives the same text, whether the scheme is missing, the host is empty or
    // no origin is configured, and the text does not repeat the address.
    if (!checked) {
      EXPECT_EQ(error_chain_text(checked.error()), "refusing a presigned URL that is not on the configured R2 origin");
    }
  }
  EXPECT_EQ(url_origin("https://a@b@Host.Example:81/x?y#z"), "https://host.example:81");
}

TEST(object_store_origin_test, AnErrorTextKeepsItsFirst1024BytesAndReplacesBrokenUtf8) {
  ErrorTextCollector collector;
  const std::string long_body(5000, 'e');
  // add() answers whether more is wanted. The first 1000 bytes leave room for 24, so it says true;
  // the next 4000 fill that room and it says false, leaving 1000 + 24 = 1024 bytes.
  EXPECT_TRUE(collector.add(crypto::as_bytes(std::string_view(long_body).substr(0, 1000))));
  EXPECT_FALSE(collector.add(crypto::as_bytes(std::string_view(long_body).substr(1000))));
  EXPECT_EQ(collector.text(), std::string(1024, 'e'));

  ErrorTextCollector broken;
  // 0xff and 0xfe can't occur in UTF-8. Each becomes its own U+FFFD (EF BF BD), so two bad bytes
  // give two replacement characters and the text around them is kept.
  const crypto::Bytes invalid{'o', 'k', 0xff, 0xfe, '!'};
  EXPECT_TRUE(broken.add(invalid));
  EXPECT_EQ(broken.text(), "ok\xEF\xBF\xBD\xEF\xBF\xBD!");
}

// The store runs beside the testbed on its folder, as scripts/run.sh starts it.
class object_store_put_test : public DsFixture {
 protected:
  // The testbed has to be up first, because the store is given the state folder inside the
  // testbed's own directory. presign_test is an alias of this class but a suite of its own to
  // GoogleTest, so this set-up and its tear-down run for each of the two suites.
  static void SetUpTestSuite() {
    DsFixture::SetUpTestSuite();
    if (store_) return;
    store_io_ = new boost::asio::io_context(1);
    auto started = store::StoreServer::start(*store_io_, store::StoreOptions{.state_dir = testbed_->dir() / "state"});
    if (!started) throw std::runtime_error(started.error());
    // The static pointer owns the server from here on, and TearDownTestSuite deletes it.
    store_ = started->release();
    // The server is started before the thread because run() returns as soon as its context has no
    // work left.
    store_thread_ = new std::thread([] { store_io_->run(); });
  }
  // The order matters: stop the server, wait for the thread to leave run(), then delete. The
  // context goes last because the server was built on it. Clearing store_ lets the next suite's
  // set-up start a new store instead of returning early.
  static void TearDownTestSuite() {
    if (!store_) return;
    store_->stop();
    store_thread_->join();
    delete store_thread_;
    delete store_;
    delete store_io_;
    store_ = nullptr;
  }
  // The store's port is known only once it runs, so its endpoint is put into a copy of the
  // fixture's configuration here. Tests use storage for transfers and state for the configuration
  // they start from.
  void SetUp() override {
    DsFixture::SetUp();
    AppConfig config = state->config();
    config.storage_endpoint = testbed::store_origin(store_->port());
    config.public_media_url = "https://media.example";
    storage = signed_in_with(config);
  }
  // This device signed in on a state of another configuration.
  std::shared_ptr<AppState> signed_in_with(const AppConfig& config) {
    // The device id and the session are written straight into the new state, so a test can use it
    // at once without going through a sign-in.
    auto other = same_account_with(config);
    run(other->ds().device_id.set(kDevice));
    run(other->ds().signed_in_user.set(SignedInSession{kUser}));
    return other;
  }
  // Parsing sorts an object's keys, so these values show what was sent but not in which order; a
  // check of key order has to read the logged text itself.
  std::vector<nlohmann::json> presign_bodies() {
    std::vector<nlohmann::json> out;
    for (const auto& entry : logged(kR2PresignPath)) out.push_back(nlohmann::json::parse(entry["body"].get<std::string>()));
    return out;
  }
  // The stated length is taken from the body, so the two always agree here. A test that needs them
  // to differ builds its own ObjectPutRequest.
  CoreResult<void> put(R2PresignResponse presigned, std::string body, net::HeaderList extra = {}) {
    auto bytes = std::make_shared<const crypto::Bytes>(body.begin(), body.end());
    return run(put_object(storage, ObjectPutRequest{.presigned = std::move(presigned),
                                                    .content_type = "application/octet-stream",
                                                    .content_length = body.size(),
                                                    .extra_headers = std::move(extra),
                                                    .body = bytes}));
  }
  // One plain exchange with the testbed or the store: its status and body.
  std::pair<std::uint16_t, std::string> exchange(std::string method, std::string url, std::string body = {}) {
    auto client = net::shared_http_client(process().net(), nullptr);
    std::string received;
    net::StreamedRequest request{.method = std::move(method), .url = std::move(url)};
    // A request without a body carries no content type either.
    if (!body.empty()) {
      request.headers = {{"content-type", "application/json"}};
      request.body = std::make_shared<const crypto::Bytes>(body.begin(), body.end());
    }
    // The sink writes to a local by reference, which holds because the exchange is over before
    // this method returns. Returning true asks for the next piece.
    request.on_body = [&received](crypto::ByteView piece) {
      received.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return true;
    };
    auto answered = net::exchange_streamed(*client, request);
    // No HTTP answer has status 0, so a transport failure can't pass for one, and its error text
    // stands where the body would be.
    if (!answered) return {0, error_chain_text(answered.error())};
    return {answered->status, received};
  }
  // Success gets a text of its own, so a test that expected an error fails with a readable message
  // instead of reading an error that isn't there.
  static std::string error_of(const CoreResult<void>& result) {
    return result ? std::string("(succeeded)") : error_chain_text(result.error());
  }
  // This overload gives the error's string form, such as attachment_removed, where the one for
  // PUTs gives the text of the whole chain.
  static std::string error_of(const CoreResult<R2PresignResponse>& result) {
    return result ? std::string("(presigned)") : core_error_to_string(result.error());
  }

  std::shared_ptr<AppState> storage;
  // GoogleTest makes a new fixture object for each test, so what the suite shares has to be
  // static. storage is not, and each test gets a fresh one.
  static inline boost::asio::io_context* store_io_ = nullptr;
  static inline store::StoreServer* store_ = nullptr;
  static inline std::thread* store_thread_ = nullptr;
};
using presign_test = object_store_put_test;

TEST_F(presign_test, ThePresignRequestCarriesTheLengthOnlyForAPut) {
  const std::string hash = "v2-" + std::string(64, 'a');
  ASSERT_TRUE(run(presign_object(storage, "put", "media/" + hash + ".enc", 1234)));
  auto get = run(presign_object(storage, "get", "media/" + hash + ".enc", std::nullopt));
  ASSERT_TRUE(get) << error_of(get);
  EXPECT_EQ(get->method, "GET");
  // rfind with position 0 is a starts-with check. The question mark at the end of the prefix makes
  // sure the key is followed at once by the query.
  EXPECT_EQ(get->url.rfind(testbed::store_origin(store_->port()) + "/venlox-media/media/" + hash + ".enc?", 0), 0u)
      << get->url;
  const auto bodies = presign_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Both sides pass through the same parser and dump, so this compares members and values only.
  // The user id comes from the signed-in state, not from the call.
  EXPECT_EQ(bodies[0].dump(), nlohmann::json::parse(R"({"operation":"put","key":"media/)" + hash +
                                                    R"(.enc","content_type":null,"content_length":1234,"user_id":"u-alice"})")
                                  .dump());
  // For a get both members are still sent, as null, rather than left out.
  EXPECT_TRUE(bodies[1]["content_length"].is_null());
  EXPECT_TRUE(bodies[1]["content_type"].is_null());
  // Position 1 is right after the opening brace, so operation is the first key and no space stands
  // before it or after its colon. This reads the raw text because parsing would have lost the
  // order.
  EXPECT_EQ(logged(kR2PresignPath)[0]["body"].get<std::string>().find("\"operation\":\"put\""), 1u)
      << "keys in their order, compact";
}

TEST_F(presign_test, A410IsTheRemovedAttachmentAndOtherRefusalsStayStatusErrors) {
  // An override answers one request and is then used up. That is why the last call of this test,
  // made with no new override, reaches the testbed's own rule.
  control("override", {{"path", kR2PresignPath}, {"status", 410}, {"body", R"({"error":"gone"})"}});
  EXPECT_EQ(error_of(run(presign_object(storage, "get", "media/x.enc", std::nullopt))), "attachment_removed");
  control("override", {{"path", kR2PresignPath}, {"status", 404}, {"body", R"({"error":"not_found"})"}});
  auto not_found = run(presign_object(storage, "get", "media/x.enc", std::nullopt));
  ASSERT_FALSE(not_found);
  // Only 410 may mean a removed attachment. A 404 has to stay a different kind, or a caller would
  // take a missing object for a deleted one.
  EXPECT_NE(not_found.error().kind(), CoreError::Kind::AttachmentRemoved);
  EXPECT_NE(error_chain_text(not_found.error()).find("404"), std::string::npos) << error_chain_text(not_found.error());
  // The service's own refusal of a deleted attachment.
  const std::string hash = "v2-" + std::string(64, 'b');
  // The state is stored under the hash alone while the request names media/<hash>.enc, so the
  // service has to find the hash inside the key.
  on_world([&](testbed::DsWorld& world) { world.attachment_states[hash] = "removed"; });
  EXPECT_EQ(error_of(run(presign_object(storage, "get", "media/" + hash + ".enc", std::nullopt))),
            "attachment_removed");
}

TEST_F(presign_test, AnAddressOffTheConfiguredOriginsIsRefused) {
  AppConfig config = state->config();
  // The presign request itself is answered, with an address on the running store. The refusal
  // comes from comparing that address with this endpoint; the media address is emptied so that it
  // can't match instead.
  config.storage_endpoint = "https://127.0.0.1:1";
  config.public_media_url = "";
  auto elsewhere = signed_in_with(config);
  auto refused = run(presign_object(elsewhere, "get", "media/x.enc", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_chain_text(refused.error()), "refusing a presigned URL that is not on the configured R2 origin");
}

TEST_F(object_store_put_test, A412IsSuccessOnlyWhenTheConditionalHeadersWereSent) {
  const std::string hash = "v2-" + std::string(64, 'c');
  const std::string key = "media/" + hash + ".enc";
  const std::string body = "object bytes";
  auto first = run(presign_object(storage, "put", key, body.size()));
  ASSERT_TRUE(first);
  ASSERT_TRUE(put(*first, body)) << "the first copy is stored";
  // This second object is the one the conditional PUT below meets again, through the same
  // presigned address.
  auto second = run(presign_object(storage, "put", "media/" + std::string(64, 'd') + ".enc", body.size()));
  ASSERT_TRUE(second);
  ASSERT_TRUE(put(*second, body));
  // A conditional PUT over an existing object: 412, which means "already there".
  const auto conditional = put(*second, body, {{"if-none-match", "*"}});
  EXPECT_TRUE(conditional) << error_of(conditional);
  // The same 412 without the condition is a failure naming it.
  control("override", {{"path", "/upload-here"}, {"method", "PUT"}, {"status", 412}, {"body", "exists"}});
  // The address is made by hand and points at the testbed, because the override answers there and
  // not on the store. The error text is the status, its reason phrase, a dash and the answer's
  // body.
  EXPECT_EQ(error_of(put(R2PresignResponse{.url = testbed_->https_url("/upload-here")}, body)),
            "R2 upload failed: 412 Precondition Failed \u2014 exists");
  // And with the condition, a bare 412 that stores nothing is still "already there".
  control("override", {{"path", "/upload-here"}, {"method", "PUT"}, {"status", 412}, {"body", "exists"}});
  const auto answered_412 = put(R2PresignResponse{.url = testbed_->https_url("/upload-here")}, body,
                                {{"if-none-match", "*"}});
  EXPECT_TRUE(answered_412) << error_of(answered_412);
  // Without this check a success could have come from some other answer. No override left waiting
  // proves that the 412 was the one used.
  EXPECT_FALSE(pending_control(testbed::ControlKind::override_answer)) << "the 412 was the answer";
}

TEST_F(presign_test, AnAddressExpiresWhenTheTestbedClockPassesIt) {
  const std::string key = "media/" + std::string(64, '9') + ".enc";
  auto presigned = run(presign_object(storage, "put", key, 5));
  ASSERT_TRUE(presigned);
  ASSERT_TRUE(put(*presigned, "bytes"));
  auto address = run(presign_object(storage, "get", key, std::nullopt));
  ASSERT_TRUE(address) << error_of(address);
  // Reading the object once before the clock moves shows that the later 403 comes from the time
  // and not from the address.
  EXPECT_EQ(exchange("GET", address->url), std::make_pair(std::uint16_t{200}, std::string("bytes")));

  // The clock is set through the testbed and the store obeys it too. 901 seconds ahead is past the
  // lifetime of the address.
  const auto moved = exchange("POST", testbed_->https_url("/_test/clock"), R"({"offset_secs":901})");
  ASSERT_EQ(moved.first, 200) << moved.second;
  const auto expired = exchange("GET", address->url);
  EXPECT_EQ(expired.first, 403);
  EXPECT_NE(expired.second.find("Request has expired"), std::string::npos) << expired.second;

  // The testbed is shared by the suite, so a clock left ahead would carry over into later tests.
  const auto back = exchange("POST", testbed_->https_url("/_test/clock"), R"({"offset_secs":0})");
  ASSERT_EQ(back.first, 200) << back.second;
  EXPECT_EQ(exchange("GET", address->url).first, 200) << "the same address is good again on the real clock";
}

TEST_F(object_store_put_test, AnErrorBodyIsCutTo1024BytesAndATransportFailureHidesTheAddress) {
  // pad_to stretches the one-byte body to 5000 bytes, well past the limit, so the cut can be seen.
  control("override", {{"path", "/upload-here"}, {"method", "PUT"}, {"status", 500}, {"body", "x"}, {"pad_to", 5000}});
  const std::string failed = error_of(put(R2PresignResponse{.url = testbed_->https_url("/upload-here")}, "bytes"));
  const std::string prefix = "R2 upload failed: 500 Internal Server Error \u2014 ";
  ASSERT_EQ(failed.find(prefix), 0u) << failed;
  // The dash takes three bytes in UTF-8. Taking the prefix's own size away leaves just the body's
  // part, 1024 of the 5000 bytes.
  EXPECT_EQ(failed.size() - prefix.size(), 1024u);

  // The query of a presigned address is what grants access, so the error of a failed connection
  // must not repeat it.
  const std::string secret_address = "https://127.0.0.1:1/venlox-media/k?X-Amz-Signature=deadbeef";
  auto unreachable = put(R2PresignResponse{.url = secret_address}, "bytes");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), CoreError::Kind::Network);
  EXPECT_EQ(error_chain_text(unreachable.error()).find("deadbeef"), std::string::npos)
      << error_chain_text(unreachable.error());
}

TEST_F(object_store_put_test, AStreamedReadSeesTheHeadFirstAndStopsWhereItsSinkSaysSo) {
  auto client = net::shared_http_client(process().net(), nullptr);
  // An answer that declares far more than any cap: refused from its head, nothing read.
  control("override", {{"path", "/big"}, {"method", "GET"}, {"status", 200}, {"body", "{}"}, {"declare_length", 1ull << 34}});
  std::size_t pieces = 0;
  net::StreamedRequest big{.method = "GET", .url = testbed_->https_url("/big")};
  // Returning false from the head ends the exchange before the body. The declared length is 2^34
  // bytes (16 GiB) against a limit of 2^20 (1 MiB).
  big.on_head = [](std::uint16_t, const net::HeaderList& headers) { return !net::declares_more_than(headers, 1 << 20); };
  // This sink counts and always asks for more, so a count of zero shows that the stop came from
  // the head.
  big.on_body = [&pieces](crypto::ByteView) { return ++pieces, true; };
  auto refused = net::exchange_streamed(*client, big);
  // A stop asked for by the caller is not an error: the result holds the status, and body_stopped
  // tells it from a body read to its end.
  ASSERT_TRUE(refused) << error_chain_text(refused.error());
  EXPECT_EQ(refused->status, 200);
  EXPECT_TRUE(refused->body_stopped);
  EXPECT_EQ(pieces, 0u);

  // A sink that has what it wants ends the read early.
  control("override", {{"path", "/long"}, {"method", "GET"}, {"status", 200}, {"body", "x"}, {"pad_to", 8 << 20}});
  std::size_t taken = 0;
  net::StreamedRequest long_read{.method = "GET", .url = testbed_->https_url("/long")};
  long_read.on_body = [&taken](crypto::ByteView piece) {
    taken += piece.size();
    // The piece that crosses 1000 bytes is counted whole, so taken may end above 1000. The check
    // below therefore asks only for less than the full 8 MiB.
    return taken < 1000;
  };
  auto stopped = net::exchange_streamed(*client, long_read);
  ASSERT_TRUE(stopped) << error_chain_text(stopped.error());
  EXPECT_TRUE(stopped->body_stopped);
  EXPECT_LT(taken, std::size_t{8} << 20);
}

TEST_F(object_store_put_test, AFileBodyShorterThanItsStatedLengthFailsTheExchange) {
  const auto path = testbed_->dir() / "short.enc";
  ASSERT_TRUE(write_private_file(path, std::string_view("only ten b")));
  // The request gets only the number of this descriptor, so fd has to stay open until put_object
  // has returned.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The address is signed for 20 bytes as well, so the only thing that doesn't fit is the file,
  // which holds 10.
  auto presigned = run(presign_object(storage, "put", "media/" + std::string(64, '1') + ".enc", 20));
  ASSERT_TRUE(presigned);
  auto put = run(put_object(storage, ObjectPutRequest{.presigned = *presigned,
                                                     .content_type = "application/octet-stream",
                                                     .content_length = 20,
                                                     .body = net::FileBodySource{fd.get(), 20}}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), CoreError::Kind::Network);
  // Looks into the store's folder on disk: the 10 bytes that could be sent must not remain there
  // as an object.
  EXPECT_FALSE(testbed::store_holds(testbed_->dir() / "state", "media/" + std::string(64, '1') + ".enc"));
}

}  // namespace
}  // namespace venlox::core::dstest
