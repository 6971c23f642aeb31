#pragma once
// A private Xvfb for one test suite, on a display number it picks itself, and a small xcb
// client that paints the root window.
#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace venlox::capture_helper::testing {

class XvfbDisplay {
 public:
  // Starts Xvfb with one screen of `geometry` (e.g. "1280x720x24"); `display()` is empty when
  // it could not be started.
  explicit XvfbDisplay(const std::string& geometry) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string fd = std::to_string(ready[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    if (!number.empty()) display_ = ":" + number;
  }

  ~XvfbDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const std::optional<std::string>& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> display_;
};

// Paints rectangles of solid colour on the root window and waits until the server has done it.
class RootPainter {
 public:
  explicit RootPainter(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
  }
  ~RootPainter() { xcb_disconnect(connection_); }

  bool ok() const { return !xcb_connection_has_error(connection_); }

  // `rgb` as 0xRRGGBB.
  void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
    std::uint32_t value = rgb;
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &value);
    xcb_rectangle_t rect{x, y, w, h};
    xcb_poly_fill_rectangle(connection_, screen_->root, gc_, 1, &rect);
  }

  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

}  // namespace venlox::capture_helper::testing
