#include "venlox/core/net/send_request.hpp"

#include <netdb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/core/net/alt_svc.hpp"
#include "venlox/core/net/connection_pool.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core::net {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// (Closures with owning captures are named locals here and below: g++ 12 mishandles such
// temporaries inside co_await expressions.)
template <class T, class Fn>
asio::awaitable<T> blocking_call(asio::thread_pool& pool, Fn fn) {
  auto executor = co_await asio::this_coro::executor;
  auto initiation = [&pool, executor](auto handler, Fn work) {
    asio::post(pool, [handler = std::move(handler), work = std::move(work), executor]() mutable {
      T result = work();
      asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  auto work_call =
      asio::async_initiate<decltype(asio::use_awaitable), void(T)>(initiation, asio::use_awaitable, std::move(fn));
  T result = co_await std::move(work_call);
  co_return result;
}

// The plan when HTTP/3 may be tried for this request (step 1), else nothing.
std::optional<H3Plan> h3_plan(Http3Transport& transport, const HttpRequest& request, const SendOptions& options) {
  if (!transport.settings.http3_enabled || options.tcp_only) return std::nullopt;
  auto url = parse_url(request.url);
  if (!url || url->scheme != "https" || url->host.empty() || !url->port) return std::nullopt;
  if (std::holds_alternative<StreamingBody>(request.body)) return std::nullopt;
  const std::string origin = url->origin();
  if (!options.assume_h3) {
    std::lock_guard lock(transport.path_memory_mutex);
    if (!alt_svc_announced(transport.path_memory, origin, unix_time_secs())) return std::nullopt;
  }
  return H3Plan{.host = url->host, .origin = origin, .port = *url->port, .url = *url};
}

// The body sent over HTTP/3, read in place: the request outlives the attempt (a TCP
// fallback sends the same bytes) and the stream keeps its own copy for sending.
const crypto::Bytes& h3_body(const HttpRequest& request) {
  static const crypto::Bytes kNoBody;
  const auto* bytes = std::get_if<crypto::Bytes>(&request.body);
  return bytes ? *bytes : kNoBody;
}

// The system resolver, on the blocking pool: the first IPv4 address, else the first one. An
// address written as one needs no resolver and no trip to the pool (the resolver would
// give back the same address, after asking the kernel for the interfaces to sort it by).
asio::awaitable<std::optional<udp::endpoint>> resolve(Http3Transport& transport, const std::string& host,
                                                      std::uint16_t port) {
  boost::system::error_code not_literal;
  const auto literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) co_return udp::endpoint(literal, port);
  auto lookup = [host, port]() -> std::optional<udp::endpoint> {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
      return std::nullopt;
    }
    std::optional<udp::endpoint> first, first_v4;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      udp::endpoint endpoint;
      if (a->ai_addrlen > endpoint.capacity()) continue;
      std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
      endpoint.resize(a->ai_addrlen);
      if (!first) first = endpoint;
      if (!first_v4 && a->ai_family == AF_INET) first_v4 = endpoint;
    }
    freeaddrinfo(found);
    return first_v4 ? first_v4 : first;
  };
  auto lookup_call = blocking_call<std::optional<udp::endpoint>>(transport.blocking, std::move(lookup));
  auto found = co_await std::move(lookup_call);
  co_return found;
}

// Waits for a usable handle at most `limit`; the slot is looked at first, so a usable
// slot is taken even when no time is left.
asio::awaitable<std::shared_ptr<H3Handle>> wait_connection_for(std::shared_ptr<ConnectionSlot> slot, bool accept_early,
                                                               std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const SlotValue now = slot->current();
  if (now.state == SlotState::Ready || (accept_early && now.state == SlotState::EarlyReady)) co_return now.handle;
  if (now.state == SlotState::Failed || limit <= std::chrono::nanoseconds::zero()) co_return nullptr;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto racing = wait_connection(slot, accept_early) || timer.async_wait(asio::use_awaitable);
  auto racing_joined = await_join(std::move(racing));
  auto result = co_await std::move(racing_joined);
  if (result.index() == 0) co_return std::get<0>(result);
  co_return nullptr;
}

asio::awaitable<std::expected<HttpResponse, SendError>> send_tcp(Http3Transport& transport, const HttpClient& client,
                                                                 const HttpRequest& request) {
  auto perform = [&client, &request] { return client.perform(request); };
  auto perform_call = blocking_call<std::expected<BufferedResponse, SendError>>(transport.blocking, std::move(perform));
  auto result = co_await std::move(perform_call);
  if (!result) co_return std::unexpected(std::move(result.error()));
  std::shared_ptr<ResponseBody> body;
  if (result->body_error) {
    body = std::make_shared<RefusedBody>(std::move(*result->body_error));
  } else {
    body = std::make_shared<BufferedBody>(std::move(result->body));
  }
  HttpResponse response{.status = result->status,
                        .headers = std::move(result->headers),
                        .body = std::move(body),
                        .http_version = std::move(result->http_version)};
  co_return response;
}

void learn_from(Http3Transport& transport, const HttpRequest& request, const SendOptions& options,
                const HttpResponse& response) {
  if (options.tcp_only) return;
  auto url = parse_url(request.url);
  if (!url || url->scheme != "https" || !url->port) return;
  auto value = response.header("alt-svc");
  if (!value) return;
  std::lock_guard lock(transport.path_memory_mutex);
  if (apply_alt_svc(transport.path_memory, url->origin(), *url->port, *value, unix_time_secs())) {
    save_path_memory(transport.path_memory);
  }
}

// Steps 2 to 8: the HTTP/3 attempt. Nothing means "use TCP"; an error is final.
asio::awaitable<std::optional<std::expected<HttpResponse, SendError>>> try_h3(std::shared_ptr<Http3Transport> transport,
                                                                               const HttpRequest& request,
                                                                               const SendOptions& options,
                                                                               const H3Plan& plan) {
  using Result = std::optional<std::expected<HttpResponse, SendError>>;
  auto server = co_await resolve(*transport, plan.host, plan.port);
  if (!server) co_return Result{};
  auto local = local_address(*server);
  if (!local) co_return Result{};
  const NetworkId network = network_id(*transport, *local);
  if (note_network(*transport, network)) co_await migrate_endpoints(*transport);

  std::uint64_t budget_ms = 0;
  {
    std::lock_guard lock(transport->path_memory_mutex);
    const auto& paths = transport->path_memory.paths;
    auto it = paths.find(path_memory_key(network, plan.origin));
    const PathEntry* entry = it == paths.end() ? nullptr : &it->second;
    if (entry && entry->verdict == PathVerdict::broken && entry->retry_at > unix_time_secs()) co_return Result{};
    budget_ms = h3_connect_budget_ms(entry, static_cast<std::uint64_t>(transport->settings.default_connect_budget.count()));
  }

  auto acquired = acquire_connection(transport, plan.origin, plan.host, *server, network, options.no_early_data);
  const auto remaining = std::chrono::milliseconds(budget_ms) - (Clock::now() - acquired.attempt_start);
  auto handle = co_await wait_connection_for(acquired.slot, !options.no_early_data, remaining);
  if (!handle) co_return Result{};
  const bool early = !handle->confirmed.load();

  auto fail_after_sending = [&](const std::string& error) -> Result {
    SendError wrapped = SendError::http3(error);
    diag_logf("[net] {} → HTTP/3 failed after sending: {} ({})", options.label, wrapped.display(),
              transport_counters_text(*transport));
    return std::expected<HttpResponse, SendError>(std::unexpected(std::move(wrapped)));
  };

  H3Outcome outcome = co_await send_h3_request(transport, handle, plan, request);
  if (auto* response = std::get_if<HttpResponse>(&outcome)) {
    if (!(response->status == 425 && early)) co_return Result(std::move(*response));
    // Too Early: once the handshake is confirmed, send it once more, not early.
    auto confirmed = co_await wait_connection(acquired.slot, false);
    if (!confirmed) co_return Result{};
    H3Outcome again = co_await send_h3_request(transport, confirmed, plan, request);
    if (auto* final_response = std::get_if<HttpResponse>(&again)) co_return Result(std::move(*final_response));
    if (std::holds_alternative<H3NotSentOutcome>(again)) co_return Result{};
    co_return fail_after_sending(std::get<H3FailedOutcome>(again).error);
  }
  if (std::holds_alternative<H3NotSentOutcome>(outcome)) {
    evict_connection(*transport, plan.origin, handle);
    co_return Result{};
  }
  if (early && handle->early_rejected.load()) co_return Result{};  // the server discarded it
  if (handle->connection->is_closed()) evict_connection(*transport, plan.origin, handle);
  co_return fail_after_sending(std::get<H3FailedOutcome>(outcome).error);
}

}  // namespace

asio::awaitable<H3Outcome> send_h3_request(std::shared_ptr<Http3Transport> transport, std::shared_ptr<H3Handle> handle,
                                           const H3Plan& plan, const HttpRequest& request) {
  auto conn = handle->connection;
  const auto headers_timeout = transport->settings.response_headers_timeout;
  const auto read_timeout = transport->settings.h3_timeout;
  auto exchange = [&, conn, handle]() -> asio::awaitable<H3Outcome> {
        auto stream = conn->submit(request, plan.url, h3_body(request));
        if (!stream) co_return H3NotSentOutcome{stream.error().reason};
        auto head = co_await conn->response_head(*stream, Clock::now() + headers_timeout);
        if (!head) {
          conn->abandon(*stream);
          // Noted here, on the connection's strand, so the request path sees it at once
          // (the connection task records it on the handle only after its own wait).
          if (conn->early_rejected()) handle->early_rejected = true;
          co_return H3FailedOutcome{head.error()};
        }
        // A body declared larger than the request takes is refused before any of it is read.
        std::shared_ptr<ResponseBody> body;
        if (declares_more_than(head->headers, request.response_limit)) {
          conn->abandon(*stream);
          body = std::make_shared<RefusedBody>(body_too_large(request.response_limit));
        } else {
          body = start_h3_body_pump(conn, *stream, read_timeout, request.response_limit);
        }
        HttpResponse response{.status = head->status,
                              .headers = std::move(head->headers),
                              .body = std::move(body),
                              .http_version = "HTTP/3"};
        co_return response;
  };
  auto exchange_call = await_on(transport->quic_strand, std::move(exchange));
  H3Outcome outcome = co_await std::move(exchange_call);
  co_return outcome;
}

asio::awaitable<std::expected<HttpResponse, SendError>> send_request(std::shared_ptr<Http3Transport> transport,
                                                                     const HttpClient& client, HttpRequest request,
                                                                     SendOptions options) {
  std::optional<std::expected<HttpResponse, SendError>> result;
  const auto plan = h3_plan(*transport, request, options);
  if (plan) result = co_await try_h3(transport, request, options, *plan);
  if (result) {
    transport->h3_requests.fetch_add(1);
  } else {
    if (plan) transport->fallbacks.fetch_add(1);
    transport->tcp_requests.fetch_add(1);
    result = co_await send_tcp(*transport, client, request);
  }
  if (*result) learn_from(*transport, request, options, **result);
  co_return std::move(*result);
}

}  // namespace venlox::core::net
