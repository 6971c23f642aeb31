#include "camera_capture.hpp"

#include "capture_thread.hpp"
#include "convert.hpp"
#include "log.hpp"
#include "v4l2_ioctl.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstring>
#include <expected>
#include <vector>

namespace venlox::capture_helper {

namespace {

enum class Pixel { Mjpg, Yuyv };

std::string_view pixel_name(Pixel p) { return p == Pixel::Mjpg ? "Mjpg" : "Yuyv"; }
std::uint32_t pixel_code(Pixel p) { return p == Pixel::Mjpg ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV; }

std::string fourcc_text(std::uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((code >> (8 * i)) & 0xFF);
  return text;
}

struct MappedBuffer {
  void* start = MAP_FAILED;
  std::size_t length = 0;
};

// Everything the thread set up, released in one place whichever way it ends.
struct CameraDevice {
  int fd = -1;
  bool streaming = false;
  std::vector<MappedBuffer> buffers;

  ~CameraDevice() {
    if (fd < 0) return;
    if (streaming) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      v4l2_ioctl(fd, VIDIOC_STREAMOFF, &type);
    }
    for (auto& b : buffers)
      if (b.start != MAP_FAILED) ::munmap(b.start, b.length);
    ::close(fd);
  }
};

using Failure = std::unexpected<std::string>;

std::expected<std::vector<std::uint32_t>, std::string> list_formats(int fd) {
  std::vector<std::uint32_t> codes;
  for (std::uint32_t index = 0;; ++index) {
    v4l2_fmtdesc desc{};
    desc.index = index;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (v4l2_ioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0) {
      codes.push_back(desc.pixelformat);
      continue;
    }
    if (errno == EINVAL) return codes;  // the driver's end of the list
    return Failure("enumerate formats");
  }
}

std::expected<Pixel, std::string> choose_pixel(const std::vector<std::uint32_t>& codes) {
  auto offers = [&](std::uint32_t code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); };
  if (offers(V4L2_PIX_FMT_MJPEG)) return Pixel::Mjpg;
  if (offers(V4L2_PIX_FMT_YUYV)) return Pixel::Yuyv;
  std::string listed;
  for (std::size_t i = 0; i < codes.size(); ++i) listed += (i ? ", \"" : "\"") + fourcc_text(codes[i]) + "\"";
  return Failure(fmt::format("camera offers no MJPG or YUYV format (only [{}]) — unsupported", listed));
}

// The picture layout and size the driver settled on.
struct Negotiated {
  Pixel pixel;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bytes_per_line;
  std::uint32_t size_image;
};

std::expected<Negotiated, std::string> negotiate(int fd, Pixel pixel) {
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (v4l2_ioctl(fd, VIDIOC_G_FMT, &format) != 0) return Failure("read current format");
  format.fmt.pix.width = 1280;
  format.fmt.pix.height = 720;
  format.fmt.pix.pixelformat = pixel_code(pixel);
  if (v4l2_ioctl(fd, VIDIOC_S_FMT, &format) != 0) return Failure("set format");
  if (v4l2_ioctl(fd, VIDIOC_G_FMT, &format) != 0) return Failure("set format");
  const auto& pix = format.fmt.pix;
  log_line("[capture/cam] negotiated {}x{} {} ({})", pix.width, pix.height, fourcc_text(pix.pixelformat),
           pixel_name(pixel));
  if (pix.pixelformat != pixel_code(pixel))
    return Failure(fmt::format("driver refused {}, gave {} — unsupported", fourcc_text(pixel_code(pixel)),
                               fourcc_text(pix.pixelformat)));
  return Negotiated{pixel, pix.width, pix.height, pix.bytesperline, pix.sizeimage};
}

// The most plane bytes one FrameI420 message carries; the parent refuses anything larger.
constexpr std::uint64_t kMaxPictureBytes =
    capture::kMaxPayload - (capture::kFrameI420HeaderBytes - capture::kHeaderBytes);

// A driver's sizes are refused before anything is allocated or read with them when a picture
// at that size could never be sent, or its lines or buffers are larger than one. The I420 count
// saturates, and the lines' product is taken only once a line is known small, so none wraps.
std::expected<void, std::string> check_picture_sizes(const Negotiated& n, std::uint32_t w, std::uint32_t h) {
  const std::uint64_t stride = std::max<std::uint64_t>(n.bytes_per_line, std::uint64_t{w} * 2);
  const bool fits = capture::i420_plane_bytes(w, h) <= kMaxPictureBytes && n.size_image <= kMaxPictureBytes &&
                    (n.pixel != Pixel::Yuyv || (stride <= kMaxPictureBytes && stride * h <= kMaxPictureBytes));
  if (fits) return {};
  return Failure(fmt::format("driver reported an oversized picture ({}x{}, {} bytes a line, {} bytes a buffer)",
                             n.width, n.height, n.bytes_per_line, n.size_image));
}

std::expected<void, std::string> ask_for_30_fps(int fd) {
  v4l2_streamparm params{};
  params.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (v4l2_ioctl(fd, VIDIOC_G_PARM, &params) != 0) return Failure("read params");
  params.parm.capture.timeperframe.numerator = 1;
  params.parm.capture.timeperframe.denominator = 30;
  // A driver that keeps its own rate is served at that rate.
  if (v4l2_ioctl(fd, VIDIOC_S_PARM, &params) == 0) v4l2_ioctl(fd, VIDIOC_G_PARM, &params);
  return {};
}

std::expected<void, std::string> map_buffers(CameraDevice& device) {
  v4l2_requestbuffers request{};
  request.count = 4;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (v4l2_ioctl(device.fd, VIDIOC_REQBUFS, &request) != 0 || request.count == 0) return Failure("start mmap stream");
  for (std::uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = i;
    if (v4l2_ioctl(device.fd, VIDIOC_QUERYBUF, &buffer) != 0) return Failure("start mmap stream");
    MappedBuffer mapped;
    mapped.length = buffer.length;
    mapped.start = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, device.fd, buffer.m.offset);
    if (mapped.start == MAP_FAILED) return Failure("start mmap stream");
    device.buffers.push_back(mapped);
  }
  return {};
}

std::string system_error_text() { return std::strerror(errno); }

std::expected<void, std::string> queue(int fd, std::uint32_t index) {
  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  buffer.index = index;
  if (v4l2_ioctl(fd, VIDIOC_QBUF, &buffer) != 0) return Failure("dequeue frame: " + system_error_text());
  return {};
}

// Waits for the next filled buffer, its index and the bytes it holds; none once the session
// stops. A camera that delivers nothing holds the wait only until then.
std::expected<std::optional<v4l2_buffer>, std::string> next_filled(int fd, const StopSignal& stop) {
  while (true) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {stop.wake_fd(), POLLIN, 0}};
    int ready = ::poll(waits, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Failure("dequeue frame: " + system_error_text());
    if (waits[1].revents & POLLIN) return std::nullopt;
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (v4l2_ioctl(fd, VIDIOC_DQBUF, &buffer) == 0) return buffer;
    if (errno == EAGAIN) continue;
    return Failure("dequeue frame: " + system_error_text());
  }
}

// Converts one picture into the I420 buffer; false when the picture does not fit and is
// skipped. Rows are read with the driver's line length, and an odd-sized Motion-JPEG picture
// is decoded whole and cropped to the even working size.
bool convert_picture(const Negotiated& negotiated, std::span<const std::uint8_t> picture, std::uint32_t w,
                     std::uint32_t h, std::vector<std::uint8_t>& jpeg_scratch, std::span<std::uint8_t> i420) {
  if (negotiated.pixel == Pixel::Yuyv) {
    // The sizes were checked small enough at the start, so these products do not wrap.
    std::size_t stride = std::max<std::size_t>(negotiated.bytes_per_line, std::size_t{w} * 2);
    if (picture.size() < stride * (h - 1) + std::size_t{w} * 2) return false;
    yuyv_to_i420(picture, stride, w, h, i420);
    return true;
  }
  return decode_jpeg_i420(picture, w, h, i420, jpeg_scratch).has_value();
}

// The capture itself; an error is the failure text. Ends quietly (success) on the stop flag
// or a channel closed while the size is announced.
std::expected<void, std::string> capture_camera(const std::string& path, FrameSender& sender, const StopFlag& stop) {
  CameraDevice device;
  if (path.find('\0') == std::string::npos) device.fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (device.fd < 0) return Failure("open camera " + path);
  auto codes = list_formats(device.fd);
  if (!codes) return Failure(codes.error());
  auto pixel = choose_pixel(*codes);
  if (!pixel) return Failure(pixel.error());
  auto negotiated = negotiate(device.fd, *pixel);
  if (!negotiated) return Failure(negotiated.error());
  if (auto rate = ask_for_30_fps(device.fd); !rate) return rate;
  const std::uint32_t w = negotiated->width & ~1u;
  const std::uint32_t h = negotiated->height & ~1u;
  if (w == 0 || h == 0) return Failure("camera reported a zero dimension");
  if (auto sizes = check_picture_sizes(*negotiated, w, h); !sizes) return sizes;
  if (auto mapped = map_buffers(device); !mapped) return mapped;

  std::vector<std::uint8_t> i420(capture::i420_plane_bytes(w, h), 0);
  std::vector<std::uint8_t> jpeg_scratch;
  bool announced = false;
  std::optional<std::uint32_t> previous;
  while (!stop->requested()) {
    if (!device.streaming) {
      for (std::uint32_t i = 0; i < device.buffers.size(); ++i)
        if (auto queued = queue(device.fd, i); !queued) return queued;
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (v4l2_ioctl(device.fd, VIDIOC_STREAMON, &type) != 0) return Failure("dequeue frame: " + system_error_text());
      device.streaming = true;
    } else if (previous) {
      if (auto queued = queue(device.fd, *previous); !queued) return queued;
    }
    auto next = next_filled(device.fd, *stop);
    if (!next) return Failure(next.error());
    if (!*next) break;
    const auto& filled = *next;
    // An index outside the granted buffers names none that could be queued again.
    if (filled->index >= device.buffers.size()) {
      previous.reset();
      continue;
    }
    previous = filled->index;
    const MappedBuffer& mapped = device.buffers[filled->index];
    std::span<const std::uint8_t> picture(static_cast<const std::uint8_t*>(mapped.start),
                                          std::min<std::size_t>(filled->bytesused, mapped.length));
    const std::int64_t timestamp = capture::now_us();
    if (!convert_picture(*negotiated, picture, w, h, jpeg_scratch, i420)) continue;
    if (!announced) {
      log_line("[capture/cam] first frame {}x{} (i420)", w, h);
      if (!sender.send(capture::Format{w, h})) return {};
      announced = true;
    }
    sender.offer(capture::FrameI420{w, h, timestamp, i420});
  }
  return {};
}

}  // namespace

void run_camera(std::string device_path, FrameSender sender, StopFlag stop) {
  const CaptureThreadTexts texts{"[capture/cam]", "capture thread entered", "capture thread exiting", "camera: "};
  const CaptureBody body = [&] { return capture_camera(device_path, sender, stop); };
  run_capture_thread(texts, sender, body);
}

}  // namespace venlox::capture_helper
