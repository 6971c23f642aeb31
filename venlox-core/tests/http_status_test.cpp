/*
 * Checks how failed requests become error values and text, and when a configured address counts as
 * the default API host. A refused response travels as a CoreError, from which a downcast recovers
 * the DsRefused with its separate fields. The cases are independent and need no network.
 */
#include <gtest/gtest.h>

#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/http_status.hpp"

using namespace venlox::core;

TEST(DsRefused, DisplaysFieldsInOrderAndIsRecognisedByType) {
  const CoreError e = ds_http_error("ds_post", "/v1/messages/send", 500, "boom");
  EXPECT_EQ(core_error_to_string(e), "ds_post /v1/messages/send 500 Internal Server Error: boom");
  const auto* refused = e.downcast<DsRefused>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->debug(),
            "DsRefused { label: \"ds_post\", path: \"/v1/messages/send\", status: 500, body: \"boom\" }");
}

TEST(DsRefused, OnlyServerErrorsAreTransient) {
  // The transient range is 500 to 599 inclusive; 499 and 600 sit just outside its ends.
  for (std::uint16_t status : {500, 503, 599}) EXPECT_TRUE(DsRefused("ds", "/p", status, "").is_transient());
  for (std::uint16_t status : {404, 426, 499, 600}) EXPECT_FALSE(DsRefused("ds", "/p", status, "").is_transient());
}

TEST(SendError, Http3TextHasNoCause) {
  const CoreError tcp = CoreError::boxed<SendError>(
      SendError::tcp("error sending request", std::make_shared<MessageError>("connection refused")));
  // The TCP error carries its cause as a separate error, which the chain text joins on after a
  // colon.
  EXPECT_EQ(error_chain_text(tcp), "error sending request: connection refused");
  const CoreError h3 = CoreError::boxed<SendError>(SendError::http3("stream reset"));
  EXPECT_EQ(error_chain_text(h3), "error sending request (HTTP/3): stream reset");
}

TEST(DefaultApiHost, Table) {
  const std::string host(default_api_host());
  struct Case {
    std::optional<std::string> address;
    bool expected;
  };
  std::string upper = host;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An address without a usable host counts as the default. Case, outer blanks, a trailing dot, a
  // path and a port do not make the host a different one.
  const Case cases[] = {
      {std::nullopt, true},
      {"https://" + host, true},
      {"  https://" + upper + "./v1  ", true},
      {"https://" + host + ":8443", true},
      {"not a url", true},
      {"https://", true},
      {"https://self.example.org", false},
      {"http://127.0.0.1:9000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_default_api_host(c.address), c.expected) << c.address.value_or("<none>");
}
