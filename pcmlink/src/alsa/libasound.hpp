#pragma once
// libasound as the ALSA host's sources use it: owning handles for its allocated records, the
// conversion of a failed call, and the PCM open every path shares.
#include <alsa/asoundlib.h>

#include <expected>
#include <memory>
#include <string>

#include "pcmlink/alsa/hw_rules.hpp"
#include "pcmlink/error.hpp"

namespace pcmlink::alsa {

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;
struct SwParamsFree {
  void operator()(snd_pcm_sw_params_t* params) const { snd_pcm_sw_params_free(params); }
};
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;
struct StatusFree {
  void operator()(snd_pcm_status_t* status) const { snd_pcm_status_free(status); }
};
using Status = std::unique_ptr<snd_pcm_status_t, StatusFree>;
struct PcmClose {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmClose>;

// The error of a libasound call that returned the negative `result`.
inline AudioError call_error(const char* function, long result) {
  return alsa_error(AlsaCallError{function, static_cast<int>(-result)});
}

// Opens a PCM in non-blocking mode; a direction the device lacks (EINVAL) reads as such.
std::expected<Pcm, AudioError> open_pcm(const std::string& name, bool capture);
// A fresh parameter object over everything the PCM allows ("snd_pcm_hw_params_any").
std::expected<HwParams, AudioError> any_hw_params(snd_pcm_t* pcm);
// The period sizes the parameters allow.
AlsaPeriodRange period_range(const snd_pcm_hw_params_t* params);
std::optional<std::uint64_t> buffer_size_max(const snd_pcm_hw_params_t* params);

}  // namespace pcmlink::alsa
