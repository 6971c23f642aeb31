// The fake cameras' buffer queue (testbed/v4l2-shim) refuses what a real V4L2 driver refuses,
// so that a helper mishandling its buffers fails its camera tests instead of passing them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace venlox::capture_helper {
namespace {

// The shim's own entry points, looked up in it and called directly: loaded on its own, it
// stands in for nothing else this test program does.
struct ShimCalls {
  int (*open)(const char*, int, ...) = nullptr;
  int (*ioctl)(int, unsigned long, ...) = nullptr;
  int (*poll)(pollfd*, nfds_t, int) = nullptr;
  int (*close)(int) = nullptr;
};

const ShimCalls& shim() {
  static const ShimCalls calls = [] {
    ShimCalls found;
    void* library = ::dlopen(VENLOX_V4L2_SHIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) return found;
    found.open = reinterpret_cast<decltype(found.open)>(::dlsym(library, "open"));
    found.ioctl = reinterpret_cast<decltype(found.ioctl)>(::dlsym(library, "ioctl"));
    found.poll = reinterpret_cast<decltype(found.poll)>(::dlsym(library, "poll"));
    found.close = reinterpret_cast<decltype(found.close)>(::dlsym(library, "close"));
    return found;
  }();
  return calls;
}

// Opens the one fake camera; the shim reads its description at its first use.
int open_camera() {
  static const bool described = [] {
    auto path = std::filesystem::temp_directory_path() / ("venlox-shim-queue-" + std::to_string(::getpid()) + ".json");
    std::ofstream(path) << R"({"dev_entries": ["video0"],
                               "devices": {"video0": {"formats": ["YUYV"], "buffers": 2, "frame_interval_ms": 0}}})";
    ::setenv("VENLOX_V4L2_SHIM", path.c_str(), 1);
    int fd = shim().open("/dev/video0", O_RDWR | O_NONBLOCK);
    ::unsetenv("VENLOX_V4L2_SHIM");
    std::filesystem::remove(path);
    if (fd >= 0) shim().close(fd);
    return fd >= 0;
  }();
  return described ? shim().open("/dev/video0", O_RDWR | O_NONBLOCK) : -1;
}

enum class Op { RequestBuffers, Queue, Dequeue, StreamOn, StreamOff, Poll, ReadParams, SetParams };

struct Step {
  Op op;
  int expected;             // 0, or the errno the call fails with; for Poll, the events reported
  std::uint32_t index = 0;  // the buffer queued, or the one expected back
  std::uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  std::uint32_t memory = V4L2_MEMORY_MMAP;
};

// Runs one step: what the call failed with (0 for success), or the events a poll reported.
int run(int fd, const Step& step) {
  auto outcome = [](int r) { return r == 0 ? 0 : errno; };
  switch (step.op) {
    case Op::RequestBuffers: {
      v4l2_requestbuffers request{};
      request.count = 4;
      request.type = step.type;
      request.memory = step.memory;
      return outcome(shim().ioctl(fd, VIDIOC_REQBUFS, &request));
    }
    case Op::Queue:
    case Op::Dequeue: {
      v4l2_buffer buffer{};
      buffer.type = step.type;
      buffer.memory = step.memory;
      buffer.index = step.op == Op::Queue ? step.index : 99;
      int r = outcome(shim().ioctl(fd, step.op == Op::Queue ? VIDIOC_QBUF : VIDIOC_DQBUF, &buffer));
      if (r == 0 && step.op == Op::Dequeue) { EXPECT_EQ(buffer.index, step.index); }
      return r;
    }
    case Op::StreamOn:
    case Op::StreamOff: {
      int type = static_cast<int>(step.type);
      return outcome(shim().ioctl(fd, step.op == Op::StreamOn ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type));
    }
    case Op::Poll: {
      pollfd readable{fd, POLLIN, 0};
      int ready = shim().poll(&readable, 1, 0);
      EXPECT_EQ(ready, readable.revents ? 1 : 0);
      return readable.revents;
    }
    case Op::ReadParams:
    case Op::SetParams: {
      v4l2_streamparm params{};
      params.type = step.type;
      params.parm.capture.timeperframe = {1, 30};
      return outcome(shim().ioctl(fd, step.op == Op::ReadParams ? VIDIOC_G_PARM : VIDIOC_S_PARM, &params));
    }
  }
  return -1;
}

TEST(CaptureV4l2Shim, BufferQueueRefusesWhatADriverRefuses) {
  using O = Op;
  constexpr std::uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  constexpr std::uint32_t kOutput = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a buffer queued before any was requested", {{O::Queue, EINVAL, 0}}},
      {"streaming before any buffer was requested", {{O::StreamOn, EINVAL}}},
      {"a buffer queued twice", {{O::RequestBuffers, 0}, {O::Queue, 0, 0}, {O::Queue, EINVAL, 0}, {O::Queue, 0, 1}}},
      {"a buffer past those granted", {{O::RequestBuffers, 0}, {O::Queue, EINVAL, 2}}},
      {"buffers of another type or memory",
       {{O::RequestBuffers, EINVAL, 0, kCapture, V4L2_MEMORY_USERPTR},
        {O::RequestBuffers, 0},
        {O::Queue, EINVAL, 0, kOutput},
        {O::Queue, EINVAL, 0, kCapture, V4L2_MEMORY_USERPTR},
        {O::Queue, 0, 0},
        {O::StreamOn, EINVAL, 0, kOutput},
        {O::StreamOn, 0},
        {O::Dequeue, EINVAL, 0, kOutput},
        {O::Dequeue, 0, 0}}},
      {"dequeue while not streaming", {{O::RequestBuffers, 0}, {O::Queue, 0, 0}, {O::Dequeue, EINVAL}}},
      {"dequeue with nothing queued", {{O::RequestBuffers, 0}, {O::StreamOn, 0}, {O::Dequeue, EAGAIN}}},
      {"buffers come back in the order queued, each once",
       {{O::RequestBuffers, 0},
        {O::Queue, 0, 1},
        {O::Queue, 0, 0},
        {O::StreamOn, 0},
        {O::Dequeue, 0, 1},
        {O::Queue, 0, 1},
        {O::Dequeue, 0, 0},
        {O::Dequeue, 0, 1},
        {O::Dequeue, EAGAIN}}},
      {"stopping gives every buffer back",
       {{O::RequestBuffers, 0},
        {O::Queue, 0, 0},
        {O::Queue, 0, 1},
        {O::StreamOn, 0},
        {O::StreamOff, 0},
        {O::Dequeue, EINVAL},
        {O::Queue, 0, 0},
        {O::Queue, 0, 1}}},
      {"buffers requested again while streaming",
       {{O::RequestBuffers, 0}, {O::Queue, 0, 0}, {O::StreamOn, 0}, {O::RequestBuffers, EBUSY}}},
      {"poll",
       {{O::Poll, POLLERR},
        {O::RequestBuffers, 0},
        {O::StreamOn, 0},
        {O::Poll, POLLERR},  // streaming, but nothing queued since the buffers were requested
        {O::Queue, 0, 0},
        {O::Poll, POLLIN},
        {O::Dequeue, 0, 0},
        {O::Poll, 0},  // every buffer is with the program: nothing to wait for
        {O::StreamOff, 0},
        {O::Poll, POLLERR}}},
      {"parameters of another type",
       {{O::ReadParams, EINVAL, 0, kOutput}, {O::SetParams, EINVAL, 0, kOutput}, {O::ReadParams, 0}, {O::SetParams, 0}}},
  };
  ASSERT_NE(shim().ioctl, nullptr) << ::dlerror();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open_camera();
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) EXPECT_EQ(run(fd, c.steps[i]), c.steps[i].expected) << "step " << i;
    shim().close(fd);
  }
}

}  // namespace
}  // namespace venlox::capture_helper
