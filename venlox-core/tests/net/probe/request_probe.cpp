// A small request program for the transport tests that watch system calls from outside:
// sends the same GET twice through the process-wide transport (built from the environment,
// as the desktop program builds it) and prints the protocol each answer came over.
// Usage: request_probe <https url> <certificate pin as hex>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/core/net/net_context.hpp"
#include "venlox/core/net/send_request.hpp"
#include "venlox/core/paths.hpp"

int main(int argc, char** argv) {
  using namespace venlox::core;
  if (argc != 3) {
    std::fprintf(stderr, "usage: request_probe <https url> <certificate pin as hex>\n");
    return 2;
  }
  auto pin_bytes = venlox::api::hex_decode(argv[2]);
  if (!pin_bytes || pin_bytes->size() != 32) {
    std::fprintf(stderr, "request_probe: the pin is not 32 bytes of hex\n");
    return 2;
  }
  net::CertificatePin pin{};
  std::copy(pin_bytes->begin(), pin_bytes->end(), pin.begin());
  auto verifier = net::build_server_verifier(pin);
  Runtime runtime(2, 2);
  net::NetContext net_context;
  net::install_server_trust(net_context, verifier);
  auto transport = net::build_http3_transport(net_context, runtime, data_dir());
  net::HttpClient client({.verifier = verifier});
  for (int i = 0; i < 2; ++i) {
    auto sent = boost::asio::co_spawn(
        runtime.executor(),
        net::send_request(transport, client, net::HttpRequest{.url = argv[1]}, {.label = "probe", .assume_h3 = true}),
        boost::asio::use_future);
    auto response = sent.get();
    if (!response) {
      std::fprintf(stderr, "request_probe: %s\n", response.error().display().c_str());
      return 1;
    }
    std::printf("%u %s\n", unsigned{response->status}, response->http_version.c_str());
  }
  return 0;
}
