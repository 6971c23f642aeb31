#pragma once
// Hosts and devices. A host is shared by its owner, every device listed from it and every stream
// built on those devices, so a PulseAudio connection lives until the last of them goes.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "pcmlink/model.hpp"
#include "pcmlink/pulse/client.hpp"

namespace pcmlink {

// The ALSA host's shared state; ALSA's global configuration stays loaded while one lives.
struct AlsaHostShared;

struct AudioHost {
  std::variant<PulseClient, std::shared_ptr<AlsaHostShared>> backend;

  AudioHostKind kind() const {
    return std::holds_alternative<PulseClient>(backend) ? AudioHostKind::PulseAudio : AudioHostKind::ALSA;
  }
};

enum class AlsaDirectionHint : std::uint8_t { CaptureOnly = 0, PlaybackOnly = 1, Both = 2, Unspecified = 3 };

struct AlsaDevice {
  std::string pcm_name;
  std::string description;
  AlsaDirectionHint direction = AlsaDirectionHint::Unspecified;
  std::shared_ptr<AlsaHostShared> host;
};

struct PulseSinkDevice {
  PulseSinkInfo sink;
  PulseClient client;
};

struct PulseSourceDevice {
  PulseSourceInfo source;
  PulseClient client;
};

struct AudioDevice {
  std::variant<AlsaDevice, PulseSinkDevice, PulseSourceDevice> backend;

  AudioHostKind host_kind() const {
    return std::holds_alternative<AlsaDevice>(backend) ? AudioHostKind::ALSA : AudioHostKind::PulseAudio;
  }
};

}  // namespace pcmlink
