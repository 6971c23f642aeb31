#pragma once
// The connection to the PulseAudio sound server. One reactor thread per connection drives the
// server's socket (through libpulse's main loop); every other thread hands it requests and parks
// until the reply arrives, for at most kServerReplyLimit. Stream data runs on the reactor thread.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pcmlink/error.hpp"
#include "pcmlink/pulse/stream_data.hpp"

namespace pcmlink {

// Every blocking wait on the server (a connection, a request, a record stream's first data) gives
// up after this long with the client's timeout error, so a server that accepts and never answers
// cannot hold a thread for good.
inline constexpr std::chrono::seconds kServerReplyLimit{5};

// Where the client reads its environment; tests hand their own instead of changing the process's.
struct PulseEnvironment {
  std::function<std::optional<std::string>(const std::string& name)> variable;
  // The home folder of the real user's password-database entry, if any.
  std::function<std::optional<std::string>()> account_home;
  std::uint32_t process_id = 0;

  static PulseEnvironment of_process();
};

// The socket to connect to: PULSE_SERVER ("unix:" values only), then PULSE_RUNTIME_PATH and
// XDG_RUNTIME_DIR joined with "pulse/native"; the first that exists with a write bit.
std::optional<std::filesystem::path> find_server_socket(const PulseEnvironment& env);
// The cookie file: PULSE_COOKIE, then <home>/.config/pulse/cookie, then <home>/.pulse-cookie;
// without a home folder none is looked for.
std::optional<std::filesystem::path> find_cookie(const PulseEnvironment& env);

struct ChannelMap {
  std::array<std::uint8_t, 32> positions{};
  std::uint8_t count = 0;
};
ChannelMap default_channel_map(std::uint16_t channels);

struct PulseSinkInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  PulseSampleSpec sample_spec;
  ChannelMap channel_map;
  std::uint32_t monitor_source = 0xffffffffu;
  std::string monitor_source_name;
};

struct PulseSourceInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  PulseSampleSpec sample_spec;
  ChannelMap channel_map;
  std::uint32_t monitor_of_sink = 0xffffffffu;  // the sink this source monitors, if any
};

// "The server's default" for a length field.
inline constexpr std::uint32_t kServerDefaultLength = 0xffffffffu;

struct PlaybackStreamRequest {
  std::uint32_t sink_index = 0;
  PulseSampleSpec sample_spec;
  ChannelMap channel_map;
  std::uint32_t max_length = kServerDefaultLength;
  std::uint32_t target_length = kServerDefaultLength;
  std::uint32_t prebuffer = kServerDefaultLength;
  std::uint32_t min_request = kServerDefaultLength;
  std::uint32_t sync_id = 0;
  bool start_corked = true;
  bool adjust_latency = false;
};

struct RecordStreamRequest {
  std::uint32_t source_index = 0;
  PulseSampleSpec sample_spec;
  ChannelMap channel_map;
  std::uint32_t max_length = kServerDefaultLength;
  std::uint32_t fragment_size = kServerDefaultLength;
  bool start_corked = true;
  bool adjust_latency = false;
};

struct LatencyReply {
  std::uint64_t sink_latency_us = 0;
  std::uint64_t source_latency_us = 0;
  bool playing = false;
  std::int64_t local_time_sec = 0;
  std::int64_t local_time_usec = 0;
  std::int64_t write_index = 0;
  std::int64_t read_index = 0;
  std::uint64_t underrun_for = 0;
};

// A notice completed (or failed) once and awaited any number of times.
class StreamNotice {
 public:
  enum class State { Pending, Done, Failed };
  void complete();
  void fail();
  State wait();
  // Pending when the limit passed first.
  State wait_for(std::chrono::nanoseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Pending;
};

namespace detail {
struct ClientCore;
struct ReactorShared;
}  // namespace detail

class PulseClient {
 public:
  // "unix:<socket path>".
  const std::string& description() const;
  // The negotiated version: the smaller of the server's and ours (35).
  std::uint16_t protocol_version() const;
  std::uint16_t server_protocol_version() const;

  explicit PulseClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
  detail::ReactorShared& reactor() const;

 private:
  std::shared_ptr<detail::ClientCore> core_;
};

// Finds the socket and cookie, connects and completes the handshake (at most kServerReplyLimit).
std::expected<PulseClient, PulseClientError> pulse_connect(const PulseEnvironment& env);

std::expected<std::vector<PulseSinkInfo>, PulseClientError> list_sinks(const PulseClient& client);
std::expected<std::vector<PulseSourceInfo>, PulseClientError> list_sources(const PulseClient& client);
// By name; "@DEFAULT_SINK@" and "@DEFAULT_SOURCE@" name the server's defaults.
std::expected<PulseSinkInfo, PulseClientError> sink_by_name(const PulseClient& client, const std::string& name);
std::expected<PulseSourceInfo, PulseClientError> source_by_name(const PulseClient& client, const std::string& name);

// The client's handles of a server stream. The last reference to one deletes the server stream
// without waiting for the answer.
struct PulsePlaybackStream {
  PulseClient client;
  std::uint32_t channel = 0;
  std::string name;
  std::shared_ptr<StreamNotice> end_notice;
  ~PulsePlaybackStream();
};

struct PulseRecordStream {
  PulseClient client;
  std::uint32_t channel = 0;
  std::string name;
  std::shared_ptr<StreamNotice> start_notice;
  ~PulseRecordStream();
};

// The data callbacks run on the reactor thread from the moment the server asks for (or
// delivers) data; a playback stream is asked for its first bytes while still corked.
std::expected<std::shared_ptr<PulsePlaybackStream>, PulseClientError> create_playback_stream(
    const PulseClient& client, const PlaybackStreamRequest& request, std::unique_ptr<PlaybackHandlerState> handler);
std::expected<std::shared_ptr<PulseRecordStream>, PulseClientError> create_record_stream(
    const PulseClient& client, const RecordStreamRequest& request, std::unique_ptr<RecordHandlerState> handler);

std::expected<void, PulseClientError> cork_playback_stream(const PulsePlaybackStream& stream, bool cork);
std::expected<void, PulseClientError> cork_record_stream(const PulseRecordStream& stream, bool cork);
// Until the first recorded data has reached the client: Disconnected when the connection ends
// first, the timeout error when nothing arrives within kServerReplyLimit.
std::expected<void, PulseClientError> wait_record_start(const PulseRecordStream& stream);

std::expected<LatencyReply, PulseClientError> query_playback_latency(const PulsePlaybackStream& stream);
std::expected<LatencyReply, PulseClientError> query_record_latency(const PulseRecordStream& stream);
// Waits for the stream's end of data (without a limit), stops asking for data and drains it.
// Fails with Disconnected when the stream's entry is dropped first (release, lost connection).
std::expected<void, PulseClientError> play_to_end(const PulsePlaybackStream& stream);
std::expected<void, PulseClientError> drain_playback_stream(const PulsePlaybackStream& stream);
// Queues the deletion of the server stream; the answer is not awaited.
void delete_playback_stream(const PulsePlaybackStream& stream);
// Stops the stream's data path and starts its deletion: once this returns, the reactor calls the
// stream's data callback no more. Waits for the reactor (at most kServerReplyLimit), not for the
// server; returns at once on a dead connection or on the reactor thread itself.
void release_playback_stream(const PulsePlaybackStream& stream);
void release_record_stream(const PulseRecordStream& stream);

}  // namespace pcmlink
