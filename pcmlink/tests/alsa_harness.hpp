#pragma once
// What the ALSA tests share: the private ALSA configuration with its test PCMs (testsupport/),
// installed before a suite's first ALSA host loads the configuration, and suites with and
// without the private PulseAudio server the "vtest_pulse" PCM plays to.
#include <gtest/gtest.h>
#include <filesystem>
#include <optional>
#include <type_traits>

#include "pcmlink/alsa/host.hpp"
#include "pcmlink/stream.hpp"
#include "alsa_test_config.hpp"
#include "pulse_harness.hpp"

namespace pcmlink::testing {

using venlox::testing::AlsaTestConfig;

// Drops a built stream: it stops, and its threads are joined, before this returns.
inline void release_stream(std::expected<AudioStream, AudioError>& stream) {
  stream = std::unexpected(AudioError::of(ErrorKind::Other));
}

inline const char* suite_name() { return ::testing::UnitTest::GetInstance()->current_test_suite()->name(); }

// A suite on the test PCMs; each test gets an ALSA host. Over PulseServerSuite, vtest_pulse plays
// to the suite's private server.
template <typename Base>
class AlsaSuiteOver : public Base {
 protected:
  static void SetUpTestSuite() {
    std::optional<std::filesystem::path> socket;
    if constexpr (std::is_same_v<Base, PulseServerSuite>) {
      Base::SetUpTestSuite();
      if (!Base::server_) return;
      socket = Base::server_->socket_path();
    }
    config_ = AlsaTestConfig::install(suite_name(), socket);
  }
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    auto host = alsa_host_state_new();
    ASSERT_TRUE(host.has_value()) << audio_error_text(host.error());
    host_ = *host;
  }
  AudioDevice device(const std::string& pcm_name) const {
    return AudioDevice{AlsaDevice{pcm_name, std::nullopt, AlsaDirectionHint::Both, host_}};
  }

  inline static AlsaTestConfig config_;
  std::shared_ptr<AlsaHostState> host_;
};
using AlsaSuite = AlsaSuiteOver<::testing::Test>;
using AlsaPulseSuite = AlsaSuiteOver<PulseServerSuite>;

}  // namespace pcmlink::testing
