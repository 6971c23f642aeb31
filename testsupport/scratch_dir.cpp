/*
 * Makes each test folder's path from its names and the process id, then records it in one static
 * list whose destructor deletes the folders at exit.
 */
#include "scratch_dir.hpp"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace venlox::testing {
namespace {

namespace fs = std::filesystem;

// The folders this test program made; its exit removes them.
class ScratchFolders {
 public:
  void add(fs::path dir) {
    std::lock_guard lock(mutex_);
    dirs_.push_back(std::move(dir));
  }
  ~ScratchFolders() {
    if (::getpid() != owner_) return;
    for (const auto& dir : dirs_) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }

 private:
  // Set during static initialisation, so a forked child inherits the parent's id and fails the
  // destructor's comparison.
  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::vector<fs::path> dirs_;
};

ScratchFolders scratch_folders;

}  // namespace

fs::path scratch_dir(const std::string& prefix, const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("venlox-" + prefix + "-" + name + "-" + std::to_string(::getpid()));
  std::error_code ignored;
  // Process ids recur, so a killed run's leftovers may sit here.
  fs::remove_all(dir, ignored);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  scratch_folders.add(dir);
  return dir;
}

}  // namespace venlox::testing
