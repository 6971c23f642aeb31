#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "venlox/core/files.hpp"
#include "venlox/core/paths.hpp"

using namespace venlox::core;
namespace fs = std::filesystem;

namespace {
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
fs::path scratch(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("venlox-files-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}
}  // namespace

TEST(DataDir, FollowsTheEnvironmentOnEveryCall) {
  ::setenv("VENLOX_DATA_DIR", "/tmp/x", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(data_dir(), fs::path("/tmp/x"));
  DataPaths paths = DataPaths::from_environment();
  EXPECT_EQ(paths.data_dir_override(), fs::path("/tmp/x"));
  paths.set_server_slug("s1");
  EXPECT_EQ(paths.server_data_dir(), fs::path("/tmp/x/servers/s1"));
  paths.set_server_slug(std::nullopt);
  EXPECT_EQ(paths.server_data_dir(), fs::path("/tmp/x"));

  ::setenv("VENLOX_DATA_DIR", "", 1);
  EXPECT_EQ(data_dir(), fs::path(""));

  ::setenv("VENLOX_DATA_DIR", "/tmp/\xff", 1);  // not UTF-8: ignored
  EXPECT_EQ(data_dir(), fs::path("/home/u/.local/share/venlox"));

  ::unsetenv("VENLOX_DATA_DIR");
  EXPECT_EQ(data_dir(), fs::path("/home/u/.local/share/venlox"));
  ::unsetenv("HOME");
  EXPECT_EQ(data_dir(), fs::path(".local/share/venlox"));
  ::setenv("HOME", "/root", 1);
}

TEST(PrivateFiles, WriteForcesOwnerOnlyModeAndReplacesContents) {
  const fs::path dir = scratch("write");
  const fs::path file = dir / "settings.json";
  std::ofstream(file) << "old contents that are longer";
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_private_file(file, std::string_view("new")));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(*read_file_text(file), "new");
}

TEST(PrivateFiles, AtomicWriteLeavesNoTemporaryAndKeepsOldFileOnFailure) {
  const fs::path dir = scratch("atomic");
  const fs::path file = dir / "server.json";
  ASSERT_TRUE(write_private_file_atomic(file, std::string_view("{\"v\":1}")));
  EXPECT_EQ(*read_file_text(file), "{\"v\":1}");
  EXPECT_FALSE(fs::exists(dir / "server.json.tmp"));
  EXPECT_EQ(mode_of(file), 0600u);
  // A target that is a non-empty folder cannot be replaced: the error is returned and
  // nothing is left behind.
  fs::create_directories(dir / "taken" / "inner");
  EXPECT_FALSE(write_private_file_atomic(dir / "taken", std::string_view("x")));
  EXPECT_FALSE(fs::exists(dir / "taken.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
}

TEST(PrivateDirs, CreatesEveryMissingLevelOwnerOnly) {
  const fs::path dir = scratch("dirs");
  ASSERT_TRUE(create_private_dir(dir / "a" / "b"));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  fs::permissions(dir / "a" / "b", fs::perms::all);
  ASSERT_TRUE(create_private_dir(dir / "a" / "b"));  // existing folder forced back to 0700
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
}

TEST(FileChunkStream, ChunksAtMost64KiB) {
  const fs::path dir = scratch("chunks");
  struct Case {
    std::size_t size;
    std::size_t min_chunks;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{65536, 1}, Case{65537, 2}}) {
    const fs::path file = dir / ("f" + std::to_string(c.size));
    std::string data(c.size, 'z');
    ASSERT_TRUE(write_private_file(file, std::string_view(data)));
    int fd = ::open(file.c_str(), O_RDONLY);
    FileChunkStream stream{UniqueFd(fd)};
    std::size_t total = 0, chunks = 0, last = 0;
    while (auto chunk = stream.next()) {
      ASSERT_TRUE(chunk->has_value());
      EXPECT_LE((*chunk)->size(), FileChunkStream::kChunkSize);
      total += (*chunk)->size();
      last = (*chunk)->size();
      ++chunks;
    }
    EXPECT_EQ(total, c.size);
    EXPECT_GE(chunks, c.min_chunks);
    if (c.size == 65537) {
      EXPECT_EQ(last, 1u);
    }
    EXPECT_FALSE(stream.next().has_value());  // stays ended
  }
}
