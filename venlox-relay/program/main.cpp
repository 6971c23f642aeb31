// venlox-relay: one relay node as its own program. Its identity and port are kept in the
// state folder, so a directory's pin of it holds across restarts; with a directory it keeps
// its next-hop table and revocation list fresh and extends circuits. SIGTERM drains it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/api/relay_directory.hpp"
#include "venlox/api/relay_port_file.hpp"
#include "venlox/core/net/http_client.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/relay/directory_schedule.hpp"
#include "venlox/relay/envelope.hpp"
#include "venlox/relay/relay_certificate.hpp"
#include "venlox/relay/server.hpp"
#include "venlox/relay/socket_address.hpp"

namespace fs = std::filesystem;
using namespace venlox;
using namespace venlox::relay;

namespace {

// Goes to standard output for --help and, after the reason, to standard error from usage_error.
constexpr const char* kUsage =
    "usage: venlox-relay --state-dir DIR --listen IP:PORT [--port-file F] [--exit-allow ENTRY]...\n"
    "         [--host-override NAME=IP]... [--directory URL --directory-key KEY [--directory-pin SHA256B64]]\n"
    "         [--anchor-log-key FILE --anchor-max-age S --anchor-mode when-offered|required]\n"
    "         [--max-connections N] [--max-connections-per-address N] [--source-rate N] [--account-rate N]\n"
    "         [--source-max-open N] [--account-max-open N] [--v3-only]\n";

// One run's command line after parse has checked it. The refresh thread reads it by reference, so
// main keeps it alive until that thread is joined.
struct Options {
  fs::path state_dir;
  std::string listen;
  std::optional<fs::path> port_file;
  std::vector<std::string> exit_allow;
  std::vector<std::string> host_overrides;
  std::optional<std::string> directory_url;
  std::optional<std::string> directory_key;
  std::optional<std::string> directory_pin;
  std::optional<fs::path> anchor_log_key;
  std::optional<std::uint64_t> anchor_max_age;
  std::optional<std::string> anchor_mode;
  RelayServerConfig caps;  // only the caps, the rates and the version switch are read from it
};

// Status 2 marks a bad command line; failures while starting up end with 1. Each call comes before
// the pool and the threads exist, so leaving through std::exit abandons no running work.
[[noreturn]] void usage_error(const std::string& reason) {
  std::cerr << "venlox-relay: " << reason << "\n" << kUsage;
  std::exit(2);
}

// Accepts 1 to 4294967295 and ends the program on anything else. For "12x" stoul reads two
// characters, so used is 2 against a size of 3 and the text is refused.
std::uint32_t parse_count(const std::string& flag, const std::string& text) {
  std::size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || value == 0 || value > 0xFFFFFFFFul) usage_error(flag + " needs a positive number");
  return static_cast<std::uint32_t>(value);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    // Has no value, so it must be handled before the next argument is taken as one.
    if (flag == "--v3-only") {
      o.caps.version3_only = true;
      continue;
    }
    if (i + 1 >= argc) usage_error(flag + " needs a value");
    // The next argument is the value whatever it looks like: after --listen, even "--v3-only"
    // becomes the listen text. A repeated flag replaces its earlier value, except --exit-allow and
    // --host-override, which collect.
    const std::string value = argv[++i];
    if (flag == "--state-dir") o.state_dir = value;
    else if (flag == "--listen") o.listen = value;
    else if (flag == "--port-file") o.port_file = value;
    else if (flag == "--exit-allow") o.exit_allow.push_back(value);
    else if (flag == "--host-override") o.host_overrides.push_back(value);
    else if (flag == "--directory") o.directory_url = value;
    else if (flag == "--directory-key") o.directory_key = value;
    else if (flag == "--directory-pin") o.directory_pin = value;
    else if (flag == "--anchor-log-key") o.anchor_log_key = value;
    else if (flag == "--anchor-max-age") o.anchor_max_age = parse_count(flag, value);
    else if (flag == "--anchor-mode") o.anchor_mode = value;
    else if (flag == "--max-connections") o.caps.max_connections = parse_count(flag, value);
    else if (flag == "--max-connections-per-address") o.caps.max_connections_per_address = parse_count(flag, value);
    else if (flag == "--source-rate") o.caps.rates.source_rate = parse_count(flag, value);
    else if (flag == "--account-rate") o.caps.rates.account_rate = parse_count(flag, value);
    else if (flag == "--source-max-open") o.caps.rates.source_max_open = parse_count(flag, value);
    else if (flag == "--account-max-open") o.caps.rates.account_max_open = parse_count(flag, value);
    else usage_error("unknown flag " + flag);
  }
  if (o.state_dir.empty()) usage_error("--state-dir is required");
  if (o.listen.empty()) usage_error("--listen is required");
  // refresh_loop reads both through the optionals without a test, which holds only because one
  // without the other ends here.
  if (o.directory_url.has_value() != o.directory_key.has_value())
    usage_error("--directory and --directory-key go together");
  const bool any_anchor = o.anchor_log_key || o.anchor_max_age || o.anchor_mode;
  // All three or none: main tests the log key alone and then reads the age and the mode directly.
  if (any_anchor && !(o.anchor_log_key && o.anchor_max_age && o.anchor_mode))
    usage_error("--anchor-log-key, --anchor-max-age and --anchor-mode go together");
  if (o.anchor_mode && *o.anchor_mode != "when-offered" && *o.anchor_mode != "required")
    usage_error("--anchor-mode is when-offered or required");
  return o;
}

// The same text form of allow entries as the overlay's lists: "*" any host, ".suffix",
// or an exact host; ":PORT" at the end limits the port.
std::optional<AllowEntry> parse_allow_entry(std::string text) {
  AllowEntry entry;
  // The last colon splits off the port: "relay.test:443" becomes the host "relay.test" and port
  // 443. Without a colon the port stays unset.
  if (const auto colon = text.rfind(':'); colon != std::string::npos && text.find(']') == std::string::npos) {
    const std::string port = text.substr(colon + 1);
    // Digits only and at most five of them, so the stoul below cannot throw. "99999" gets past
    // this test and fails the range test after it.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const unsigned long number = std::stoul(port);
    if (number == 0 || number > 65535) return std::nullopt;
    entry.port = static_cast<std::uint16_t>(number);
    text.resize(colon);
  }
  // Reached with nothing left for a text such as ":443", which names a port but no host.
  if (text.empty()) return std::nullopt;
  if (text == "*") {
    entry.host = AllowEntry::Host::Any;
  } else if (text.front() == '.') {
    entry.host = AllowEntry::Host::Suffix;
    entry.text = text;
  } else {
    entry.host = AllowEntry::Host::Exact;
    entry.text = text;
  }
  return entry;
}

// None means the file could not be opened. An empty file gives an empty string, so callers that
// need content must test for that too.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Written to a temporary beside it, flushed, then renamed over it: readers see the old
// content or the new, never a part. Owner-only.
bool write_atomically(const fs::path& path, std::string_view content) {
  // It has to be in the same folder because rename replaces a file in one step only within one
  // file system. The name is fixed, so two threads must not write the same path at once; here each
  // path has a single writer.
  const fs::path temporary = path.string() + ".tmp";
  // O_TRUNC clears what an interrupted earlier run may have left under this name. The mode applies
  // when the file is created.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than offered, so the loop goes on from done until the whole
    // content is out.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name
  // pointing at content that was never stored. A failed sync leaves the old file in place.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced && ::rename(temporary.c_str(), path.c_str()) == 0;
}

std::string bytes_text(const crypto::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
crypto::Bytes text_bytes(const std::string& text) { return crypto::Bytes(text.begin(), text.end()); }

// The relay's certificate and key, made once and kept in the state folder.
RelayCertificate load_or_make_identity(const fs::path& dir) {
  const fs::path cert_path = dir / "relay-cert.der";
  const fs::path key_path = dir / "relay-key.der";
  auto cert = read_file(cert_path);
  auto key = read_file(key_path);
  // A missing or empty half counts as no identity. Both are then made anew, and a pin of the
  // earlier certificate no longer fits this relay.
  if (cert && key && !cert->empty() && !key->empty()) return {text_bytes(*cert), text_bytes(*key)};
  auto made = generate_relay_certificate();
  if (!made) {
    std::cerr << "venlox-relay: " << made.error() << "\n";
    std::exit(1);
  }
  // Key first, certificate second: if a first start is cut short between the two, the certificate
  // is missing and the next start makes a fresh pair instead of loading half of one.
  if (!write_atomically(key_path, bytes_text(made->private_key_der)) ||
      !write_atomically(cert_path, bytes_text(made->certificate_der))) {
    std::cerr << "venlox-relay: cannot keep the identity in " << dir << "\n";
    std::exit(1);
  }
  return *made;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A failed draw is passed on as none, so wait_after_pass can tell it from a drawn zero.
std::optional<std::uint8_t> random_byte() {
  std::array<std::uint8_t, 1> byte{};
  if (!crypto::random_fill(byte)) return std::nullopt;
  return byte[0];
}

// ---- the directory refresh ----

struct Stopper {
  // Guards stop. main sets the flag under this lock, so a thread that has just found it false is
  // already waiting when the notification comes and cannot miss it.
  std::mutex lock;
  std::condition_variable changed;
  bool stop = false;
  // False once stopped.
  bool sleep(std::chrono::milliseconds d) {
    // The predicate is tested before waiting and after each wake-up: a stop set earlier returns at
    // once, and a wake-up without a stop does not shorten the sleep.
    std::unique_lock guard(lock);
    return !changed.wait_for(guard, d, [&] { return stop; });
  }
};

// Only status 200 yields a body; other statuses, further 2xx ones included, become error text just
// like a transport failure.
std::expected<std::string, std::string> fetch(const core::net::HttpClient& client, const std::string& url) {
  core::net::HttpRequest request{.url = url};
  // A running fetch does not look at the Stopper, so at shutdown main's join waits for it to end.
  // One pass makes up to two fetches.
  request.overall_timeout = std::chrono::seconds(10);
  auto response = client.perform(request);
  if (!response) return std::unexpected(response.error().display());
  if (response->status != 200) return std::unexpected("status " + std::to_string(response->status));
  return bytes_text(response->body);
}

// What the relay extends under: how many next hops the held directory lists and which
// revocation list it holds. A line is written whenever a pass changes it, so an operator (and
// a check) sees a revocation or a new listing take effect.
struct Standing {
  // The defaults mean no next hops and no list, the same as before the first pass, so a pass that
  // brings neither writes no line.
  std::size_t listed = 0;
  std::optional<std::uint64_t> list_seq;
  bool operator==(const Standing&) const = default;
};

Standing standing_of(const RelayServerConfig& config) {
  Standing out;
  {
    // The lock covers only the reading of the size. Before a directory has been applied there are
    // no entries and the count stays 0.
    std::shared_lock guard(config.directory->lock);
    if (config.directory->entries) out.listed = config.directory->entries->size();
  }
  out.list_seq = current_revocation_seq(*config.revocations);
  return out;
}

// With 12 relays and list 7 the text is "next hops: 12 listed relays; revocation list seq 7";
// without a list it ends in "none".
std::string standing_text(const Standing& standing) {
  return "next hops: " + std::to_string(standing.listed) + " listed relays; revocation list " +
         (standing.list_seq ? "seq " + std::to_string(*standing.list_seq) : std::string("none"));
}

// Runs on its own thread until stopped. config is a copy, but its directory and revocations are
// pointers, so what is applied here reaches the same objects that main handed to the server.
void refresh_loop(const Options& options, RelayServerConfig config, Stopper& stopper) {
  core::net::HttpClientOptions client_options;
  if (options.directory_pin) {
    const auto pin = api::base64_decode(*options.directory_pin);
    core::net::CertificatePin bytes{};
    // The decoded pin must have exactly the length of a CertificatePin. A wrong one ends this
    // thread rather than fetching without the pin; the relay itself runs on with an empty next-hop
    // table.
    if (pin && pin->size() == bytes.size()) {
      std::copy(pin->begin(), pin->end(), bytes.begin());
      client_options.verifier = core::net::build_server_verifier(bytes);
    } else {
      std::cerr << "venlox-relay: --directory-pin is not the base64 of a SHA-256; the directory is not fetched\n";
      return;
    }
  }
  core::net::HttpClient client(client_options);
  const std::string& url = *options.directory_url;
  const std::string& key = *options.directory_key;
  Standing told;
  for (;;) {
    // Declared inside the loop, so a failed fetch or a body that does not verify leaves it empty
    // instead of carrying over the end from the pass before.
    std::optional<std::int64_t> expires_at;  // of the directory this pass read
    auto body = fetch(client, url);
    if (!body) {
      std::cerr << "venlox-relay: directory fetch failed: " << body.error() << "\n";
    } else {
      // One reading serves both apply calls, so the directory and the revocation list are judged
      // at the same moment. The wait below takes a new one, since the fetches may have used up
      // seconds.
      const std::int64_t now = unix_now();
      // A refusal is only logged and does not end the pass: if the envelope verifies below, the
      // revocation list it names is still fetched and applied.
      if (auto applied = apply_directory(*config.directory, *body, key, now); !applied)
        std::cerr << "venlox-relay: next-hop directory unusable (" << applied.error().display() << ")\n";
      // The anchor and the expiry are read from the verified payload, never from the raw body, so
      // the path fetched next and the sequence number asked for come from signed content.
      const auto payload = verify_envelope(*body, key);
      std::optional<RevocationAnchorRef> anchor;
      if (payload) {
        const std::string text = bytes_text(*payload);
        anchor = directory_revocation_anchor(text);
        // A directory without its end takes the wait of a failed pass, as an expired one does.
        if (const auto directory = api::read_wire_text_with_defaults<api::RelayDirectory>(text))
          expires_at = directory->expires_at;
      }
      if (anchor) {
        // The address is built from the directory's own URL and the anchor's path. If the fetch
        // fails or the list is refused, a line is logged and the pass goes on to its report and
        // its wait.
        auto list = fetch(client, revocation_list_url(url, anchor->path));
        if (!list) {
          std::cerr << "venlox-relay: revocation evidence unusable (revocation list fetch failed: " << list.error() << ")\n";
        } else if (auto seq = apply_signed(*config.revocations, *list, now, anchor->seq); !seq) {
          std::cerr << "venlox-relay: revocation evidence unusable (" << seq.error().display() << ")\n";
        }
      }
      // Read back from the shared objects after both apply calls, so the line tells what is really
      // held rather than what was fetched. A failed directory fetch skips it.
      if (const Standing now_standing = standing_of(config); now_standing != told) {
        told = now_standing;
        std::cerr << "venlox-relay: " << standing_text(told) << "\n" << std::flush;
      }
    }
    // This is the only way out of the loop: a stop during the wait makes sleep return false.
    if (!stopper.sleep(wait_after_pass(expires_at, unix_now(), random_byte()))) return;
  }
}

// ---- what the program reports ----

// The counters as stats.json holds them; the refusals by their code, as a text key.
struct StatsReport {
  std::uint64_t streams = 0;
  std::uint64_t exits = 0;
  std::uint64_t extends = 0;
  std::uint64_t parks = 0;
  // Starts as an object, so it would be written as {} and not null if no code were added. The
  // ordered type keeps the codes in numeric order, where a sorted text key would put "10" before
  // "2".
  nlohmann::ordered_json refusals = nlohmann::ordered_json::object();
};
// These names are the keys in stats.json, and a field left out of this table does not reach the
// file.
constexpr api::WireField<StatsReport> kStatsReportFields[] = {
    api::field<&StatsReport::streams>("streams"), api::field<&StatsReport::exits>("exits"),
    api::field<&StatsReport::extends>("extends"), api::field<&StatsReport::parks>("parks"),
    api::field<&StatsReport::refusals>("refusals")};
constexpr api::WireRecord<StatsReport> kStatsReport{"struct StatsReport", kStatsReportFields, api::WireForms::object};
// to_wire_json is given only the report. The type_identity argument picks this overload and brings
// this namespace into the lookup, so the function must stay beside its type.
const api::WireRecord<StatsReport>& wire_record(std::type_identity<StatsReport>) { return kStatsReport; }

// The peers parked here, as parked.json holds them: each one's certificate in base64.
struct ParkedReport {
  std::vector<std::string> parked;
};
constexpr api::WireField<ParkedReport> kParkedReportFields[] = {api::field<&ParkedReport::parked>("parked")};
constexpr api::WireRecord<ParkedReport> kParkedReport{"struct ParkedReport", kParkedReportFields, api::WireForms::object};
const api::WireRecord<ParkedReport>& wire_record(std::type_identity<ParkedReport>) { return kParkedReport; }

// The counters are loaded one after another while the server runs, so a text may mix values from
// slightly different moments.
std::string stats_text(const RelayServerState& state) {
  StatsReport report{.streams = state.stats.streams.load(),
                     .exits = state.stats.exits.load(),
                     .extends = state.stats.extends.load(),
                     .parks = state.stats.parks.load()};
  // Index 0 is left out. With an array of four the keys are "1", "2" and "3", and a code with no
  // refusals is still written, as 0.
  for (std::size_t code = 1; code < state.stats.refusals.size(); ++code)
    report.refusals[std::to_string(code)] = state.stats.refusals[code].load();
  return api::to_wire_json(report).dump() + "\n";
}

// Peers keep the order in which parked_leaves gives them. report_loop compares whole texts, so the
// same peers in another order count as a change.
std::string parked_text(RelayServerState& state) {
  ParkedReport report;
  for (const auto& leaf : parked_leaves(*state.parks)) report.parked.push_back(api::base64_encode(*leaf));
  return api::to_wire_json(report).dump() + "\n";
}

void report_loop(const fs::path& dir, RelayServerState& state, Stopper& stopper) {
  // Both start empty while the report texts end in a newline, so the first pass writes both files,
  // even with all counters at 0.
  std::string last_stats;
  std::string last_parked;
  auto write_changed = [&] {
    const std::string stats = stats_text(state);
    // The remembered text moves on only after a successful write, so a failed one is tried again a
    // second later.
    if (stats != last_stats && write_atomically(dir / "stats.json", stats)) last_stats = stats;
    const std::string parked = parked_text(state);
    if (parked != last_parked && write_atomically(dir / "parked.json", parked)) last_parked = parked;
  };
  write_changed();
  while (stopper.sleep(std::chrono::seconds(1))) write_changed();
  // main sets stop after the server has wound down, so this last write holds the final counters.
  write_changed();
}

}  // namespace

// Prepares the folder, identity and configuration, blocks the signals, starts the server and its
// helper threads, then waits for a signal and takes everything down in an order that keeps shared
// state alive for its users.
int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  std::error_code error;
  fs::create_directories(options.state_dir, error);
  if (error || !fs::is_directory(options.state_dir)) {
    std::cerr << "venlox-relay: cannot use the state folder " << options.state_dir << "\n";
    return 1;
  }
  // Asked for also when the folder was there before, because the relay's private key is kept in
  // it.
  fs::permissions(options.state_dir, fs::perms::owner_all, fs::perm_options::replace, error);

  auto listen = parse_socket_address(options.listen);
  if (!listen) usage_error("--listen needs IP:PORT");
  // A port chosen by the system at the first start is kept, so the address stays.
  const fs::path kept_port = options.state_dir / "listen-port";
  if (listen->port() == 0) {
    if (auto text = read_file(kept_port)) {
      try {
        // stoul stops at the newline, so "40123\n" gives 40123. A missing file, a text without a
        // number or a value out of range leaves port 0, and the system chooses again.
        const unsigned long port = std::stoul(*text);
        if (port > 0 && port < 65536) listen->port(static_cast<unsigned short>(port));
      } catch (const std::exception&) {
      }
    }
  }

  const RelayCertificate identity = load_or_make_identity(options.state_dir);
  RelayServerConfig config = options.caps;
  config.certificate_der = identity.certificate_der;
  config.private_key_der = identity.private_key_der;
  for (const auto& text : options.exit_allow) {
    auto entry = parse_allow_entry(text);
    if (!entry) usage_error("--exit-allow " + text + " is not an entry");
    config.exit_allowlist.push_back(*entry);
  }
  for (const auto& text : options.host_overrides) {
    // The first equals sign splits the text. make_address takes literal addresses only, so a host
    // name on the right is refused, not looked up.
    const auto eq = text.find('=');
    boost::system::error_code bad;
    const auto address = eq == std::string::npos ? boost::asio::ip::address{}
                                                 : boost::asio::ip::make_address(text.substr(eq + 1), bad);
    // When there is no equals sign make_address is not called and bad stays clear, so that case
    // needs its own test.
    if (eq == std::string::npos || eq == 0 || bad) usage_error("--host-override needs NAME=IP");
    config.host_overrides.emplace(text.substr(0, eq), address);
  }
  config.directory = new_next_hop_directory();
  config.revocations = new_revocation_set(options.directory_key);
  // parse ties the key to a directory URL, so without it no refresh thread would fill the next-hop
  // table and extending stays off.
  config.extend_enabled = options.directory_key.has_value();
  if (options.anchor_log_key) {
    auto text = read_file(*options.anchor_log_key);
    // A file that cannot be read becomes an empty text and goes through the same parser. Trailing
    // blanks, such as the final newline of a text file, are removed first.
    std::string hex = text ? *text : std::string();
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.pop_back();
    auto key = brindle::parse_public_key_hex(hex);
    if (!key) {
      std::cerr << "venlox-relay: --anchor-log-key does not hold a log key\n";
      return 1;
    }
    config.anchor = AnchorRequirement{*options.anchor_mode == "required" ? AnchorMode::Required : AnchorMode::WhenOffered,
                                      AnchorPolicy{*key, *options.anchor_max_age}};
  }

  // SIGTERM and SIGINT are taken by the waiting main thread alone.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Must come before the pool: new threads inherit this mask. Otherwise a signal could land on one
  // of them and end the process at once, without the drain. A signal that arrives during startup
  // stays pending until sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a closed pipe or socket then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  boost::asio::thread_pool pool(4);
  auto server = start_relay_server(pool.get_executor(), config, *listen);
  if (!server) {
    std::cerr << "venlox-relay: " << server.error() << "\n";
    return 1;
  }
  // Asked of the running server, because with port 0 only the bound endpoint knows the port the
  // system chose.
  const auto bound = (*server)->local_endpoint();
  // Written also when --listen named a port, so a later start with port 0 returns to the port used
  // last.
  write_atomically(kept_port, std::to_string(bound.port()) + "\n");
  // SHA-256 over the whole DER certificate, the same digest from which extend_to in client.cpp
  // takes the fingerprint of a next hop.
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, identity.certificate_der);
  const std::string line = api::to_wire_json(api::RelayPortFile{.addr = socket_address_text(bound),
                                                                .cert_b64 = api::base64_encode(identity.certificate_der),
                                                                .cert_sha256_b64 = api::base64_encode(digest)})
                               .dump() +
                           "\n";
  if (options.port_file && !write_atomically(*options.port_file, line)) {
    std::cerr << "venlox-relay: cannot write the port file\n";
    return 1;
  }
  // Comes after the server has started, so a program reading this line can connect at once. The
  // flush matters when the output is a pipe, where the line would otherwise stay in the buffer.
  std::cout << line << std::flush;

  Stopper stopper;
  // Uses the server's state by reference, so it must be joined before the server is released
  // below.
  std::thread reporter([&] { report_loop(options.state_dir, *(*server)->state(), stopper); });
  std::thread refresher;
  if (options.directory_url) refresher = std::thread([&] { refresh_loop(options, config, stopper); });

  int received = 0;
  sigwait(&signals, &received);
  (*server)->stop();
  (*server)->wait_stopped();
  {
    // Set only after wait_stopped, so the reporter goes on writing during the drain and its last
    // pass sees the end of it.
    std::lock_guard guard(stopper.lock);
    stopper.stop = true;
  }
  stopper.changed.notify_all();
  // Without a directory this thread was never started, and joining it would throw.
  if (refresher.joinable()) refresher.join();
  reporter.join();
  // The server runs on the pool's executor and is released first, because join returns only when
  // the pool has no work left.
  server->reset();
  pool.join();
  return 0;
}
