// Fake V4L2 capture devices served at the system-call boundary (see README.md).
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

// Looks past this library for the next definition of the name, so a wrapper that calls it reaches
// the C library instead of itself. F must match that function's signature exactly, as the cast
// checks nothing.
template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Packs the first character into the lowest byte, as V4L2 does: "YUYV" becomes 0x56595559. A
// shorter string leaves the upper bytes zero, and characters after the fourth are ignored.
std::uint32_t fourcc(const std::string& code) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4 && i < static_cast<int>(code.size()); ++i) v |= std::uint32_t(std::uint8_t(code[i])) << (8 * i);
  return v;
}

// A name outside the table becomes EIO, which differs from the ENODEV that load_world uses when
// the key is absent.
int errno_named(const std::string& name) {
  static const std::map<std::string, int> names = {{"ENODEV", ENODEV}, {"EIO", EIO}, {"EINVAL", EINVAL},
                                                   {"EPIPE", EPIPE}};
  auto it = names.find(name);
  return it == names.end() ? EIO : it->second;
}

// One device as the JSON describes it. load_world fills it and the calls only read it afterwards;
// what changes while a device is in use lives in OpenDevice.
struct DeviceSpec {
  std::string node;
  // Without a value, opening the device's sysfs name file fails with ENOENT.
  std::optional<std::string> name;
  bool capture = true;
  std::vector<std::uint32_t> formats;
  // Fields that set_format puts in place of the ones the program asked for.
  json answer = json::object();
  std::uint32_t buffers = 4;
  bool refuse_s_parm = false;
  std::vector<std::vector<std::uint8_t>> frames;
  int frame_interval_ms = 33;
  // These three limits are compared with OpenDevice::delivered, and an empty one never applies.
  // With fail_dqbuf_after at 3, three dequeues succeed and the fourth fails; bad_index_at counts
  // from zero, so 0 spoils the first.
  std::optional<std::uint64_t> fail_dqbuf_after;
  std::optional<std::uint64_t> stall_after;
  std::optional<std::uint64_t> bad_index_at;
  int fail_errno = ENODEV;
  bool open_fails = false;
  bool enum_fails = false;
};

// The two members are independent: a name only in dev_entries is listed but fails to open with
// ENXIO, and a device missing from dev_entries opens but is not listed.
struct World {
  std::vector<std::string> dev_entries;
  std::map<std::string, DeviceSpec> devices;
};

// A file that cannot be opened gives an empty vector, which as a frame is delivered with zero
// bytes used.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// With the variable unset, or a document that is missing or does not parse, the world stays empty
// and device paths go to the real system. Only the parse itself is kept from throwing; a value of
// the wrong JSON type still throws.
World load_world() {
  World world;
  const char* path = std::getenv("VENLOX_V4L2_SHIM");
  if (!path) return world;
  std::ifstream in(path);
  json doc = json::parse(in, nullptr, false);
  if (doc.is_discarded()) return world;
  if (doc.contains("dev_entries"))
    for (const auto& e : doc["dev_entries"]) world.dev_entries.push_back(e.get<std::string>());
  if (!doc.contains("devices")) return world;
  for (const auto& [node, d] : doc["devices"].items()) {
    DeviceSpec spec;
    spec.node = node;
    if (d.contains("name")) spec.name = d["name"].get<std::string>();
    // Raw bytes, for a name no JSON text can hold (a driver's name cut inside a character).
    if (d.contains("name_bytes")) {
      // Read after "name", so the bytes win when a device has both.
      std::string raw;
      for (const auto& b : d["name_bytes"]) raw.push_back(static_cast<char>(b.get<int>()));
      spec.name = raw;
    }
    spec.capture = d.value("capture", true);
    if (d.contains("formats"))
      for (const auto& f : d["formats"]) spec.formats.push_back(fourcc(f.get<std::string>()));
    if (d.contains("answer")) spec.answer = d["answer"];
    spec.buffers = d.value("buffers", 4u);
    spec.refuse_s_parm = d.value("refuse_s_parm", false);
    if (d.contains("frames"))
      for (const auto& f : d["frames"]) spec.frames.push_back(read_file(f.get<std::string>()));
    spec.frame_interval_ms = d.value("frame_interval_ms", 33);
    if (d.contains("fail_dqbuf_after")) spec.fail_dqbuf_after = d["fail_dqbuf_after"].get<std::uint64_t>();
    if (d.contains("stall_after")) spec.stall_after = d["stall_after"].get<std::uint64_t>();
    if (d.contains("bad_index_at")) spec.bad_index_at = d["bad_index_at"].get<std::uint64_t>();
    spec.fail_errno = errno_named(d.value("fail_errno", std::string("ENODEV")));
    spec.open_fails = d.value("open_fails", false);
    spec.enum_fails = d.value("enum_fails", false);
    world.devices[node] = std::move(spec);
  }
  return world;
}

// One capture buffer. The mapped pointer stays null until the program maps the buffer, and a new
// buffer request sets it back to null.
struct Buffer {
  std::size_t length = 0;
  void* mapped = nullptr;
  bool queued = false;  // owned by the driver until it is dequeued
};

// State of one open descriptor. Opening the same node twice gives two of these, each with its own
// format, buffers and delivered count, sharing one DeviceSpec.
struct OpenDevice {
  const DeviceSpec* spec = nullptr;
  v4l2_pix_format format{};
  // Only stored and reported back; the pace of frames comes from the spec's frame_interval_ms.
  v4l2_fract time_per_frame{1, 15};
  std::vector<Buffer> buffers;
  // Indexes in the order the program queued them, which is the order they are filled. It must
  // agree with each Buffer's queued flag, so both change together.
  std::deque<std::uint32_t> queued;
  bool streaming = false;
  // Buffers were requested or the stream stopped, and none has been queued since: a capture
  // queue's poll then reports an error, as the kernel's does.
  bool waiting_for_buffers = true;
  // Runs on for as long as the descriptor is open: stopping the stream or requesting new buffers
  // does not reset it.
  std::uint64_t delivered = 0;
  bool failed = false;
};

bool unplugged(const OpenDevice& d) {
  return d.spec->fail_dqbuf_after && d.delivered >= *d.spec->fail_dqbuf_after;
}

bool capture_buffer(const v4l2_buffer& b) {
  return b.type == V4L2_BUF_TYPE_VIDEO_CAPTURE && b.memory == V4L2_MEMORY_MMAP;
}

// Stands in for a DIR. The entry is kept here because readdir hands out a pointer to it, which the
// next call on the same handle overwrites.
struct FakeDir {
  std::vector<std::string> names;
  std::size_t next = 0;
  dirent entry{};
};

// The shim's own state: test equipment in a preloaded library, created on first use.
struct Shim {
  std::mutex mutex;
  World world = load_world();
  std::map<int, OpenDevice> open;
  // The handles opendir made, so a DIR pointer can be recognised by its address without reading
  // what it points to.
  std::set<FakeDir*> dirs;
};

// The object is never deleted, so calls made while the process exits, after static destructors
// have begun, still find it.
Shim& shim() {
  static Shim* instance = new Shim();
  return *instance;
}

// Only YUYV has a meaningful line length here: 640 bytes by 240 lines is 153600. Other formats
// have bytesperline 0 by default, so they get two bytes a pixel as room.
std::size_t image_size(const v4l2_pix_format& f) {
  if (f.pixelformat == fourcc("YUYV")) return std::size_t(f.bytesperline) * f.height;
  return std::size_t(f.width) * f.height * 2;
}

// Opens a file with the given bytes as its content (for sysfs names) or empty (a device).
int memory_file(const std::string& content) {
  // A memory file gives a number the kernel has really handed out, so it cannot clash with another
  // descriptor of the program, and the real close works on it.
  int fd = ::memfd_create("venlox-v4l2-shim", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!content.empty() && ::write(fd, content.data(), content.size()) < 0) {
    ::close(fd);
    return -1;
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// A fake descriptor for `path`, or nullopt when the path is not the shim's.
std::optional<int> fake_open(const char* path) {
  // There are three outcomes: nullopt sends the caller on to the real function, -1 is a refusal
  // with errno set, and anything else is a descriptor. A refusal still counts as a value, so the
  // wrappers return it.
  std::string p = path;
  Shim& s = shim();
  std::lock_guard lock(s.mutex);
  const std::string sys_prefix = "/sys/class/video4linux/";
  // The 5 is the length of "/name", and the size test makes sure a node name is left between.
  // "/sys/class/video4linux/video0/name" has 34 characters, so 34 - 23 - 5 = 6 of them, "video0",
  // are taken.
  if (p.rfind(sys_prefix, 0) == 0 && p.size() > sys_prefix.size() + 5 && p.ends_with("/name")) {
    std::string node = p.substr(sys_prefix.size(), p.size() - sys_prefix.size() - 5);
    auto it = s.world.devices.find(node);
    if (it == s.world.devices.end() || !it->second.name) {
      errno = ENOENT;
      return -1;
    }
    // This descriptor is not entered in the open map, so it behaves as an ordinary file to read.
    return memory_file(*it->second.name);
  }
  if (p.rfind("/dev/", 0) != 0) return std::nullopt;
  std::string node = p.substr(5);
  bool listed = std::find(s.world.dev_entries.begin(), s.world.dev_entries.end(), node) != s.world.dev_entries.end();
  auto it = s.world.devices.find(node);
  if (it == s.world.devices.end()) {
    if (!listed) return std::nullopt;
    errno = ENXIO;  // a name in the listing that is no device of the shim
    return -1;
  }
  if (it->second.open_fails) {
    errno = ENODEV;
    return -1;
  }
  int fd = memory_file("");
  if (fd < 0) return -1;
  OpenDevice device;
  // The pointer stays valid because the world's map is not changed once loaded.
  device.spec = &it->second;
  device.format.width = 320;
  device.format.height = 240;
  device.format.pixelformat = it->second.formats.empty() ? fourcc("YUYV") : it->second.formats.front();
  device.format.bytesperline = device.format.pixelformat == fourcc("YUYV") ? 640 : 0;
  device.format.sizeimage = static_cast<std::uint32_t>(image_size(device.format));
  s.open[fd] = device;
  return fd;
}

// Starts from the program's request, overlays the spec's answer and reports the result back, like
// a driver that adjusts a format. The order matters, since sizeimage is worked out from
// bytesperline: a YUYV request of 320x240 with an answer of width 640 gives 1280 bytes a line and
// 307200 in all.
int set_format(OpenDevice& d, const DeviceSpec& spec, void* arg) {
  auto* f = static_cast<v4l2_format*>(arg);
  if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d.streaming) return errno = EBUSY, -1;
  v4l2_pix_format pix = f->fmt.pix;
  pix.width = spec.answer.value("width", pix.width);
  pix.height = spec.answer.value("height", pix.height);
  if (spec.answer.contains("pixelformat")) pix.pixelformat = fourcc(spec.answer["pixelformat"].get<std::string>());
  bool yuyv = pix.pixelformat == fourcc("YUYV");
  pix.bytesperline = spec.answer.value("bytesperline", yuyv ? pix.width * 2 : 0u);
  pix.sizeimage = spec.answer.value("sizeimage", static_cast<std::uint32_t>(image_size(pix)));
  d.format = pix;
  f->fmt.pix = pix;
  return 0;
}

int request_buffers(OpenDevice& d, const DeviceSpec& spec, void* arg) {
  auto* r = static_cast<v4l2_requestbuffers*>(arg);
  if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) return errno = EINVAL, -1;
  if (d.streaming) return errno = EBUSY, -1;
  // The program must read the count back: asking for 8 with the default of 4 grants 4.
  r->count = std::min(r->count, spec.buffers);
  std::size_t length = d.format.sizeimage;
  // Scripted frames may be larger than the format's image size, so each buffer is made long enough
  // for the largest.
  for (const auto& frame : spec.frames) length = std::max(length, frame.size());
  // Old buffers and their mappings are forgotten, so the program has to query, map and queue
  // again. A count of 0 leaves none, and the stream then cannot start.
  d.buffers.assign(r->count, Buffer{length, nullptr, false});
  d.queued.clear();
  d.waiting_for_buffers = true;
  return 0;
}

int dequeue_buffer(OpenDevice& d, const DeviceSpec& spec, void* arg) {
  auto* b = static_cast<v4l2_buffer*>(arg);
  if (!capture_buffer(*b) || !d.streaming) return errno = EINVAL, -1;
  // Tested before the empty queue, so a camera that is gone reports its error even when no buffer
  // is queued.
  if (spec.fail_dqbuf_after && d.delivered >= *spec.fail_dqbuf_after) {
    d.failed = true;
    return errno = spec.fail_errno, -1;
  }
  // It never blocks, whatever flags the device was opened with; waiting is left to poll.
  if (d.queued.empty()) return errno = EAGAIN, -1;
  // The index is in range because queueing checked it and a new buffer request empties the queue.
  std::uint32_t index = d.queued.front();
  d.queued.pop_front();
  Buffer& buffer = d.buffers[index];
  buffer.queued = false;
  std::size_t used = 0;
  if (!spec.frames.empty() && buffer.mapped) {
    // Frames repeat in a cycle: with 3 frames, delivered 4 picks frame 1. A buffer that was never
    // mapped is still dequeued, with 0 bytes used.
    const auto& frame = spec.frames[d.delivered % spec.frames.size()];
    used = std::min(frame.size(), buffer.length);
    std::memcpy(buffer.mapped, frame.data(), used);
  }
  // A faulty driver's answer: the buffer is dequeued, but reported under an index that
  // names none of them.
  const bool bad_index = spec.bad_index_at && d.delivered == *spec.bad_index_at;
  ++d.delivered;
  // With 4 buffers the bad index is 11, which a later query or queue call refuses.
  b->index = bad_index ? static_cast<std::uint32_t>(d.buffers.size()) + 7 : index;
  b->bytesused = static_cast<std::uint32_t>(used);
  b->length = static_cast<std::uint32_t>(buffer.length);
  return 0;
}

// Runs with the shim's mutex held by ioctl, so nothing here may call a wrapper that locks it. The
// comma in the error returns sets errno first and then returns -1.
int handle_ioctl(OpenDevice& d, unsigned long request, void* arg) {
  const DeviceSpec& spec = *d.spec;
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* caps = static_cast<v4l2_capability*>(arg);
      std::memset(caps, 0, sizeof *caps);
      std::snprintf(reinterpret_cast<char*>(caps->driver), sizeof caps->driver, "venlox-shim");
      std::snprintf(reinterpret_cast<char*>(caps->card), sizeof caps->card, "%s", spec.node.c_str());
      caps->device_caps = spec.capture ? (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING) : V4L2_CAP_VIDEO_OUTPUT;
      // V4L2_CAP_DEVICE_CAPS tells the program that the device_caps field is filled in.
      caps->capabilities = caps->device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* desc = static_cast<v4l2_fmtdesc*>(arg);
      if (spec.enum_fails) return errno = EIO, -1;
      // EINVAL past the last format is how a program learns the list has ended, while EIO above is
      // a real failure.
      if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc->index >= spec.formats.size()) return errno = EINVAL, -1;
      desc->pixelformat = spec.formats[desc->index];
      return 0;
    }
    case VIDIOC_G_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return errno = EINVAL, -1;
      f->fmt.pix = d.format;
      return 0;
    }
    case VIDIOC_S_FMT: return set_format(d, spec, arg);
    case VIDIOC_G_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return errno = EINVAL, -1;
      p->parm.capture.timeperframe = d.time_per_frame;
      p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      return 0;
    }
    case VIDIOC_S_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || spec.refuse_s_parm) return errno = EINVAL, -1;
      d.time_per_frame = p->parm.capture.timeperframe;
      return 0;
    }
    case VIDIOC_REQBUFS: return request_buffers(d, spec, arg);
    case VIDIOC_QUERYBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= d.buffers.size()) return errno = EINVAL, -1;
      b->length = static_cast<std::uint32_t>(d.buffers[b->index].length);
      // The offset is only a token that mmap divides back into an index: buffer 2 gets 0x200000.
      // Buffers share no region, so one may be longer than this step.
      b->m.offset = b->index * 0x100000u;
      return 0;
    }
    // What the kernel's buffer queue refuses, it refuses here too: a buffer queued twice, one
    // of another type or memory, or one that was never requested.
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (!capture_buffer(*b) || b->index >= d.buffers.size() || d.buffers[b->index].queued)
        return errno = EINVAL, -1;
      d.buffers[b->index].queued = true;
      d.queued.push_back(b->index);
      d.waiting_for_buffers = false;
      return 0;
    }
    case VIDIOC_STREAMON: {
      if (*static_cast<const int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE || d.buffers.empty()) return errno = EINVAL, -1;
      // Starting with nothing queued is allowed, but poll reports an error until the first buffer
      // is queued.
      d.streaming = true;
      return 0;
    }
    case VIDIOC_STREAMOFF: {
      if (*static_cast<const int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return errno = EINVAL, -1;
      // Every buffer comes back to the program, filled or not.
      d.streaming = false;
      d.queued.clear();
      for (auto& buffer : d.buffers) buffer.queued = false;
      d.waiting_for_buffers = true;
      return 0;
    }
    case VIDIOC_DQBUF: return dequeue_buffer(d, spec, arg);
    default: return errno = ENOTTY, -1;
  }
}

}  // namespace

extern "C" {

// The mode argument an open call carries only when it may create a file.
#define SHIM_OPEN_MODE(flags, mode)          \
  mode_t mode = 0;                           \
  if ((flags) & (O_CREAT | O_TMPFILE)) {     \
    va_list args;                            \
    va_start(args, flags);                   \
    mode = va_arg(args, mode_t);             \
    va_end(args);                            \
  }

int open(const char* path, int flags, ...) {
  if (auto fake = fake_open(path)) return *fake;
  SHIM_OPEN_MODE(flags, mode)
  return real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  if (auto fake = fake_open(path)) return *fake;
  SHIM_OPEN_MODE(flags, mode)
  return real<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  // Only an absolute path can be matched, since a relative one depends on dirfd.
  if (path[0] == '/')
    if (auto fake = fake_open(path)) return *fake;
  SHIM_OPEN_MODE(flags, mode)
  return real<int (*)(int, const char*, int, ...)>("openat")(dirfd, path, flags, mode);
}

int close(int fd) {
  {
    // The entry goes before the real close. Afterwards the kernel may give the same number to
    // another thread's open, and erasing then would drop that thread's device.
    Shim& s = shim();
    std::lock_guard lock(s.mutex);
    s.open.erase(fd);
  }
  return real<int (*)(int)>("close")(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  {
    Shim& s = shim();
    std::lock_guard lock(s.mutex);
    auto it = s.open.find(fd);
    if (it != s.open.end()) return handle_ioctl(it->second, request, arg);
  }
  return real<int (*)(int, unsigned long, void*)>("ioctl")(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  {
    Shim& s = shim();
    std::lock_guard lock(s.mutex);
    auto it = s.open.find(fd);
    if (it != s.open.end()) {
      // Undoes the offset from VIDIOC_QUERYBUF: 0x200000 / 0x100000 is buffer 2.
      std::size_t index = static_cast<std::size_t>(offset) / 0x100000u;
      if (index >= it->second.buffers.size() || length > it->second.buffers[index].length) {
        errno = EINVAL;
        return MAP_FAILED;
      }
      // The caller's address, protection and flags are not used. The memory must be writable even
      // if the program asked only to read, because dequeue_buffer copies frames into it.
      void* mapped = real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap")(
          nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped != MAP_FAILED) it->second.buffers[index].mapped = mapped;
      return mapped;
    }
  }
  return real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap")(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return mmap(addr, length, prot, flags, fd, offset);
}

// A capture queue's poll: an error when the camera is gone, when it is not streaming, or
// when no buffer was queued since buffers were requested or the stream stopped; nothing to
// wait for while every buffer is with the program; readable when a queued one fills.
short device_events(const OpenDevice& d, short wanted) {
  if (unplugged(d) || !d.streaming || d.waiting_for_buffers) return POLLERR;
  if (d.queued.empty()) return 0;
  // A stalled camera looks like one that is merely slow: no event and no error, so the caller runs
  // into its time-out.
  if (d.spec->stall_after && d.delivered >= *d.spec->stall_after) return 0;
  return static_cast<short>(wanted & (POLLIN | POLLRDNORM));
}

// Each turn looks at the cameras under the lock, then at the other descriptors without it. The
// lock is never held while sleeping, so another thread can queue buffers or stop the stream
// meanwhile.
int poll(struct pollfd* fds, nfds_t count, int timeout) {
  const auto started = std::chrono::steady_clock::now();
  auto real_poll = real<int (*)(struct pollfd*, nfds_t, int)>("poll");
  while (true) {
    int interval_ms = 0;
    int ready = 0;
    bool fake = false;
    std::vector<nfds_t> others;
    {
      Shim& s = shim();
      std::lock_guard lock(s.mutex);
      for (nfds_t i = 0; i < count; ++i) {
        auto it = s.open.find(fds[i].fd);
        if (it == s.open.end()) {
          others.push_back(i);
          continue;
        }
        fake = true;
        fds[i].revents = device_events(it->second, fds[i].events);
        if (fds[i].revents == 0) continue;
        ++ready;
        // Errors add no delay. When several cameras are readable there is one sleep, of the
        // longest interval: 33 and 50 give 50 ms.
        if (fds[i].revents & POLLIN) interval_ms = std::max(interval_ms, it->second.spec->frame_interval_ms);
      }
    }
    if (!fake) return real_poll(fds, count, timeout);
    // The program's own descriptors beside a camera (a signal to stop waiting) are looked at
    // as well, without waiting on them.
    for (nfds_t i : others) {
      pollfd one{fds[i].fd, fds[i].events, 0};
      fds[i].revents = real_poll(&one, 1, 0) > 0 ? one.revents : 0;
      if (fds[i].revents != 0) ++ready;
    }
    if (ready > 0) {
      // A camera fills its buffers at its own pace.
      if (interval_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
      return ready;
    }
    // Nothing will fill until the program queues a buffer again, which another of its threads
    // may do: wait as the kernel would, up to the time-out.
    if (timeout >= 0 && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(timeout)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

DIR* opendir(const char* path) {
  if (std::string_view(path) == "/dev") {
    Shim& s = shim();
    std::lock_guard lock(s.mutex);
    if (!s.world.dev_entries.empty() || !s.world.devices.empty()) {
      // The listing replaces the real /dev entirely and holds only dev_entries, which may be empty
      // when only devices were given.
      auto* dir = new FakeDir{s.world.dev_entries, 0, {}};
      s.dirs.insert(dir);
      return reinterpret_cast<DIR*>(dir);
    }
  }
  return real<DIR* (*)(const char*)>("opendir")(path);
}

// The lock is released on return, which closedir relies on: it locks the same non-recursive mutex
// again.
static FakeDir* fake_dir(DIR* dir) {
  Shim& s = shim();
  std::lock_guard lock(s.mutex);
  auto* fake = reinterpret_cast<FakeDir*>(dir);
  return s.dirs.contains(fake) ? fake : nullptr;
}

struct dirent* readdir(DIR* dir) {
  if (FakeDir* fake = fake_dir(dir)) {
    if (fake->next >= fake->names.size()) return nullptr;
    const std::string& name = fake->names[fake->next++];
    std::memset(&fake->entry, 0, sizeof fake->entry);
    std::snprintf(fake->entry.d_name, sizeof fake->entry.d_name, "%s", name.c_str());
    fake->entry.d_type = DT_CHR;
    // The position has already moved on, so inode numbers start at 1 and never report 0, which
    // some programs take for a deleted entry.
    fake->entry.d_ino = fake->next;
    return &fake->entry;
  }
  return real<struct dirent* (*)(DIR*)>("readdir")(dir);
}

struct dirent64* readdir64(DIR* dir) {
  // The cast relies on both entry types having the same layout, as they do on 64-bit Linux.
  if (fake_dir(dir)) return reinterpret_cast<struct dirent64*>(readdir(dir));
  return real<struct dirent64* (*)(DIR*)>("readdir64")(dir);
}

int closedir(DIR* dir) {
  if (FakeDir* fake = fake_dir(dir)) {
    Shim& s = shim();
    std::lock_guard lock(s.mutex);
    s.dirs.erase(fake);
    delete fake;
    return 0;
  }
  return real<int (*)(DIR*)>("closedir")(dir);
}

}  // extern "C"
