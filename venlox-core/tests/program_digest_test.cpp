// The program file's digest: known digests of small files, the bundle taking the place of the
// executable, and the texts of the failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "venlox/core/digest_text.hpp"
#include "venlox/core/program_digest.hpp"
#include "venlox/core/program_file.hpp"

namespace venlox::core {
namespace {

namespace fs = std::filesystem;

class program_digest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("venlox-program-digest-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::unsetenv("APPIMAGE");
  }
  void TearDown() override {
    ::unsetenv("APPIMAGE");
    fs::remove_all(dir_);
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST_F(program_digest, FilesHashToTheStandardDigests) {
  // An 8 KiB chunk boundary crossed by one byte, and a length of exactly two chunks.
  const std::string long_text(8193, 'a');
  const std::string two_chunks(16384, '\x5a');
  struct Case {
    const char* name;
    std::string bytes;
    std::string digest;
  } const cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"one past a chunk", long_text, sha256_hex(long_text)},
      {"two chunks", two_chunks, sha256_hex(two_chunks)},
  };
  for (const auto& c : cases) {
    const auto digest = file_sha256_hex(write(c.name, c.bytes));
    ASSERT_TRUE(digest) << c.name << ": " << digest.error();
    EXPECT_EQ(*digest, c.digest) << c.name;
  }
}

TEST_F(program_digest, ABundleIsHashedInsteadOfTheExecutable) {
  const fs::path bundle = write("Venlox.AppImage", "not really a bundle");
  ::setenv("APPIMAGE", bundle.c_str(), 1);
  const auto digest = running_program_digest();
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, sha256_hex(std::string("not really a bundle")));

  ::unsetenv("APPIMAGE");
  const auto own = running_program_digest();
  ASSERT_TRUE(own) << own.error();
  const auto self = running_executable();
  ASSERT_TRUE(self);
  EXPECT_EQ(*own, *file_sha256_hex(*self));
  EXPECT_NE(*own, *digest);
}

TEST_F(program_digest, AMissingFileSaysWhichAndWhy) {
  const fs::path missing = dir_ / "gone" / "Venlox.AppImage";
  const std::string expected = "could not open " + missing.string() + " for hashing: No such file or directory";
  EXPECT_EQ(file_sha256_hex(missing).error(), expected);
  ::setenv("APPIMAGE", missing.c_str(), 1);
  EXPECT_EQ(running_program_digest().error(), expected);
}

TEST_F(program_digest, AFolderCannotBeRead) {
  const auto digest = file_sha256_hex(dir_);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), "could not read " + dir_.string() + " for hashing: Is a directory");
}

}  // namespace
}  // namespace venlox::core
