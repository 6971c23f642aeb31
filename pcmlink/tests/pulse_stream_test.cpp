/*
 * Drives raw playback and record streams against a private PulseAudio server. Helpers build
 * requests for a fixed number of frames, and a Seen collects what the callbacks deliver so that
 * the test thread can poll it. Sound is checked by content: a sawtooth played into the sink is
 * looked for in its monitor, and a byte pattern written to the pipe source must come back
 * unchanged. Further tests cover corking, latency measurement, dropping a stream, and streams or
 * servers that are killed. Errors are compared after a stream is dropped, when no more can arrive.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "pcmlink/pulse/stream.hpp"
#include "pulse_harness.hpp"

namespace pcmlink {
namespace {

using testing::eventually;
using venlox::testing::PulseServer;

// Uses the server's own channel count and rate; the default format is the one the sink reports.
PulseSampleSpec server_spec(std::uint8_t format = pulse_format::S16LE) {
  return PulseSampleSpec{format, PulseServer::kChannels, PulseServer::kRate};
}

// A playback request as the builder fills it for a fixed buffer of `frames`.
PlaybackStreamRequest playback_request(std::uint32_t sink, std::uint32_t frames, std::uint8_t format) {
  // For 480 frames of two 16-bit channels, length is 480 * 2 * 2 = 1920 bytes. The buffer may then
  // hold 3840 bytes, two such blocks, and the server asks for at least one block at a time.
  PlaybackStreamRequest request;
  request.sink_index = sink;
  request.sample_spec = server_spec(format);
  request.channel_map = default_channel_map(PulseServer::kChannels);
  std::uint32_t length = frames * PulseServer::kChannels * static_cast<std::uint32_t>(pulse_sample_size(format));
  request.max_length = 2 * length;
  request.target_length = 2 * length;
  request.min_request = length;
  request.adjust_latency = true;
  return request;
}

RecordStreamRequest record_request(std::uint32_t source, std::uint32_t frames) {
  RecordStreamRequest request;
  request.source_index = source;
  request.sample_spec = server_spec();
  request.channel_map = default_channel_map(PulseServer::kChannels);
  // The last factor is the two bytes of an S16LE sample, the default format of server_spec(); 480
  // stereo frames make a fragment of 1920 bytes.
  request.fragment_size = frames * PulseServer::kChannels * 2;
  request.adjust_latency = true;
  return request;
}

// What a stream's callbacks saw, readable from the test's thread.
struct Seen {
  // Guards the two vectors. The block counter and the flag are atomic, so they can be polled
  // without it.
  std::mutex mutex;
  std::vector<std::string> errors;
  std::vector<std::uint8_t> recorded;
  std::atomic<int> blocks{0};
  std::atomic<bool> unfilled_block{false};  // a playback block arrived not all silence

  // The callbacks returned here and below hold a pointer to this object, so a Seen must outlive
  // each stream it is given to.
  ErrorCallback on_error() {
    return [this](AudioError error) {
      std::lock_guard lock(mutex);
      errors.push_back(audio_error_text(error));
    };
  }
  RawInputCallback on_record() {
    return [this](const InputSampleBlock& block, const InputCallbackInfo&) {
      std::lock_guard lock(mutex);
      auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data);
      recorded.insert(recorded.end(), bytes, bytes + block.byte_len());
      // Counted after the bytes are stored, so a reader that sees the new count and then takes the
      // lock finds the block's data.
      blocks.fetch_add(1);
    };
  }
  std::size_t recorded_size() {
    std::lock_guard lock(mutex);
    return recorded.size();
  }
  // Returns a copy taken under the lock, so a caller can compare it while callbacks go on adding.
  std::vector<std::string> error_list() {
    std::lock_guard lock(mutex);
    return errors;
  }
};

// A playback callback that checks each block arrives as silence, then writes a sawtooth that
// never passes zero, continuing across blocks.
RawOutputCallback sawtooth_writer(Seen& seen, std::uint8_t silence, std::atomic<bool>* write_tone) {
  // The frame counter is shared: a copy of the callback carries on the same sawtooth instead of
  // starting its own.
  auto phase = std::make_shared<std::uint32_t>(0);
  return [&seen, silence, write_tone, phase](SampleBlock& block, const OutputCallbackInfo&) {
    // Checked before anything is written, because the block must come already filled with silence.
    // The test is done byte by byte, which suits formats whose silence repeats one byte, such as
    // 0x00 for S16 and 0x80 for U8.
    bool all_silent = std::all_of(block.data, block.data + block.byte_len(),
                                  [silence](std::byte b) { return static_cast<std::uint8_t>(b) == silence; });
    if (!all_silent) seen.unfilled_block.store(true);
    seen.blocks.fetch_add(1);
    // Without a tone flag, or while it is false, the block is left silent and only the check and
    // the count take place.
    if (!write_tone || !write_tone->load() || block.format != SampleFormat::I16) return;
    auto* samples = reinterpret_cast<std::int16_t*>(block.data);
    // Goes through the samples in stereo pairs; the bound keeps the second write inside the block
    // if the count is odd.
    for (std::size_t i = 0; i + 1 < block.len; i += 2) {
      // Rises by 50 per frame from 1000 to 1000 + 399 * 50 = 20950, then starts over at frame 400.
      // It fits in 16 bits and stays clear of zero, so silence can never pass for tone.
      auto value = static_cast<std::int16_t>(1000 + (*phase % 400) * 50);
      samples[i] = value;
      samples[i + 1] = value;
      ++*phase;
    }
  };
}

// The frames that lie in runs of at least `min_run` frames in which each follows the sawtooth
// from the one before. A loaded machine may let the small buffer run dry now and then, which
// breaks a run with silence; runs of a whole period still show the frames arrive as written.
std::size_t sawtooth_frames_in_runs(const std::vector<std::uint8_t>& bytes, std::size_t min_run) {
  // A frame is two 16-bit samples, four bytes; an incomplete frame at the end is ignored. The
  // samples are read with memcpy, since the bytes carry no alignment or type of their own.
  std::size_t frames = bytes.size() / 4;
  auto left = [&](std::size_t f) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + f * 4, 2);
    return v;
  };
  auto right = [&](std::size_t f) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + f * 4 + 2, 2);
    return v;
  };
  std::size_t total = 0, run = 0;
  // Adds a finished run to the total only if it is long enough, then starts counting afresh. A run
  // of 399 frames adds nothing when the minimum is 400.
  auto end_run = [&] {
    if (run >= min_run) total += run;
    run = 0;
  };
  for (std::size_t f = 0; f < frames; ++f) {
    std::int16_t v = left(f);
    // A frame is a candidate if its value lies on a step of the sawtooth and both channels agree.
    // A frame of silence has the value 0 and ends the run.
    bool on_tone = v >= 1000 && (v - 1000) % 50 == 0 && right(f) == v;
    if (!on_tone) {
      end_run();
      continue;
    }
    if (run > 0) {
      // After the peak of 20950 the next frame must be 1000; after each other value it must be 50
      // higher.
      std::int16_t expected = static_cast<std::int16_t>(left(f - 1) == 1000 + 399 * 50 ? 1000 : left(f - 1) + 50);
      // A jump ends the old run but does not lose this frame: it is counted below as the first of
      // a new one.
      if (v != expected) end_run();
    }
    ++run;
  }
  // Closes the run that reaches the end of the recording, which no later frame would end.
  end_run();
  return total;
}

class PulseDevices : public testing::PulseServerSuite {};

TEST_F(PulseDevices, ListsAndFindsByName) {
  auto sinks = list_sinks(client());
  ASSERT_TRUE(sinks.has_value()) << pulse_client_error_text(sinks.error());
  ASSERT_EQ(sinks->size(), 1u);
  EXPECT_EQ((*sinks)[0].name, PulseServer::kSinkName);
  EXPECT_EQ((*sinks)[0].sample_spec.rate, PulseServer::kRate);
  EXPECT_EQ((*sinks)[0].sample_spec.format, pulse_format::S16LE);

  auto sources = list_sources(client());
  ASSERT_TRUE(sources.has_value());
  std::vector<std::string> names;
  for (auto& source : *sources) names.push_back(source.name);
  // Compared without regard to order. The sink's monitor is a source too, so the server has three.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(std::string(PulseServer::kSinkName) + ".monitor",
                                                     PulseServer::kNullSourceName, PulseServer::kPipeSourceName));

  // The special default names are looked up like any other, and the answer carries the real name
  // of the device.
  auto sink = sink_by_name(client(), "@DEFAULT_SINK@");
  ASSERT_TRUE(sink.has_value());
  EXPECT_EQ(sink->name, PulseServer::kSinkName);
  auto source = source_by_name(client(), "@DEFAULT_SOURCE@");
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->name, PulseServer::kNullSourceName);

  auto missing = source_by_name(client(), "no_such_source");
  ASSERT_FALSE(missing.has_value());
  // An unknown name is an error from the server, which the conversion turns into the kind for a
  // device that is not available.
  EXPECT_EQ(audio_error_text(pulse_error(missing.error())), "No such entity");
  EXPECT_EQ(pulse_error(missing.error()).kind, ErrorKind::DeviceNotAvailable);
}

TEST_F(PulseDevices, FollowsLoadedModulesAndDefaults) {
  // The server is shared by the suite, so the extra sink must be unloaded again: the listing test
  // expects exactly one sink.
  auto module = server().load_module("module-null-sink", "sink_name=pcmlink_second_sink");
  ASSERT_TRUE(module.has_value()) << module.error();
  ASSERT_TRUE(server().set_default_sink("pcmlink_second_sink").has_value());
  // The same client is used throughout, so lookups must ask the server anew and not answer from an
  // earlier listing.
  auto sink = sink_by_name(client(), "@DEFAULT_SINK@");
  ASSERT_TRUE(sink.has_value());
  EXPECT_EQ(sink->name, "pcmlink_second_sink");
  auto sinks = list_sinks(client());
  ASSERT_TRUE(sinks.has_value());
  EXPECT_EQ(sinks->size(), 2u);

  ASSERT_TRUE(server().unload_module(*module).has_value());
  auto after = list_sinks(client());
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].name, PulseServer::kSinkName);
  auto gone = sink_by_name(client(), "pcmlink_second_sink");
  EXPECT_FALSE(gone.has_value());
}

class PulsePlayback : public testing::PulseServerSuite {
 protected:
  // Looks the index up for the caller and gives 0 if that fails. It uses EXPECT because the ASSERT
  // macros cannot be used in a function that returns a value; the failure is still recorded.
  std::uint32_t sink_index() {
    auto sink = sink_by_name(client(), PulseServer::kSinkName);
    EXPECT_TRUE(sink.has_value());
    return sink ? sink->index : 0;
  }
  std::uint32_t monitor_index() {
    auto monitor = source_by_name(client(), std::string(PulseServer::kSinkName) + ".monitor");
    EXPECT_TRUE(monitor.has_value());
    return monitor ? monitor->index : 0;
  }
};

TEST_F(PulsePlayback, BlocksArriveAsSilenceBeforeAndAfterUncorking) {
  struct Case {
    std::uint8_t pulse_format;
    SampleFormat format;
    std::uint8_t silence;
  };
  // Two formats with different silence bytes, so that a buffer merely zeroed would fail for U8.
  for (const Case& c : {Case{pulse_format::S16LE, SampleFormat::I16, 0x00}, Case{pulse_format::U8, SampleFormat::U8, 0x80}}) {
    Seen seen;
    auto stream = PulseAudioStream::open_playback(client(), playback_request(sink_index(), 480, c.pulse_format),
                                                  c.format, sawtooth_writer(seen, c.silence, nullptr), seen.on_error());
    ASSERT_TRUE(stream.has_value()) << audio_error_text(stream.error());
    // The stream has not been played yet, but a block must already be asked for to fill its
    // buffer.
    EXPECT_TRUE(eventually([&] { return seen.blocks.load() >= 1; })) << "no block before uncorking";
    ASSERT_TRUE((*stream)->play().has_value());
    int before = seen.blocks.load();
    // More than five further blocks are required, so the blocks that first fill the buffer are not
    // enough: the sink has to be consuming them.
    EXPECT_TRUE(eventually([&] { return seen.blocks.load() > before + 5; })) << "no blocks while playing";
    EXPECT_FALSE(seen.unfilled_block.load()) << sample_format_text(c.format);
    // Dropped before the errors are read, so that a report made while closing is included.
    stream->reset();
    EXPECT_TRUE(seen.error_list().empty());
  }
}

TEST_F(PulsePlayback, TheMonitorRecordsTheToneTheCallbackWrote) {
  Seen played;
  std::atomic<bool> write_tone{true};
  Seen monitor;
  // The recorder is opened and started before the player, so the monitor is already being captured
  // when the tone begins.
  auto recorder = PulseAudioStream::open_record(client(), record_request(monitor_index(), 480), SampleFormat::I16,
                                                monitor.on_record(), monitor.on_error());
  ASSERT_TRUE(recorder.has_value()) << audio_error_text(recorder.error());
  ASSERT_TRUE((*recorder)->play().has_value());
  auto player = PulseAudioStream::open_playback(client(), playback_request(sink_index(), 480, pulse_format::S16LE),
                                                SampleFormat::I16, sawtooth_writer(played, 0, &write_tone),
                                                played.on_error());
  ASSERT_TRUE(player.has_value()) << audio_error_text(player.error());
  ASSERT_TRUE((*player)->play().has_value());
  // Half a second of the tone, in runs of at least one whole period of the sawtooth (400 frames).
  constexpr std::size_t kTone = PulseServer::kRate / 2;
  // Each poll scans the whole recording again, under the lock, because the record callback may be
  // growing the vector. Gaps of silence are tolerated: the complete runs only have to add up to
  // half a second.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(monitor.mutex);
    return sawtooth_frames_in_runs(monitor.recorded, 400) >= kTone;
  })) << "recorded " << monitor.recorded_size() << " bytes without the tone";
  player->reset();
  recorder->reset();
  EXPECT_TRUE(played.error_list().empty());
  EXPECT_TRUE(monitor.error_list().empty());
}

TEST_F(PulsePlayback, LatencyIsMeasuredOnceUncorked) {
  Seen seen;
  // Unmeasured, a block plays at its callback's instant; the poller's measurement puts it later.
  std::atomic<bool> plays_later{false};
  // Wrapped by the callback below, which compares the instants first and then lets this one check
  // and count the block.
  RawOutputCallback writer = sawtooth_writer(seen, 0, nullptr);
  auto stream = PulseAudioStream::open_playback(
      client(), playback_request(sink_index(), 480, pulse_format::S16LE), SampleFormat::I16,
      [&plays_later, writer](SampleBlock& block, const OutputCallbackInfo& info) {
        // Compared in whole microseconds: a playback instant less than a microsecond after its
        // callback may not count as later.
        if (info.playback.whole_micros() > info.callback.whole_micros()) plays_later.store(true);
        writer(block, info);
      },
      seen.on_error());
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->play().has_value());
  // Polls the server directly until it has taken in some data. This shows that the query works,
  // apart from whether the stream itself uses such a measurement, which is checked next.
  EXPECT_TRUE(eventually([&] {
    auto reply = query_playback_latency(*(*stream)->playback_handle());
    return reply && reply->write_index > 0;
  }));
  EXPECT_TRUE(eventually([&] { return plays_later.load(); }));
  (*stream)->pause();
  stream->reset();
  EXPECT_TRUE(seen.error_list().empty());
}

class PulseRecord : public testing::PulseServerSuite {
 protected:
  // The pipe source gives only what a test writes into it, so the tests decide exactly which bytes
  // arrive and when.
  std::uint32_t pipe_index() {
    auto source = source_by_name(client(), PulseServer::kPipeSourceName);
    EXPECT_TRUE(source.has_value());
    return source ? source->index : 0;
  }
};

TEST_F(PulseRecord, DeliversExactlyTheBytesWrittenAndNoneWhileCorked) {
  Seen seen;
  auto stream = PulseAudioStream::open_record(client(), record_request(pipe_index(), 480), SampleFormat::I16,
                                              seen.on_record(), seen.on_error());
  ASSERT_TRUE(stream.has_value()) << audio_error_text(stream.error());
  // Round trips through the server: the stream is live, and still nothing has come.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(query_record_latency(*(*stream)->record_handle()).has_value());
  // The stream is still corked here, as play() has not been called.
  EXPECT_EQ(seen.blocks.load(), 0);

  // Uncorked by a direct request, not by play(), so that the bytes can be written to a stream that
  // is already listening. As the next test shows, play() itself fails when no data comes.
  ASSERT_TRUE(cork_record_stream(*(*stream)->record_handle(), false).has_value());
  // 1200 stereo frames of four bytes are 4800 bytes, two and a half fragments of 1920, so the end
  // of the data does not fall on a fragment boundary.
  std::vector<std::uint8_t> bytes(4 * 1200);
  // The values run 3, 10, 17 and so on, wrapping past 255, and repeat only after 256 bytes. A
  // shifted or swapped stretch therefore shows up in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  ASSERT_TRUE(server().write_pipe(bytes).has_value());
  ASSERT_TRUE((*stream)->play().has_value());
  EXPECT_TRUE(eventually([&] { return seen.recorded_size() >= bytes.size(); }));
  {
    std::lock_guard lock(seen.mutex);
    // The wait ends at this size or above, but equality is required, so surplus bytes fail as well
    // as wrong ones.
    EXPECT_EQ(seen.recorded, bytes);
  }
  stream->reset();
  EXPECT_TRUE(seen.error_list().empty());
}

// Nothing is written to the pipe here, so play() waits for a first block in vain and must return
// the timeout. The failure reaches the caller as the result only, and the error callback stays
// silent.
TEST_F(PulseRecord, StartOfASourceThatNeverDeliversTimesOut) {
  Seen seen;
  auto stream = PulseAudioStream::open_record(client(), record_request(pipe_index(), 480), SampleFormat::I16,
                                              seen.on_record(), seen.on_error());
  ASSERT_TRUE(stream.has_value());
  auto played = (*stream)->play();
  ASSERT_FALSE(played.has_value());
  EXPECT_EQ(played.error().kind, ErrorKind::DeviceBusy);
  EXPECT_EQ(audio_error_text(played.error()), "timeout received from server");
  stream->reset();
  EXPECT_TRUE(seen.error_list().empty());
}

TEST_F(PulsePlayback, AStreamTheServerKillsIsReportedOnceByItsNextLatencyQuery) {
  Seen seen;
  auto stream = PulseAudioStream::open_playback(client(), playback_request(sink_index(), 480, pulse_format::S16LE),
                                                SampleFormat::I16, sawtooth_writer(seen, 0, nullptr), seen.on_error());
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->play().has_value());
  // The channel stored in the handle is the number by which the server is told which sink input to
  // kill.
  auto killed = server().kill_sink_input((*stream)->playback_handle()->channel);
  ASSERT_TRUE(killed.has_value()) << killed.error();
  EXPECT_TRUE(eventually([&] { return !seen.error_list().empty(); }));
  // The connection lives on: other requests are answered.
  EXPECT_TRUE(list_sinks(client()).has_value());
  stream->reset();
  // Compared with the full list after the drop, so a second report of the same loss would fail the
  // test.
  EXPECT_EQ(seen.error_list(), std::vector<std::string>{"No such entity"});
}

// Streams on the null source, which always delivers, and the sink.
class PulseNullSource : public testing::PulseServerSuite {
 protected:
  std::uint32_t null_source() {
    auto source = source_by_name(client(), PulseServer::kNullSourceName);
    EXPECT_TRUE(source.has_value());
    return source ? source->index : 0;
  }
  std::uint32_t sink() {
    auto found = sink_by_name(client(), PulseServer::kSinkName);
    EXPECT_TRUE(found.has_value());
    return found ? found->index : 0;
  }
};

// Dropping a stream stops its data path before the drop returns, whatever else still holds the
// server stream's handle: what the callback uses may be freed right after.
TEST_F(PulseNullSource, NoDataCallbackRunsAfterTheStreamIsDropped) {
  // Records on the null source, which always delivers, to see that the reactor keeps going.
  Seen witness;
  // This second stream on the same connection shows that callbacks are still being delivered,
  // which makes the absence of calls on the dropped stream meaningful.
  auto watching = PulseAudioStream::open_record(client(), record_request(null_source(), 480), SampleFormat::I16,
                                                witness.on_record(), witness.on_error());
  ASSERT_TRUE(watching.has_value()) << audio_error_text(watching.error());
  ASSERT_TRUE((*watching)->play().has_value());

  for (bool playback : {true, false}) {
    SCOPED_TRACE(playback ? "playback" : "record");
    // The callback holds these by shared pointer, so a call that came too late would still find
    // valid counters and be counted instead of touching freed memory.
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    auto late_calls = std::make_shared<std::atomic<int>>(0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto count = [dropped, late_calls, calls] {
      calls->fetch_add(1);
      if (dropped->load()) late_calls->fetch_add(1);
    };
    // Starts out as a null stream and is assigned in one of the two branches, so that the steps
    // after it are shared by both directions.
    std::expected<std::unique_ptr<PulseAudioStream>, AudioError> stream;
    if (playback) {
      stream = PulseAudioStream::open_playback(
          client(), playback_request(sink(), 480, pulse_format::S16LE), SampleFormat::I16,
          [count](SampleBlock&, const OutputCallbackInfo&) { count(); }, [](AudioError) {});
    } else {
      stream = PulseAudioStream::open_record(
          client(), record_request(null_source(), 480), SampleFormat::I16,
          [count](const InputSampleBlock&, const InputCallbackInfo&) { count(); }, [](AudioError) {});
    }
    ASSERT_TRUE(stream.has_value()) << audio_error_text(stream.error());
    ASSERT_TRUE((*stream)->play().has_value());
    // Waits until data is flowing. A stream that had never called back would pass the check for
    // late calls without proving anything.
    ASSERT_TRUE(eventually([&] { return calls->load() > 3; }));
    // Another holder of the server stream's handle keeps it from being deleted by the handle.
    std::shared_ptr<void> held = playback ? std::shared_ptr<void>((*stream)->playback_handle())
                                          : std::shared_ptr<void>((*stream)->record_handle());
    stream->reset();
    // Set only after reset() has returned: calls made during the drop are allowed, calls after it
    // are not.
    dropped->store(true);
    int before = witness.blocks.load();
    // Twenty more blocks for the witness give a leftover callback ample chance to run before the
    // late calls are counted.
    ASSERT_TRUE(eventually([&] { return witness.blocks.load() > before + 20; }));
    EXPECT_EQ(late_calls->load(), 0);
  }
  watching->reset();
  EXPECT_TRUE(witness.error_list().empty());
}

TEST_F(PulseNullSource, ACorkedRecordStreamGetsNothingUntilUncorked) {
  Seen witness;
  auto watching = PulseAudioStream::open_record(client(), record_request(null_source(), 480), SampleFormat::I16,
                                                witness.on_record(), witness.on_error());
  ASSERT_TRUE(watching.has_value()) << audio_error_text(watching.error());
  Seen seen;
  auto corked = PulseAudioStream::open_record(client(), record_request(null_source(), 480), SampleFormat::I16,
                                              seen.on_record(), seen.on_error());
  ASSERT_TRUE(corked.has_value()) << audio_error_text(corked.error());
  // Started after the corked stream was opened, so each block the witness gets is one the corked
  // stream could have received too.
  ASSERT_TRUE((*watching)->play().has_value());
  // The same source delivers to the uncorked stream all the while.
  ASSERT_TRUE(eventually([&] { return witness.blocks.load() > 20; }));
  // More than 20 blocks have gone to the witness by now, so zero here is due to the cork and not
  // to a quiet source.
  EXPECT_EQ(seen.blocks.load(), 0);
  ASSERT_TRUE((*corked)->play().has_value());
  EXPECT_TRUE(eventually([&] { return seen.blocks.load() > 3; }));
  corked->reset();
  watching->reset();
  EXPECT_TRUE(seen.error_list().empty());
  EXPECT_TRUE(witness.error_list().empty());
}

// Unmeasured, a capture instant lies exactly the measurement's oldest age before its callback;
// the poller's measurement moves it.
TEST_F(PulseNullSource, MeasuredLatencyReachesTheCaptureInstants) {
  std::atomic<bool> measured{false};
  auto stream = PulseAudioStream::open_record(
      client(), record_request(null_source(), 480), SampleFormat::I16,
      [&measured](const InputSampleBlock&, const InputCallbackInfo& info) {
        std::uint64_t callback = info.callback.whole_micros();
        // The fixed age is 100,000 microseconds. The first condition skips callbacks within that
        // time of the clock's zero: at 60,000 the capture instant cannot lie 100,000 earlier, and
        // the difference would look like a measurement.
        if (callback > 100'000 && callback - info.capture.whole_micros() != 100'000) measured.store(true);
      },
      [](AudioError) {});
  ASSERT_TRUE(stream.has_value()) << audio_error_text(stream.error());
  ASSERT_TRUE((*stream)->play().has_value());
  EXPECT_TRUE(eventually([&] { return measured.load(); }));
  stream->reset();
}

// A playback stream on the sink and a record stream on the null source, both corked.
class PulseLostServer : public testing::PulseServerSuite {
 protected:
  // Returns nothing so that it can use ASSERT macros. A failure in it ends only this function and
  // leaves the members null, which is why the tests check both pointers before using them.
  void open_pair() {
    auto sink = sink_by_name(client(), PulseServer::kSinkName);
    auto source = source_by_name(client(), PulseServer::kNullSourceName);
    ASSERT_TRUE(sink && source);
    auto player = PulseAudioStream::open_playback(client(), playback_request(sink->index, 480, pulse_format::S16LE),
                                                  SampleFormat::I16, sawtooth_writer(playback_, 0, nullptr),
                                                  playback_.on_error());
    auto recorder = PulseAudioStream::open_record(client(), record_request(source->index, 480), SampleFormat::I16,
                                                  record_.on_record(), record_.on_error());
    ASSERT_TRUE(player && recorder);
    // Stored only once both have opened, so a test finds either the whole pair or neither.
    player_ = std::move(*player);
    recorder_ = std::move(*recorder);
  }
  // The streams go before what their callbacks write into.
  Seen playback_;
  Seen record_;
  std::unique_ptr<PulseAudioStream> player_;
  std::unique_ptr<PulseAudioStream> recorder_;
};

TEST_F(PulseLostServer, StreamsDroppedUnplayedReportNothing) {
  open_pair();
  ASSERT_TRUE(player_ && recorder_);
  player_.reset();
  recorder_.reset();
  // Dropping joined every thread of both streams: whatever they reported is in by now.
  EXPECT_TRUE(playback_.error_list().empty());
  EXPECT_TRUE(record_.error_list().empty());
  // The recorder was never played, so even a source that always delivers must not have produced a
  // block.
  EXPECT_EQ(record_.blocks.load(), 0);
}

TEST_F(PulseLostServer, KillReachesEveryThreadOnceAndLaterRequestsFail) {
  open_pair();
  ASSERT_TRUE(player_ && recorder_);
  ASSERT_TRUE(player_->play().has_value());
  ASSERT_TRUE(recorder_->play().has_value());
  // Both streams must be running before the kill, so that it hits their working state and not
  // their start.
  EXPECT_TRUE(eventually([&] { return record_.blocks.load() > 3 && playback_.blocks.load() > 3; }));

  // The server belongs to the whole suite; the restart at the end of this test puts a working one
  // back.
  server().kill9();
  // Waits for the least number of reports expected, two for playback and one for recording. The
  // exact lists are compared only after the drop, which would reveal a surplus report.
  EXPECT_TRUE(eventually([&] { return playback_.error_list().size() >= 2 && record_.error_list().size() >= 1; }));
  auto later = list_sinks(client());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, PulseClientError::Kind::Disconnected);
  // A handle from the dead connection must answer with an error instead of blocking. The streams
  // are kept until after this call because it needs the player's handle.
  auto cork = cork_playback_stream(*player_->playback_handle(), true);
  ASSERT_FALSE(cork.has_value());
  EXPECT_EQ(cork.error().kind, PulseClientError::Kind::Disconnected);

  player_.reset();
  recorder_.reset();
  const std::vector<std::string> disconnected2{"PulseAudio disconnected", "PulseAudio disconnected"};
  EXPECT_EQ(playback_.error_list(), disconnected2);
  EXPECT_EQ(record_.error_list(), std::vector<std::string>{"PulseAudio disconnected"});

  // The server comes back on the same socket; a new connection works, the old one stays dead.
  auto restarted = server().restart();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  // The old client cannot be used for this, as it does not reconnect; the last check shows that it
  // still fails with the server back.
  auto again = pulse_connect(testing::environment_of(server().client_environment()));
  ASSERT_TRUE(again.has_value()) << pulse_client_error_text(again.error());
  EXPECT_TRUE(list_sinks(*again).has_value());
  EXPECT_FALSE(list_sinks(client()).has_value());
}

}  // namespace
}  // namespace pcmlink
