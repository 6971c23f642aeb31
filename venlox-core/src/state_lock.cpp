#include "venlox/core/state_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace venlox::core {

StateLock::TryResult StateLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (depth_ > 0) {
    ++depth_;
    return Guard(this);
  }
  std::error_code ec;
  if (path_.has_parent_path()) {
    if (auto r = create_private_dir(path_.parent_path()); !r) return r.error();
  }
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::error_code(errno, std::generic_category());
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return HeldElsewhere{};
    return std::error_code(errno, std::generic_category());
  }
  fd_ = std::move(fd);
  depth_ = 1;
  return Guard(this);
}

void StateLock::release() {
  std::lock_guard lock(mutex_);
  if (--depth_ == 0) fd_.reset();
}

}  // namespace venlox::core
