#pragma once
// A PipeWire video source as a compositor makes one for a screen cast: an output stream that
// drives its own clock, offers 32-bit RGB pictures of the monitor's size and paints the
// stamped test picture into every buffer.
#include <pipewire/pipewire.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace venlox::testbed::portal {

struct SourceOptions {
  std::uint32_t width = 320;
  std::uint32_t height = 240;
  bool rgbx_only = false;           // offer RGBx alone, as a compositor with that one layout
  std::uint32_t chunk_offset = 0;   // place the picture this many bytes into each buffer
};

class ScreenSource {
 public:
  // Connects to PipeWire and waits until the source has its node.
  static std::expected<std::unique_ptr<ScreenSource>, std::string> start(const SourceOptions& options);
  ~ScreenSource();
  ScreenSource(const ScreenSource&) = delete;
  ScreenSource& operator=(const ScreenSource&) = delete;

  std::uint32_t node_id() const { return node_id_; }
  SourceOptions options() const;
  // Offers the new size, which makes the consumer negotiate again.
  void resize(std::uint32_t width, std::uint32_t height);
  // A stalled source produces nothing until it is resumed.
  void stall(bool stalled);
  // What was last negotiated: "<format> <w>x<h> <num>/<denom>", empty before.
  std::string negotiated() const;

  struct Impl;

 private:
  ScreenSource() = default;
  std::unique_ptr<Impl> impl_;
  std::uint32_t node_id_ = 0;
};

}  // namespace venlox::testbed::portal
