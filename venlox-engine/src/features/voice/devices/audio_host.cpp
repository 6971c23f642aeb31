#include "venlox/engine/voice/devices/audio_host.hpp"

#include <pthread.h>

#include <condition_variable>
#include <optional>
#include <variant>

#include "pcmlink/alsa/host.hpp"
#include "pcmlink/pulse/client.hpp"
#include "venlox/core/diag.hpp"

namespace venlox::engine::voice {

namespace {

using pcmlink::AudioError;
using pcmlink::ErrorKind;
using pcmlink::PulseClient;
using pcmlink::PulseClientError;

// The one message a connector thread sends: its result, or nothing when it ended without one.
struct ConnectorMailbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::expected<PulseClient, PulseClientError>> result;
  bool closed = false;
  bool receiver_gone = false;
};

// Closes the mailbox when the connector ends, with or without having sent.
struct ConnectorSendEnd {
  std::shared_ptr<ConnectorMailbox> mailbox;
  void send(std::expected<PulseClient, PulseClientError> result) {
    std::lock_guard guard(mailbox->mutex);
    // A waiter that gave up takes nothing: the client is dropped here, closing its connection.
    if (!mailbox->receiver_gone) mailbox->result.emplace(std::move(result));
  }
  ~ConnectorSendEnd() {
    if (!mailbox) return;
    {
      std::lock_guard guard(mailbox->mutex);
      mailbox->closed = true;
    }
    mailbox->arrived.notify_all();
  }
};

// The connector is one of the record's threads: a try given up on here runs to the end of
// its own limit, and the record waits for it when it goes.
std::expected<PulseClient, AudioError> pulse_host_within_limit(VoiceAudio& audio) {
  auto mailbox = std::make_shared<ConnectorMailbox>();
  auto started = audio.pulse_connectors.start([env = audio.environment, mailbox] {
    ::pthread_setname_np(::pthread_self(), "venlox-pulse-try");
    ConnectorSendEnd end{mailbox};
    // An exception here would end the process; the mailbox then closes without a result,
    // which the waiter reads as a failed attempt and ALSA follows.
    try {
      end.send(pcmlink::pulse_connect(env));
    } catch (...) {
    }
  });
  if (!started) {
    // A thread that cannot start is a failed attempt like any other: ALSA follows.
    return std::unexpected(AudioError::with(ErrorKind::HostUnavailable, "PulseAudio is not available: " + started.error()));
  }
  auto deadline = std::chrono::steady_clock::now() + kPulseProbeLimit;
  std::unique_lock lock(mailbox->mutex);
  mailbox->arrived.wait_until(lock, deadline, [&] { return mailbox->result.has_value() || mailbox->closed; });
  mailbox->receiver_gone = true;
  auto result = std::exchange(mailbox->result, std::nullopt);
  const bool ended = mailbox->closed;  // read under the lock: the connector may still set it
  lock.unlock();
  if (!result) {
    return std::unexpected(AudioError::with(
        ErrorKind::HostUnavailable, ended ? "PulseAudio is not available: initialization failed"
                                          : "PulseAudio is not available: connection timed out"));
  }
  if (!*result) return std::unexpected(pcmlink::pulse_error(result->error()));
  return std::move(**result);
}

std::expected<pcmlink::AudioHost, AudioError> make_audio_host(VoiceAudio& audio) {
  if (pcmlink::find_server_socket(audio.environment)) {
    // A failed PulseAudio attempt is not reported: ALSA is the answer then.
    if (auto pulse = pulse_host_within_limit(audio)) return pcmlink::AudioHost{std::move(*pulse)};
  }
  auto alsa = pcmlink::alsa_host_new();
  if (!alsa) {
    return std::unexpected(
        AudioError::with(ErrorKind::HostUnavailable, "ALSA is not available: " + pcmlink::audio_error_text(alsa.error())));
  }
  return std::move(*alsa);
}

}  // namespace

AudioHostCacheGuard lock_audio_host_cache(VoiceAudio& audio) {
  return AudioHostCacheGuard{std::unique_lock(audio.host_cache_mutex), audio.host_cache};
}

std::expected<std::shared_ptr<pcmlink::AudioHost>, AudioError> default_audio_host(VoiceAudio& audio) {
  auto cache = lock_audio_host_cache(audio);
  if (cache.cached) return cache.cached;
  auto started = std::chrono::steady_clock::now();
  auto made = make_audio_host(audio);
  if (!made) {
    core::diag_logf("[voice] {}", pcmlink::audio_error_text(made.error()));
    return std::unexpected(made.error());
  }
  auto host = std::make_shared<pcmlink::AudioHost>(std::move(*made));
  double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  core::diag_logf("[voice] audio host {} ready in {:.0f}ms", pcmlink::host_kind_text(host->kind()), elapsed_ms);
  cache.cached = host;
  return host;
}

void forget_audio_host(VoiceAudio& audio) {
  std::shared_ptr<pcmlink::AudioHost> dropped;
  {
    auto cache = lock_audio_host_cache(audio);
    dropped = std::move(cache.cached);
    cache.cached.reset();
  }
  // The cache's reference goes outside the lock: the last one closes a PulseAudio connection.
}

}  // namespace venlox::engine::voice
