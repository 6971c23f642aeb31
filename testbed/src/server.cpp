/*
 * Starts, describes and stops the whole testbed: the HTTPS and plain HTTP ports of the API, the
 * web site's port, the file host's port and, if asked for, HTTP/3. Server::start first settles
 * ports, keys and certificates, then loads the stored state into a heap-allocated Impl, and only
 * then spawns the accept loops, so no request meets half-loaded state. Everything that serves
 * requests refers back to that one Impl. The work runs on the caller's io_context, and stop()
 * posts the shutdown to it.
 */
#include "venlox/testbed/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>

#include <fmt/format.h>

#include "file_host_listener.hpp"
#include "h3_listener.hpp"
#include "http_connection.hpp"
#include "kept_port_marks.hpp"
#include "listener.hpp"
#include "side_port.hpp"
#include "venlox/testbed/encoding.hpp"
#include "venlox/testbed/object_store.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/startup.hpp"

namespace venlox::testbed {

namespace asio = boost::asio;
using asio::ip::tcp;

// Owns everything the running server uses. The accept loops, the timer and the HTTP/3 callbacks
// hold plain references or pointers into it, so it must stay at one address and outlive their work
// on the io_context.
struct Server::Impl {
  Impl(asio::io_context& io, const ServerOptions& options, TlsIdentity identity, TlsIdentity files_identity,
       tcp::acceptor https, tcp::acceptor http, tcp::acceptor web, tcp::acceptor files)
      : io(io),
        identity(std::move(identity)),
        files_identity(std::move(files_identity)),
        state(options.state_dir),
        https_acceptor(std::move(https)),
        http_acceptor(std::move(http)),
        web_acceptor(std::move(web)),
        files_acceptor(std::move(files)) {}

  asio::io_context& io;
  // The HTTPS and web site ports present this identity, as does HTTP/3; the file host has a
  // separate one, with its own TLS context below.
  TlsIdentity identity;
  TlsIdentity files_identity;
  asio::ssl::context tls_context{asio::ssl::context::tls_server};
  asio::ssl::context files_tls_context{asio::ssl::context::tls_server};
  // Declaration order matters from here on: each pipeline is built from a route table and the
  // state, so both must be declared before it. Destruction runs in reverse, so the HTTP/3 listener
  // goes before the pipeline and state it was started with.
  RouteTable routes;
  ServerState state;
  RequestPipeline pipeline{routes, state};
  RouteTable web_routes;
  // Has its own routes but the same state as the API pipeline, so a change made through one port
  // shows on the other.
  RequestPipeline web_pipeline{web_routes, state, RequestPipeline::WebSite{}};
  tcp::acceptor https_acceptor;
  tcp::acceptor http_acceptor;
  tcp::acceptor web_acceptor;
  tcp::acceptor files_acceptor;
  // Shared by all four TCP accept loops, so that one stop_all() in stop() covers them all.
  std::shared_ptr<ConnectionRegistry> connections = std::make_shared<ConnectionRegistry>();
  std::unique_ptr<H3Listener> h3;
  // Problems that did not prevent the start, gathered while starting and handed out by warnings().
  std::vector<std::string> warnings;
  // The periodic publish of the stand-in log (none when it publishes only on demand).
  std::unique_ptr<asio::steady_timer> tlog_timer;
  // Zero means no periodic publishing; start() then leaves the timer null.
  std::chrono::seconds tlog_every{0};
  // Set by stop() and read by the timer's handler, both on the io_context.
  bool stopping = false;
};

namespace {

// The port asked for on the command line, else the one kept from the first start, else
// one the system chooses. A kept port that is taken is an error that says so: the program
// that joined this testbed knows it by that port.
std::expected<tcp::acceptor, std::string> listen_on_port(asio::io_context& io, std::uint16_t asked,
                                                         std::uint16_t kept, const std::filesystem::path& state_dir) {
  return listen_on_asked_or_kept(io, asked, kept, [&](const std::string& error) {
    return fmt::format(
        "{}; that port was chosen on this testbed's first start and is kept in {} so the program that joined it "
        "finds it again. Another testbed on {} may still be running: stop it (or whatever holds the port), or "
        "delete that file to choose new ports (the program must then join again)",
        error, kept_ports_file(state_dir).string(), state_dir.string());
  });
}

// Whether the UDP port of that number on loopback is free now. HTTP/3 answers on the HTTPS
// port's number, which the system chose for TCP alone: another program may hold it for UDP.
bool udp_port_free(asio::io_context& io, std::uint16_t port) {
  // The probe closes when this returns, which frees the port again. The answer is therefore a
  // snapshot and reserves nothing: H3Listener::start can still find the port taken, and reports
  // that itself.
  asio::ip::udp::socket probe(io);
  boost::system::error_code error;
  probe.open(asio::ip::udp::v4(), error);
  if (!error) probe.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  return !error;
}

// The HTTPS listener; a port the system chooses is chosen again (a few times) while its
// number is taken for UDP, so that HTTP/3 can answer beside it. Still taken after that:
// standard error says why HTTP/3 cannot start beside it.
std::expected<tcp::acceptor, std::string> listen_for_https(asio::io_context& io, std::uint16_t asked,
                                                           std::uint16_t kept, const std::filesystem::path& state_dir,
                                                           bool with_http3) {
  auto acceptor = listen_on_port(io, asked, kept, state_dir);
  // Only a port the system chose may be swapped for another. One that was asked for or kept is
  // returned as it is, since others may already know it by number.
  if (!acceptor || !with_http3 || asked != 0 || kept != 0) return acceptor;
  constexpr int kAttempts = 20;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Success hands back the acceptor that is already listening, so the TCP side of the number is
    // held throughout.
    if (udp_port_free(io, acceptor->local_endpoint().port())) return acceptor;
    // The new acceptor is opened before the assignment drops the old one, so the system cannot
    // hand out the rejected number again straight away.
    acceptor = listen_on_port(io, asked, kept, state_dir);
    if (!acceptor) return acceptor;
  }
  // The loop checks 20 ports and draws a new one after each failure, so the port drawn last, the
  // 21st, has not been checked until here.
  if (!udp_port_free(io, acceptor->local_endpoint().port())) {
    fmt::print(stderr, "venlox-testbed: warning: no HTTPS port was free for UDP as well after {} tries; HTTP/3 cannot listen on {}\n",
               kAttempts, acceptor->local_endpoint().port());
  }
  return acceptor;
}

}  // namespace

namespace {

// Publishes the trees that grew, then waits for the next round; stop() cancels the wait.
void schedule_tlog_publish(Server::Impl& impl) {
  // Sets the timer for a single wait; the handler calls this function again, which makes the
  // rounds repeat. The wait starts after publishing ends, so rounds never overlap and a slow
  // publish moves the later ones back.
  impl.tlog_timer->expires_after(impl.tlog_every);
  impl.tlog_timer->async_wait([&impl](const boost::system::error_code& error) {
    // Both tests are needed. Cancelling gives an error to a wait still pending, but a handler
    // already queued when stop() ran arrives without one, and only the flag keeps it from setting
    // the timer again.
    if (error || impl.stopping) return;
    publish_every_tree(impl.state);
    schedule_tlog_publish(impl);
  });
}

}  // namespace

// Any failure before the accept loops are spawned returns an error, and the acceptors opened so
// far close as their owners are destroyed. Problems the testbed can run with go to the warnings
// instead.
std::expected<std::unique_ptr<Server>, std::string> Server::start(asio::io_context& io, ServerOptions options) {
  // Must come first: it readies the state folder that the later steps read and write, and installs
  // the TLS provider before Impl creates its TLS contexts.
  auto identity = prepare_stand_in(options.state_dir);
  if (!identity) return std::unexpected(identity.error());
  std::vector<std::string> warnings;
  const KeptPortsRead kept = read_kept_ports(options.state_dir);
  // A kept-ports file that has a problem does not stop the start. Where no ports were read from
  // it, 0 is passed on as the kept port, which leaves the choice to the asked port or the system.
  if (kept.problem) warnings.push_back(*kept.problem);
  auto https = listen_for_https(io, options.https_port, kept.ports ? kept.ports->https_port : 0, options.state_dir,
                                options.http3);
  if (!https) return std::unexpected(https.error());
  auto http = listen_on_port(io, options.http_port, kept.ports ? kept.ports->http_port : 0, options.state_dir);
  if (!http) return std::unexpected(http.error());
  auto web = listen_on_port(io, options.web_port, kept.ports ? kept.ports->web_port : 0, options.state_dir);
  if (!web) return std::unexpected(web.error());
  auto files = listen_on_port(io, options.files_port, kept.ports ? kept.ports->files_port : 0, options.state_dir);
  if (!files) return std::unexpected(files.error());
  // Written when there is no record, or when the record lacks the web or file host port. Otherwise
  // it is left alone, so a different port asked for on one start does not replace the kept one:
  // with 5000 kept and 6000 asked, this run uses 6000 and the file still says 5000.
  if (!kept.ports || kept.ports->web_port == 0 || kept.ports->files_port == 0) {
    const KeptPorts chosen{https->local_endpoint().port(), http->local_endpoint().port(), web->local_endpoint().port(),
                           files->local_endpoint().port()};
    // Failing to save is an error rather than a warning, because the next start could not come
    // back on the same ports.
    if (auto saved = keep_ports(options.state_dir, chosen); !saved) return std::unexpected(saved.error());
  }
  // Marked at every start, so that a mark lost with /tmp is made again.
  for (const std::uint16_t port : {https->local_endpoint().port(), http->local_endpoint().port(),
                                   web->local_endpoint().port(), files->local_endpoint().port()}) {
    if (auto marked = mark_kept_port(kept_port_marks_dir(), port, options.state_dir); !marked)
      warnings.push_back("another stand-in may draw a kept port while this one is down: " + marked.error());
  }
  // This key is the deployment's identity, and its public half goes into the join link. It is
  // loaded again on later starts, so the same folder keeps the same identity.
  auto identity_key = load_or_create_identity_key(options.state_dir);
  if (!identity_key) return std::unexpected(identity_key.error());
  // The clock starts unmoved; the object store beside the testbed reads it from the folder.
  if (auto clock = write_clock_offset(options.state_dir, std::chrono::seconds(0)); !clock) {
    return std::unexpected(clock.error());
  }

  // The file host gets a certificate for its own names, separate from the one prepare_stand_in
  // returned.
  auto files_identity = load_or_create_tls_identity(options.state_dir, file_host_tls_names());
  if (!files_identity) return std::unexpected(fmt::format("the file host's certificate: {}", files_identity.error()));

  // From here the acceptors and identities belong to Impl, and the moved-from locals must not be
  // used again; later code reads the ports from impl's acceptors.
  auto impl = std::make_unique<Impl>(io, options, std::move(*identity), std::move(*files_identity), std::move(*https),
                                     std::move(*http), std::move(*web), std::move(*files));
  impl->state.deployment.identity = std::move(*identity_key);
  LoadedWorld world = impl->state.world_store.load();
  // A problem with the saved world is only a warning, and whatever world load() returned is used.
  // The transparency log, the relay directory and the file host's files are stricter: failing to
  // load any of them ends the start.
  if (world.problem) warnings.push_back(*world.problem);
  impl->state.ds = std::move(world.world);
  // The log is given the current time in milliseconds since the epoch, taken from the testbed's
  // own clock, which starts with no offset.
  auto tlog = load_or_create_tlog(options.state_dir, options.tlog_key_dir, static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(impl->state.clock.now().time_since_epoch()).count()));
  if (!tlog) return std::unexpected(fmt::format("the transparency log: {}", tlog.error()));
  impl->state.tlog = std::move(*tlog);
  auto relay_directory = load_or_create_relay_directory(options.state_dir);
  if (!relay_directory) return std::unexpected(fmt::format("the relay directory: {}", relay_directory.error()));
  impl->state.relay_directory = std::move(*relay_directory);
  auto hosted = impl->state.file_store.load();
  if (!hosted) return std::unexpected(fmt::format("the file host's files: {}", hosted.error()));
  impl->state.files.files = std::move(*hosted);
  impl->warnings = std::move(warnings);
  impl->state.certificate_sha256 = impl->identity.certificate_sha256;
  // The TLS group option applies to this context, which the HTTPS and web site ports share. The
  // file host's context is configured with an empty group list whatever the option says.
  if (auto tls = configure_tls(impl->tls_context, impl->identity, options.tls_groups); !tls) return std::unexpected(tls.error());
  if (auto tls = configure_tls(impl->files_tls_context, impl->files_identity, ""); !tls) return std::unexpected(tls.error());
  // Both tables are filled before any listener can pass a request to them, including HTTP/3, which
  // starts next.
  register_all_routes(impl->routes);
  register_web_site_pages(impl->web_routes);
  if (options.http3) {
    // HTTP/3 uses the number of the HTTPS port actually opened, not the one in the options, which
    // may be 0. It answers through the same pipeline as HTTPS. If it was asked for and cannot
    // start, the whole start fails.
    auto h3 = H3Listener::start(io, impl->https_acceptor.local_endpoint().port(), impl->identity, impl->pipeline,
                                impl->state);
    if (!h3) return std::unexpected(h3.error());
    impl->h3 = std::move(*h3);
    // Tells clients that HTTP/3 answers on the same host at this port, and that they may remember
    // it for 86400 seconds, one day. With port 8443 the text is h3=":8443"; ma=86400. It is set
    // only once the listener has started, so HTTP/3 is not advertised when it is off.
    impl->state.alt_svc = fmt::format("h3=\":{}\"; ma=86400", impl->https_acceptor.local_endpoint().port());
    // These two callbacks let code that sees only the state reach the HTTP/3 connections. They
    // hold a raw pointer to the listener Impl owns, so they must not be called after Impl is gone,
    // and they stay unset when HTTP/3 is off.
    impl->state.close_connections = [h3 = impl->h3.get()] { h3->close_connections(); };
    impl->state.h3_connections_quiet = [h3 = impl->h3.get()](std::chrono::nanoseconds margin) {
      return h3->connections_quiet(margin);
    };
  }

  // Impl sits on the heap, so this reference stays good when the unique_ptr moves into the Server
  // at the end. The lambdas below capture it, not the local pointer.
  Impl& self = *impl;
  // The serve functions differ in what answers: the API pipeline, the web site pipeline, or the
  // file host's files with no route table at all.
  auto serve_https = [&self](TlsStream& stream, TrackedConnection&) { return serve_https_requests(stream, self.pipeline); };
  auto serve_web = [&self](TlsStream& stream, TrackedConnection&) {
    return serve_https_requests(stream, self.web_pipeline);
  };
  auto serve_files = [&self](TlsStream& stream, TrackedConnection&) {
    return serve_file_host_requests(stream, self.state.files);
  };
  // Plain HTTP uses the same pipeline as HTTPS, so both ports offer the same routes.
  auto serve_http = [&self](tcp::socket socket, ConnectionRegistry::EntryPtr entry) {
    return serve_plain_connection(std::move(socket), self.connections, std::move(entry), self.pipeline);
  };
  // Spawning only queues the accept loops; they run when the caller runs the io_context.
  // Connections made before that wait in the listening sockets' backlog. Nothing after this point
  // returns an error, so a loop is never left running on an Impl that a failed start destroys.
  asio::co_spawn(io, accept_tls_connections(self.https_acceptor, self.tls_context, self.connections, serve_https),
                 asio::detached);
  asio::co_spawn(io, accept_connections(self.http_acceptor, self.connections, serve_http), asio::detached);
  asio::co_spawn(io, accept_tls_connections(self.web_acceptor, self.tls_context, self.connections, serve_web),
                 asio::detached);
  asio::co_spawn(io, accept_tls_connections(self.files_acceptor, self.files_tls_context, self.connections, serve_files),
                 asio::detached);
  if (options.tlog_publish_every.count() > 0) {
    self.tlog_every = options.tlog_publish_every;
    // The first publish comes one full interval after the io_context starts to run it, not at
    // once.
    self.tlog_timer = std::make_unique<asio::steady_timer>(io);
    schedule_tlog_publish(self);
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

// The four port getters ask the open acceptor, so they give the real number even when the system
// chose it. They must not be called once stop() has closed the acceptors, because local_endpoint()
// throws on a closed one; startup_line() relies on them too.
std::uint16_t Server::https_port() const { return impl_->https_acceptor.local_endpoint().port(); }
std::uint16_t Server::http_port() const { return impl_->http_acceptor.local_endpoint().port(); }
std::uint16_t Server::web_port() const { return impl_->web_acceptor.local_endpoint().port(); }
std::uint16_t Server::files_port() const { return impl_->files_acceptor.local_endpoint().port(); }
const TlsIdentity& Server::tls_identity() const { return impl_->identity; }
const TlsIdentity& Server::file_host_identity() const { return impl_->files_identity; }
RouteTable& Server::routes() { return impl_->routes; }
ServerState& Server::state() { return impl_->state; }

// Gathers what a program needs to find and join this testbed. The certificate digest appears as
// hex and as base64, and the join link carries the HTTPS port, the deployment's public key and
// that same digest. The log's address uses the plain HTTP port on loopback. A key whose owner is
// not loaded becomes an empty text.
api::TestbedStartupLine Server::startup_line() const {
  const auto& digest = impl_->identity.certificate_sha256;
  return api::TestbedStartupLine{
      .https_port = https_port(),
      .http_port = http_port(),
      .web_port = web_port(),
      .files_port = files_port(),
      .cert_sha256 = to_hex(digest),
      .cert_sha256_b64 = to_base64(digest),
      .join_link = join_link_for(https_port(), impl_->state.deployment.identity.public_key, digest),
      .tlog_url = fmt::format("http://127.0.0.1:{}/tlog", http_port()),
      .tlog_root_key = impl_->state.tlog ? tlog_hex(impl_->state.tlog->root.public_key) : std::string(),
      .tlog_log_key = impl_->state.tlog ? tlog_hex(impl_->state.tlog->log.public_key) : std::string(),
      .relay_directory_key =
          impl_->state.relay_directory ? relay_directory_key_text(*impl_->state.relay_directory) : std::string()};
}

nlohmann::ordered_json Server::startup_record() const { return api::to_wire_json(startup_line()); }

const std::vector<std::string>& Server::warnings() const { return impl_->warnings; }
std::uint64_t Server::accept_pauses() const { return impl_->connections->accept_pauses(); }

// Returns at once; the closing happens later, when the io_context runs the posted work. Posting
// keeps it from running inside the caller, which may be on another thread, and the accept loops
// use the same objects. The Server must stay alive until that work has run, since it holds a raw
// pointer.
void Server::stop() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    // Acceptors close first, so no new connection comes in while stop_all() ends the open ones.
    // Close errors are ignored because the shutdown goes on regardless.
    impl->https_acceptor.close(ignored);
    impl->http_acceptor.close(ignored);
    impl->web_acceptor.close(ignored);
    impl->files_acceptor.close(ignored);
    impl->connections->stop_all();
    if (impl->h3) impl->h3->stop();
    // Set before the cancel, so a timer handler that is already queued sees it and does not start
    // another round.
    impl->stopping = true;
    if (impl->tlog_timer) impl->tlog_timer->cancel();
  });
}

}  // namespace venlox::testbed
