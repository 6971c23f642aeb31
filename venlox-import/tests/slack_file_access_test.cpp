// The ways into a Slack export's files, for a folder and a ZIP: the listing's depth and links,
// the read limit, the picture look-up, and pictures extracted from an archive into this
// user's own folders below TMPDIR, whatever another local user planted there first.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "scratch_dir.hpp"
#include "slack_export_writer.hpp"
#include "venlox/crypto/short_hash.hpp"
#include "venlox/import/slack_export.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored. A file that cannot be opened yields an empty string, so a
// comparison with expected content fails instead of throwing.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// SipHash with c compression and d finalization rounds, written from the algorithm's
// description: the check of the library's hash, itself checked on the published 2-4 vectors.
std::uint64_t reference_siphash(int c, int d, const std::uint8_t key[16], const std::string& m) {
  // The count must lie between 1 and 63, since a shift by 64 is undefined; the rounds use 13, 16,
  // 17, 21 and 32.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  // Reads eight bytes with the lowest first, whatever the host's byte order: 00 01 .. 07 gives
  // 0x0706050403020100.
  auto load = [](const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  };
  const std::uint64_t k0 = load(key), k1 = load(key + 8);
  // Each key half goes into two of the four state words, so with a zero key the state starts as
  // the bare constants.
  std::uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1, v2 = 0x6c7967656e657261ull ^ k0,
                v3 = 0x7465646279746573ull ^ k1;
  // The statements must keep this order, because each works on values the ones before it have just
  // changed.
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(m.data());
  // The length rounded down to full words: 15 bytes give 8, and anything under 8 gives 0, which
  // skips the loop.
  const std::size_t whole = m.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t w = load(bytes + i);
    // Each word enters v3 before the compression rounds and v0 after them; swapping the two gives
    // another hash.
    v3 ^= w;
    for (int r = 0; r < c; ++r) round();
    v0 ^= w;
  }
  // The last word holds the length's low byte on top and up to seven left-over bytes below it. For
  // the 15 counting bytes it is 0x0F0E0D0C0B0A0908. It is mixed in even when no bytes are left
  // over. The cast before the shift is needed, as shifts here reach 48 bits.
  std::uint64_t last = static_cast<std::uint64_t>(m.size() & 0xFF) << 56;
  for (std::size_t i = whole; i < m.size(); ++i) last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
  v3 ^= last;
  for (int r = 0; r < c; ++r) round();
  v0 ^= last;
  // Marks the start of finalization, which then runs its own number of rounds.
  v2 ^= 0xFF;
  for (int r = 0; r < d; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Passes the string's bytes with their explicit length, so NUL bytes inside are hashed too.
std::uint64_t library_siphash13(const std::string& m) {
  return crypto::siphash13_zero_key({reinterpret_cast<const std::uint8_t*>(m.data()), m.size()});
}

TEST(SlackFileAccess, SipHashOneThreeMatchesTheAlgorithm) {
  std::uint8_t counting_key[16];
  for (int i = 0; i < 16; ++i) counting_key[i] = static_cast<std::uint8_t>(i);
  // Built one character at a time because the first byte is NUL, which would end a plain literal.
  // Fifteen bytes exercise one full word and the longest possible tail.
  std::string counting;
  for (int i = 0; i < 15; ++i) counting += static_cast<char>(i);
  // The published SipHash-2-4 vectors (key 00..0f; the empty message and 00..0e) hold the
  // reference to the algorithm.
  EXPECT_EQ(reference_siphash(2, 4, counting_key, ""), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(reference_siphash(2, 4, counting_key, counting), 0xa129ca6149be45e5ull);
  // The zero-key SipHash-1-3 of "abc", as the CPython runtime hashes bytes with its hash seed 0.
  EXPECT_EQ(library_siphash13("abc"), 0xc03bc3a0042630f2ull);
  const std::uint8_t zero_key[16] = {};
  // The lengths are 0, 1, 16, 8, 63 and 1000: no full word, full words without a tail, a
  // seven-byte tail, and a length that does not fit in one byte, of which only 0xE8 is mixed in.
  for (const std::string& m : {std::string(), std::string("a"), std::string("emoji/party.png\xFF"), std::string(8, 'x'),
                               std::string(63, '\x01'), std::string(1000, 'z')}) {
    EXPECT_EQ(library_siphash13(m), reference_siphash(1, 3, zero_key, m)) << m.size();
    // Must differ, so a library that ran the 2-4 rounds could not pass.
    EXPECT_NE(library_siphash13(m), reference_siphash(2, 4, zero_key, m)) << m.size();
  }
}

TEST(SlackFileAccess, FolderListingKeepsTwoLevelsAndNoLinks) {
  const fs::path root = testing::scratch_dir("import", "slack-folder-listing");
  // "general/old/2021-03-04.json" lies one level too deep and must be missing from the listing
  // below. The two text files are 10 and 11 bytes long, on either side of the read limit used
  // further down.
  fixtures::write_slack_folder(root, {{"users.json", "[]"},
                                      {"general/2021-03-04.json", "[]"},
                                      {"general/old/2021-03-04.json", "[]"},
                                      {"ten.txt", "0123456789"},
                                      {"eleven.txt", "0123456789A"}});
  fs::create_symlink(root / "users.json", root / "linked.json");
  fs::create_directory_symlink(root / "general", root / "linked-folder");
  const SlackExportSource source = SlackFolderSource{root};
  EXPECT_EQ(list_export_entries(source),
            (std::vector<std::string>{"eleven.txt", "general/2021-03-04.json", "ten.txt", "users.json"}));
  // A link to a file is left out of the listing, yet asking for it by name finds it and reads its
  // target.
  EXPECT_TRUE(entry_exists(source, "linked.json"));
  EXPECT_EQ(std::get<std::string>(read_entry(source, "linked.json", 100)), "[]");
  EXPECT_FALSE(entry_exists(source, "linked-folder"));
  // A folder asked for as an entry counts as absent, not as an error, just like a name that does
  // not exist.
  EXPECT_TRUE(std::holds_alternative<SlackEntryAbsent>(read_entry(source, "general", 100)));
  EXPECT_TRUE(std::holds_alternative<SlackEntryAbsent>(read_entry(source, "missing.json", 100)));
  // The limit is inclusive: 10 bytes pass a limit of 10, and 11 bytes give an error that names the
  // entry and the limit.
  EXPECT_EQ(std::get<std::string>(read_entry(source, "ten.txt", 10)), "0123456789");
  const auto over = read_entry(source, "eleven.txt", 10);
  ASSERT_TRUE(std::holds_alternative<IoError>(over));
  EXPECT_EQ(std::get<IoError>(over).text, "eleven.txt is larger than 10 bytes");
  std::vector<std::string> warnings;
  // For a folder the picture's own path is handed out, with no copy made. A picture that is not
  // there gives nothing and adds no warning.
  EXPECT_EQ(entry_media_source(source, "ten.txt", warnings), (std::optional<MediaSource>(LocalMedia{root / "ten.txt"})));
  EXPECT_EQ(entry_media_source(source, "none.png", warnings), std::nullopt);
  EXPECT_TRUE(warnings.empty());
}

TEST(SlackFileAccess, ArchiveReadsHoldTheLimit) {
  const fs::path root = testing::scratch_dir("import", "slack-archive-limit");
  fixtures::write_slack_zip(root / "x.zip", {{"channels.json", "[]"}, {"ten.txt", "0123456789"}, {"eleven.txt", "0123456789A"}});
  auto opened = open_slack_archive(root / "x.zip");
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  // The archive is moved into the variant that the read functions take, so the opened result must
  // not be used after this.
  const SlackExportSource source = std::move(*opened);
  EXPECT_EQ(std::get<std::string>(read_entry(source, "ten.txt", 10)), "0123456789");
  const auto over = read_entry(source, "eleven.txt", 10);
  ASSERT_TRUE(std::holds_alternative<IoError>(over));
  EXPECT_EQ(std::get<IoError>(over).text, "eleven.txt is larger than 10 bytes");
  // Names in an archive match by exact case.
  EXPECT_TRUE(std::holds_alternative<SlackEntryAbsent>(read_entry(source, "Ten.txt", 10)));
}

TEST(SlackFileAccess, FindsPicturesByExtensionOrderFirst) {
  // The GIF wins although the JPG is listed first, so the order of extensions outranks the order
  // of the list. Case is ignored in both stem and extension, but the name comes back as it is
  // spelled in the list.
  EXPECT_EQ(find_image_entry({"ICON.JPG", "icon.gif"}, "icon"), "icon.gif");
  EXPECT_EQ(find_image_entry({"Icon.PNG"}, "icon"), "Icon.PNG");
  // No match: bmp is not a picture extension here, "icons" is another stem, and a folder in front
  // makes another name.
  EXPECT_EQ(find_image_entry({"icon.bmp", "icons.png", "emoji/icon.png"}, "icon"), std::nullopt);
  EXPECT_EQ(find_image_entry({"emoji/party.webp", "emoji/party.jpeg"}, "emoji/party"), "emoji/party.jpeg");
}

TEST(SlackFileAccess, ExtractedNamesHashTheEntryAndKeepItsExtension) {
  struct Case {
    const char* name;
    const char* extension;
  };
  // The extension is what follows the last dot of the file name, in lower case. "bin" stands in
  // where there is none: no dot, only a leading dot, a dot in the folder part as in "a.b/c", or an
  // extension that is not plain text.
  const Case cases[] = {{"emoji/party.GIF", "gif"}, {"emoji/README", "bin"}, {"emoji/.gif", "bin"}, {"a.b/c", "bin"},
                        {"emoji/x.tar.PnG", "png"}, {"emoji/bad.\xC3", "bin"}};
  for (const auto& c : cases) {
    const std::string name = slack_extracted_file_name(c.name);
    // The hash covers the entry's full name in its original case, then one 0xFF byte. It is padded
    // to 16 hex digits, so the part before the dot has a fixed length.
    std::string hashed(c.name);
    hashed += '\xFF';
    EXPECT_EQ(name, fmt::format("{:016x}.{}", library_siphash13(hashed), c.extension)) << c.name;
  }
}

// Gives each test an archive and an empty folder to serve as TMPDIR. The tests set TMPDIR
// themselves, and must do so before opening the archive, since the extraction folder is already
// settled when the open returns.
class SlackExtraction : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::scratch_dir("import", "slack-extraction");
    tmp_ = root_ / "tmp";
    fs::create_directories(tmp_);
    // The two large pictures straddle the 8 MiB limit of 8388608 bytes: edge.png is exactly that
    // long and big.png one byte longer.
    fixtures::write_slack_zip(root_ / "x.zip", {{"channels.json", "[]"},
                                                {"emoji/party.GIF", "GIF89a party"},
                                                {"emoji/big.png", std::string(8388609, 'p')},
                                                {"emoji/edge.png", std::string(8388608, 'e')}});
  }
  // Holds the archive and whatever must stay untouched; extraction may write only below tmp_
  // inside it.
  fs::path root_;
  fs::path tmp_;
};

TEST_F(SlackExtraction, WritesOnlyIntoPrivateFoldersUnderTmpdir) {
  const fixtures::ScopedTmpdir scoped(tmp_);
  auto opened = open_slack_archive(root_ / "x.zip");
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  // Copied out before the archive is moved into the source below.
  const fs::path dir = opened->extract_dir;
  EXPECT_EQ(dir.parent_path(), tmp_ / "venlox-import");
  EXPECT_TRUE(dir.filename().native().starts_with("slack-")) << dir;
  // Six characters for "slack-" leave sixteen for the part that tells archives apart.
  EXPECT_EQ(dir.filename().native().size(), 22u) << dir;
  const SlackExportSource source = std::move(*opened);
  std::vector<std::string> warnings;
  const auto party = entry_media_source(source, "emoji/party.GIF", warnings);
  ASSERT_TRUE(party.has_value());
  const fs::path written = std::get<LocalMedia>(*party).path;
  // The file lies directly in the extraction folder under its hashed name, so the entry's own
  // "emoji/" folder is not recreated.
  EXPECT_EQ(written, dir / slack_extracted_file_name("emoji/party.GIF"));
  EXPECT_EQ(read_all(written), "GIF89a party");
  EXPECT_EQ(entry_media_source(source, "emoji/edge.png", warnings).has_value(), true);
  EXPECT_EQ(entry_media_source(source, "emoji/big.png", warnings), std::nullopt);
  EXPECT_EQ(warnings, (std::vector<std::string>{"emoji/big.png: could not read (emoji/big.png is larger than 8388608 bytes)"}));
  // A missing picture is passed over silently, so the count stays at the one warning from big.png.
  EXPECT_EQ(entry_media_source(source, "emoji/none.png", warnings), std::nullopt);
  EXPECT_EQ(warnings.size(), 1u);
  // Everything made lies under TMPDIR/venlox-import; every folder is 0700 and every file 0600.
  for (const auto& item : fs::recursive_directory_iterator(tmp_)) {
    // Looks at the item itself and does not follow a link, so a link left here would be judged as
    // a link.
    const auto status = fs::symlink_status(item.path());
    EXPECT_TRUE(item.path().native().starts_with((tmp_ / "venlox-import").native())) << item.path();
    // The mask keeps the set-id and sticky bits as well, so those would fail the comparison too.
    const auto perms = status.permissions() & fs::perms::mask;
    if (status.type() == fs::file_type::directory) { EXPECT_EQ(perms, fs::perms::owner_all) << item.path(); }
    else EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write) << item.path();
  }
}

TEST_F(SlackExtraction, APlantedLinkIsReplacedAndItsTargetLeftAlone) {
  const fixtures::ScopedTmpdir scoped(tmp_);
  auto opened = open_slack_archive(root_ / "x.zip");
  ASSERT_TRUE(opened.has_value());
  const fs::path dir = opened->extract_dir;
  // The folders are made ahead of the extraction and then opened to everyone with chmod, because
  // the mode given at creation is cut by the umask.
  fs::create_directories(dir);
  ::chmod(dir.parent_path().c_str(), 0777);
  ::chmod(dir.c_str(), 0777);
  const fs::path victim = root_ / "victim.txt";
  fixtures::write_slack_bytes(victim, "keep me");
  // The extracted name can be worked out from the entry's name alone, so the link can be put
  // exactly where the picture will go.
  const fs::path planted = dir / slack_extracted_file_name("emoji/party.GIF");
  fs::create_symlink(victim, planted);
  const SlackExportSource source = std::move(*opened);
  std::vector<std::string> warnings;
  const auto party = entry_media_source(source, "emoji/party.GIF", warnings);
  ASSERT_TRUE(party.has_value()) << (warnings.empty() ? "" : warnings[0]);
  EXPECT_TRUE(warnings.empty());
  // Checked apart from the content, since read_all follows links and would also be satisfied by a
  // picture written into the victim.
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_EQ(read_all(planted), "GIF89a party");
  EXPECT_EQ(read_all(victim), "keep me");
  // Folders found wider than owner-only are narrowed again.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.parent_path()).permissions() & fs::perms::mask, fs::perms::owner_all);
}

TEST_F(SlackExtraction, AFolderThatIsALinkIsRefused) {
  const fixtures::ScopedTmpdir scoped(tmp_);
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  // Here the shared parent folder is itself the link, unlike the test above, where only the final
  // file was one.
  fs::create_directory_symlink(elsewhere, tmp_ / "venlox-import");
  auto opened = open_slack_archive(root_ / "x.zip");
  // Opening still succeeds; the link matters only once a picture is extracted, and then it costs
  // that picture and one warning.
  ASSERT_TRUE(opened.has_value());
  const SlackExportSource source = std::move(*opened);
  std::vector<std::string> warnings;
  EXPECT_EQ(entry_media_source(source, "emoji/party.GIF", warnings), std::nullopt);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("emoji/party.GIF: could not read (")) << warnings[0];
  // Shows that nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(SlackExtraction, TheFolderFollowsTheFileAndItsState) {
  const fixtures::ScopedTmpdir scoped(tmp_);
  const fs::path zip = root_ / "x.zip";
  const fs::path first = slack_extract_dir(zip);
  EXPECT_EQ(slack_extract_dir(zip), first);
  // Another spelling of the same path must lead to the same folder.
  EXPECT_EQ(slack_extract_dir(root_ / "." / "x.zip"), first);
  // Touched: the same bytes with another modification time.
  const auto written = fs::last_write_time(zip);
  fs::last_write_time(zip, written + std::chrono::seconds(5));
  const fs::path touched = slack_extract_dir(zip);
  EXPECT_NE(touched, first);
  fs::copy_file(zip, root_ / "y.zip");
  // The copy now has the same bytes and modification time as the touched x.zip, so the folders can
  // differ only because the files are different ones.
  fs::last_write_time(root_ / "y.zip", written + std::chrono::seconds(5));
  EXPECT_NE(slack_extract_dir(root_ / "y.zip"), touched);
}

}  // namespace
}  // namespace venlox::import
