#include "cameras.hpp"

#include "v4l2_ioctl.hpp"
#include "venlox/text/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace venlox::capture_helper {

namespace {

bool is_capture_device(int fd) {
  v4l2_capability caps{};
  if (v4l2_ioctl(fd, VIDIOC_QUERYCAP, &caps) != 0) return false;
  if (!(caps.device_caps & V4L2_CAP_VIDEO_CAPTURE)) return false;
  v4l2_fmtdesc first{};
  first.index = 0;
  first.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  return v4l2_ioctl(fd, VIDIOC_ENUM_FMT, &first) == 0;
}

std::string_view trim(std::string_view text) {
  const char* space = " \t\n\r\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// Reads a small file with plain system calls.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char chunk[256];
  while (out.size() < 4096) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string camera_name(std::string_view device_path) {
  std::string_view file = device_path.substr(device_path.rfind('/') + 1);
  std::size_t digits = file.size();
  while (digits > 0 && file[digits - 1] >= '0' && file[digits - 1] <= '9') --digits;
  std::string_view number = file.substr(digits);
  if (!number.empty()) {
    if (auto text = read_small_file("/sys/class/video4linux/video" + std::string(number) + "/name")) {
      std::string_view name = trim(*text);
      // A driver's name may be cut inside a character; the listing must stay readable.
      if (!name.empty())
        return text::utf8_lossy(name);
    }
  }
  return std::string(device_path);
}

std::vector<capture::CameraSource> list_cameras() {
  std::vector<capture::CameraSource> cameras;
  DIR* dev = ::opendir("/dev");
  if (!dev) return cameras;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dev);
    if (!entry) break;  // the end, or a failure part-way: keep what was found
    std::string_view name = entry->d_name;
    if (name.size() < 5 || name.substr(0, 5) != "video") continue;
    std::string path = "/dev/" + std::string(name);
    // The id is the path the parent hands back, so it must travel as it is.
    if (!text::is_valid_utf8(path)) continue;
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    bool capture = is_capture_device(fd);
    ::close(fd);
    if (capture) cameras.push_back({path, camera_name(path)});
  }
  ::closedir(dev);
  return cameras;
}

}  // namespace venlox::capture_helper
