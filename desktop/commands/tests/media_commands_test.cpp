// venlox-test: own program
// The attachment commands as the page calls them, against the in-process testbed and the
// object store: the key-scope argument refused before the body runs, the byte-array
// replies, and the save to a chosen location (never anywhere else, written at the path the
// check accepted, owner-only, every byte).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media_fixture.hpp"
#include "shell_fixture.hpp"
#include "venlox/core/ds/attachment_calls.hpp"
#include "venlox/engine/attachments/media_fetch.hpp"
#include "venlox/engine/attachments/object_format.hpp"

namespace venlox::commands::testing {
namespace {

namespace fs = std::filesystem;
using engine::testing::kConversation;

// Joins the base fixture's testbed and uploads to a command shell whose path scope has one grant,
// the Downloads folder under dir_. dir_ itself is not granted, so the tests can use its other
// children as refused targets.
class MediaCommandsTest : public engine::testing::MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function; without this check the
    // rest would run on a half-built fixture.
    if (HasFatalFailure()) return;
    shell_.emplace(false);
    shell_->state = shell_->shell.managed().manage(handle());
    shell_->scope = shell_->shell.managed().manage(std::make_shared<desktop::PathScope>());
    chosen_ = dir_ / "Downloads";
    fs::create_directories(chosen_);
    shell_->scope->grant_dir(chosen_);
  }
  void TearDown() override {
    // The shell was given the base fixture's handle as its state, so it is released before the
    // base takes its own parts down.
    shell_.reset();
    MediaTest::TearDown();
  }
  // Builds the key scope that matches how the upload was sealed: scheme version 2 needs only the
  // kind, while other versions also name the conversation and the key version.
  static ordered_json scope_json(const engine::messages::UploadedAttachment& up) {
    if (up.scheme_version == 2) return {{"kind", "content"}};
    return {{"kind", "conversation"}, {"conversation_id", kConversation}, {"key_version", up.key_version}};
  }
  static ordered_json media_args(const engine::messages::UploadedAttachment& up) {
    return {{"r2Key", up.key}, {"contentHash", up.content_hash}, {"sha256", up.sha256}, {"keyScope", scope_json(up)}};
  }
  Answer save(const engine::messages::UploadedAttachment& up, const std::string& target) {
    ordered_json args = media_args(up);
    args["targetPath"] = target;
    return shell_->call("save_media_to_path", args);
  }
  // A failed or non-binary answer becomes an empty buffer. Comparing with non-empty bytes then
  // fails as it should, but an expected empty result cannot be proved through this helper.
  static crypto::Bytes bytes_of(const Answer& answer) {
    if (!answer.ok || !answer.value.is_binary()) return {};
    return crypto::Bytes(answer.value.get_binary().begin(), answer.value.get_binary().end());
  }
  // Keeps only the permission bits. A missing file gives 0, which can never equal the expected
  // 0600.
  static std::uint32_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
  }
  // Counts the requests sent to the presign path, which is how the tests show that a refused call
  // went no further.
  std::size_t presigns() { return bodies_sent_to(core::kR2PresignPath).size(); }

  std::optional<ShellFixture> shell_;
  fs::path chosen_;
};
using media_commands = MediaCommandsTest;

// The scopes fail in different ways: a conversation without its key version, an unknown kind, and
// null. In the last case sha256 is null, and the refusal names sha256 instead of keyScope.
TEST_F(media_commands, AKeyScopeThatIsNotOneOfTheThreeIsRefusedBeforeTheBody) {
  const std::string hash(64, 'b');
  // Starts from fresh arguments on each call, so cases do not affect one another. update adds new
  // keys and overwrites present ones, which is how sha256 becomes null in the last case.
  const auto with = [&](ordered_json changes) {
    ordered_json args = {{"r2Key", "media/" + hash + ".enc"}, {"contentHash", hash}, {"sha256", std::string(64, 'a')}};
    args.update(changes);
    return args;
  };
  const std::vector<DecodeCase> cases = {
      {"download_media", with({{"keyScope", {{"kind", "conversation"}, {"conversation_id", "c1"}}}}),
       "invalid args `keyScope` for command `download_media`: "},
      {"save_media_to_path", with({{"keyScope", {{"kind", "elsewhere"}}}, {"targetPath", "/tmp/x"}}),
       "invalid args `keyScope` for command `save_media_to_path`: "},
      {"get_media_url", with({{"contentType", "image/png"}, {"keyScope", nullptr}}),
       "invalid args `keyScope` for command `get_media_url`: "},
      {"download_media", with({{"sha256", nullptr}, {"keyScope", {{"kind", "vault"}}}}),
       "invalid args `sha256` for command `download_media`: "},
  };
  expect_decode_refusals(*shell_, cases);
  EXPECT_EQ(presigns(), 0u);
}

TEST_F(media_commands, DownloadsAnswerTheBytesAndTheAddressEndsWithTheHash) {
  const auto bytes = engine::testing::pattern_bytes(300'000);
  const auto up = upload(bytes, false);
  EXPECT_EQ(bytes_of(shell_->call("download_media", media_args(up))), bytes);
  // The stored object as kept: still sealed.
  const auto stored = shell_->call("download_file", {{"key", up.key}});
  ASSERT_TRUE(stored.ok) << stored.error();
  const auto object = testbed::object_file(testbed_.dir() / "state", testbed::kStoreBucket, up.key);
  // Two empty buffers would compare equal here, so the size check that follows is needed to show
  // that the object was really read.
  EXPECT_EQ(bytes_of(stored), core::read_file_bytes(*object).value_or(std::vector<std::uint8_t>{}));
  EXPECT_EQ(bytes_of(stored).size(), engine::attachments::sealed_object_size(bytes.size()));

  ordered_json args = media_args(up);
  args["contentType"] = "image/png";
  const auto address = shell_->call("get_media_url", args);
  ASSERT_TRUE(address.ok) << address.error();
  // The address ends with the content hash, not with the object's key or its sha256.
  EXPECT_EQ(address.value, "http://127.0.0.1:4321/" + engine::testing::kMediaToken + "/" + up.content_hash);

  const auto empty = upload({}, true);
  const auto nothing = shell_->call("download_media", media_args(empty));
  ASSERT_TRUE(nothing.ok) << nothing.error();
  // Checked as JSON text because bytes_of would also return an empty buffer for an answer that is
  // not binary. An empty attachment must reach the page as an empty array.
  EXPECT_EQ(api::to_json_text(nothing.value).value(), "[]");
}

// The page's byte download holds no more than the limit; media above it answer an error and
// keep their address, which the media cache streams.
TEST_F(media_commands, MediaBytesAreHandedOverOnlyUpToTheHeldLimit) {
  // One byte past the limit: 8 × 1,048,576 = 8,388,608, so the upload has 8,388,609 bytes, the
  // number the error reports.
  const auto over = upload(engine::testing::pattern_bytes(engine::attachments::kMostMediaHeldInMemory + 1), true);
  EXPECT_EQ(shell_->call("download_media", media_args(over)).error(),
            "media of 8388609 bytes is over the 8388608-byte limit held in memory");
  ordered_json args = media_args(over);
  args["contentType"] = "video/mp4";
  const auto address = shell_->call("get_media_url", args);
  ASSERT_TRUE(address.ok) << address.error();
  EXPECT_EQ(address.value, "http://127.0.0.1:4321/" + engine::testing::kMediaToken + "/" + over.content_hash);
}

// The cap is inclusive: 104 × 1,048,576 = 109,051,904 bytes are handed over whole, and one byte
// more is refused with an error naming the key.
TEST_F(media_commands, AStoredObjectIsHandedOverUpTo104MiB) {
  // Objects of the two sizes around the cap, as the store keeps them (sparse zeros).
  const auto seeded = [&](std::uint64_t size) {
    // The key is made from the hash of the size's decimal text, so the two sizes get separate
    // objects under keys of the usual form.
    const std::string key = "media/" + engine::attachments::sha256_hex(crypto::as_bytes(std::to_string(size))) + ".enc";
    const auto file = testbed::object_file(testbed_.dir() / "state", testbed::kStoreBucket, key);
    fs::create_directories(file->parent_path());
    // ftruncate extends the new file to the wanted size without writing its contents. The
    // descriptor closes when the lambda returns, before the download reads the file.
    core::UniqueFd fd(::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd && ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0);
    return key;
  };
  const std::string largest = seeded(109'051'904);
  const auto whole = shell_->call("download_file", {{"key", largest}});
  ASSERT_TRUE(whole.ok) << whole.error();
  EXPECT_EQ(whole.value.get_binary().size(), 109'051'904u);
  const std::string over = seeded(109'051'905);
  EXPECT_EQ(shell_->call("download_file", {{"key", over}}).error(),
            "object " + over + " is over the 109051904-byte download cap");
}

TEST_F(media_commands, ASaveWritesOnlyWhereTheUserChoseAndOwnerOnly) {
  const auto bytes = engine::testing::pattern_bytes(100'000);
  const auto up = upload(bytes, false);
  // The upload has already run, so the later check compares with this count rather than with zero.
  const std::size_t before = presigns();
  // Downloads2 shares the granted folder's leading text but is a sibling. The second target
  // resolves to dir_/y.png, the third climbs above the root, and the last names the granted
  // folder's parent directly.
  for (const std::string& refused : {(dir_ / "Downloads2" / "y.png").string(), (chosen_ / ".." / "y.png").string(),
                                    std::string("/../etc/y"), (dir_ / "y.png").string()}) {
    const auto answer = save(up, refused);
    EXPECT_EQ(answer.error(), "save_media_to_path: that location was not chosen in a file dialog on this device")
        << refused;
  }
  EXPECT_EQ(presigns(), before) << "nothing is fetched for a refused target";

  fs::create_directories(chosen_ / "x");
  // Going into x and back out resolves to y.png directly in the chosen folder, so dots alone do
  // not cause a refusal; what counts is where the path ends up.
  const auto inside = save(up, (chosen_ / "x" / ".." / "y.png").string());
  ASSERT_TRUE(inside.ok) << inside.error();
  // This text is the value of a successful answer, not an error: the checks after it find the file
  // written in full.
  EXPECT_EQ(inside.value, "unsupported");
  EXPECT_EQ(core::read_file_bytes(chosen_ / "y.png").value_or(std::vector<std::uint8_t>{}), bytes);
  EXPECT_EQ(mode_of(chosen_ / "y.png"), 0600u);

  // An existing 0644 file is truncated, rewritten and left owner-only.
  ASSERT_TRUE(core::write_private_file(chosen_ / "old.bin", std::string_view(std::string(300'000, 'o'))));
  // The old file holds 300,000 bytes and the new content 100,000, so a write without truncation
  // would leave a tail and fail the comparison. The wider mode is set by hand to show that the
  // save narrows it.
  ASSERT_EQ(::chmod((chosen_ / "old.bin").c_str(), 0644), 0);
  ASSERT_TRUE(save(up, (chosen_ / "old.bin").string()).ok);
  EXPECT_EQ(core::read_file_bytes(chosen_ / "old.bin").value_or(std::vector<std::uint8_t>{}), bytes);
  EXPECT_EQ(mode_of(chosen_ / "old.bin"), 0600u);

  const auto empty = upload({}, true);
  const auto saved_empty = save(empty, (chosen_ / "empty.txt").string());
  ASSERT_TRUE(saved_empty.ok) << saved_empty.error();
  EXPECT_EQ(saved_empty.value, "unsupported");
  // file_size throws for a missing file, so this also shows that an empty save still creates one.
  EXPECT_EQ(fs::file_size(chosen_ / "empty.txt"), 0u);

  // The target lies under the granted folder and passes the check, so the failure comes from the
  // write. A find result of 0 means the error begins with that path.
  const auto unwritable = save(up, (chosen_ / "no-such-folder" / "z.png").string());
  EXPECT_EQ(unwritable.error().find("write " + (chosen_ / "no-such-folder" / "z.png").string() + ": "), 0u)
      << unwritable.error();
}

TEST_F(media_commands, ALinkInsideTheChosenFolderCannotCarryTheSaveOutsideIt) {
  const auto up = upload(engine::testing::pattern_bytes(5000), false);
  // "link/.." passes the check as "<chosen>/y.png", while the system would resolve it
  // through the link to the folder above the link's target.
  const fs::path elsewhere = dir_ / "elsewhere" / "deep";
  // The folder above the link's target must exist and be writable; otherwise a save that followed
  // the link would simply fail, and its escape would not be seen.
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, chosen_ / "link");
  const auto saved = save(up, (chosen_ / "link" / ".." / "y.png").string());
  ASSERT_TRUE(saved.ok) << saved.error();
  EXPECT_TRUE(fs::exists(chosen_ / "y.png"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "y.png"));
}

}  // namespace
}  // namespace venlox::commands::testing
