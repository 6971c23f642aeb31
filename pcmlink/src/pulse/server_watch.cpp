/*
 * Connects to the PulseAudio server's local socket and reports device changes to the caller's
 * handlers until it is told to stop or the connection fails. run_server_watch turns its own main
 * loop on the calling thread, so the handlers run there too and hold up the loop while they work.
 * The callbacks share one WatchRun: on_state subscribes once the context is ready, on_subscribed
 * opens the gate, and on_event then passes changes on. Each way out of the loop goes through
 * WatchRun::end, and the result is returned after teardown.
 */
#include "pcmlink/pulse/server_watch.hpp"

#include <pulse/pulseaudio.h>

#include <optional>

namespace pcmlink {

namespace {

// What one run of the watch keeps while its main loop turns.
struct WatchRun {
  pa_mainloop_api* api = nullptr;
  pa_context* context = nullptr;
  pa_time_event* step_timer = nullptr;
  std::chrono::milliseconds step_limit{};
  const ServerWatchHandlers* handlers = nullptr;
  // Stays empty when the watch ends on request, which run_server_watch returns as success.
  std::optional<std::string> failure;
  bool subscribed = false;

  void end(std::optional<std::string> why) {
    // The first reason wins: a context error that follows a step timeout does not replace the
    // timeout's text. quit() only asks the loop to return, so the current callback still runs to
    // its end.
    if (!failure && why) failure = std::move(why);
    api->quit(api, 0);
  }
  void end_with_context_error() { end(std::string(pa_strerror(pa_context_errno(context)))); }

  // The next handshake step gets the whole limit again.
  void arm_step_timer() {
    timeval at{};
    // The timer takes an absolute time, so the limit is added to the present: 5000 ms become
    // 5,000,000 microseconds from now.
    pa_timeval_add(pa_gettimeofday(&at), static_cast<pa_usec_t>(step_limit.count()) * PA_USEC_PER_MSEC);
    api->time_restart(step_timer, &at);
  }
  void disarm_step_timer() {
    // Teardown calls this again after on_subscribed may have freed the timer; the null pointer
    // prevents a second free.
    if (!step_timer) return;
    api->time_free(step_timer);
    step_timer = nullptr;
  }
};

void on_step_timeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
  auto& run = *static_cast<WatchRun*>(userdata);
  run.end(pulse_client_error_text(PulseClientError::timeout()));
}

void on_stop_readable(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* userdata) {
  // Readability alone is the signal. Nothing is read from the descriptor, so its contents stay for
  // its owner.
  static_cast<WatchRun*>(userdata)->end(std::nullopt);
}

void on_event(pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* userdata) {
  auto& run = *static_cast<WatchRun*>(userdata);
  if (!run.subscribed || !is_device_change_event(static_cast<std::uint32_t>(event))) return;
  // A handler that returns false ends the watch without an error.
  if (!run.handlers->device_changed()) run.end(std::nullopt);
}

void on_subscribed(pa_context*, int success, void* userdata) {
  auto& run = *static_cast<WatchRun*>(userdata);
  if (!success) {
    run.end_with_context_error();
    return;
  }
  // The handshake is complete, and from here the watch may sit idle for any length of time, so the
  // step limit must no longer apply.
  run.disarm_step_timer();
  run.subscribed = true;
  if (run.handlers->subscribed) run.handlers->subscribed();
}

void on_state(pa_context* context, void* userdata) {
  auto& run = *static_cast<WatchRun*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      run.arm_step_timer();
      pa_context_set_subscribe_callback(context, on_event, &run);
      pa_operation* asked = pa_context_subscribe(context, static_cast<pa_subscription_mask_t>(kWatchSubscriptionMask),
                                                 on_subscribed, &run);
      if (!asked) {
        run.end_with_context_error();
        return;
      }
      // This gives up only our reference; the request goes on and on_subscribed is still called.
      pa_operation_unref(asked);
      return;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      run.end_with_context_error();
      return;
    default:
      return;
  }
}

}  // namespace

bool is_device_change_event(std::uint32_t event) {
  const std::uint32_t facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const std::uint32_t kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // The low bits name the object and higher bits the kind of change. A removed source (0x21)
  // counts, while a changed sink (0x10), such as a new volume, does not. A server event counts
  // whatever its kind, since a new default device arrives as one (0x17).
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) return true;
  const bool device = facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE;
  return device && (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE);
}

std::expected<void, std::string> run_server_watch(const PulseEnvironment& env, const ServerWatchOptions& options,
                                                  const ServerWatchHandlers& handlers) {
  auto socket = find_server_socket(env);
  if (!socket) return std::unexpected(std::string(kNoServerSocketText));
  const std::string server = "unix:" + socket->string();

  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return std::unexpected(std::string("cannot create the main loop"));
  WatchRun run;
  run.api = pa_mainloop_get_api(loop);
  run.step_limit = options.step_limit;
  run.handlers = &handlers;

  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, options.client_name.c_str());
  run.context = pa_context_new_with_proplist(run.api, nullptr, properties);
  pa_proplist_free(properties);
  if (!run.context) {
    pa_mainloop_free(loop);
    return std::unexpected(std::string("cannot create the client context"));
  }
  // A cookie that cannot be read is as none: the server may still let us in.
  if (auto cookie = find_cookie(env)) (void)pa_context_load_cookie_from_file(run.context, cookie->c_str());

  pa_io_event* stop_event = nullptr;
  if (options.stop_fd >= 0) stop_event = run.api->io_new(run.api, options.stop_fd, PA_IO_EVENT_INPUT, on_stop_readable, &run);
  timeval never{};
  // The zero time is a placeholder; arm_step_timer sets the real deadline before the loop first
  // turns, so the timer does not fire at once.
  run.step_timer = run.api->time_new(run.api, &never, on_step_timeout, &run);
  run.arm_step_timer();
  pa_context_set_state_callback(run.context, on_state, &run);
  if (pa_context_connect(run.context, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    run.failure = pa_strerror(pa_context_errno(run.context));
  } else {
    int ignored = 0;
    (void)pa_mainloop_run(loop, &ignored);
  }

  // Nothing may call back into the run while the connection goes.
  pa_context_set_state_callback(run.context, nullptr, nullptr);
  pa_context_set_subscribe_callback(run.context, nullptr, nullptr);
  // Timer and stop event belong to the loop, and the context uses its API, so all three are let go
  // before the loop is freed.
  run.disarm_step_timer();
  if (stop_event) run.api->io_free(stop_event);
  pa_context_disconnect(run.context);
  pa_context_unref(run.context);
  pa_mainloop_free(loop);
  if (run.failure) return std::unexpected(std::move(*run.failure));
  return {};
}

}  // namespace pcmlink
