// The files of a replayed message: local files only from inside the export (links
// resolved), the size limits of one file and of one message with sparse files, entries of the
// export's ZIP copied into the staging folder and removed again, and the links that are
// never fetched.
#include <gtest/gtest.h>
#include <zip.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "venlox/api/codec.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/import/archive_entry.hpp"
#include "venlox/engine/import/history_media.hpp"
#include "scratch_dir.hpp"
#include "testbed_fixture.hpp"
#include "venlox/testbed/file_host.hpp"

namespace venlox::engine::import {
namespace {

namespace fs = std::filesystem;
namespace vi = venlox::import;

// Runs the collecting and the removal of a message's files on a runtime of its own. Export and
// staging folder lie under one scratch root, so a file placed directly in root_ is outside the
// export.
class ImportHistoryMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = venlox::testing::scratch_dir("engine", "import-history-media");
    // Clears what an interrupted run may have left behind. Old files would disturb the counts of
    // staged files, and create_symlink throws when its path is already taken.
    fs::remove_all(root_);
    export_dir_ = root_ / "export";
    fs::create_directories(export_dir_);
    settings_.export_roots = {export_dir_};
    settings_.staging_dir = root_ / "tmp" / "venlox-import" / "files";
    // Just "tmp" is created. The two levels below it are left to the code under test, so that a
    // test can check the permissions it gives them or put a link there first.
    fs::create_directories(root_ / "tmp");
  }
  void TearDown() override {
    // With an error_code remove_all does not throw, so a clean-up that fails cannot cover the
    // test's own result.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The message is passed by reference and read while the coroutine runs. get() returns when the
  // coroutine has ended, which keeps even a temporary message alive long enough. A wait of more
  // than 60 seconds is recorded as a failure.
  HistoryMedia media_of(const vi::ExportMessage& message) {
    auto task = history_message_media(runtime_, message, settings_);
    auto done = boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return done.get();
  }
  // The list is taken by value and moved into the coroutine, so the caller's own list stays as it
  // was and can still be read.
  void remove(std::vector<fs::path> staged) {
    auto done = boost::asio::co_spawn(runtime_.executor(), remove_staged_files(runtime_, std::move(staged)),
                                      boost::asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  // A file of that size that takes no room: a hole up to its last byte.
  fs::path sparse(const std::string& name, std::uint64_t size) {
    const fs::path path = export_dir_ / name;
    std::ofstream(path, std::ios::binary).close();
    // resize_file needs an existing file, which is why the stream above creates one and closes it
    // at once. The added range reads as zeros.
    fs::resize_file(path, size);
    return path;
  }
  static vi::ExportAttachment attachment(std::string name, vi::MediaSource source, std::uint64_t size = 0) {
    // Initialisers in braces are evaluated from left to right, so the id is built from `name`
    // before `name` is moved into file_name. The order of these two matters.
    return vi::ExportAttachment{.id = "att-" + name, .file_name = std::move(name), .source = std::move(source),
                                .size_bytes = size};
  }
  static vi::ExportMessage message_with(std::vector<vi::ExportAttachment> attachments) {
    vi::ExportMessage m;
    // This fixed id is what a missing file's message_id is compared with.
    m.id = "42";
    m.attachments = std::move(attachments);
    return m;
  }
  static std::vector<std::string> reasons(const HistoryMedia& media) {
    std::vector<std::string> out;
    // Joining name and reason into one text, such as "over.bin:too_large", lets a test compare the
    // whole list, its order included.
    for (const auto& f : media.missing) out.push_back(f.name + ":" + std::string(missing_reason_text(f.reason)));
    return out;
  }
  static std::vector<std::string> names(const HistoryMedia& media) {
    std::vector<std::string> out;
    for (const auto& a : media.attachments) out.push_back(a.filename);
    return out;
  }
  std::size_t staged_count() {
    // The folder may not have been created yet, and a directory_iterator on a missing folder
    // throws, so that case counts as 0.
    if (!fs::exists(settings_.staging_dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(settings_.staging_dir), fs::directory_iterator()));
  }

  core::Runtime runtime_{1, 1};
  fs::path root_;
  fs::path export_dir_;
  HistoryMediaSettings settings_;
};

TEST_F(ImportHistoryMedia, LocalFilesAreUsedInPlaceOnlyFromInsideTheExport) {
  std::ofstream(export_dir_ / "photo.JPG") << "jpeg bytes";
  std::ofstream(root_ / "private.txt") << "the user's own file";
  // The link lies inside the export but leads to a file outside it. It has to be refused although
  // its own path looks right.
  fs::create_symlink(root_ / "private.txt", export_dir_ / "linked.jpg");
  fs::create_directories(export_dir_ / "photos");
  // The counterpart: a link whose target is also inside the export, which is accepted.
  fs::create_symlink(export_dir_ / "photo.JPG", export_dir_ / "photos" / "again.jpg");
  const auto media = media_of(message_with({attachment("photo.JPG", vi::LocalMedia{export_dir_ / "photo.JPG"}),
                                            attachment("linked.jpg", vi::LocalMedia{export_dir_ / "linked.jpg"}),
                                            attachment("again.jpg", vi::LocalMedia{export_dir_ / "photos" / "again.jpg"}),
                                            attachment("gone.png", vi::LocalMedia{export_dir_ / "gone.png"}, 5)}));
  // Accepted and missing files go into separate lists, each in the order of the message's
  // attachments.
  EXPECT_EQ(names(media), (std::vector<std::string>{"photo.JPG", "again.jpg"}));
  EXPECT_EQ(reasons(media), (std::vector<std::string>{"linked.jpg:not_in_export", "gone.png:not_in_export"}));
  ASSERT_EQ(media.attachments.size(), 2u);
  // The path handed on is the resolved one. "again.jpg" therefore keeps its own name but points at
  // photo.JPG, the file behind the link.
  EXPECT_EQ(media.attachments[0].path, fs::canonical(export_dir_ / "photo.JPG").string());
  // The extension is in capitals and still gives the JPEG type.
  EXPECT_EQ(media.attachments[0].content_type, "image/jpeg");
  EXPECT_EQ(media.attachments[1].path, fs::canonical(export_dir_ / "photo.JPG").string());
  // The file does not exist, so its size cannot be measured; the 5 is the size that the export
  // stated.
  EXPECT_EQ(media.missing[1].size_bytes, 5u);
  EXPECT_EQ(media.missing[1].message_id, "42");
  // Local files are used where they lie and not copied, so there is nothing to remove afterwards.
  EXPECT_TRUE(media.staged.empty());
}

TEST_F(ImportHistoryMedia, OneFileMayHoldOneHundredMebibytesAndAMessageFourHundredSixteen) {
  // 104'857'600 is 100 × 1024 × 1024. The test files are sparse, so these sizes cost almost no
  // disk space.
  const std::uint64_t limit = 104'857'600;
  const auto exact = sparse("exact.bin", limit);
  const auto over = sparse("over.bin", limit + 1);
  auto one = media_of(message_with({attachment("exact.bin", vi::LocalMedia{exact}),
                                    attachment("over.bin", vi::LocalMedia{over})}));
  // The limit is inclusive: a file of exactly 100 MiB passes, and one byte more does not.
  EXPECT_EQ(names(one), (std::vector<std::string>{"exact.bin"}));
  EXPECT_EQ(reasons(one), (std::vector<std::string>{"over.bin:too_large"}));

  std::vector<vi::ExportAttachment> five;
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "part" + std::to_string(i) + ".bin";
    five.push_back(attachment(name, vi::LocalMedia{sparse(name, limit)}));
  }
  // Each part is within the limit for one file, so the total decides. Four parts make 419'430'400
  // bytes (400 MiB); a fifth would make 524'288'000, past the 416 MiB (436'207'616 bytes) of a
  // message. It gets the same reason as a single file that is too large.
  const auto many = media_of(message_with(five));
  EXPECT_EQ(names(many).size(), 4u);
  EXPECT_EQ(many.accepted_bytes, 419'430'400u);
  EXPECT_EQ(reasons(many), (std::vector<std::string>{"part5.bin:too_large"}));

  // The size the export states is checked first: the file is not even looked at.
  const auto small = sparse("small.bin", 3);
  // The 3 bytes on disk would pass, so the refusal can come only from the stated size.
  const auto declared = media_of(message_with({attachment("small.bin", vi::LocalMedia{small}, limit + 1)}));
  EXPECT_EQ(reasons(declared), (std::vector<std::string>{"small.bin:too_large"}));
}

// Writes an archive from pairs of name and content. libzip does not copy the buffers and reads
// them in zip_close, so `entries` has to stay alive until then. The loop binds by reference for
// the same reason: a copy made in the loop would be gone by the time of the close.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  // ZIP_TRUNCATE drops the content of an archive already at this path, so the file holds exactly
  // the given entries.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << error;
  for (const auto& [name, bytes] : entries) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, 0), 0) << zip_strerror(archive);
  }
  // The archive is written to disk here, so an error in writing or compressing shows up at the
  // close and not at the adding.
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

TEST_F(ImportHistoryMedia, ArchiveEntriesAreStagedPrivatelyAndRemovedAfterTheSend) {
  const fs::path zip_path = root_ / "export.zip";
  const std::string bytes(70'000, 'z');  // more than one copy buffer
  write_zip(zip_path, {{"files/report.png", bytes}, {"files/empty.txt", ""}});
  // Four cases: a normal entry, an entry that the archive does not hold, an empty entry, and an
  // archive that does not exist.
  const auto media = media_of(message_with({attachment("report.png", vi::ArchivedMedia{zip_path, "files/report.png"}),
                                            attachment("lost.pdf", vi::ArchivedMedia{zip_path, "files/lost.pdf"}),
                                            attachment("empty.txt", vi::ArchivedMedia{zip_path, "files/empty.txt"}),
                                            attachment("nozip.pdf", vi::ArchivedMedia{root_ / "none.zip", "a"})}));
  // An empty entry is a file like any other and is accepted with no bytes. The missing entry and
  // the missing archive share one reason.
  EXPECT_EQ(names(media), (std::vector<std::string>{"report.png", "empty.txt"}));
  EXPECT_EQ(reasons(media), (std::vector<std::string>{"lost.pdf:not_in_export", "nozip.pdf:not_in_export"}));
  ASSERT_EQ(media.attachments.size(), 2u);
  // Reads the staged copy back in full, so a piece lost or repeated between two buffers would
  // show.
  std::ifstream in(*media.attachments[0].path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  EXPECT_EQ(media.attachments[0].content_type, "image/png");
  EXPECT_EQ(media.attachments[1].content_type, "application/octet-stream");
  // Folder and files are open to their owner alone. The mask keeps the nine permission bits and
  // leaves set-user-id, set-group-id and sticky bits out of the comparison.
  EXPECT_EQ(fs::status(settings_.staging_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(*media.attachments[0].path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The file that failed to open its archive stays listed for removal with the others.
  EXPECT_EQ(staged_count(), media.staged.size());
  // The two accepted entries must be staged. The exact number is left open, because files of
  // failed entries may be listed too.
  EXPECT_GE(media.staged.size(), 2u);
  // Staged files outlast the call that made them: the send still needs them, so the caller removes
  // them with this list afterwards.
  remove(media.staged);
  EXPECT_EQ(staged_count(), 0u);
}

// What the archive reader's failures become: an entry the archive does not hold is
// "not_in_export" and leaves no staged file; an entry that yields more than the reader's cap,
// or more than the file limit, is "too_large" and its staged file waits for the removal; a
// damaged entry is "not_in_export".
TEST_F(ImportHistoryMedia, EachFailureOfTheArchiveReaderBecomesTheReasonTheReportNames) {
  const fs::path zip_path = root_ / "export.zip";
  // One byte past the reader's cap. A run of zeros compresses to very little, so the archive stays
  // small while the entry still unpacks to its full size.
  const std::string past_cap(kArchiveEntryCap + 1, '\0');
  // One byte more than the 104'857'600 allowed for a file.
  const std::string past_limit(104'857'601, '\0');
  write_zip(zip_path, {{"past-cap.bin", past_cap}, {"past-limit.bin", past_limit}, {"fine.txt", "fine"}});
  // A copy of the archive whose one entry's stored bytes are overwritten: it inflates to garbage.
  const fs::path damaged = root_ / "damaged.zip";
  write_zip(damaged, {{"broken.txt", std::string(4096, 'b')}});
  {
    // Opening for reading and writing keeps the existing content, where writing alone would empty
    // the file.
    std::fstream bytes(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // The entry's local header starts at byte 0 with 30 fixed bytes, followed by the 10 bytes of
    // "broken.txt", which makes 40 the first byte after the name. The directory at the archive's
    // end stays whole, so the entry is still found and fails when it is unpacked.
    bytes.seekp(40);
    bytes.write("\xde\xad\xbe\xef\xde\xad\xbe\xef", 8);
  }
  // "Fine.txt" differs from the stored "fine.txt" in one capital and is not found, so names are
  // matched exactly. The good entry comes last to show that four failures before it do not end the
  // work.
  const auto media = media_of(message_with({attachment("past-cap.bin", vi::ArchivedMedia{zip_path, "past-cap.bin"}),
                                            attachment("past-limit.bin", vi::ArchivedMedia{zip_path, "past-limit.bin"}),
                                            attachment("Fine.txt", vi::ArchivedMedia{zip_path, "Fine.txt"}),
                                            attachment("broken.txt", vi::ArchivedMedia{damaged, "broken.txt"}),
                                            attachment("fine.txt", vi::ArchivedMedia{zip_path, "fine.txt"})}));
  EXPECT_EQ(names(media), (std::vector<std::string>{"fine.txt"}));
  EXPECT_EQ(reasons(media), (std::vector<std::string>{"past-cap.bin:too_large", "past-limit.bin:too_large",
                                                      "Fine.txt:not_in_export", "broken.txt:not_in_export"}));
  // Five attachments less "Fine.txt" gives 4. The two oversized entries and the damaged one were
  // already being copied when they failed, so their files are listed beside the good one.
  EXPECT_EQ(media.staged.size(), 4u) << "every staged file but the missing entry's";
  EXPECT_EQ(staged_count(), media.staged.size());
  remove(media.staged);
  EXPECT_EQ(staged_count(), 0u);
}

TEST_F(ImportHistoryMedia, AStagingFolderReachedThroughALinkIsRefused) {
  fs::create_directories(root_ / "elsewhere");
  // The parent has to exist before the link can be put in it, since the code under test has not
  // run yet.
  fs::create_directories(settings_.staging_dir.parent_path());
  fs::create_symlink(root_ / "elsewhere", settings_.staging_dir);
  const fs::path zip_path = root_ / "export.zip";
  write_zip(zip_path, {{"a.txt", "text"}});
  const auto media = media_of(message_with({attachment("a.txt", vi::ArchivedMedia{zip_path, "a.txt"})}));
  // The entry itself is sound and would be accepted with a normal staging folder, so the link is
  // what causes the refusal.
  EXPECT_EQ(reasons(media), (std::vector<std::string>{"a.txt:not_in_export"}));
  // The refusal has to come before anything is written, otherwise a file would have gone through
  // the link into this folder.
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(ImportHistoryMedia, LinksAreFetchedOnlyForSlackAndOnlyFromSlacksHostsOverHttps) {
  const auto remote = [](std::string name, std::string url) { return attachment(std::move(name), vi::RemoteMedia{std::move(url)}); };
  const auto message = message_with({remote("a.png", "https://files.slack.com/a.png"), remote("b.png", "")});
  // With fetch_links left at its default a link is not even judged by its host: a proper Slack
  // address and an empty one get the same answer.
  EXPECT_EQ(reasons(media_of(message)), (std::vector<std::string>{"a.png:not_in_export", "b.png:not_in_export"}));

  settings_.fetch_links = true;  // a Slack export, but no client could be built
  // The reason tells which step refused. a.png passes the host check and fails for want of a
  // client. b.png is plain http and c.png is on another domain. d.png ends in "slack.com" but
  // without a dot before it, so it is no subdomain. e.png has a Slack name at the front, while the
  // end of the host name decides.
  const auto slack = media_of(message_with({remote("a.png", "https://files.slack.com/a.png"),
                                            remote("b.png", "http://files.slack.com/b.png"),
                                            remote("c.png", "https://files.example.com/c.png"),
                                            remote("d.png", "https://evilslack.com/d.png"),
                                            remote("e.png", "https://slack-edge.com.evil.test/e.png")}));
  EXPECT_EQ(reasons(slack), (std::vector<std::string>{"a.png:link_failed", "b.png:not_allowed_host",
                                                      "c.png:not_allowed_host", "d.png:not_allowed_host",
                                                      "e.png:not_allowed_host"}));
  // Several levels of subdomain are accepted.
  EXPECT_TRUE(history_link_allowed("https://a.b.slack-files.com/x"));
  // Host names are compared regardless of case.
  EXPECT_TRUE(history_link_allowed("https://SLACK.COM/x"));
}

}  // namespace
}  // namespace venlox::engine::import

namespace venlox::engine::import {
namespace {

// Slack's file links fetched from the testbed's file host, which every connection of the
// download client is sent to; it serves by Host and path, under a certificate of its own for
// Slack's domains.
class ImportHistoryDownload : public ImportHistoryMedia {
 protected:
  void SetUp() override {
    ImportHistoryMedia::SetUp();
    // The testbed has to run before the client is built, because client_with reads the file host's
    // port and certificate from it.
    tb_.run();
    settings_.fetch_links = true;
    settings_.client = client_with(std::chrono::seconds(120));
    ASSERT_TRUE(settings_.client);
  }
  // The limit is a parameter so that a test can build a client that gives up sooner. In connect_to
  // the two empty fields before the address stand for any host and any port, so links keep their
  // Slack names while the connection goes to the loopback port. The host's own certificate is
  // passed in as trusted, so https links work.
  std::shared_ptr<const ImportHttpClient> client_with(std::chrono::milliseconds total) {
    return build_import_http_client(ImportHttpSettings{
        .total_timeout = total,
        .trusted_certificate_pem = tb_.server().file_host_identity().certificate_pem,
        .connect_to = {"::127.0.0.1:" + std::to_string(tb_.server().files_port())}});
  }
  // Tells the testbed what its file host should serve. This goes over the testbed's own HTTP
  // address and not through the download client, so it does not depend on the code under test.
  void put(nlohmann::json control) {
    const auto answer = testbed::testing::post_json(tb_.http_url("/_test/files/put"), control);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  void file(const std::string& host, const std::string& path, std::string body,
            std::string type = "application/octet-stream") {
    // The body travels as base64 because a JSON string has to be valid Unicode and cannot carry
    // arbitrary bytes.
    put({{"host", host}, {"path", path}, {"headers", {{"Content-Type", type}}},
         {"body_base64", api::base64_encode(crypto::as_bytes(body))}});
  }
  void redirect(const std::string& host, const std::string& path, const std::string& location, int status = 302) {
    put({{"host", host}, {"path", path}, {"status", status}, {"location", location}, {"size", 0}});
  }
  // What the host was asked for, as "<host><path>".
  std::vector<std::string> requested() {
    std::vector<std::string> out;
    for (const auto& entry : testbed::testing::get(tb_.http_url("/_test/files/requests")).json())
      out.push_back(entry["host"].get<std::string>() + entry["path"].get<std::string>());
    return out;
  }
  static vi::ExportAttachment link(std::string name, std::string url, std::uint64_t size = 0) {
    return attachment(std::move(name), vi::RemoteMedia{std::move(url)}, size);
  }
  static std::string content(const outbox::OutgoingAttachment& a) {
    std::ifstream in(*a.path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testbed::testing::InProcessTestbed tb_;
};

TEST_F(ImportHistoryDownload, FilesOnSlacksHostsAreFetchedFollowingRedirectsInsideTheList) {
  // Three hosts' answers for "/a.png" differ in their text, so the content read back shows which
  // host a redirect really ended at.
  file("files.slack.com", "/a.png", "picture bytes", "image/png");
  file("edge.slack-edge.com", "/a.png", "edge bytes", "image/png");
  redirect("files.slack.com", "/moved.png", "https://edge.slack-edge.com/a.png");
  redirect("files.slack.com", "/away.png", "https://files.example.com/a.png", 301);
  // A location without a host is resolved against the address that sent it, here slack.com.
  redirect("slack.com", "/relative.png", "/a.png", 307);
  file("slack.com", "/a.png", "main host bytes");
  // Builds the chain hop0 to hop6, with the file at the end. From hop1 it takes five redirects to
  // get there and is accepted; from hop0 it takes six and fails.
  for (int i = 0; i < 6; ++i)
    redirect("files.slack.com", "/hop" + std::to_string(i), "/hop" + std::to_string(i + 1));
  file("files.slack.com", "/hop6", "far away");
  const auto media = media_of(message_with({link("a.png", "https://files.slack.com/a.png"),
                                            link("moved.png", "https://files.slack.com/moved.png"),
                                            link("away.png", "https://files.slack.com/away.png"),
                                            link("relative.png", "https://slack.com/relative.png"),
                                            link("five.bin", "https://files.slack.com/hop1"),
                                            link("six.bin", "https://files.slack.com/hop0"),
                                            link("gone.png", "https://files.slack.com/gone.png")}));
  EXPECT_EQ(names(media), (std::vector<std::string>{"a.png", "moved.png", "relative.png", "five.bin"}));
  EXPECT_EQ(reasons(media),
            (std::vector<std::string>{"away.png:link_failed", "six.bin:link_failed", "gone.png:link_failed"}));
  ASSERT_EQ(media.attachments.size(), 4u);
  EXPECT_EQ(content(media.attachments[0]), "picture bytes");
  EXPECT_EQ(content(media.attachments[1]), "edge bytes");
  EXPECT_EQ(content(media.attachments[2]), "main host bytes");
  EXPECT_EQ(content(media.attachments[3]), "far away");
  EXPECT_EQ(media.attachments[0].content_type, "image/png");
  // The redirect out of the list is never followed; the sixth hop is never asked for.
  const auto asked = requested();
  // The failed link alone would not show that the other host was left alone, so the host's own
  // list of requests is checked.
  EXPECT_EQ(std::ranges::count(asked, std::string("files.example.com/a.png")), 0);
  EXPECT_EQ(std::ranges::count(asked, std::string("files.slack.com/hop6")), 1);  // from five.bin's chain alone
  remove(media.staged);
  EXPECT_EQ(staged_count(), 0u);
}

TEST_F(ImportHistoryDownload, AnHtmlPageIsAFileOnlyWhenItsNameSaysSo) {
  // The type is written in mixed case and with a charset, so the check for HTML has to ignore
  // both.
  file("files.slack.com", "/page", "<!doctype html><title>sign in</title>", "Text/HTML; charset=utf-8");
  // Both links lead to the same page, so the file name alone makes the difference. "Page.HTML"
  // counts as HTML in capitals too.
  const auto media = media_of(message_with({link("report.pdf", "https://files.slack.com/page"),
                                            link("Page.HTML", "https://files.slack.com/page")}));
  EXPECT_EQ(names(media), (std::vector<std::string>{"Page.HTML"}));
  EXPECT_EQ(reasons(media), (std::vector<std::string>{"report.pdf:link_failed"}));
  // The refused page leaves no staged file; the one that remains belongs to "Page.HTML".
  EXPECT_EQ(staged_count(), 1u);
}

TEST_F(ImportHistoryDownload, ABodyPastTheLimitIsCutOffAndItsFileRemoved) {
  const std::uint64_t limit = 104'857'600;
  // The answer tells a length past the limit: refused before any of its body is read.
  put({{"host", "files.slack.com"}, {"path", "/claims"}, {"size", limit + 1}});
  // The export says 0 bytes and the answer tells no length, then sends 200 MiB: the copy
  // stops once it is past the limit and its staged file is gone.
  put({{"host", "files.slack.com"}, {"path", "/huge"}, {"size", 200ull << 20}, {"chunked", true}});
  // Exactly the limit, told: kept whole, byte for byte as the host generated it.
  put({{"host", "files.slack.com"}, {"path", "/exact"}, {"size", limit}});
  const auto media = media_of(message_with({link("claims.bin", "https://files.slack.com/claims"),
                                            link("huge.bin", "https://files.slack.com/huge", 0),
                                            link("exact.bin", "https://files.slack.com/exact")}));
  EXPECT_EQ(names(media), (std::vector<std::string>{"exact.bin"}));
  EXPECT_EQ(reasons(media), (std::vector<std::string>{"claims.bin:too_large", "huge.bin:too_large"}));
  ASSERT_EQ(media.attachments.size(), 1u);
  // A length exactly at the limit passes, as it does for local files.
  EXPECT_EQ(fs::file_size(*media.attachments[0].path), limit);
  // The two refused downloads add nothing to the total, though part of one was received.
  EXPECT_EQ(media.accepted_bytes, limit);
  std::ifstream exact(*media.attachments[0].path, std::ios::binary);
  // The last three bytes are compared with what the host generates for those positions, since the
  // right size alone would not show that the end of the body arrived intact.
  exact.seekg(static_cast<std::streamoff>(limit - 3));
  std::string tail(3, '\0');
  exact.read(tail.data(), 3);
  EXPECT_EQ(tail, (std::string{testbed::generated_file_byte(limit - 3), testbed::generated_file_byte(limit - 2),
                               testbed::generated_file_byte(limit - 1)}));
  // Neither refused file is left on disk or listed. This differs from archive entries, whose
  // failed files wait for the removal.
  EXPECT_EQ(staged_count(), 1u);
  EXPECT_EQ(media.staged.size(), 1u);
  remove(media.staged);
  EXPECT_EQ(staged_count(), 0u);
}

TEST_F(ImportHistoryDownload, ABodyThatStallsOrEndsShortIsAFailedLinkAndLeavesNoFile) {
  // Cut short: the host tells more than it sends and closes. Stalled: it stops sending and
  // the client's own time limit ends the transfer.
  put({{"host", "files.slack.com"}, {"path", "/short"}, {"size", 1000}, {"declare_length", 5000}});
  // Sends 70'000 of 1'048'576 bytes and then stops while the connection stays open, so no end of
  // the body tells the client to give up.
  put({{"host", "files.slack.com"}, {"path", "/stalls"}, {"size", 1 << 20}, {"stall_after", 70'000}});
  file("files.slack.com", "/fine.txt", "fits");
  // The client from the set-up allows 120 seconds, longer than the 60 that media_of waits. Five
  // seconds let the stalled transfer end well before that.
  settings_.client = client_with(std::chrono::seconds(5));
  const auto media = media_of(message_with({link("short.bin", "https://files.slack.com/short"),
                                            link("stalls.bin", "https://files.slack.com/stalls"),
                                            link("fine.txt", "https://files.slack.com/fine.txt")}));
  // The file after the two failures still arrives, so a broken or timed-out transfer ends just
  // itself.
  EXPECT_EQ(names(media), (std::vector<std::string>{"fine.txt"}));
  EXPECT_EQ(reasons(media), (std::vector<std::string>{"short.bin:link_failed", "stalls.bin:link_failed"}));
  // The parts already received for the two failed links are gone; the file counted here is
  // fine.txt.
  EXPECT_EQ(staged_count(), 1u);
}

}  // namespace
}  // namespace venlox::engine::import

namespace venlox::engine::import {
namespace {

// A test that names its own file host but names it badly is told so, never quietly sent to
// the real network.
TEST(ImportTestFileHost, OnlyALoopbackAddressWithADecimalPortAndAReadableCertificateIsTaken) {
  const auto dir = venlox::testing::scratch_dir("engine", "test-file-host");
  // One header line is enough, because the settings need a certificate file that can be read and
  // has content. Each temporary stream closes at the end of its statement, so the files are
  // complete before use.
  std::ofstream(dir / "cert.pem") << "-----BEGIN CERTIFICATE-----\n";
  std::ofstream(dir / "empty.pem");
  struct Case {
    std::string host;
    std::string certificate;
    std::string refusal;  // empty: taken
  };
  // The refused entries each change one thing in the first. A port has to be digits alone and from
  // 1 to 65535, so "80x" and "+80" fail although a lenient number parser would take them.
  // "localhost" is refused as well: the address has to be written as 127.0.0.1.
  const std::vector<Case> cases{
      {"127.0.0.1:8443", "cert.pem", ""},
      {"127.0.0.1:80x", "cert.pem", "the test file host's port \"80x\" is not a port"},
      {"127.0.0.1:+80", "cert.pem", "the test file host's port \"+80\" is not a port"},
      {"127.0.0.1:0", "cert.pem", "the test file host's port \"0\" is not a port"},
      {"127.0.0.1:65536", "cert.pem", "the test file host's port \"65536\" is not a port"},
      {"127.0.0.1:", "cert.pem", "the test file host's port \"\" is not a port"},
      {"10.0.0.1:8443", "cert.pem", "the test file host \"10.0.0.1:8443\" is not 127.0.0.1:<port>"},
      {"localhost", "cert.pem", "the test file host \"localhost\" is not 127.0.0.1:<port>"},
      {"127.0.0.1:8443", "missing.pem", "the test file host's certificate " + (dir / "missing.pem").string() +
                                            " cannot be read"},
      {"127.0.0.1:8443", "empty.pem", "the test file host's certificate " + (dir / "empty.pem").string() +
                                          " cannot be read"},
  };
  for (const auto& c : cases) {
    const auto settings = test_file_host_settings(c.host, dir / c.certificate);
    if (!c.refusal.empty()) {
      // If a bad setting is accepted, the text "taken" is compared instead, because error() may
      // not be read from a result that holds a value.
      EXPECT_EQ(settings ? std::string("taken") : settings.error(), c.refusal) << c.host;
      continue;
    }
    ASSERT_TRUE(settings) << c.host << ": " << settings.error();
    // The same form that client_with uses: any host and any port are sent to this address.
    EXPECT_EQ(settings->connect_to, std::vector<std::string>{"::127.0.0.1:8443"});
    // The certificate's text is passed on unchanged, with its final line break.
    EXPECT_EQ(settings->trusted_certificate_pem, "-----BEGIN CERTIFICATE-----\n");
  }
}

}  // namespace
}  // namespace venlox::engine::import
