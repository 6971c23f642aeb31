// The configuration queries of an ALSA device over its real hardware parameters.
#include "libasound.hpp"
#include "pcmlink/alsa/host.hpp"

namespace pcmlink {

namespace {

// Answers the queries from one open PCM and one parameter space. Both pointers are borrowed and
// never freed here, so the PCM and the parameters must outlive the object.
class LibasoundHwQuery final : public AlsaHwQuery {
 public:
  LibasoundHwQuery(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) : pcm_(pcm), params_(params) {}

  std::expected<std::uint32_t, AlsaCallError> rate_min() override {
    return read_rate("snd_pcm_hw_params_get_rate_min", snd_pcm_hw_params_get_rate_min);
  }
  std::expected<std::uint32_t, AlsaCallError> rate_max() override {
    return read_rate("snd_pcm_hw_params_get_rate_max", snd_pcm_hw_params_get_rate_max);
  }
  // The test calls ask without narrowing params_, so they can run in any order and number. The
  // last argument, 0, asks for exactly this rate, not one just above or below it.
  bool test_rate(std::uint32_t rate) override { return snd_pcm_hw_params_test_rate(pcm_, params_, rate, 0) == 0; }
  std::expected<std::uint32_t, AlsaCallError> channels_min() override {
    return read_channels("snd_pcm_hw_params_get_channels_min", snd_pcm_hw_params_get_channels_min);
  }
  std::expected<std::uint32_t, AlsaCallError> channels_max() override {
    return read_channels("snd_pcm_hw_params_get_channels_max", snd_pcm_hw_params_get_channels_max);
  }
  bool test_channels(std::uint32_t channels) override {
    return snd_pcm_hw_params_test_channels(pcm_, params_, channels) == 0;
  }
  bool test_format(int format) override {
    return snd_pcm_hw_params_test_format(pcm_, params_, static_cast<snd_pcm_format_t>(format)) == 0;
  }
  // Width in bits of a sample as stored, padding included: S24_LE gives 32, while the packed
  // S24_3LE gives 24. The negative result for a format without a width becomes 0.
  int physical_width(int format) override {
    int width = snd_pcm_format_physical_width(static_cast<snd_pcm_format_t>(format));
    return width < 0 ? 0 : width;
  }
  // The period and buffer limits that hold once channels and format are fixed. The set calls
  // narrow the space they work on, so they get a copy; on params_ itself, a query for 2 channels
  // would leave no other count for later queries.
  std::optional<Limits> limits_for(std::uint32_t channels, int format) override {
    snd_pcm_hw_params_t* raw = nullptr;
    if (snd_pcm_hw_params_malloc(&raw) < 0) invariant_failure("cannot allocate ALSA hardware parameters");
    alsa::HwParams copy(raw);
    snd_pcm_hw_params_copy(copy.get(), params_);
    // Each call narrows what the next one may choose from, and the first refusal ends the chain. A
    // refused combination is an ordinary answer, told apart from a failed allocation, which goes
    // to invariant_failure.
    if (snd_pcm_hw_params_set_access(pcm_, copy.get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_channels(pcm_, copy.get(), channels) < 0 ||
        snd_pcm_hw_params_set_format(pcm_, copy.get(), static_cast<snd_pcm_format_t>(format)) < 0) {
      return std::nullopt;
    }
    return Limits{alsa::period_range(copy.get()), alsa::buffer_size_max(copy.get())};
  }

 private:
  using RateRead = int (*)(const snd_pcm_hw_params_t*, unsigned int*, int*);
  using ChannelsRead = int (*)(const snd_pcm_hw_params_t*, unsigned int*);

  // libasound reports failure as a negative errno, which is stored positive: -22 becomes 22 beside
  // the name of the function that failed. The rounding direction written to dir is dropped.
  std::expected<std::uint32_t, AlsaCallError> read_rate(const char* function, RateRead read) {
    unsigned value = 0;
    int dir = 0;
    if (int result = read(params_, &value, &dir); result < 0) return std::unexpected(AlsaCallError{function, -result});
    return value;
  }
  std::expected<std::uint32_t, AlsaCallError> read_channels(const char* function, ChannelsRead read) {
    unsigned value = 0;
    if (int result = read(params_, &value); result < 0) return std::unexpected(AlsaCallError{function, -result});
    return value;
  }

  snd_pcm_t* pcm_;
  snd_pcm_hw_params_t* params_;
};

}  // namespace

// Opens the PCM just for these questions, so a device that cannot be opened gives the open error
// and no ranges. Both locals must stay in scope until alsa_config_ranges_of returns, because the
// query points into them.
std::expected<std::vector<ConfigRange>, AudioError> alsa_config_ranges(const std::string& pcm_name, bool capture) {
  auto pcm = alsa::open_pcm(pcm_name, capture);
  if (!pcm) return std::unexpected(pcm.error());
  auto params = alsa::any_hw_params(pcm->get());
  if (!params) return std::unexpected(params.error());
  LibasoundHwQuery query(pcm->get(), params->get());
  return alsa_config_ranges_of(query);
}

std::expected<DeviceConfig, AudioError> alsa_default_config(const std::string& pcm_name, bool capture) {
  auto ranges = alsa_config_ranges(pcm_name, capture);
  if (!ranges) return std::unexpected(ranges.error());
  return alsa_default_config_of(std::move(*ranges));
}

}  // namespace pcmlink
