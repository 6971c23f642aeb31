// A publisher in a process of its own, for the tests that need two: joins the room, publishes
// the 440 Hz sine and the two-tone picture sealed under the given key, and stays for the given
// seconds.
//   livekit_media_peer STATE_DIR URL TOKEN SLOT KEY_BYTE SECONDS
// STATE_DIR is the room server's folder (its certificate is trusted); the key is 32 bytes of
// KEY_BYTE. Prints "published" once both tracks are accepted; exits 0 after the time.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "media_signals.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/livekit/room.hpp"
#include "venlox/testbed/tls_identity.hpp"

namespace asio = boost::asio;
using namespace venlox;
using namespace venlox::livekit;

namespace {

struct Arguments {
  std::string state_dir, url, token;
  int slot = 0;
  std::uint8_t key_byte = 0;
  int seconds = 0;
};

asio::awaitable<void> publish(asio::any_io_executor ex, Arguments args) {
  auto identity = testbed::load_or_create_tls_identity(args.state_dir);
  if (!identity) throw std::runtime_error(identity.error());
  core::net::CertificatePin pin{};
  std::copy(identity->certificate_sha256.begin(), identity->certificate_sha256.end(), pin.begin());
  auto verifier = core::net::build_server_verifier(pin);
  RoomOptions options;
  options.signal.tls_setup = [verifier](SSL_CTX* ctx, const std::string& host) { core::net::bind_server_verifier(ctx, verifier, host); };
  options.signal.timeout = std::chrono::seconds(10);
  options.loopback_only = true;
  options.key_provider = KeyProvider::create({}).value();
  if (auto set = options.key_provider->set_shared_key(args.slot, crypto::Bytes(32, args.key_byte)); !set) throw std::runtime_error(set.error());
  auto connecting = Room::connect(ex, args.url, args.token, options);
  auto room = co_await std::move(connecting);
  if (!room) throw std::runtime_error("join: " + room.error().text);
  auto voice = LocalAudioSource::create();
  auto camera = LocalVideoSource::create();
  auto publishing_audio = (*room)->publish_audio(voice, PublishOptions{.name = "mic", .source = TrackSource::microphone});
  auto audio = co_await std::move(publishing_audio);
  auto publishing_video = (*room)->publish_video(camera, PublishOptions{.name = "cam", .source = TrackSource::camera});
  auto video = co_await std::move(publishing_video);
  if (!audio || !video) throw std::runtime_error("publish refused");
  std::printf("published\n");
  std::fflush(stdout);
  testing::Feeder feeding(voice, camera, args.seconds);
  asio::steady_timer stay(ex, std::chrono::seconds(args.seconds));
  co_await stay.async_wait(asio::use_awaitable);
  auto leaving = (*room)->leave();
  co_await std::move(leaving);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: livekit_media_peer STATE_DIR URL TOKEN SLOT KEY_BYTE SECONDS\n");
    return 2;
  }
  const Arguments args{argv[1], argv[2], argv[3], std::atoi(argv[4]), static_cast<std::uint8_t>(std::atoi(argv[5])), std::atoi(argv[6])};
  asio::thread_pool pool(2);
  std::exception_ptr failure;
  asio::co_spawn(pool, publish(pool.get_executor(), args), [&](std::exception_ptr e) { failure = e; });
  pool.join();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "livekit_media_peer: %s\n", e.what());
      return 1;
    }
  }
  return 0;
}
