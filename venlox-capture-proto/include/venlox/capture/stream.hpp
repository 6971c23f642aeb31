#pragma once
// The asynchronous writer and readers of capture messages over a stream socket. One reader
// and one writer may run at once on the two directions of a socket; writes must be
// serialised by the caller. After any read error, or a read abandoned part-way (a deadline),
// the stream is out of step and must not be read again.
#include "venlox/capture/messages.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <system_error>
#include <variant>

namespace venlox::capture {

// The stream ended before the header of a new message was complete.
struct EndOfStream {};

// An I/O error of the stream (`io` set; a stream ending inside a payload is one), or a
// message the reader refuses (`invalid_data`, with the protocol's text).
struct ReadError {
  bool invalid_data = false;
  std::error_code io;
  std::string message;
};

// A deadline-bounded read gave up; the stream is not to be read again.
struct DeadlinePassed {};

using ReadResult = std::variant<CaptureMsg, EndOfStream, ReadError>;
using TimedReadResult = std::variant<CaptureMsg, EndOfStream, ReadError, DeadlinePassed>;

// The caller's spare pixel buffer: a Frame or FrameI420 read takes it out (an empty slot
// means a new vector); nothing else touches it.
using FramePool = std::optional<Bytes>;

namespace stream_detail {

inline ReadError io_error(const boost::system::error_code& ec) {
  return ReadError{false, static_cast<std::error_code>(ec), ec.message()};
}

inline ReadError invalid(std::string text) { return ReadError{true, std::make_error_code(std::errc::invalid_argument), std::move(text)}; }

template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_exactly(Stream& stream, std::uint8_t* data, std::size_t n) {
  auto [ec, got] = co_await boost::asio::async_read(stream, boost::asio::buffer(data, n),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)got;
  co_return ec;
}

}  // namespace stream_detail

// A new vector of exactly n bytes filled from the stream, or the I/O error.
template <class Stream>
boost::asio::awaitable<std::expected<Bytes, ReadError>> read_payload(Stream& stream, std::size_t n) {
  Bytes payload(n);
  if (auto ec = co_await stream_detail::read_exactly(stream, payload.data(), n))
    co_return std::unexpected(stream_detail::io_error(ec));
  co_return payload;
}

template <class Stream>
boost::asio::awaitable<ReadResult> read_msg_pooled(Stream& stream, FramePool& pool) {
  using Body = ReadPlan::Body;
  std::array<std::uint8_t, kHeaderBytes> head{};
  std::size_t got = 0;
  // Read the header byte by byte as it arrives: a stream that ends anywhere inside it is a
  // clean end of stream, not an error.
  while (got < kHeaderBytes) {
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(head.data() + got, kHeaderBytes - got),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    got += n;
    if (ec == boost::asio::error::eof) co_return EndOfStream{};
    if (ec) co_return stream_detail::io_error(ec);
  }
  Header header = parse_header(head);
  auto plan = plan_read(header);
  if (!plan) co_return stream_detail::invalid(std::move(plan.error()));

  if (plan->body == Body::Payload) {
    auto payload = co_await read_payload(stream, header.length);
    if (!payload) co_return payload.error();
    auto msg = decode_payload(header.tag, *payload);
    if (!msg) co_return stream_detail::invalid(std::move(msg.error()));
    co_return std::move(*msg);
  }

  std::array<std::uint8_t, 20> fixed{};
  if (auto ec = co_await stream_detail::read_exactly(stream, fixed.data(), plan->fixed_bytes))
    co_return stream_detail::io_error(ec);
  std::span<const std::uint8_t> fixed_part(fixed.data(), plan->fixed_bytes);

  if (plan->body == Body::Fixed) co_return decode_fixed(header.tag, fixed_part);

  if (plan->body == Body::Samples) {
    if (auto even = check_audio_length(header.length); !even) co_return stream_detail::invalid(std::move(even.error()));
    AudioFrame frame = decode_audio_header(fixed_part);
    auto samples = co_await read_payload(stream, header.length - 16);
    if (!samples) co_return samples.error();
    decode_samples(*samples, frame.pcm);
    co_return std::move(frame);
  }

  // Pixels: land them in the caller's spare vector, resized rather than reallocated. The
  // slot is taken only once the header has passed its checks.
  auto take_spare = [&pool] {
    Bytes spare = pool ? std::move(*pool) : Bytes{};
    pool.reset();
    return spare;
  };
  if (header.tag == tag::kFrame) {
    Frame frame = decode_frame_header(fixed_part);
    Bytes pixels = take_spare();
    pixels.resize(header.length - 20);
    if (auto ec = co_await stream_detail::read_exactly(stream, pixels.data(), pixels.size()))
      co_return stream_detail::io_error(ec);
    frame.bgrx = std::move(pixels);
    co_return std::move(frame);
  }
  auto frame = decode_i420_header(fixed_part, header.length);
  if (!frame) co_return stream_detail::invalid(std::move(frame.error()));
  Bytes planes = take_spare();
  planes.resize(header.length - 16);
  if (auto ec = co_await stream_detail::read_exactly(stream, planes.data(), planes.size()))
    co_return stream_detail::io_error(ec);
  frame->planes = std::move(planes);
  co_return std::move(*frame);
}

template <class Stream>
boost::asio::awaitable<ReadResult> read_msg(Stream& stream) {
  FramePool pool;
  co_return co_await read_msg_pooled(stream, pool);
}

// One message, the end of the stream, a read error, or DeadlinePassed when `deadline` came
// first (the interrupted read leaves the stream unusable).
template <class Stream>
boost::asio::awaitable<TimedReadResult> read_msg_until(Stream& stream, std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto reading = read_msg(stream);
  auto waiting = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // The operator flattens the reader's variant into its own, the timer's tuple last.
  auto either = std::move(reading) || std::move(waiting);
  auto first = co_await std::move(either);
  co_return std::visit(
      [](auto&& r) -> TimedReadResult {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, std::tuple<boost::system::error_code>>) return DeadlinePassed{};
        else return std::move(r);
      },
      std::move(first));
}

namespace stream_detail {

inline Bytes encode_whole(const CaptureMsg& msg) {
  struct Encode {
    Bytes operator()(const Format& m) const { return encode_format(m.width, m.height); }
    Bytes operator()(const Frame&) const { return {}; }
    Bytes operator()(const FrameI420&) const { return {}; }
    Bytes operator()(const SourceList& m) const { return encode_sources(m); }
    Bytes operator()(const Selection& m) const { return encode_select(m); }
    Bytes operator()(const CameraList& m) const { return encode_cameras(m.cameras); }
    Bytes operator()(const CameraSelection& m) const { return encode_select_camera(m.id); }
    Bytes operator()(const AudioFormat& m) const { return encode_audio_format(m.sample_rate, m.channels); }
    Bytes operator()(const AudioFrame& m) const {
      return encode_audio_frame(m.sample_rate, m.channels, m.timestamp_us, m.pcm);
    }
    Bytes operator()(const SetMaxHeight& m) const { return encode_set_max_height(m.max_height); }
    Bytes operator()(const Error& m) const { return encode_error(m.message); }
  };
  return std::visit(Encode{}, msg);
}

template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_all(Stream& stream, const std::uint8_t* data, std::size_t n) {
  auto [ec, sent] = co_await boost::asio::async_write(stream, boost::asio::buffer(data, n),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)sent;
  co_return ec;
}

}  // namespace stream_detail

// Writes one whole message; a picture goes out as its header and then straight from its own
// pixel vector. The message is only borrowed.
template <class Stream>
boost::asio::awaitable<std::expected<void, std::error_code>> write_msg(Stream& stream, const CaptureMsg& msg) {
  auto failed = [](const boost::system::error_code& ec) {
    return std::unexpected(static_cast<std::error_code>(ec));
  };
  // A picture's header is built on the stack and its pixels go out from its own vector.
  std::array<std::uint8_t, kFrameHeaderBytes> picture_head{};
  std::span<const std::uint8_t> head;
  std::span<const std::uint8_t> pixels;
  Bytes whole;
  if (const auto* f = std::get_if<Frame>(&msg)) {
    write_frame_header(std::span<std::uint8_t, kFrameHeaderBytes>(picture_head), *f);
    head = picture_head;
    pixels = f->bgrx;
  } else if (const auto* f = std::get_if<FrameI420>(&msg)) {
    write_frame_i420_header(std::span<std::uint8_t, kFrameI420HeaderBytes>(picture_head.data(), kFrameI420HeaderBytes),
                            *f);
    head = std::span<const std::uint8_t>(picture_head.data(), kFrameI420HeaderBytes);
    pixels = f->planes;
  } else {
    whole = stream_detail::encode_whole(msg);
    head = whole;
  }
  if (auto ec = co_await stream_detail::write_all(stream, head.data(), head.size())) co_return failed(ec);
  if (!pixels.empty()) {
    if (auto ec = co_await stream_detail::write_all(stream, pixels.data(), pixels.size())) co_return failed(ec);
  }
  co_return std::expected<void, std::error_code>{};
}

}  // namespace venlox::capture
