// The loopback media server and its cache files: a 1 MiB range of a 100 MiB entry over a
// kept-alive connection (goal: p50 under 10 ms), the whole entry streamed (goal: at least
// 400 MB/s), and writing a 100 MiB entry (goal: under 300 ms).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "venlox/core/media_cache.hpp"
#include "venlox/core/media_cache_file.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/state.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace media_server_bench {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace vc = venlox::crypto;
using namespace venlox::core;

// Times a media server and its encrypted cache files with entries of 100 MiB. The two serving
// benchmarks share one ServedEntry, built on first use, which starts the server and writes the
// entry; each then fetches it through its own Client over a single connection. The writing
// benchmark needs no server and works in a folder of its own.
constexpr std::size_t kEntrySize = 100u << 20;
const std::string kHash(64, 'b');

// The fixed seed gives the same bytes in every run. Filling goes eight bytes at a time and leaves
// no tail, because the entry size is a multiple of eight.
vc::Bytes entry_plaintext() {
  vc::Bytes plain(kEntrySize);
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= plain.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(plain.data() + i, &v, 8);
  }
  return plain;
}

// One session with its server listening and a 100 MiB entry cached, made once.
struct ServedEntry {
  ServedEntry() {
    dir = fs::temp_directory_path() / ("venlox-media-bench-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
    process = std::make_shared<ProcessContext>(runtime);
    state = AppState::create(AppConfig{}, process, std::make_shared<DataPaths>(dir, true));
    set_media_cache_dir(process->startup(), dir / "media-cache");
    set_media_cache_user(process->startup(), "bench");
    // The key set here is also the one the entry file is written with below; the two must agree
    // for the entry to be readable.
    run(state->unlocked_keys().set(UnlockedKeys{"bench", vc::SecretBytes(vc::ByteView(key)), vc::SecretBytes(32)}));
    run(state->account().media_token.set(token));
    (void)asio::co_spawn(runtime.executor(), start_media_server(state), asio::use_future).get();
    // Read only after the start task has completed, since the port is not known before.
    port = *asio::co_spawn(runtime.executor(), media_server_slots(*state)->port.get(), asio::use_future).get();
    (void)write_cache_file(*media_cache_user_dir(process->startup()) / (kHash + ".mp4.enc"), entry_plaintext(), key, kHash);
  }
  // The runtime stops before the folder is removed, so its tasks no longer use the files. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~ServedEntry() {
    runtime.shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Blocks the calling thread until the task is done and rethrows its exception, so the set-up
  // steps run strictly in order.
  void run(asio::awaitable<void> task) { asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get(); }

  // Declared first because the process context is built on it; members are destroyed in reverse
  // order, so it also outlives the state below.
  Runtime runtime{4, 4};
  fs::path dir;
  std::shared_ptr<ProcessContext> process;
  std::shared_ptr<AppState> state;
  vc::Bytes key = vc::Bytes(32, 0x42);
  std::string token = std::string(64, 'e');
  std::uint16_t port = 0;
};

// The library may call a benchmark function several times while it settles on an iteration count;
// the static keeps the server and the entry from being made anew each time.
ServedEntry& served() {
  static ServedEntry entry;
  return entry;
}

// Reads bodies into one reused buffer, so the client costs little next to the server.
struct Client {
  explicit Client(std::uint16_t port) : socket(io), scratch(1 << 20) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  std::size_t get(const std::string& target, const std::string& range) {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (!range.empty()) request.set(http::field::range, range);
    http::write(socket, request);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the body is read below, straight from the socket
    http::read_header(socket, buffer, parser);
    const std::size_t length = std::stoull(std::string(parser.get()[http::field::content_length]));
    // Reading the header may already have pulled in the first body bytes. They are counted and
    // then dropped from the buffer, or the next response on this connection would be parsed from
    // stale data.
    std::size_t received = std::min(length, buffer.size());
    buffer.consume(received);
    while (received < length) {
      // Never asks for more than the rest of this body, so the read stops exactly where the next
      // response begins.
      const std::size_t want = std::min(scratch.size(), length - received);
      received += socket.read_some(asio::buffer(scratch.data(), want));
    }
    return received;
  }
  // Must stay ahead of the socket, which is constructed from it.
  asio::io_context io;
  asio::ip::tcp::socket socket;
  beast::flat_buffer buffer;
  std::vector<char> scratch;
};

void BM_MediaRangeOfOneMebibyte(benchmark::State& bench) {
  auto& entry = served();
  Client client(entry.port);
  std::mt19937_64 random(3);
  std::vector<double> times;
  const std::string target = "/" + entry.token + "/" + kHash;
  for (auto _ : bench) {
    // Keeps the start at least 1 MiB before the end, so the full range always fits in the entry.
    const std::uint64_t first = random() % (kEntrySize - (1u << 20));
    const auto start = std::chrono::steady_clock::now();
    // Both ends of a byte range are inclusive, hence the - 1: a start of 0 asks for 0-1048575,
    // which is 1048576 bytes.
    const std::size_t got = client.get(target, "bytes=" + std::to_string(first) + "-" + std::to_string(first + (1u << 20) - 1));
    // Kept per request because a median cannot be had from the library's total time.
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (got != (1u << 20)) bench.SkipWithError("short range");
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) bench.counters["p50_ms"] = times[times.size() / 2];
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * (1 << 20));
}
// Wall time is used because much of the work happens on the server's threads, which the benchmark
// thread's CPU time leaves out.
BENCHMARK(BM_MediaRangeOfOneMebibyte)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MediaWholeEntryStreamed(benchmark::State& bench) {
  auto& entry = served();
  Client client(entry.port);
  const std::string target = "/" + entry.token + "/" + kHash;
  for (auto _ : bench) {
    if (client.get(target, "") != kEntrySize) bench.SkipWithError("short body");
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * static_cast<std::int64_t>(kEntrySize));
}
BENCHMARK(BM_MediaWholeEntryStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteCacheFileOf100MiB(benchmark::State& bench) {
  const vc::Bytes plain = entry_plaintext();
  const vc::Bytes key(32, 0x11);
  const fs::path dir = fs::temp_directory_path() / ("venlox-media-bench-write-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (auto _ : bench) {
    // Each iteration writes to the same path, so the folder does not grow with the iteration
    // count.
    if (!write_cache_file(dir / "entry.bin.enc", plain, key, kHash)) bench.SkipWithError("write failed");
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * static_cast<std::int64_t>(kEntrySize));
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteCacheFileOf100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace media_server_bench
