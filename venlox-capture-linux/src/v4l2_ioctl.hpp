#pragma once
// A V4L2 request, repeated while a signal interrupts it.
#include <sys/ioctl.h>

#include <cerrno>

namespace venlox::capture_helper {

inline int v4l2_ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace venlox::capture_helper
