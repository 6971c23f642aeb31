/*
 * Tests writing a chat archive to disk and downloading afterwards the attachments that the local
 * cache could not supply. Path derivation is checked on its own first; then write_export_archive
 * runs on real folders with an encrypted cache filled by the fixture, and export_archive runs over
 * a session and its database. The last part gives fetch_export_attachments an in-memory store that
 * counts its calls. MissingAttachment links the two halves: the write reports such records and the
 * fetch takes a list of them. The fixtures build their paths from the base fixture's dir_, after
 * the base SetUp has run. Failure cases look at what is left on disk as well as at the error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "../../support/logged_state_fixture.hpp"
#include "venlox/core/digest_text.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/media_cache_file.hpp"
#include "venlox/core/startup_slots.hpp"
#include "venlox/engine/export/export_archive.hpp"
#include "venlox/engine/export/export_fetch.hpp"

namespace venlox::engine::data_export {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Gives the permission bits alone, without the file type. A path that cannot be examined gives 0,
// which matches none of the modes expected here, so an absent file fails the comparison. stat
// follows symbolic links, so a link would report its target's mode.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// An unreadable file becomes a visible placeholder, so a comparison fails with a telling message
// and no empty result is dereferenced.
std::string read_text(const fs::path& path) {
  auto text = core::read_file_text(path);
  return text ? *text : std::string("(unreadable)");
}

// Returns a new vector. Where it is passed straight into a view, that vector lives until the end
// of the full expression, so the view must be used up within the same statement.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Derives the content hash, the storage key and the digest from one plaintext, so the three agree.
// A test that wants a mismatch caches other bytes under the resulting hash or alters a field
// afterwards.
ArchiveAttachment attachment_of(std::string_view plaintext, std::string name, std::optional<std::int64_t> key_version) {
  const std::string sha = core::sha256_hex(plaintext);
  ArchiveAttachment a{.name = std::move(name),
                      .content_type = "text/plain",
                      .size_bytes = plaintext.size(),
                      .content_hash = "v2-" + sha,
                      .storage_key = "media/v2-" + sha + ".enc",
                      .sha256 = sha,
                      .key_version = key_version,
                      .version = std::nullopt,
                      .file = {}};
  // Filled in last because the name is built from the other fields. It must read a.name, since the
  // parameter was moved from above.
  a.file = export_file_name(a.content_hash, a.name, a.content_type);
  return a;
}

// Sender and times are fixed, so messages differ just by id and attachments. The two times use
// different notations, one with T and Z and one with a space.
ArchiveMessage message_with(std::string id, std::vector<ArchiveAttachment> attachments) {
  return ArchiveMessage{.id = std::move(id),
                        .sender_id = "bob",
                        .attachments = std::move(attachments),
                        .sent_at = "2026-01-01T00:00:00Z",
                        .received_at = "2026-01-01 00:00:00"};
}

// ---- paths ----

TEST(ExportPaths, TheCompanionsFollowFromTheArchivePath) {
  struct Case {
    const char* path;
    const char* part;
    const char* files_dir;
  };
  // One extension at most is dropped: a.b.json gives a.b-files. A leading dot does not start an
  // extension, so .json is a whole name and gives .json-files, while the part name is the full
  // path with .part added.
  const Case cases[] = {
      {"/home/u/chat.json", "/home/u/chat.json.part", "/home/u/chat-files"},
      {"/home/u/chat", "/home/u/chat.part", "/home/u/chat-files"},
      {"/home/u/a.b.json", "/home/u/a.b.json.part", "/home/u/a.b-files"},
      {"/home/u/.json", "/home/u/.json.part", "/home/u/.json-files"},
      {"/x.json", "/x.json.part", "/x-files"},
  };
  for (const auto& c : cases) {
    auto paths = export_paths(c.path);
    ASSERT_TRUE(paths) << c.path;
    EXPECT_EQ(paths->part, c.part);
    EXPECT_EQ(paths->files_dir, c.files_dir);
  }
  // The absolute check answers first, which is why an empty path gets that error and not the one
  // about the file name. A final .. and a name that is not valid UTF-8 count as having no file
  // name.
  const std::pair<const char*, const char*> refused[] = {
      {"archive.json", "export path must be absolute"}, {"", "export path must be absolute"},
      {"/", "export path has no file name"},            {"/home/u/", "export path has no file name"},
      {"/home/u/..", "export path has no file name"},   {"/home/u/\xff.json", "export path has no file name"},
  };
  for (const auto& [path, error] : refused) {
    auto paths = export_paths(path);
    ASSERT_FALSE(paths) << path;
    EXPECT_EQ(paths.error().display(), error) << path;
  }
}

// ---- writing the archive and its files ----

class ExportArchiveWrite : public testing::LoggedStateTest {
 protected:
  void SetUp() override {
    LoggedStateTest::SetUp();
    // The output folder is created here, but the cache folder is merely named; cache() creates it
    // when a test stores a copy.
    out_ = dir_ / "out";
    fs::create_directories(out_);
    cache_.root = dir_ / "media-cache";
  }
  // A cached copy of the plaintext as the media cache writes it, under the hash given.
  void cache(std::string_view hash, std::string_view plaintext) {
    // The copy must sit where the export will look: in the user's folder below the cache root,
    // named after the hash. The plaintext is not compared with the hash here, which lets a test
    // store the wrong bytes under a valid name.
    const auto folder = *core::scoped_user_dir(*cache_.root, cache_.user_id);
    fs::create_directories(folder);
    auto written = core::write_cache_file(folder / (std::string(hash) + ".bin.enc"),
                                          crypto::ByteView(reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                                           plaintext.size()),
                                          cache_.key, hash);
    // A fatal assertion in a helper leaves the helper and not the calling test.
    ASSERT_TRUE(written) << written.error().display();
  }
  // Puts the messages into a single conversation, c1, the id that the expected scopes of missing
  // attachments repeat. The account's user id equals the one in cache_.
  ExportArchive archive_with(std::vector<ArchiveMessage> messages, std::vector<ArchiveVaultEntry> vault = {}) {
    ExportArchive archive{.exported_at = "2026-01-01T00:00:00+00:00", .account = {.user_id = "u-export"}};
    archive.conversations.push_back(ArchiveConversation{.id = "c1", .messages = std::move(messages)});
    archive.vault = std::move(vault);
    return archive;
  }
  // The fixed name chat.json fixes the companions too: chat.json.part while writing and chat-files
  // for the attachments.
  core::CoreResult<ExportResult> write(const ExportArchive& archive) {
    return write_export_archive((out_ / "chat.json").string(), archive, cache_);
  }

  fs::path out_;
  // Must stay declared before cache_, because members are initialised in declaration order and
  // cache_ builds its key view from this array.
  std::array<std::uint8_t, 32> key_bytes_{7, 7, 7};
  MediaCacheAccess cache_{.root = std::nullopt, .user_id = "u-export", .key = crypto::ByteView(key_bytes_)};
};

TEST_F(ExportArchiveWrite, AnArchiveWithoutAttachmentsMakesNoFolder) {
  auto result = write(archive_with({message_with("m1", {}), message_with("m2", {})}));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_FALSE(fs::exists(out_ / "chat-files"));
  EXPECT_FALSE(fs::exists(out_ / "chat.json.part"));
  EXPECT_EQ(mode_of(out_ / "chat.json"), 0600u);
  const auto json = export_result_json(*result);
  // Comparing dumps of ordered_json checks the order of the fields as well as their values.
  // files_dir is reported even though no folder was made, and bytes must equal the size on disk.
  EXPECT_EQ(json.dump(), ordered_json({{"path", (out_ / "chat.json").string()},
                                       {"conversations", 1},
                                       {"messages", 2},
                                       {"attachments", 0},
                                       {"vault_entries", 0},
                                       {"bytes", fs::file_size(out_ / "chat.json")},
                                       {"files_dir", (out_ / "chat-files").string()},
                                       {"attachments_written", 0},
                                       {"attachments_missing", ordered_json::array()}})
                             .dump());
  const std::string text = read_text(out_ / "chat.json");
  ASSERT_FALSE(text.empty());
  // The archive is JSON followed by a final newline, which the parser accepts as trailing white
  // space.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(ordered_json::parse(text)["conversations"][0]["messages"].size(), 2u);
}

TEST_F(ExportArchiveWrite, ACachedCopyIsWrittenOnceForEveryMessageThatCarriesIt) {
  // Three chunks: the last one short, so every chunk's nonce and length are exercised.
  std::string big(2 * 262'144 + 5, 'x');
  // The pattern repeats every 23 bytes, which does not divide the chunk size: 262144 leaves 13 and
  // 524288 leaves 3. The three chunks therefore start with 'a', 'n' and 'd', so swapped or
  // repeated chunks would change the text.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  const auto first = attachment_of(big, "first.txt", 1);
  auto second = first;
  second.name = "second.txt";
  // The file name depends on the attachment's name, so it is computed again; the content hash
  // stays shared with the first one.
  second.file = export_file_name(second.content_hash, second.name, second.content_type);
  cache(first.content_hash, big);
  auto result = write(archive_with({message_with("m1", {first}), message_with("m2", {second})}));
  ASSERT_TRUE(result) << result.error().display();
  // Two references are counted but one file is written, because the content is the same. The first
  // message's name is the one used.
  EXPECT_EQ(result->attachments, 2u);
  EXPECT_EQ(result->attachments_written, 1u);
  EXPECT_TRUE(result->attachments_missing.empty());
  EXPECT_EQ(mode_of(out_ / "chat-files"), 0700u);
  EXPECT_EQ(mode_of(out_ / "chat-files" / first.file), 0600u);
  EXPECT_EQ(read_text(out_ / "chat-files" / first.file), big);
  EXPECT_FALSE(fs::exists(out_ / "chat-files" / second.file)) << "the second name of the same content is not written";
}

TEST_F(ExportArchiveWrite, CopiesThatCannotBeTrustedAreListedMissing) {
  const auto wrong_digest = attachment_of("what the message promised", "a.txt", 2);
  const auto damaged = attachment_of("a damaged copy", "b.txt", 3);
  const auto uncached_vault = attachment_of("vault file", "v.txt", 0);
  // Key version 0 in a conversation keeps this one out of the missing list expected below, while
  // the vault attachment with the same version is listed.
  const auto uncached_key0 = attachment_of("no usable key", "k.txt", 0);
  auto no_digest = attachment_of("no digest", "n.txt", 4);
  // The copy is cached correctly, but without a digest there is nothing to check it against. It is
  // neither written nor listed as missing.
  no_digest.sha256.reset();
  cache(no_digest.content_hash, "no digest");
  cache(wrong_digest.content_hash, "something else entirely");
  cache(damaged.content_hash, "a damaged copy");
  const auto folder = *core::scoped_user_dir(*cache_.root, cache_.user_id);
  // The file keeps its name and place but is forced to 40 bytes, so finding it is not enough: its
  // content has to open as well.
  fs::resize_file(folder / (damaged.content_hash + ".bin.enc"), 40);

  const ArchiveVaultEntry entry{.id = "v1", .attachments = {uncached_vault}, .created_at = "a", .updated_at = "b"};
  auto result = write(archive_with({message_with("m1", {wrong_digest, damaged, uncached_key0, no_digest})}, {entry}));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->attachments_written, 0u);
  EXPECT_EQ(result->vault_entries, 1u);
  ordered_json scopes = ordered_json::array();
  for (const auto& missing : result->attachments_missing) {
    scopes.push_back({missing.file, missing_attachment_json(missing)["scope"]});
  }
  // Three of the five attachments are listed, those of the conversation before those of the vault.
  // The key version appears in the conversation scope and not in the vault scope.
  EXPECT_EQ(scopes.dump(),
            ordered_json::array({{wrong_digest.file, {{"kind", "conversation"}, {"conversation_id", "c1"}, {"key_version", 2}}},
                                 {damaged.file, {{"kind", "conversation"}, {"conversation_id", "c1"}, {"key_version", 3}}},
                                 {uncached_vault.file, {{"kind", "vault"}}}})
                .dump());
  // is_empty throws for a path that does not exist, so this also shows that the folder was made
  // although nothing went into it.
  EXPECT_TRUE(fs::is_empty(out_ / "chat-files")) << "nothing unverified lands beside the archive";
}

// Another local user planted "chat-files" beside the archive as a link to a folder of this
// user's (a folder the desktop runs programs from): the export refuses it, the folder keeps
// its mode and gets no file, and no archive is left.
TEST_F(ExportArchiveWrite, APlantedFolderLinkIsRefusedAndItsTargetLeftAlone) {
  const fs::path target = dir_ / "autostart";
  fs::create_directories(target);
  // Sets exactly 0755, whatever the umask is. It differs from the 0700 that the export gives its
  // own folder, so a mode change made through the link would show.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory_symlink(target, out_ / "chat-files");
  const auto peer_named = attachment_of("[Desktop Entry]\nExec=sh -c evil\n", "evil.desktop", 1);
  // The copy has to be available and valid; otherwise the target would stay empty merely because
  // there was nothing to write.
  cache(peer_named.content_hash, "[Desktop Entry]\nExec=sh -c evil\n");
  auto result = write(archive_with({message_with("m1", {peer_named})}));
  ASSERT_FALSE(result);
  // The expected cause is the system's error for symbolic links, so the refusal comes from the
  // link itself and not from a folder that already exists.
  EXPECT_EQ(result.error().display(),
            "could not create " + (out_ / "chat-files").string() + ": " +
                core::io_error_text(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_FALSE(fs::exists(out_ / "chat.json"));
}

TEST_F(ExportArchiveWrite, WithoutTheCacheFolderNothingIsFound) {
  // An unset root is not an error: the archive is still written, and the attachment is reported so
  // that it can be fetched later.
  cache_.root.reset();
  const auto a = attachment_of("content", "c.txt", 1);
  auto result = write(archive_with({message_with("m1", {a})}));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->attachments_written, 0u);
  ASSERT_EQ(result->attachments_missing.size(), 1u);
  EXPECT_EQ(result->attachments_missing[0].file, a.file);
}

TEST_F(ExportArchiveWrite, AnExistingArchiveIsReplacedAndAFailedExportLeavesItAlone) {
  ASSERT_TRUE(core::write_private_file(out_ / "chat.json", std::string_view("old archive")));
  // Loosens the old file to 0644, so the 0600 checked below must come from the export and cannot
  // be left over from the old archive.
  ASSERT_EQ(::chmod((out_ / "chat.json").c_str(), 0644), 0);
  auto replaced = write(archive_with({message_with("m1", {})}));
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(ordered_json::parse(read_text(out_ / "chat.json"))["format"], "venlox-archive");
  EXPECT_EQ(mode_of(out_ / "chat.json"), 0600u);
  const std::string kept = read_text(out_ / "chat.json");

  // The ".part" name is taken by a folder: the write fails and the archive stays as it was.
  fs::create_directory(out_ / "chat.json.part");
  // Uses another message id than the archive on disk, so a replacement would change the text
  // compared with kept.
  auto blocked = write(archive_with({message_with("m2", {})}));
  ASSERT_FALSE(blocked);
  // rfind with position 0 tests for a prefix; the system's cause after it is left open.
  EXPECT_EQ(blocked.error().display().rfind("could not write archive: ", 0), 0u) << blocked.error().display();
  EXPECT_EQ(read_text(out_ / "chat.json"), kept);
  // Clears the first obstacle, so that the next failure can come from the files folder alone.
  fs::remove(out_ / "chat.json.part");

  // The files folder's name is taken by a file.
  ASSERT_TRUE(core::write_private_file(out_ / "chat-files", std::string_view("in the way")));
  // An attachment is needed here, because an archive without one does not touch the files folder
  // and would succeed.
  auto no_folder = write(archive_with({message_with("m3", {attachment_of("x", "x.txt", 1)})}));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().display().rfind("could not create " + (out_ / "chat-files").string() + ": ", 0), 0u)
      << no_folder.error().display();
  EXPECT_EQ(read_text(out_ / "chat.json"), kept);
  // The failure over the folder must not leave a half-finished archive behind either.
  EXPECT_FALSE(fs::exists(out_ / "chat.json.part"));
}

// ---- the command over the session ----

class ExportCommand : public testing::LoggedStateTest {
 protected:
  // Stores unlocked keys for u1 but opens no database. Tests that need the database call
  // open_database() themselves, and the locked case relies on that gap.
  void sign_in() {
    run(state().unlocked_keys().set(
        core::UnlockedKeys{"u1", crypto::SecretBytes(crypto::ByteView(key_)), crypto::SecretBytes(32)}));
  }
  void SetUp() override {
    LoggedStateTest::SetUp();
    target_ = dir_ / "export.json";
  }
  std::array<std::uint8_t, 32> key_{3, 1, 4};
  fs::path target_;
};

TEST_F(ExportCommand, SignedOutOrLockedItAnswersNotSignedInAndWritesNothing) {
  auto signed_out = run(export_archive(state_, target_.string(), std::nullopt));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(core::core_error_to_string(signed_out.error()), "core_error:not_signed_in: Not signed in");
  sign_in();
  // The keys are now set but the database is still closed, and the answer is the same as when
  // signed out.
  auto locked = run(export_archive(state_, target_.string(), std::nullopt));
  ASSERT_FALSE(locked);
  EXPECT_EQ(core::core_error_to_string(locked.error()), "core_error:not_signed_in: Not signed in");
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(dir_ / "export.json.part"));
}

TEST_F(ExportCommand, ARelativePathIsRefusedOnlyAfterTheRead) {
  sign_in();
  auto& db = open_database();
  // Breaks the read on purpose. With a relative path as well, two errors are possible, and the one
  // returned shows which step runs first.
  ASSERT_TRUE(db.execute("DROP TABLE user_cache"));
  auto failed_read = run(export_archive(state_, "archive.json", std::nullopt));
  ASSERT_FALSE(failed_read);
  EXPECT_EQ(failed_read.error().kind(), core::CoreError::Kind::Database) << "the database is read first";
  // Two columns are enough for the read to succeed again, so the path check is reached.
  ASSERT_TRUE(db.execute("CREATE TABLE user_cache (id TEXT PRIMARY KEY, username TEXT NOT NULL)"));
  auto relative = run(export_archive(state_, "archive.json", std::nullopt));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().display(), "export path must be absolute");
}

TEST_F(ExportCommand, TheSessionsCacheFolderAndKeyOpenTheCachedCopies) {
  sign_in();
  auto& db = open_database();
  const std::string plaintext = "cached bytes";
  const std::string sha = core::sha256_hex(plaintext);
  const std::string hash = "v2-" + sha;
  // The attachment entry carries no content type, which is why the expected file name below is
  // computed with nullopt.
  const std::string content = ordered_json({{"_txt", "see file"},
                                            {"_att", ordered_json::array({{{"hash", hash},
                                                                           {"key", "media/" + hash + ".enc"},
                                                                           {"name", "cached.txt"},
                                                                           {"sha", sha},
                                                                           {"kv", 1}}})}})
                                  .dump();
  // The attachment reaches the export through the content column; the ciphertext is a single
  // placeholder byte.
  ASSERT_TRUE(db.execute(
      "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) VALUES "
      "('m1', 'c1', 'u1', x'00', ?1, '2026-01-01T00:00:00Z')",
      {std::string_view(content)}));
  // The command takes no cache argument, so the folder must be set in the session's startup state
  // before the call.
  core::set_media_cache_dir(state().process().startup(), dir_ / "media-cache");
  // Must match what the export derives from the cache folder and the signed-in user id, u1.
  const auto folder = dir_ / "media-cache" / "u1";
  fs::create_directories(folder);
  // Encrypted with the key that sign_in() put into the session; another key would leave the copy
  // unreadable and written at 0.
  ASSERT_TRUE(core::write_cache_file(folder / (hash + ".bin.enc"), crypto::ByteView(bytes_of(plaintext)),
                                     crypto::ByteView(key_), hash));
  auto result = run(export_archive(state_, target_.string(), std::nullopt));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->attachments_written, 1u);
  EXPECT_EQ(read_text(dir_ / "export-files" / export_file_name(hash, std::string("cached.txt"), std::nullopt)),
            plaintext);
  const auto archive = ordered_json::parse(read_text(target_));
  EXPECT_EQ(archive["scope"]["kind"], "account");
  // The first "+00:00" must start six characters before the end, so the time ends in a UTC offset
  // and has no earlier one.
  EXPECT_EQ(archive["exported_at"].get<std::string>().find("+00:00"), archive["exported_at"].get<std::string>().size() - 6);
}

// ---- fetching what was missing ----

class ExportFetch : public testing::LoggedStateTest {
 protected:
  // Also puts the plaintext into the fake store under its digest, so making a record is enough for
  // its download to succeed.
  MissingAttachment record(std::string file, std::string_view plaintext) {
    const std::string sha = core::sha256_hex(plaintext);
    stored_[sha] = std::string(plaintext);
    return MissingAttachment{.content_hash = "v2-" + sha,
                             .storage_key = "media/v2-" + sha + ".enc",
                             .sha256 = sha,
                             .scope = attachments::ContentKeyScope{},
                             .content_type = std::nullopt,
                             .file = std::move(file)};
  }
  // The store given to the fetch: it answers what it holds under the digest, counting calls.
  MediaFetch fetch() {
    // The lambda holds a pointer to the fixture, which outlives the call because run() finishes
    // the coroutine before the test ends.
    return [this](const MissingAttachment& r) -> core::asio::awaitable<core::CoreResult<crypto::SecretBytes>> {
      ++downloads_;
      // A storage key of "refused" stands for a download error. It is counted first, so failed
      // attempts show up in downloads_ too.
      if (r.storage_key == "refused") co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
      auto found = stored_.find(r.sha256);
      // An unknown digest still gets bytes and not an error, which leaves it to the fetch to
      // notice the mismatch.
      const std::string bytes = found != stored_.end() ? found->second : served_anyway_;
      co_return crypto::SecretBytes(crypto::ByteView(bytes_of(bytes)));
    };
  }
  core::CoreResult<FetchExportResult> call(std::vector<MissingAttachment> records) {
    return run(fetch_export_attachments(files_.string(), std::move(records), fetch()));
  }

  void SetUp() override {
    LoggedStateTest::SetUp();
    // Neither this folder nor its parent is created here, so a test can see whether the fetch made
    // them.
    files_ = dir_ / "out" / "chat-files";
  }
  fs::path files_;
  std::map<std::string, std::string> stored_;
  std::string served_anyway_ = "served for an unknown digest";
  int downloads_ = 0;
};

TEST_F(ExportFetch, AnUnsafeNameAnywhereRefusesTheCallBeforeAnythingHappens) {
  // The second value is the name as the error quotes it, with escapes. The name holding a zero
  // byte needs its length given, or the string would end at "a".
  const std::pair<std::string, std::string> unsafe[] = {
      {"..", R"("..")"}, {".", R"(".")"}, {"", R"("")"}, {"a/b", R"("a/b")"}, {"a\\b", R"("a\\b")"},
      {std::string("a\0b", 3), R"("a\0b")"}, {"x\"\n/", R"("x\"\n/")"},
  };
  for (const auto& [name, quoted] : unsafe) {
    EXPECT_FALSE(is_safe_file_name(name)) << quoted;
    // The bad name comes last, so names must be checked for the whole list before the first record
    // is handled.
    auto refused = call({record("one.txt", "1"), record("two.txt", "2"), record(name, "3")});
    ASSERT_FALSE(refused) << quoted;
    EXPECT_EQ(refused.error().display(), "refusing attachment file name " + quoted + ": must be a single path component");
  }
  EXPECT_FALSE(fs::exists(files_));
  EXPECT_EQ(downloads_, 0);
  // Dots are refused just when the whole name is "." or "..". Quotes and line breaks are allowed,
  // so the similar name above is refused for its slash.
  for (const char* safe : {"...", ".env", "a..b", "v2-0123-x.tar.gz", "x\"\n"}) EXPECT_TRUE(is_safe_file_name(safe)) << safe;

  auto relative = run(fetch_export_attachments("out/chat-files", {}, fetch()));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().display(), "files_dir must be absolute");
}

TEST_F(ExportFetch, AnEmptyListStillMakesThePrivateFolder) {
  auto result = call({});
  ASSERT_TRUE(result) << result.error().display();
  // Success without records is a count of 0 and an empty list, not null or an absent field.
  EXPECT_EQ(fetch_export_result_json(*result).dump(), R"({"fetched":0,"failed":[]})");
  EXPECT_EQ(mode_of(files_), 0700u);
}

// The same planted link before the fetch: refused before anything is downloaded, and the
// link's target keeps its mode and gets no file.
TEST_F(ExportFetch, APlantedFolderLinkIsRefusedBeforeAnyDownload) {
  const fs::path target = dir_ / "autostart";
  fs::create_directories(target);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  // The link needs an existing parent, which SetUp does not create.
  fs::create_directories(files_.parent_path());
  fs::create_directory_symlink(target, files_);
  stored_[core::sha256_hex("payload")] = "payload";
  auto refused = call({record("evil.desktop", "payload")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "could not create " + files_.string() + ": " +
                                           core::io_error_text(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  // Zero calls show that the folder is checked before the store is asked.
  EXPECT_EQ(downloads_, 0);
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(ExportFetch, FilesInPlaceAreCountedAndOnlyTheRestDownloaded) {
  auto present = record("present.txt", "already here");
  auto stale = record("stale.txt", "the right bytes");
  auto fresh = record("fresh.txt", "downloaded now");
  auto refused = record("refused.txt", "never");
  refused.storage_key = "refused";
  fs::create_directories(files_);
  ASSERT_TRUE(core::write_private_file(files_ / "present.txt", std::string_view("already here")));
  // The right name with other bytes: being there is not enough, the content must match the digest
  // to count as in place.
  ASSERT_TRUE(core::write_private_file(files_ / "stale.txt", std::string_view("old bytes")));

  auto first = call({present, refused, stale, fresh});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(downloads_, 3) << "the file in place is not fetched";
  // The two threes count different things: downloads are refused, stale and fresh, while fetched
  // is present, stale and fresh. The refused record comes second in the list, so one failure does
  // not stop those after it.
  EXPECT_EQ(fetch_export_result_json(*first).dump(),
            ordered_json({{"fetched", 3},
                          {"failed", ordered_json::array({{{"content_hash", refused.content_hash},
                                                           {"file", "refused.txt"},
                                                           {"error", "Not signed in"}}})}})
                .dump());
  EXPECT_EQ(read_text(files_ / "stale.txt"), "the right bytes");
  EXPECT_EQ(read_text(files_ / "fresh.txt"), "downloaded now");
  EXPECT_EQ(mode_of(files_ / "fresh.txt"), 0600u);

  downloads_ = 0;
  auto second = call({present, stale, fresh});
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->fetched, 3u);
  EXPECT_EQ(downloads_, 0) << "a second call downloads nothing";
}

TEST_F(ExportFetch, AnUppercaseDigestNeverMatchesAndNothingIsWritten) {
  auto upper = record("upper.txt", "some bytes");
  // The cast to unsigned char is required, since toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The fake store misses on the uppercase digest and serves these bytes, which are the right
  // ones. The mismatch is thus due to letter case alone.
  served_anyway_ = "some bytes";
  auto result = call({upper});
  ASSERT_TRUE(result) << result.error().display();
  // The bytes are downloaded and then rejected: the record ends in the failed list while the call
  // itself succeeds.
  EXPECT_EQ(downloads_, 1);
  ASSERT_EQ(result->failed.size(), 1u);
  EXPECT_EQ(result->failed[0].error, "content hash mismatch");
  EXPECT_EQ(result->fetched, 0u);
  EXPECT_FALSE(fs::exists(files_ / "upper.txt"));
}

TEST(ExportMissingRecordReader, TheObjectAndTheSixValueArrayReadAlike) {
  const std::string scope = R"({"kind":"conversation","conversation_id":"c1","key_version":2})";
  // Uses EXPECT because the lambda returns a value, and a fatal assertion needs a function
  // returning void.
  const auto read = [](const std::string& text) {
    auto doc = api::parse_json(text);
    EXPECT_TRUE(doc) << text;
    return read_missing_attachment(doc->root());
  };
  // The extra field must be ignored. The array below gives the same six values by position, in the
  // order they have here.
  auto object = read(R"({"content_hash":"h","storage_key":"k","sha256":"s","scope":)" + scope +
                     R"(,"content_type":"image/png","file":"f.png","extra":1})");
  auto array = read(R"(["h","k","s",)" + scope + R"(,"image/png","f.png"])");
  ASSERT_TRUE(object) << object.error().message;
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(missing_attachment_json(*object).dump(), missing_attachment_json(*array).dump());
  EXPECT_EQ(std::get<attachments::ConversationKeyScope>(array->scope).key_version, 2u);
  // content_type may be left out of the object and then reads as empty; without file the record is
  // refused, as a case below shows.
  auto untyped = read(R"({"content_hash":"h","storage_key":"k","sha256":"s","scope":{"kind":"vault"},"file":"f"})");
  ASSERT_TRUE(untyped) << untyped.error().message;
  EXPECT_FALSE(untyped->content_type);

  // The second value is a part of the expected message. A repeated field is an error even when
  // both values are equal, and a conversation scope needs its key version.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"content_hash":"h","storage_key":"k","sha256":"s","scope":{"kind":"conversation","conversation_id":"c1"},"file":"f"})",
       "key_version"},
      {R"({"content_hash":"h","storage_key":"k","sha256":"s","scope":{"kind":"other"},"file":"f"})", "other"},
      {R"({"content_hash":"h","content_hash":"h","storage_key":"k","sha256":"s","scope":{"kind":"vault"},"file":"f"})",
       "duplicate field `content_hash`"},
      {R"({"content_hash":"h","storage_key":"k","sha256":"s","scope":{"kind":"vault"}})", "missing field `file`"},
      {R"({"content_hash":1,"storage_key":"k","sha256":"s","scope":{"kind":"vault"},"file":"f"})", "invalid type"},
  };
  for (const auto& [text, needle] : refused) {
    auto record = read(text);
    ASSERT_FALSE(record) << text;
    EXPECT_NE(record.error().message.find(needle), std::string::npos) << record.error().message;
  }
}

}  // namespace
}  // namespace venlox::engine::data_export
