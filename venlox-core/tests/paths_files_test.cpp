/*
 * Checks how the data folder is found, and the helpers that make, open and replace files and
 * folders only their owner may use. Apart from the environment test, the tests work on real files
 * in scratch folders and look at both the returned error and what is on disk afterwards. Many
 * plant a symbolic link where a helper is about to work and then check that the link's target is
 * untouched. The folder helpers return an open descriptor, and the file helpers work relative to
 * it, so they keep to the opened folder when its path changes. Checks with another user's folder
 * run only as root.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "venlox/core/error.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/paths.hpp"
#include "scratch_dir.hpp"

using namespace venlox::core;
namespace fs = std::filesystem;

namespace {
// Follows links, so a link reports the mode of its target. The structure starts zeroed: if stat
// fails the result is 0, a mode no test here expects, so the comparison fails.
unsigned mode_bits_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
fs::path files_scratch(const std::string& name) { return venlox::testing::scratch_dir("files", name); }
}  // namespace

// VENLOX_DATA_DIR wins over HOME whenever it is set to valid UTF-8. setenv acts on the whole
// process, so the steps build on each other and their order matters.
TEST(DataDir, FollowsTheEnvironmentOnEveryCall) {
  ::setenv("VENLOX_DATA_DIR", "/tmp/x", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(data_dir(), fs::path("/tmp/x"));
  DataPaths paths = DataPaths::from_environment();
  EXPECT_EQ(paths.data_dir_override(), fs::path("/tmp/x"));
  // A slug puts the folder under servers/<slug>, and clearing it leads back to the data folder
  // itself.
  paths.set_server_slug("s1");
  EXPECT_EQ(paths.server_data_dir(), fs::path("/tmp/x/servers/s1"));
  paths.set_server_slug(std::nullopt);
  EXPECT_EQ(paths.server_data_dir(), fs::path("/tmp/x"));

  ::setenv("VENLOX_DATA_DIR", "", 1);
  // An empty value still counts as set: the result is an empty path, not the default under HOME.
  EXPECT_EQ(data_dir(), fs::path(""));

  ::setenv("VENLOX_DATA_DIR", "/tmp/\xff", 1);  // not UTF-8: ignored
  EXPECT_EQ(data_dir(), fs::path("/home/u/.local/share/venlox"));

  ::unsetenv("VENLOX_DATA_DIR");
  EXPECT_EQ(data_dir(), fs::path("/home/u/.local/share/venlox"));
  ::unsetenv("HOME");
  // With neither variable set the path is relative, so it depends on the working directory.
  EXPECT_EQ(data_dir(), fs::path(".local/share/venlox"));
  ::setenv("HOME", "/root", 1);
}

TEST(PrivateFiles, WriteForcesOwnerOnlyModeAndReplacesContents) {
  const fs::path dir = files_scratch("write");
  const fs::path file = dir / "settings.json";
  // The old text is longer than the new, so a write that did not truncate would leave its tail
  // behind. The 0644 matters too: the mode given to open applies only to files it creates, so an
  // existing one has to be changed explicitly.
  std::ofstream(file) << "old contents that are longer";
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_private_file(file, std::string_view("new")));
  EXPECT_EQ(mode_bits_of(file), 0600u);
  EXPECT_EQ(*read_file_text(file), "new");
}

TEST(PrivateFiles, AtomicWriteLeavesNoTemporaryAndKeepsOldFileOnFailure) {
  const fs::path dir = files_scratch("atomic");
  const fs::path file = dir / "server.json";
  ASSERT_TRUE(write_private_file_atomic(file, std::string_view("{\"v\":1}")));
  EXPECT_EQ(*read_file_text(file), "{\"v\":1}");
  // The temporary file is named after the target with .tmp added, and lies in the same folder.
  EXPECT_FALSE(fs::exists(dir / "server.json.tmp"));
  EXPECT_EQ(mode_bits_of(file), 0600u);
  // A target that is a non-empty folder cannot be replaced: the error is returned and
  // nothing is left behind.
  fs::create_directories(dir / "taken" / "inner");
  EXPECT_FALSE(write_private_file_atomic(dir / "taken", std::string_view("x")));
  EXPECT_FALSE(fs::exists(dir / "taken.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
}

// A link planted at a private file's name (or at its temporary name) must not carry the
// write to a file elsewhere, and a name with a NUL byte must not be cut short at it.
TEST(PrivateFiles, WritesNeverFollowALinkOrStopAtANul) {
  const fs::path dir = files_scratch("links");
  const fs::path elsewhere = dir / "elsewhere.txt";
  // One way to plant something in the writer's path, and one way to write. written says whether
  // the call must succeed; where it is false, the call must return an error.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;  // given the private file's path
    std::function<IoResult(const fs::path&)> write;
    bool written;
  };
  const auto link_at = [&](const fs::path& at) { fs::create_symlink(elsewhere, at); };
  const auto plain = [](const fs::path& p) { return write_private_file(p, std::string_view("new")); };
  const auto atomic = [](const fs::path& p) { return write_private_file_atomic(p, std::string_view("new")); };
  // A refusal can come from opening or from writing, and both are passed on as the same kind of
  // result.
  const auto append = [](const fs::path& p) -> IoResult {
    auto fd = open_private_append(p);
    if (!fd) return std::unexpected(fd.error());
    return write_all(fd->get(), std::span(reinterpret_cast<const std::uint8_t*>("new"), 3));
  };
  // A link at the file's own name makes plain writing and appending fail. A link or an old file at
  // the temporary name must not stop the atomic write, which still has to end with a regular file.
  const Case cases[] = {
      {"link at the name, plain write", link_at, plain, false},
      {"link at the name, appending", link_at, append, false},
      {"link at the temporary name", [&](const fs::path& p) { link_at(fs::path(p) += ".tmp"); }, atomic, true},
      {"stale temporary file", [](const fs::path& p) { std::ofstream(fs::path(p) += ".tmp") << "stale"; }, atomic,
       true},
  };
  for (const auto& c : cases) {
    // Without the target the link dangles, and a write that followed it would create the target;
    // with it, such a write would overwrite the text.
    for (const bool existing : {false, true}) {
      fs::remove(elsewhere);
      if (existing) std::ofstream(elsewhere) << "keep";
      const fs::path file = dir / "private.json";
      // Removing a link removes the link itself and not its target, so this clears what the round
      // before planted. It has to come before the next planting.
      fs::remove(file);
      fs::remove(fs::path(file) += ".tmp");
      c.plant(file);
      const auto result = c.write(file);
      EXPECT_EQ(result.has_value(), c.written) << c.name;
      if (existing) {
        EXPECT_EQ(*read_file_text(elsewhere), "keep") << c.name;
      } else {
        EXPECT_FALSE(fs::exists(elsewhere)) << c.name << ": the link's target was created";
      }
      if (c.written) {
        EXPECT_EQ(*read_file_text(file), "new") << c.name;
        EXPECT_FALSE(fs::is_symlink(file)) << c.name;
        EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp")) << c.name;
      }
    }
  }

  std::ofstream(elsewhere) << "keep";
  // A C call ends the name at the NUL and would open elsewhere.txt itself. The text kept there
  // shows that the name was refused before any such call.
  const std::string with_nul = elsewhere.string() + std::string(1, '\0') + ".json";
  const auto written = write_private_file(with_nul, std::string_view("new"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::invalid_argument);
  EXPECT_EQ(*read_file_text(elsewhere), "keep");
  EXPECT_FALSE(read_file_text(with_nul));
  // Cut at the NUL, this would have made a folder named sub.
  EXPECT_FALSE(create_private_dir(dir / (std::string("sub") + std::string(1, '\0') + "x")));
  EXPECT_TRUE(path_has_nul(with_nul));
  EXPECT_FALSE(path_has_nul(elsewhere));
}

// What a user-chosen save location may be: a regular file or a new name; never a link, a
// folder or a FIFO (which would hold the writer until someone reads).
TEST(UserFiles, OpenForReplaceTakesOnlyRegularFiles) {
  const fs::path dir = files_scratch("replace");
  std::ofstream(dir / "old.txt") << "old content";
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "old.txt", dir / "link");
  // Opening a dangling link with permission to create would make its target, so the target's
  // absence is checked below.
  fs::create_symlink(dir / "target-of-dangling.txt", dir / "dangling");
  struct Case {
    const char* name;
    bool opened;
  };
  const Case cases[] = {{"old.txt", true}, {"new.txt", true}, {"folder", false},
                        {"fifo", false},   {"link", false},   {"dangling", false}};
  for (const auto& c : cases) {
    auto fd = open_regular_for_replace(dir / c.name, 0644);
    EXPECT_EQ(fd.has_value(), c.opened) << c.name;
    // Each refusal gives the same error, whether the name is a folder, a FIFO or a link.
    if (!fd) { EXPECT_EQ(fd.error(), not_regular_file_error()) << c.name; }
  }
  // Opening alone empties the file: nothing was written through the descriptor.
  EXPECT_EQ(fs::file_size(dir / "old.txt"), 0u) << "truncated";
  EXPECT_TRUE(fs::exists(dir / "new.txt"));
  EXPECT_FALSE(fs::exists(dir / "target-of-dangling.txt"));
  EXPECT_EQ(venlox::core::io_error_text(not_regular_file_error()), "not a regular file");
}

TEST(PrivateDirs, CreatesEveryMissingLevelOwnerOnly) {
  const fs::path dir = files_scratch("dirs");
  ASSERT_TRUE(create_private_dir(dir / "a" / "b"));
  // The level in between gets the owner-only mode as well, not just the last one.
  EXPECT_EQ(mode_bits_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_bits_of(dir / "a" / "b"), 0700u);
  fs::permissions(dir / "a" / "b", fs::perms::all);
  ASSERT_TRUE(create_private_dir(dir / "a" / "b"));  // existing folder forced back to 0700
  EXPECT_EQ(mode_bits_of(dir / "a" / "b"), 0700u);
}

// A folder of that name planted by someone else: a link to another folder, or (as root can
// make one) another user's folder. Neither is taken, the link's target keeps its mode and
// gets nothing; a link in the levels above, which the user may have made, is followed.
TEST(PrivateDirs, APlantedLinkOrAnotherUsersFolderIsNeverTaken) {
  const fs::path shared = files_scratch("planted");
  fs::permissions(shared, fs::perms::all);
  const fs::path target = shared / "autostart";
  fs::create_directories(target);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory_symlink(target, shared / "chat-files");
  // The second form ends in a slash. The system resolves a link that has a slash after it even
  // when told not to follow, so that spelling needs its own check.
  for (const auto& opened : {open_private_dir(shared / "chat-files"), open_private_dir(shared / "chat-files" / "")}) {
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), std::errc::too_many_symbolic_link_levels);
  }
  const auto made = create_private_dir(shared / "chat-files");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), std::errc::too_many_symbolic_link_levels);
  // A mode change made through the link would have turned the target's 0755 into 0700.
  EXPECT_EQ(mode_bits_of(target), 0755u);
  EXPECT_TRUE(fs::is_empty(target));

  // A link to a file is refused as well; a plain file is no folder.
  std::ofstream(shared / "plain") << "x";
  fs::create_symlink(shared / "plain", shared / "to-file");
  // The link is noticed before what it points to: a link to a file gives the link error, while the
  // plain file below gives the folder error.
  EXPECT_EQ(open_private_dir(shared / "to-file").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(open_private_dir(shared / "plain").error(), std::errc::not_a_directory);

  // Above the folder, the path is the caller's: an existing link there leads on, and the
  // folder made under it is private.
  fs::create_directory_symlink(target, shared / "chosen");
  auto below_link = open_private_dir(shared / "chosen" / "export-files");
  ASSERT_TRUE(below_link) << below_link.error().message();
  EXPECT_EQ(mode_bits_of(target / "export-files"), 0700u);
  EXPECT_EQ(mode_bits_of(target), 0755u);

  // Only root can give a folder away, so other users skip this part.
  if (::geteuid() == 0) {
    fs::create_directories(shared / "theirs");
    fs::permissions(shared / "theirs", fs::perms::all);
    ASSERT_EQ(::chown((shared / "theirs").c_str(), 65534, 65534), 0);
    const auto theirs = open_private_dir(shared / "theirs");
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error(), not_own_folder_error());
    // The owner is checked before the mode is forced: the refused folder still has 0777.
    EXPECT_EQ(mode_bits_of(shared / "theirs"), 0777u);
  }
}

// Files made and read inside the open folder, never through a link at their own name.
TEST(PrivateDirs, FilesOfAnOpenFolderAreItsOwn) {
  const fs::path dir = files_scratch("files-at");
  auto folder = open_private_dir(dir / "out");
  ASSERT_TRUE(folder) << folder.error().message();
  auto file = create_private_file_at(folder->get(), "a.bin");
  ASSERT_TRUE(file);
  const std::string bytes = "attachment bytes";
  ASSERT_TRUE(write_all(file->get(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  // Closes the file before its mode and contents are read back by name.
  file->reset();
  EXPECT_EQ(mode_bits_of(dir / "out" / "a.bin"), 0600u);
  const auto read = read_file_bytes_at(folder->get(), "a.bin");
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), bytes);

  // The folder's name moved and a link put in its place: the descriptor still names the
  // folder that was opened, and the link's target gets nothing.
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::rename(dir / "out", dir / "moved");
  fs::create_directory_symlink(elsewhere, dir / "out");
  // The file is made relative to the descriptor, so it lands in the folder now called moved and
  // not behind the new link at out.
  ASSERT_TRUE(create_private_file_at(folder->get(), "b.bin"));
  EXPECT_TRUE(fs::exists(dir / "moved" / "b.bin"));
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // The link goes into moved because that is where the open folder lies now. Its target doesn't
  // exist, so a call that followed it would create victim.
  fs::create_symlink(elsewhere / "victim", dir / "moved" / "c.bin");
  EXPECT_EQ(create_private_file_at(folder->get(), "c.bin").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_file_bytes_at(folder->get(), "c.bin").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(fs::exists(elsewhere / "victim"));
  // A name must be one plain component. A slash, a dot name or an empty name would lead out of the
  // folder or name the folder itself.
  for (const char* bad : {"", "a/b", "..", "."}) {
    EXPECT_EQ(create_private_file_at(folder->get(), bad).error(), std::errc::invalid_argument) << bad;
    EXPECT_EQ(read_file_bytes_at(folder->get(), bad).error(), std::errc::invalid_argument) << bad;
  }
}

TEST(PrivateDirs, BelowASharedFolderOnlyOwnFoldersAndNoLinks) {
  const fs::path shared = files_scratch("below");
  fs::permissions(shared, fs::perms::all);
  auto opened = open_private_dir_below(shared, fs::path("app") / "job");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(mode_bits_of(shared / "app"), 0700u);
  EXPECT_EQ(mode_bits_of(shared / "app" / "job"), 0700u);
  EXPECT_EQ(mode_bits_of(shared), 0777u);  // the shared folder itself is left as it is
  // Opening again repairs the mode of app, a level in between, and not only that of the last
  // folder.
  fs::permissions(shared / "app", fs::perms::all);
  ASSERT_TRUE(open_private_dir_below(shared, fs::path("app") / "job"));
  EXPECT_EQ(mode_bits_of(shared / "app"), 0700u);

  const fs::path elsewhere = shared / "elsewhere";
  fs::create_directories(elsewhere);
  // Here a link is refused at a level in between, where open_private_dir would follow it: every
  // level below the shared folder has to be a real one.
  fs::create_directory_symlink(elsewhere, shared / "linked");
  const auto linked = open_private_dir_below(shared, fs::path("linked") / "job");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Another user's folder planted under the name (root can make one to show it).
  if (::geteuid() == 0) {
    fs::create_directories(shared / "theirs");
    ASSERT_EQ(::chown((shared / "theirs").c_str(), 65534, 65534), 0);
    const auto theirs = open_private_dir_below(shared, fs::path("theirs") / "job");
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error(), not_own_folder_error());
    EXPECT_EQ(theirs.error().message(), "not a folder of this user");
    // The refusal comes at the first level, so nothing is made inside the other user's folder.
    EXPECT_FALSE(fs::exists(shared / "theirs" / "job"));
  }
  // The part below must be relative, not empty and without a step upwards, or it could name a
  // place outside the shared folder.
  for (const fs::path& below : {fs::path("../up"), fs::path("/abs"), fs::path()}) {
    EXPECT_EQ(open_private_dir_below(shared, below).error(), std::errc::invalid_argument) << below;
  }
}

TEST(PrivateDirs, ReplaceInFolderNeverWritesThroughALink) {
  const fs::path dir = files_scratch("replace-in");
  auto opened = open_private_dir_below(dir, "out");
  ASSERT_TRUE(opened);
  const fs::path victim = dir / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, dir / "out" / "picture.png");
  const std::string bytes = "new bytes";
  // The link itself is replaced by a new regular file, so victim keeps its text. Writing into the
  // existing name would have gone through the link.
  ASSERT_TRUE(replace_file_in_dir(opened->get(), "picture.png", {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  EXPECT_FALSE(fs::is_symlink(dir / "out" / "picture.png"));
  std::ifstream written(dir / "out" / "picture.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), bytes);
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  EXPECT_EQ(mode_bits_of(dir / "out" / "picture.png"), 0600u);
  // Nothing but the one file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
  for (const char* bad : {"", "a/b", "..", "."}) {
    EXPECT_EQ(replace_file_in_dir(opened->get(), bad, {}).error(), std::errc::invalid_argument) << bad;
  }
}

TEST(FileChunkStream, ChunksAtMost64KiB) {
  const fs::path dir = files_scratch("chunks");
  // min_chunks is only a lower bound, because a read may return less than was asked for. An empty
  // file gives no chunk at all.
  struct Case {
    std::size_t size;
    std::size_t min_chunks;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{65536, 1}, Case{65537, 2}}) {
    const fs::path file = dir / ("f" + std::to_string(c.size));
    std::string data(c.size, 'z');
    ASSERT_TRUE(write_private_file(file, std::string_view(data)));
    int fd = ::open(file.c_str(), O_RDONLY);
    // The stream owns the descriptor from here, so the test doesn't close it.
    FileChunkStream stream{UniqueFd(fd)};
    std::size_t total = 0, chunks = 0, last = 0;
    // Two layers: an empty outer value is the end of the file, while the inner one holds either
    // bytes or a read error.
    while (auto chunk = stream.next()) {
      ASSERT_TRUE(chunk->has_value());
      EXPECT_LE((*chunk)->size(), FileChunkStream::kChunkSize);
      total += (*chunk)->size();
      last = (*chunk)->size();
      ++chunks;
    }
    EXPECT_EQ(total, c.size);
    EXPECT_GE(chunks, c.min_chunks);
    // 65537 is one byte more than a full chunk, so the last chunk holds that single byte.
    if (c.size == 65537) {
      EXPECT_EQ(last, 1u);
    }
    EXPECT_FALSE(stream.next().has_value());  // stays ended
  }
}
