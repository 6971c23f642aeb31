/*
 * Opens and configures a PCM and gathers what the stream and its worker need into a StreamState.
 * open_stream narrows fresh hardware parameters with set_hw_params, installs them with a buffer
 * near two periods, then sets the software parameters, which ALSA allows only once the hardware
 * ones are in place. After that it prepares the PCM, reads a first status as the origin of time
 * and fills the state. A failing step returns its error, and the owning handles release what was
 * opened so far.
 */
#include "stream_state.hpp"

namespace pcmlink::alsa {

namespace {

// Sets the buffer near twice the period and the period near `frames`, then installs both.
std::expected<void, AudioError> install_two_periods(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                                    snd_pcm_uframes_t frames) {
  // The near calls write the size the device settled on back into these locals. They are not
  // passed on: install_sw_params reads the sizes in force from the PCM afterwards.
  snd_pcm_uframes_t buffer = frames * 2;
  if (int result = snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer); result < 0) {
    return std::unexpected(call_error("snd_pcm_hw_params_set_buffer_size_near", result));
  }
  snd_pcm_uframes_t period = frames;
  int dir = 0;
  if (int result = snd_pcm_hw_params_set_period_size_near(pcm, params, &period, &dir); result < 0) {
    return std::unexpected(call_error("snd_pcm_hw_params_set_period_size_near", result));
  }
  if (int result = snd_pcm_hw_params(pcm, params); result < 0) {
    return std::unexpected(call_error("snd_pcm_hw_params", result));
  }
  return {};
}

// Takes over the narrowed parameters and installs them in one of two ways. A fixed size is checked
// and then requested; without one the device chooses a period first and the buffer is fitted to
// it.
std::expected<void, AudioError> install_hw_params(snd_pcm_t* pcm, const StreamParams& params, SampleFormat format,
                                                  HwParams hw) {
  if (params.buffer_size.is_fixed()) {
    std::uint32_t frames = params.buffer_size.frames;
    // The parameters already carry access, format, rate and channels, so these limits are the ones
    // for this very configuration. Checking here matters because the near calls would quietly pick
    // another size instead of failing.
    if (auto fits = check_fixed_buffer(frames, period_range(hw.get()), buffer_size_max(hw.get())); !fits) {
      return std::unexpected(fits.error());
    }
    return install_two_periods(pcm, hw.get(), frames);
  }
  if (int result = snd_pcm_hw_params(pcm, hw.get()); result < 0) {
    return std::unexpected(call_error("snd_pcm_hw_params", result));
  }
  snd_pcm_uframes_t chosen = 0;
  int dir = 0;
  // The device's own period, kept when it cannot be read; otherwise installed again with room
  // for exactly two of it.
  if (snd_pcm_hw_params_get_period_size(hw.get(), &chosen, &dir) < 0) return {};
  // Installing narrowed the old object down to the single configuration chosen, so the buffer can
  // no longer be changed in it. A fresh one is restricted the same way; if the device chose a
  // period of 1024, it then asks for a buffer of 2048.
  auto fresh = set_hw_params(pcm, params.sample_rate, params.channels, format);
  if (!fresh) return std::unexpected(fresh.error());
  return install_two_periods(pcm, fresh->get(), chosen);
}

// Fills both size arguments with what the PCM really uses, which may differ from the size
// requested. The thresholds below are derived from them.
std::expected<void, AudioError> install_sw_params(snd_pcm_t* pcm, bool capture, snd_pcm_uframes_t& buffer_frames,
                                                  snd_pcm_uframes_t& period_frames) {
  snd_pcm_sw_params_t* raw = nullptr;
  if (int result = snd_pcm_sw_params_malloc(&raw); result < 0) {
    return std::unexpected(call_error("snd_pcm_sw_params_malloc", result));
  }
  SwParams sw(raw);
  if (int result = snd_pcm_sw_params_current(pcm, sw.get()); result < 0) {
    return std::unexpected(call_error("snd_pcm_sw_params_current", result));
  }
  if (int result = snd_pcm_get_params(pcm, &buffer_frames, &period_frames); result < 0) {
    return std::unexpected(call_error("snd_pcm_get_params", result));
  }
  // Playback starts by itself once two periods are queued: with 480 frames a period, at 960. For
  // capture, one frame is the lowest useful threshold.
  snd_pcm_uframes_t start = capture ? 1 : 2 * period_frames;
  if (int result = snd_pcm_sw_params_set_start_threshold(pcm, sw.get(), start); result < 0) {
    return std::unexpected(call_error("snd_pcm_sw_params_set_start_threshold", result));
  }
  // Poll should wake the worker when a whole period can be moved, because a turn of the worker
  // does nothing with less.
  if (int result = snd_pcm_sw_params_set_avail_min(pcm, sw.get(), period_frames); result < 0) {
    return std::unexpected(call_error("snd_pcm_sw_params_set_avail_min", result));
  }
  // Without this mode the status need not carry the time stamps from which the callback instants
  // are computed.
  if (int result = snd_pcm_sw_params_set_tstamp_mode(pcm, sw.get(), SND_PCM_TSTAMP_ENABLE); result < 0) {
    return std::unexpected(call_error("snd_pcm_sw_params_set_tstamp_mode", result));
  }
  if (int result = snd_pcm_sw_params_set_tstamp_type(pcm, sw.get(), SND_PCM_TSTAMP_TYPE_MONOTONIC_RAW); result < 0) {
    return std::unexpected(call_error("snd_pcm_sw_params_set_tstamp_type", result));
  }
  // A clock the device cannot use may be refused only at this install, so a failure here leads to
  // a second try with the plain monotonic clock. The other settings stay in the same object; a
  // second failure is final.
  if (snd_pcm_sw_params(pcm, sw.get()) >= 0) return {};
  // Not every device stamps with the raw clock.
  if (int result = snd_pcm_sw_params_set_tstamp_type(pcm, sw.get(), SND_PCM_TSTAMP_TYPE_MONOTONIC); result < 0) {
    return std::unexpected(call_error("snd_pcm_sw_params_set_tstamp_type", result));
  }
  if (int result = snd_pcm_sw_params(pcm, sw.get()); result < 0) {
    return std::unexpected(call_error("snd_pcm_sw_params", result));
  }
  return {};
}

}  // namespace

TimeStamp to_time_stamp(const snd_htimestamp_t& stamp) { return TimeStamp{stamp.tv_sec, stamp.tv_nsec}; }

// Each call narrows the same object, so a later setting is tested against the earlier ones. The
// PCM itself is unchanged until the caller installs the result.
std::expected<HwParams, AudioError> set_hw_params(snd_pcm_t* pcm, std::uint32_t rate, std::uint16_t channels,
                                                  SampleFormat format) {
  auto hw = any_hw_params(pcm);
  if (!hw) return std::unexpected(hw.error());
  if (int result = snd_pcm_hw_params_set_access(pcm, hw->get(), SND_PCM_ACCESS_RW_INTERLEAVED); result < 0) {
    return std::unexpected(call_error("snd_pcm_hw_params_set_access", result));
  }
  auto chosen = choose_alsa_format(format, [&](int candidate) {
    // snd_pcm_hw_params_test_format gives 0 for a format that is possible and a negative value
    // otherwise.
    return snd_pcm_hw_params_test_format(pcm, hw->get(), static_cast<snd_pcm_format_t>(candidate)) == 0;
  });
  if (!chosen) return std::unexpected(chosen.error());
  if (int result = snd_pcm_hw_params_set_format(pcm, hw->get(), static_cast<snd_pcm_format_t>(*chosen)); result < 0) {
    return std::unexpected(call_error("snd_pcm_hw_params_set_format", result));
  }
  // The direction 0 asks for exactly this rate. A device that cannot run at it fails here instead
  // of being moved to a neighbouring rate.
  if (int result = snd_pcm_hw_params_set_rate(pcm, hw->get(), rate, 0); result < 0) {
    return std::unexpected(call_error("snd_pcm_hw_params_set_rate", result));
  }
  if (int result = snd_pcm_hw_params_set_channels(pcm, hw->get(), channels); result < 0) {
    return std::unexpected(call_error("snd_pcm_hw_params_set_channels", result));
  }
  // HwParams is a unique_ptr and cannot be copied, so it is moved out of the local result.
  return std::move(*hw);
}

std::expected<std::shared_ptr<StreamState>, AudioError> open_stream(const AlsaDevice& device, const StreamParams& params,
                                                                    SampleFormat format, bool capture) {
  if (auto valid = validate_stream_params(params); !valid) return std::unexpected(valid.error());
  auto pcm = open_pcm(device.pcm_name, capture);
  if (!pcm) return std::unexpected(pcm.error());
  // This raw handle stays valid after the owning pointer moves into the state below, since only
  // the ownership moves.
  snd_pcm_t* handle = pcm->get();
  auto hw = set_hw_params(handle, params.sample_rate, params.channels, format);
  if (!hw) return std::unexpected(hw.error());
  if (auto installed = install_hw_params(handle, params, format, std::move(*hw)); !installed) {
    return std::unexpected(installed.error());
  }
  // The earlier object was handed to install_hw_params and may have been replaced there. This one
  // is filled with the configuration in force, which the time stamp query below needs.
  auto current = any_hw_params(handle);
  if (!current) return std::unexpected(current.error());
  if (int result = snd_pcm_hw_params_current(handle, current->get()); result < 0) {
    return std::unexpected(call_error("snd_pcm_hw_params_current", result));
  }
  snd_pcm_uframes_t buffer_frames = 0, period_frames = 0;
  if (auto sw = install_sw_params(handle, capture, buffer_frames, period_frames); !sw) return std::unexpected(sw.error());
  // The sizes come from the driver. A zero period would leave the worker with empty blocks, so it
  // is refused before the state is built.
  if (buffer_frames == 0 || period_frames == 0) return std::unexpected(AudioError::of(ErrorKind::DeviceNotAvailable));
  if (int result = snd_pcm_prepare(handle); result < 0) return std::unexpected(call_error("snd_pcm_prepare", result));
  // The worker sleeps in poll, so a PCM that offers no descriptors cannot be driven.
  if (snd_pcm_poll_descriptors_count(handle) <= 0) return std::unexpected(AudioError::of(ErrorKind::DeviceNotAvailable));

  snd_pcm_status_t* raw_status = nullptr;
  if (int result = snd_pcm_status_malloc(&raw_status); result < 0) {
    return std::unexpected(call_error("snd_pcm_status_malloc", result));
  }
  Status status(raw_status);
  // Read after the prepare, this stamp becomes the zero point for the instants given to callbacks.
  if (int result = snd_pcm_status(handle, status.get()); result < 0) {
    return std::unexpected(call_error("snd_pcm_status", result));
  }
  snd_htimestamp_t stamp{};
  snd_pcm_status_get_htstamp(status.get(), &stamp);

  auto state = std::make_shared<StreamState>();
  state->created_htstamp = to_time_stamp(stamp);
  // A zero stamp shows that the device supplies no usable time, so the instants come from
  // created_at and the steady clock instead. Link-synchronized audio time is preferred where the
  // hardware parameters offer it.
  if (state->created_htstamp.is_zero()) {
    state->timestamp_mode = TimestampMode::None;
  } else if (snd_pcm_hw_params_supports_audio_ts_type(current->get(), SND_PCM_AUDIO_TSTAMP_TYPE_LINK_SYNCHRONIZED)) {
    state->timestamp_mode = TimestampMode::LinkSynchronized;
  } else {
    state->timestamp_mode = TimestampMode::System;
  }
  state->host_state = device.host;
  state->pcm = std::move(*pcm);
  // With two-byte samples in stereo a frame takes 4 bytes; a period of 480 frames is then 1920
  // bytes and 960 samples.
  state->bytes_per_frame = sample_size(format) * params.channels;
  state->period_frames = period_frames;
  state->buffer_frames = buffer_frames;
  state->period_samples = std::size_t{params.channels} * period_frames;
  state->silence = equilibrium_fill(format, state->bytes_per_frame * period_frames);
  state->sample_rate = params.sample_rate;
  state->playback = !capture;
  state->sample_format = format;
  state->created_at = std::chrono::steady_clock::now();
  return state;
}

}  // namespace pcmlink::alsa
