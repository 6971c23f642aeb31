// The files of a send copied into the account database before its row: limits, one source
// per attachment, posters and their budget, the chunked copy of a picked file and what a
// failure leaves behind (nothing), and the enqueue that stores files, thumbnail and row.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../../support/outbox_fixture.hpp"
#include "../../support/picture_fixtures.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/engine/attachments/queued_rows.hpp"
#include "venlox/engine/media/image_codec.hpp"
#include "venlox/core/db/outbox_store.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/engine/outbox/attachment_staging.hpp"
#include "venlox/engine/outbox/send_message.hpp"

namespace venlox::engine::outbox {
namespace {

// Every helper that stores or reads back one message's files uses this id: store() writes under it
// and read_back() looks for it. Two tests below spell ids out as literals, so changing either
// constant means changing those literals too.
constexpr const char* kStagingId = "01HZY3K8Q4W5E6R7T8Y9ZABCDE";
constexpr const char* kOtherId = "01HZY3K8Q4W5E6R7T8Y9ZABCDF";

// Fixture for the staging tests on top of the account database. The helpers chain: file_of() or
// staged() makes a source, from_path() or from_staged() wraps it as an attachment, and store()
// runs the prepare and the copy. rows(), read_back() and bytes_in() then look at what landed. The
// error paths of the helpers record a test failure and hand back an empty value, so the caller's
// own comparison fails as well.
class OutboxStagingTest : public testing::OutboxDatabaseTest {
 protected:
  // A file of `size` bytes: the byte at offset i is (i * 7) % 251, so a misplaced chunk shows.
  std::string file_of(const std::string& name, std::size_t size, bool sparse = false) {
    const auto path = dir_ / name;
    if (sparse) {
      // Extending an empty file sets its length without writing its content, so a test can have
      // files of 100 MiB and more at hardly any cost. The content reads as zeros, which is enough
      // where just the size is looked at. Such a file could not show a misplaced chunk.
      std::ofstream(path, std::ios::binary).close();
      std::filesystem::resize_file(path, size);
      return path.string();
    }
    std::vector<char> bytes(size);
    // 251 is prime, so the pattern repeats every 251 bytes and does not line up with power-of-two
    // chunks. Offset 0 holds 0, while offset 1048576 holds (1048576 * 7) % 251 = 39, so the second
    // chunk written in the first one's place gives different bytes.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7) % 251);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  std::string staged(std::vector<std::uint8_t> bytes) {
    // The bytes go into the process's staged store and not into the database. The id returned here
    // is what from_staged() carries, and a failure gives an empty id.
    auto s = core::stage_attachment_bytes(state().process().staged(), std::move(bytes));
    EXPECT_TRUE(s);
    return s ? s->id : std::string();
  }
  static OutgoingAttachment from_path(std::string path, std::string type = "application/octet-stream") {
    // The short fixed names "f" here and "s" in from_staged() come back in stored rows and message
    // content. The enqueue test expects the "s" in its JSON, so they are part of what is asserted.
    return OutgoingAttachment{.path = std::move(path), .filename = "f", .content_type = std::move(type)};
  }
  static OutgoingAttachment from_staged(std::string id, std::string type = "image/png") {
    return OutgoingAttachment{.staged_id = std::move(id), .filename = "s", .content_type = std::move(type)};
  }

  core::CoreResult<std::vector<OutboxAttachmentMeta>> prepare(std::vector<OutgoingAttachment> list,
                                                              StagingHooks hooks = {}) {
    return run(prepare_attachments(handle(), std::move(list), std::move(hooks)));
  }
  core::CoreResult<void> store(std::vector<OutgoingAttachment> list, StagingHooks hooks = {}) {
    // The list and the hooks are passed as copies here because the store step below needs them
    // again. The metas come back in list order, one per attachment, and both steps have to see the
    // same list. If the prepare fails, its error is returned and the store step does not run.
    auto metas = prepare(list, hooks);
    if (!metas) return std::unexpected(metas.error());
    return run(store_attachments(handle(), kStagingId, std::move(list), std::move(*metas), std::move(hooks)));
  }
  // Counts the rows of all messages, a link preview thumbnail included, so a test that expects 0
  // also notices rows left under another id.
  std::int64_t rows() { return count("SELECT count(*) FROM outbox_attachment"); }
  // The bytes of the message's file at `index`, read back the way the send reads them, in
  // pieces of `piece` bytes.
  std::vector<std::uint8_t> read_back(std::int64_t index, std::size_t piece) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(piece);
    for (;;) {
      // The number of bytes collected so far is the next offset. A piece may fill just part of the
      // buffer, so only the first *got bytes are appended, and a count of 0 means the end of the
      // file.
      auto got = run(attachments::read_attachment_piece(handle(), kStagingId, index, out.size(), buffer));
      EXPECT_TRUE(got) << got.error().display();
      if (!got || *got == 0) break;
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    // Piece reads keep the store's read open from one call to the next. It is ended here on the
    // failure path too, so that it does not reach into the writes a test does afterwards.
    run(attachments::end_attachment_reads(handle()));
    return out;
  }
  static std::vector<std::uint8_t> pattern_of(std::size_t size, std::size_t step = 7) {
    std::vector<std::uint8_t> bytes(size);
    // With the default step this is the same formula as in file_of(), so its result can be
    // compared with a file made there. Step 13 gives a second file that differs from offset 1 on
    // (13 instead of 7), so two files swapped between messages show up.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * step) % 251);
    return bytes;
  }
  // A reader handing out `bytes` piece by piece, calling `between(k)` before the k-th piece.
  static AttachmentPieceReader reader_of(const std::vector<std::uint8_t>& bytes, std::size_t& handed,
                                         std::function<void(std::size_t)> between = {}) {
    // The reader holds `bytes` and `handed` by reference, so both must outlive it, and `handed`
    // must be 0 for a read from the start. The piece counter lives in the closure itself, which is
    // why the lambda is mutable; `between` gets 0 for the first piece.
    return [&bytes, &handed, between = std::move(between), pieces = std::size_t{0}](
               std::span<std::uint8_t> into) mutable -> core::CoreResult<std::size_t> {
      if (between) between(pieces++);
      // The last piece is cut to what is left: 5 chunks and 17 bytes are handed out as five full
      // pieces and one of 17. A further call would return 0, the end of the file.
      const std::size_t n = std::min(into.size(), bytes.size() - handed);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(handed), n, into.begin());
      handed += n;
      return n;
    };
  }
  // The account opened a second time, as the window and the runner each hold it; the files
  // of the two messages are leased, so its open does not take them for a dead process's.
  core::db::Connection other_process_connection() {
    for (const char* id : {kStagingId, kOtherId})
      EXPECT_TRUE(upsert_outbox_claim(db(), id, "invoke:01CCCCCCCCCCCCCCCCCCCCCCCC", core::unix_time_ms()));
    // The second connection gets a lock object of its own on the same lock file, as another
    // process would have. The connection is opened with a reference to it, so it is stored in the
    // fixture and not in a local that ends with this call.
    other_lock_ = std::make_unique<core::StateLock>(dir_ / "state.lock");
    auto conn = core::db::open_local_database(dir_, "u1", std::vector<std::uint8_t>(32, 9), *other_lock_);
    EXPECT_TRUE(conn) << conn.error().display();
    return std::move(*conn);
  }
  // The bytes of `message_id`'s file at `position` as `conn` holds them.
  static std::vector<std::uint8_t> bytes_in(core::db::Connection& conn, std::string_view message_id,
                                            std::int64_t position) {
    // Reads the whole blob through the given connection in one query, so a test can ask what each
    // of two connections sees. A missing row or a failed read gives empty bytes, which do not
    // equal any of the patterns compared here.
    auto st = conn.prepare("SELECT data FROM outbox_attachment WHERE message_id = ?1 AND position = ?2",
                           {message_id, position});
    EXPECT_TRUE(st);
    if (!st) return {};
    auto has = st->step();
    EXPECT_TRUE(has && *has) << message_id << "/" << position << " is not stored";
    if (!has || !*has) return {};
    auto data = st->optional_bytes(0);
    EXPECT_TRUE(data);
    return data ? data->value_or(std::vector<std::uint8_t>{}) : std::vector<std::uint8_t>{};
  }

  // Declared in the fixture so that it outlives the test body: the connection is a local there and
  // is closed before the lock it was opened with goes away.
  std::unique_ptr<core::StateLock> other_lock_;
};
// ctest selects the suites by their lower-case names.
using outbox_staging = OutboxStagingTest;

TEST(outbox_outgoing_attachment, ObjectAndArrayFormsReadAlikeAndRequiredKeysAreChecked) {
  using nlohmann::ordered_json;
  // The object form carries an unknown key, `other`, which must be ignored, and a null height,
  // which must read the same as an absent one.
  auto object = read_outgoing_attachment(ordered_json{{"stagedId", "s1"},   {"filename", "a.mp4"},
                                                      {"contentType", "video/mp4"}, {"width", 640},
                                                      {"height", nullptr}, {"sensitive", true},
                                                      {"poster", "AAAA"},   {"other", 1}});
  // The array form goes by position: index 0 is the path, 1 the staged id, 2 the file name, 3 the
  // content type, 5 the width, 6 the height, 7 the sensitive flag and 8 the poster. A null keeps
  // the later values in place, as the one at index 0 does for the missing path.
  auto array = read_outgoing_attachment(
      ordered_json::array({nullptr, "s1", "a.mp4", "video/mp4", nullptr, 640, nullptr, true, "AAAA"}));
  for (const auto* a : {&object, &array}) {
    ASSERT_TRUE(*a) << a->error();
    EXPECT_FALSE((*a)->path);
    EXPECT_EQ((*a)->staged_id, "s1");
    EXPECT_EQ((*a)->filename, "a.mp4");
    EXPECT_EQ((*a)->content_type, "video/mp4");
    EXPECT_EQ((*a)->width, 640u);
    EXPECT_FALSE((*a)->height);
    EXPECT_TRUE((*a)->sensitive);
    EXPECT_EQ((*a)->poster, "AAAA");
  }
  struct Bad {
    ordered_json value;
    std::string reason;
  };
  // Each row breaks one rule, and the exact text is compared, so the message has to name the right
  // key. The array case ends before index 2, where the file name would be, and gets the same error
  // as an object without that key.
  const std::vector<Bad> bad = {
      {ordered_json{{"contentType", "t"}}, "missing field `filename`"},
      {ordered_json{{"filename", "f"}}, "missing field `contentType`"},
      {ordered_json{{"filename", "f"}, {"contentType", "t"}, {"width", -1}},
       "`width` must be an unsigned 32-bit integer or null"},
      {ordered_json{{"filename", "f"}, {"contentType", "t"}, {"sensitive", "yes"}}, "`sensitive` must be true or false"},
      {ordered_json::array({"p", nullptr}), "missing field `filename`"},
      {ordered_json("f"), "an attachment must be an object"},
  };
  for (const auto& b : bad) {
    auto r = read_outgoing_attachment(b.value);
    ASSERT_FALSE(r) << b.value.dump();
    EXPECT_EQ(r.error(), b.reason);
  }
}

TEST_F(outbox_staging, SizeLimitsAndSourcesAreCheckedBeforeAnythingIsWritten) {
  // This file is exactly as long as one attachment may be, and the next is a byte longer, so the
  // pair pins the limit as inclusive. The files are sparse; the cases run just the prepare step,
  // which takes their sizes.
  const std::string exact = file_of("exact", kAttachmentLimit, true);
  const std::string over = file_of("over", kAttachmentLimit + 1, true);
  const std::string hundred = file_of("hundred", 104'857'600, true);
  const std::string missing = (dir_ / "missing").string();
  const std::string bytes = staged({1, 2, 3});
  // Both sources are valid on their own here, so the refusal can come just from having two of
  // them.
  auto both = from_path(exact);
  both.staged_id = bytes;
  OutgoingAttachment neither{.filename = "n", .content_type = "t/n"};
  struct Case {
    std::string name;
    std::vector<OutgoingAttachment> list;
    std::string error;  // empty: passes
  };
  // The total has a limit of its own: four files of 104857600 bytes make 419430400, under
  // 436207616, while five make 524288000 and are refused although each one is within the single
  // limit. In the case with both sources the first attachment is fine, which shows that one bad
  // entry refuses the whole list.
  const std::vector<Case> cases = {
      {"exactly the limit", {from_path(exact)}, ""},
      {"one byte over", {from_path(over)}, "attachment is 109051905 bytes; the limit is 109051904 bytes"},
      {"four of 100 MiB", std::vector<OutgoingAttachment>(4, from_path(hundred)), ""},
      {"five of 100 MiB", std::vector<OutgoingAttachment>(5, from_path(hundred)),
       "the attachments add up to more than 436207616 bytes"},
      {"both sources", {from_staged(bytes), both}, "an attachment needs exactly one of path or stagedId"},
      {"neither source", {neither}, "an attachment needs exactly one of path or stagedId"},
      {"a staged id that is gone", {from_staged("01GONE")},
       "no staged attachment 01GONE: it was already sent, discarded, or the session ended"},
      {"a file that is not there", {from_path(missing)},
       "read attachment " + missing + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = prepare(c.list);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      ASSERT_EQ(r->size(), c.list.size()) << c.name;
      // Of the passing cases, the one with a single file is the one at the limit; the other holds
      // files of 100 MiB, hence the two expected sizes.
      EXPECT_EQ(r->front().size, c.list.size() == 1 ? kAttachmentLimit : 104'857'600u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
  }
  // Checked after the passing cases as well as the refused ones: preparing a list stores no row,
  // even when it succeeds.
  EXPECT_EQ(rows(), 0);
  auto staged_meta = prepare({from_staged(bytes)});
  ASSERT_TRUE(staged_meta);
  EXPECT_EQ(staged_meta->front().size, 3u) << "a staged attachment's size is its bytes'";
}

TEST_F(outbox_staging, PostersAreKeptWithinTheirBudgetInListOrder) {
  // The maker answers a poster whose text is as long as the frame text says.
  StagingHooks hooks;
  // The record of frames is shared through a pointer because the hooks are copied on their way
  // into the prepare; every copy of the maker appends to this one list.
  auto frames = std::make_shared<std::vector<std::string>>();
  hooks.make_poster = [frames](std::string frame) -> std::expected<VideoPoster, std::string> {
    frames->push_back(frame);
    return VideoPoster{.jpeg_base64 = std::string(std::stoul(frame), 'P'), .blurhash = "LEHV", .width = 8, .height = 6};
  };
  const std::string bytes = staged({0});
  auto video = [&](std::size_t poster_length) {
    auto a = from_staged(bytes, "video/mp4");
    a.poster = std::to_string(poster_length);
    return a;
  };
  struct Case {
    std::vector<std::size_t> lengths;
    std::vector<bool> kept;
  };
  // The budget is for the whole list and is spent in order. In the first case 40,000 + 40,000 fits
  // and another 30,000 does not. In the second, 40,000 + 60,000 is too much, so the middle poster
  // goes; its length is not charged, and the last one still fits with 40,000 + 10,000.
  for (const auto& c : std::vector<Case>{{{40'000, 40'000, 30'000}, {true, true, false}},
                                         {{40'000, 60'000, 10'000}, {true, false, true}}}) {
    std::vector<OutgoingAttachment> list;
    for (auto n : c.lengths) list.push_back(video(n));
    auto metas = prepare(list, hooks);
    ASSERT_TRUE(metas) << metas.error().display();
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_EQ((*metas)[i].poster.has_value(), c.kept[i]) << c.lengths[i];
      EXPECT_EQ((*metas)[i].blurhash, "LEHV") << "the poster's blurhash and size stay when its text goes";
      EXPECT_EQ((*metas)[i].width, 8u);
    }
  }
  // The loop above made posters, so the list is emptied first; what it holds afterwards can come
  // just from the picture below.
  frames->clear();
  auto png = from_staged(bytes, "image/png");
  png.poster = "500";
  auto metas = prepare({png}, hooks);
  ASSERT_TRUE(metas);
  EXPECT_FALSE(metas->front().poster);
  EXPECT_TRUE(frames->empty()) << "no poster is made for a picture";
}

TEST_F(outbox_staging, APosterThatCannotBeMadeLeavesTheAttachmentWithoutOne) {
  const std::string bytes = staged({0});
  auto video = from_staged(bytes, "video/webm");
  video.poster = "data:image/png;base64,AAAA";
  video.blurhash = "LKO2";
  StagingHooks throwing;
  throwing.make_poster = [](std::string) -> std::expected<VideoPoster, std::string> {
    throw std::runtime_error("decoder crashed");
  };
  // The two hooks fail in different ways. Without a hook the built-in maker runs and returns an
  // error, because the frame's bytes are no image. The second maker throws, and the exception must
  // be caught and logged and must not end the send. In both cases the attachment is still
  // prepared.
  for (const auto& hooks : {StagingHooks{}, throwing}) {
    auto metas = prepare({video}, hooks);
    ASSERT_TRUE(metas) << metas.error().display();
    EXPECT_FALSE(metas->front().poster);
    EXPECT_EQ(metas->front().blurhash, "LKO2") << "the interface's own metadata stays";
  }
  EXPECT_EQ(log_count("[video_poster] no poster (video/webm): poster decode: "), 1u) << log_text();
  EXPECT_EQ(log_count("[video_poster] poster task failed: decoder crashed"), 1u) << log_text();
}

TEST(outbox_video_poster, TheFrameTextIsReadAsDataUrlOrBareBase64) {
  struct Case {
    std::string frame;
    std::string reason;
  };
  // The reason shows how far a frame got. The first two reach the image decoder, so the data URL
  // prefix and the surrounding whitespace were taken off. The third stops in base64 at the '!',
  // byte 33 at offset 2. The last is one character over the limit and is refused for its length,
  // although its characters are all valid.
  const std::vector<Case> cases = {
      {"data:image/png;base64,AAAA", "poster decode: unsupported image format"},
      {"  AAAA\n", "poster decode: unsupported image format"},
      {"AA!A", "poster frame base64: Invalid symbol 33, offset 2."},
      {std::string(kPosterFrameLimit + 1, 'A'), "poster frame is 8388609 base64 bytes; the limit is 8388608"},
  };
  for (const auto& c : cases) {
    auto poster = make_video_poster(c.frame);
    ASSERT_FALSE(poster) << c.frame.substr(0, 40);
    EXPECT_EQ(poster.error(), c.reason);
  }
}

TEST(outbox_video_poster, AFrameGivesItsSizeABlurhashAndASmallJpeg) {
  struct Case {
    std::uint32_t w, h;
  };
  // A small frame is scaled up for its JPEG; a large one down; the size stays the frame's.
  for (const Case c : {Case{40, 30}, Case{1920, 1080}}) {
    const auto png = testing::png_of(testing::pattern(c.w, c.h));
    auto poster = make_video_poster("data:image/png;base64," + api::base64_encode(png));
    ASSERT_TRUE(poster) << poster.error();
    EXPECT_EQ(poster->width, c.w);
    EXPECT_EQ(poster->height, c.h);
    // A blurhash of 4 by 3 components is 28 characters long: 6 for the size flag, the maximum and
    // the average colour, then 2 for each of the 11 other components. Its first character encodes
    // the component counts, (4 - 1) + (3 - 1) * 9 = 21, which is 'L' in base 83.
    EXPECT_EQ(poster->blurhash.size(), 28u);
    EXPECT_EQ(poster->blurhash.front(), 'L');
    ASSERT_TRUE(poster->jpeg_base64);
    auto jpeg = api::base64_decode(*poster->jpeg_base64);
    ASSERT_TRUE(jpeg);
    EXPECT_LE(jpeg->size(), kPosterJpegLimit);
    auto decoded = media::decode_image(*jpeg);
    ASSERT_TRUE(decoded) << decoded.error();
    // The longer side of the JPEG is 320 whichever way it was scaled: 40 × 30 grows eightfold and
    // 1920 × 1080 shrinks to a sixth. The width and height checked above remain those of the
    // frame.
    EXPECT_EQ(std::max(decoded->width, decoded->height), 320u) << c.w << " × " << c.h;
  }
}

TEST(outbox_video_poster, AnEncoderErrorFailsThePoster) {
  // The encoder fails on its first call, or after an encoding too large to keep.
  const auto frame = api::base64_encode(testing::png_of(testing::pattern(640, 480)));
  // With 1, the first encoding fails at once. With 2, the first call succeeds but its result is
  // too large, so the maker has to encode again and meets the error there.
  for (const int failing_call : {1, 2}) {
    int calls = 0;
    const PosterJpegEncoder encode = [&](const media::RgbImage& image, int quality)
        -> std::expected<std::vector<std::uint8_t>, std::string> {
      if (++calls == failing_call) return std::unexpected(std::string("out of memory"));
      auto jpeg = media::encode_jpeg(image, quality);
      // Padding the result to one byte over the limit forces another attempt however well the
      // picture compresses.
      if (jpeg) jpeg->resize(kPosterJpegLimit + 1);
      return jpeg;
    };
    auto poster = make_video_poster(frame, encode);
    ASSERT_FALSE(poster) << "call " << failing_call;
    EXPECT_EQ(poster.error(), "poster JPEG: out of memory");
    // The count shows that the maker gives up at the error and does not go on to a further
    // encoding.
    EXPECT_EQ(calls, failing_call);
  }
}

TEST(outbox_video_poster, AFrameDeclaringHugeSidesIsRefusedFromItsHeader) {
  // A valid PNG header claiming 60,000 × 60,000 pixels and nothing behind it.
  const auto png = testing::png_claiming(60'000, 60'000);
  auto poster = make_video_poster(api::base64_encode(png));
  ASSERT_FALSE(poster);
  EXPECT_TRUE(poster.error().starts_with("poster decode: image is 60000 × 60000 pixels")) << poster.error();
}

TEST_F(outbox_staging, FilesAreCopiedChunkByChunkAndStagedBytesInOneRow) {
  // The lengths sit on the edges of the chunked copy: one byte past a chunk needs a second piece
  // of a single byte, exactly one chunk must not gain anything from the read that finds the end,
  // and an empty file must still get its row. The staged bytes stand between the files to show
  // that positions follow the list and not the kind of source.
  const std::string two_chunks = file_of("two", kAttachmentChunk + 1);
  const std::string one_chunk = file_of("one", kAttachmentChunk);
  const std::string empty = file_of("empty", 0);
  const std::string bytes = staged({9, 8, 7});
  auto sensitive = from_staged(bytes);
  sensitive.sensitive = true;
  ASSERT_TRUE(store({from_path(two_chunks), sensitive, from_path(one_chunk), from_path(empty)}));
  EXPECT_EQ(rows(), 4);
  EXPECT_EQ(count("SELECT length(data) FROM outbox_attachment WHERE position = 0"),
            static_cast<std::int64_t>(kAttachmentChunk + 1));
  // Bytes at the chunk boundary: offsets 1048575 and 1048576 of the pattern.
  EXPECT_EQ(text("SELECT hex(substr(data, 1048576, 2)) FROM outbox_attachment WHERE position = 0"),
            fmt::format("{:02X}{:02X}", (1048575u * 7) % 251, (1048576u * 7) % 251));
  EXPECT_EQ(text("SELECT hex(data) || '/' || sensitive FROM outbox_attachment WHERE position = 1"), "090807/1");
  EXPECT_EQ(count("SELECT length(data) FROM outbox_attachment WHERE position = 2"),
            static_cast<std::int64_t>(kAttachmentChunk));
  // An empty file is a row with zero bytes, not a missing row; the receiver would otherwise get
  // fewer files than were sent.
  EXPECT_EQ(count("SELECT length(data) FROM outbox_attachment WHERE position = 3"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM outbox_attachment WHERE message_id = '01HZY3K8Q4W5E6R7T8Y9ZABCDE'"), 4);
}

// A file of several pieces and many of the store's large pages, with a ragged end: written in
// one transaction, read back byte for byte in pieces that straddle the pages, removed after
// its send, and the next file of its size written on the pages it freed.
TEST_F(outbox_staging, ALargeFileIsWrittenInLargePagesAndReadBackByteForByte) {
  // Three chunks and 70,001 bytes are 3,215,729 bytes, which is no multiple of the chunk, so the
  // last write is a partial one.
  const std::size_t size = 3 * kAttachmentChunk + 70'001;
  ASSERT_TRUE(store({from_path(file_of("large", size))}));
  EXPECT_EQ(text(fmt::format("PRAGMA {}.page_size", core::db::kOutboxSchema)),
            std::to_string(core::db::kOutboxPageSize));
  // The queued files live in an attached store with a schema name of its own. A table of this name
  // in `main` would also put the bytes on the account database's pages.
  EXPECT_EQ(count("SELECT count(*) FROM main.sqlite_master WHERE name = 'outbox_attachment'"), 0)
      << "the account database holds no queued bytes";
  const auto expected = pattern_of(size);
  // Pieces of 300,007 bytes take 11 reads, the last one of 215,659 bytes, and their edges fall at
  // uneven places within the pages. The second size, 4 MiB, is larger than the whole file.
  for (const std::size_t piece : {std::size_t{300'007}, std::size_t{4} << 20}) {
    SCOPED_TRACE(piece);
    const auto back = read_back(0, piece);
    // The lengths must match before the bytes are compared: the mismatch search below walks
    // `expected` along with `back` and needs it to be at least as long.
    ASSERT_EQ(back.size(), expected.size());
    EXPECT_TRUE(back == expected) << "first difference at "
                                  << std::mismatch(back.begin(), back.end(), expected.begin()).first - back.begin();
  }
  // The page count is taken while the file is still stored, as the size the store must not exceed
  // once a file of the same length is written again.
  const auto pages = count(fmt::format("PRAGMA {}.page_count", core::db::kOutboxSchema));
  ASSERT_TRUE(delete_outbox_attachments(db(), kStagingId));
  EXPECT_EQ(rows(), 0);
  // Deleting puts the file's pages on the free list. Three full chunks already account for the
  // number on the right, and the ragged end makes it strictly more.
  EXPECT_GT(count(fmt::format("PRAGMA {}.freelist_count", core::db::kOutboxSchema)),
            static_cast<std::int64_t>(3 * kAttachmentChunk / core::db::kOutboxPageSize));
  ASSERT_TRUE(store({from_path(file_of("again", size))}));
  EXPECT_EQ(count(fmt::format("PRAGMA {}.page_count", core::db::kOutboxSchema)), pages) << "the freed pages were reused";
  EXPECT_TRUE(read_back(0, std::size_t{1} << 20) == expected);
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
}

TEST_F(outbox_staging, AFileChangedOrRemovedDuringTheCopyLeavesNoRowsOfTheMessage) {
  const std::string bytes = staged({1});
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> meddle;
    std::function<std::string(const std::string& path)> error;
  };
  // Each case changes something between the prepare, which recorded the file's size, and the end
  // of the copy. A longer or shorter file would no longer match the size recorded for it, and a
  // removed row leaves nothing to write into, so all three must end the store with an error that
  // names the cause.
  const std::vector<Case> cases = {
      {"appended",
       [](const std::string& path) { std::ofstream(path, std::ios::app | std::ios::binary) << "more"; },
       [](const std::string& path) { return "attachment " + path + " grew while it was read"; }},
      {"truncated", [](const std::string& path) { std::filesystem::resize_file(path, 10); },
       [](const std::string& path) { return "attachment " + path + " shrank while it was read"; }},
      {"row removed",
       [this](const std::string&) {
         ASSERT_TRUE(db().execute("DELETE FROM outbox_attachment WHERE position = 1"));
       },
       [](const std::string&) { return std::string("the attachment being stored for ") + kStagingId + " was removed"; }},
  };
  for (const auto& c : cases) {
    const std::string path = file_of("changing-" + c.name, 3 * kAttachmentChunk);
    StagingHooks hooks;
    // The hook runs for each position; the change is made at position 1, the picked file, so the
    // staged attachment at position 0 goes through undisturbed.
    hooks.before_copy = [&](std::size_t position) {
      if (position == 1) c.meddle(path);
    };
    // The staged row at position 0 is written before the file's copy fails.
    auto r = store({from_staged(bytes), from_path(path)}, hooks);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error(path)) << c.name;
    // This count covers position 0 too: a failure at one file takes back the rows already written
    // for the message, so a send cannot find half of its attachments.
    EXPECT_EQ(rows(), 0) << c.name;
  }
}

TEST_F(outbox_staging, WithTheAccountLockedNothingIsCopied) {
  const std::string path = file_of("locked", 10);
  // Prepared while the account is still open, so the refusal below comes from the store step and
  // not from this one.
  auto metas = prepare({from_path(path)});
  ASSERT_TRUE(metas);
  // Locking is imitated by taking the connection out of the state and leaving the slot empty. It
  // is put back before the first assertion, because a failing ASSERT leaves the test at once and
  // because rows() needs the connection.
  auto conn = std::move(*state().db()->connection);
  state().db()->connection.reset();
  auto r = run(store_attachments(handle(), kStagingId, {from_path(path)}, *metas));
  state().db()->connection.emplace(std::move(conn));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), core::CoreErrorCode::NotSignedIn);
  EXPECT_EQ(rows(), 0);
}

TEST_F(outbox_staging, AThumbnailSortsAfterTheAttachmentsAndIsReplacedNotAdded) {
  ASSERT_TRUE(store({from_path(file_of("a", 1)), from_path(file_of("b", 2)), from_path(file_of("c", 3))}));
  LinkPreviewThumbnail thumb{.jpeg = {0xFF, 0xD8}, .blurhash = "LKO2", .width = 4, .height = 3};
  ASSERT_TRUE(replace_link_preview_thumbnail(db(), kStagingId, thumb));
  thumb.jpeg = {0xFF, 0xD9, 0x00};
  ASSERT_TRUE(replace_link_preview_thumbnail(db(), kStagingId, thumb));
  // The thumbnail's position is 2147483647, the largest signed 32-bit number, so it sorts behind
  // any real attachment without having to know how many there are. A second replace must leave one
  // row there, not two.
  EXPECT_EQ(text("SELECT group_concat(position, ',') FROM (SELECT position FROM outbox_attachment ORDER BY position)"),
            "0,1,2,2147483647");
  EXPECT_EQ(text("SELECT filename || '|' || content_type || '|' || hex(data) || '|' || link_preview || '|' || "
                 "sensitive || '|' || width FROM outbox_attachment WHERE position = 2147483647"),
            "link-preview.jpg|image/jpeg|FFD900|1|0|4");
  // The list of the message's files leaves the thumbnail out, although it is in the same table: 3
  // of the 4 rows come back.
  auto listed = read_outbox_attachment_rows(db(), kStagingId);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u) << "the thumbnail is not one of the message's files";
  // Passing no thumbnail removes the stored one and leaves the three files alone.
  ASSERT_TRUE(replace_link_preview_thumbnail(db(), kStagingId, std::nullopt));
  EXPECT_EQ(rows(), 3);
}

TEST_F(outbox_staging, TheEnqueueStoresFilesThenTheRowAndReleasesTheStagedBytes) {
  const std::string bytes = staged({5, 5});
  SendMessageRequest request{.conversation_id = "c1", .sender_id = "u1", .content = "look"};
  request.attachments = {from_staged(bytes), from_path(file_of("doc", 20))};
  request.attachments[1].filename = "doc.pdf";
  // The result has two levels: an error if the enqueue failed, otherwise an optional row that is
  // filled when the id was already delivered. It is empty here, as the message is new.
  auto stored = run(enqueue_message(handle(), request, kStagingId));
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_FALSE(*stored);
  EXPECT_EQ(rows(), 2);
  // A message with files does not store its text bare: the content becomes JSON with the names,
  // types and sizes under `_att` and the text under `_txt`. The staged file's size, 2, comes from
  // its bytes.
  EXPECT_EQ(text("SELECT content FROM message"),
            R"({"_att":[{"name":"s","ct":"image/png","size":2},{"name":"doc.pdf","ct":"application/octet-stream",)"
            R"("size":20}],"_txt":"look"})");
  EXPECT_FALSE(core::find_staged_attachment(state().process().staged(), bytes)) << "its bytes live in the database now";
  // The lease that covers the files while they are copied is given up once the message row exists;
  // left behind, it would make the finished message look as if someone were still working on it.
  EXPECT_EQ(count("SELECT count(*) FROM outbox_claim"), 0);

  // A failing file ends the enqueue with no rows of its own; the staged bytes stay for a retry.
  const std::string kept = staged({1});
  const std::string other_id = "01HZY3K8Q4W5E6R7T8Y9ZABCDF";
  // The good attachment comes first, so its row may already have been written when the missing
  // file is reached. Neither it nor a message row may remain.
  request.attachments = {from_staged(kept), from_path((dir_ / "gone").string())};
  auto failed = run(enqueue_message(handle(), request, other_id));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().rfind("read attachment ", 0), 0u) << failed.error().display();
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM message WHERE id = '{}'", other_id)), 0);
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM outbox_attachment WHERE message_id = '{}'", other_id)), 0);
  EXPECT_TRUE(core::find_staged_attachment(state().process().staged(), kept));

  // The stored id again: nothing of this call is used, not even its files.
  request.attachments = {from_staged(kept)};
  // The id belongs to the message stored above, so the call answers from that row. The row count
  // stays at 2 and the staged bytes are not released, since nothing took them over.
  auto again = run(enqueue_message(handle(), request, kStagingId));
  ASSERT_TRUE(again);
  EXPECT_EQ(rows(), 2);
  EXPECT_TRUE(core::find_staged_attachment(state().process().staged(), kept));
}

// A process killed while it copies a file leaves its rows; the next open keeps them while
// its lease runs and removes them once the lease ran out.
TEST_F(outbox_staging, RowsOfAProcessThatDiedGoAtTheNextOpenOnceItsLeaseRanOut) {
  ::fflush(nullptr);
  // A real process is needed because SIGKILL runs no destructors and no rollback, so the lease and
  // the rows stay behind as after a crash.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child works alone on its own connection, as another process would.
    core::StateLock lock(dir_ / "state.lock");
    auto conn = core::db::open_local_database(dir_, "u1", std::vector<std::uint8_t>(32, 9), lock);
    // The child leaves through _exit with a number of its own for each step, so it does not run on
    // into the parent's test code, and the status printed below tells which step failed.
    if (!conn) ::_exit(2);
    const std::int64_t now = core::unix_time_ms();
    if (!upsert_outbox_claim(*conn, kStagingId, "invoke:01CCCCCCCCCCCCCCCCCCCCCCCC", now)) ::_exit(3);
    OutboxAttachmentMeta meta{.filename = "big", .content_type = "t/b", .size = 2 * kAttachmentChunk};
    // The placeholder is stored at the file's full size of two chunks, and just the first chunk is
    // then filled, which is the state of a copy cut short between two writes.
    auto row = insert_outbox_attachment_placeholder(*conn, kStagingId, 0, meta);
    if (!row) ::_exit(4);
    std::vector<std::uint8_t> chunk(kAttachmentChunk, 1);
    if (!write_outbox_attachment_chunk(*conn, *row, kStagingId, 0, 0, chunk)) ::_exit(5);
    ::raise(SIGKILL);
    ::_exit(6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with " << status;

  // Dropping the connection closes the database; attaching it again goes through the open, which
  // is where rows without a live lease are cleared.
  auto reopen = [&] {
    state().db()->connection.reset();
    attach_database(state());
  };
  reopen();
  EXPECT_EQ(rows(), 1) << "a live lease covers the bytes";
  // Puts the lease's end one millisecond after the start of 1970, so it has run out by any clock
  // and the test need not wait for it.
  ASSERT_TRUE(db().execute("UPDATE outbox_claim SET until_ms = 1"));
  reopen();
  EXPECT_EQ(rows(), 0);
}

// A process killed in the middle of a file's row leaves nothing of that row, not even with
// its lease still live, and keeps the row it committed before.
TEST_F(outbox_staging, AProcessKilledWhileItWritesAFileLeavesNoHalfRow) {
  ::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    core::StateLock lock(dir_ / "state.lock");
    auto conn = core::db::open_local_database(dir_, "u1", std::vector<std::uint8_t>(32, 9), lock);
    if (!conn) ::_exit(2);
    if (!upsert_outbox_claim(*conn, kStagingId, "invoke:01CCCCCCCCCCCCCCCCCCCCCCCC", core::unix_time_ms())) ::_exit(3);
    // This row is complete and committed before the large one is begun. It must survive, which
    // shows that the kill undoes the open transaction and nothing earlier.
    if (!insert_outbox_attachment(*conn, kStagingId, 0, {.filename = "small", .content_type = "t/s", .size = 2},
                                  std::vector<std::uint8_t>{4, 2}))
      ::_exit(4);
    OutboxAttachmentMeta meta{.filename = "big", .content_type = "t/b", .size = 8 * kAttachmentChunk};
    std::size_t pieces = 0;
    AttachmentPieceReader read = [&](std::span<std::uint8_t> into) -> core::CoreResult<std::size_t> {
      // The kill comes as the fifth piece is asked for: four of the eight chunks were handed over
      // by then, so the row's transaction is well under way but not committed.
      if (++pieces == 5) ::raise(SIGKILL);
      std::fill(into.begin(), into.end(), std::uint8_t{0x3c});
      return into.size();
    };
    std::vector<std::uint8_t> buffer(kAttachmentChunk);
    (void)store_outbox_attachment_file(*conn, kStagingId, 1, meta, read, buffer);
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with " << status;
  state().db()->connection.reset();
  attach_database(state());
  // The 2 bytes {4, 2} read back as 0402 at position 0. A second entry in this list would be the
  // remains of the large file, kept because its lease is still live.
  EXPECT_EQ(text("SELECT group_concat(position || ':' || hex(data)) FROM outbox_attachment"), "0:0402")
      << "the committed row stays, the half-written one never landed";
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");

  // The retried write of the same file lands whole, on the pages the cut one left.
  std::vector<std::uint8_t> buffer(kAttachmentChunk);
  const auto whole = pattern_of(8 * kAttachmentChunk);
  std::size_t handed = 0;
  AttachmentPieceReader read = [&](std::span<std::uint8_t> into) -> core::CoreResult<std::size_t> {
    const std::size_t n = std::min(into.size(), whole.size() - handed);
    std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(handed), n, into.begin());
    handed += n;
    return n;
  };
  OutboxAttachmentMeta meta{.filename = "big", .content_type = "t/b", .size = whole.size()};
  auto retried = store_outbox_attachment_file(db(), kStagingId, 1, meta, read, buffer);
  ASSERT_TRUE(retried) << retried.error().display();
  // The pieces are three chunks and 5 bytes, so they do not match the writes: two full ones and a
  // last one of 2,097,142 bytes.
  EXPECT_TRUE(read_back(1, 3 * kAttachmentChunk + 5) == whole);
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
}

// One process uploads a queued file, its read of the store held open between pieces, while
// another stages a file of its own: the staging neither waits for the upload to end nor
// fails, and both files read back byte for byte.
TEST_F(outbox_staging, AFileStagedBesideAnotherProcessesUploadLandsAtOnce) {
  const auto uploading = pattern_of(5 * kAttachmentChunk + 17);
  // The second file uses another step as well as another length, so bytes that ended up under the
  // wrong message would not compare equal.
  const auto staging = pattern_of(3 * kAttachmentChunk + 5, 13);
  std::vector<std::uint8_t> buffer(kAttachmentChunk);
  std::size_t handed = 0;
  OutboxAttachmentMeta meta{.filename = "up", .content_type = "t/u", .size = uploading.size()};
  ASSERT_TRUE(store_outbox_attachment_file(db(), kStagingId, 0, meta, reader_of(uploading, handed), buffer));

  std::vector<std::uint8_t> uploaded(kAttachmentChunk);
  // This first piece starts the upload and leaves its read of the store open, and it stays open
  // while the other connection opens, writes and commits below.
  auto first = run(attachments::read_attachment_piece(handle(), kStagingId, 0, 0, uploaded));
  ASSERT_TRUE(first && *first == kAttachmentChunk);

  auto other = other_process_connection();
  std::size_t other_handed = 0;
  OutboxAttachmentMeta other_meta{.filename = "st", .content_type = "t/s", .size = staging.size()};
  // This runs on the same thread as the upload, so a staging that waited for the upload to end
  // could not finish; it would run into its waiting limit and fail here.
  auto stored = store_outbox_attachment_file(other, kOtherId, 0, other_meta, reader_of(staging, other_handed), buffer);
  ASSERT_TRUE(stored) << stored.error().display();

  // The upload goes on from where it was, on the handle it kept.
  for (;;) {
    // The offset carries on from the first piece. The buffer was used by the staging in between,
    // which does no harm, as each read writes over the part that is appended.
    auto got = run(attachments::read_attachment_piece(handle(), kStagingId, 0, uploaded.size(), buffer));
    ASSERT_TRUE(got) << got.error().display();
    if (*got == 0) break;
    uploaded.insert(uploaded.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  run(attachments::end_attachment_reads(handle()));
  EXPECT_TRUE(uploaded == uploading);
  // The files are checked crosswise, each through the connection that did not write it, so the
  // bytes must have reached the shared store and not just the writer's own view of it.
  EXPECT_TRUE(bytes_in(db(), kOtherId, 0) == staging) << "the other process's file as this one reads it";
  EXPECT_TRUE(bytes_in(other, kStagingId, 0) == uploading) << "this process's file as the other reads it";
}

// Two processes stage a file each at once: the second finds the store's write turn taken
// in the middle of the first one's row, waits for it instead of failing, and both rows land
// whole, read back byte for byte from either connection.
TEST_F(outbox_staging, TwoProcessesStagingAtOnceTakeTurnsAndBothFilesLand) {
  const auto first = pattern_of(4 * kAttachmentChunk + 3);
  const auto second = pattern_of(2 * kAttachmentChunk + 11, 13);
  auto other = other_process_connection();
  std::mutex m;
  std::condition_variable changed;
  bool other_waits = false;
  bool first_done = false;
  // An upper bound for both waits: if one side does not signal, the test fails after a minute and
  // does not hang.
  constexpr auto kPatience = std::chrono::seconds(60);

  // Starts as an error so that a staging that did not run cannot pass for one that succeeded.
  core::CoreResult<std::int64_t> other_stored = std::unexpected(core::CoreError::message("not run"));
  std::thread other_process;
  std::size_t handed = 0;
  std::vector<std::uint8_t> buffer(kAttachmentChunk);
  bool saw_other_wait = false;
  // In the middle of its row, this process starts the other's staging and holds its write
  // until the other is seen waiting for its turn.
  auto between = [&](std::size_t piece) {
    // Piece 2 is the third of five (four chunks and 3 bytes), so two chunks have been handed over
    // and this row's write is open when the other staging starts.
    if (piece != 2) return;
    other_process = std::thread([&] {
      std::vector<std::uint8_t> other_buffer(kAttachmentChunk);
      std::size_t other_handed = 0;
      // Called when the store's write turn is taken. In place of sleeping, it reports that the
      // other side is waiting and then blocks until the first row is done, so the order of events
      // does not depend on timing. If the first is already done, the condition holds at once and
      // it does not block.
      core::db::StoreLockWait wait{.pause = [&](int) {
        std::unique_lock lock(m);
        other_waits = true;
        changed.notify_all();
        changed.wait_for(lock, kPatience, [&] { return first_done; });
      }};
      OutboxAttachmentMeta meta{.filename = "b", .content_type = "t/b", .size = second.size()};
      other_stored = store_outbox_attachment_file(other, kOtherId, 0, meta, reader_of(second, other_handed),
                                                  other_buffer, {}, wait);
    });
    std::unique_lock lock(m);
    // Waiting gives the mutex up, which lets the pause callback on the other thread take it and
    // set its flag. The result is false if the other was not seen waiting in time; it is checked
    // after the join, on the test's own thread.
    saw_other_wait = changed.wait_for(lock, kPatience, [&] { return other_waits; });
  };
  OutboxAttachmentMeta meta{.filename = "a", .content_type = "t/a", .size = first.size()};
  auto stored = store_outbox_attachment_file(db(), kStagingId, 0, meta, reader_of(first, handed, between), buffer);
  {
    // The flag is set under the mutex so that the other thread cannot check it, miss the change
    // and then sleep through the notification.
    std::lock_guard lock(m);
    first_done = true;
  }
  changed.notify_all();
  ASSERT_TRUE(other_process.joinable());
  // The join comes before the assertions on the results: a failing ASSERT returns from the test,
  // and destroying a thread that is still joinable would end the whole program. It also makes
  // `other_stored` and `other` free to read here.
  other_process.join();
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_TRUE(saw_other_wait) << "the other staging found the store free in the middle of this one's row";
  ASSERT_TRUE(other_stored) << other_stored.error().display();
  for (auto* conn : {&db(), &other}) {
    EXPECT_TRUE(bytes_in(*conn, kStagingId, 0) == first);
    EXPECT_TRUE(bytes_in(*conn, kOtherId, 0) == second);
  }
  EXPECT_EQ(text("PRAGMA outbox.integrity_check"), "ok");
}

// A staging that waits past its limit for another process's write gives up with a clear
// error and stores nothing; the other's row is not touched, and staging again once the
// store is free lands the file whole.
TEST_F(outbox_staging, AStagingWaitingPastItsLimitStoresNothingAndSaysWhy) {
  const auto first = pattern_of(3 * kAttachmentChunk + 1);
  const auto second = pattern_of(kAttachmentChunk + 7, 13);
  auto other = other_process_connection();
  std::vector<std::uint8_t> buffer(kAttachmentChunk);
  std::vector<std::uint8_t> other_buffer(kAttachmentChunk);
  OutboxAttachmentMeta other_meta{.filename = "b", .content_type = "t/b", .size = second.size()};
  // The other process's clock moves a second at each look, so its limit passes after a few
  // tries while this process still holds the store.
  auto clock = std::chrono::steady_clock::time_point{};
  int pauses = 0;
  // Both time sources are replaced, so nothing really sleeps. Each look at the clock adds a
  // second, which carries it past the 5 seconds after a handful of tries; the pause just counts,
  // to show that the staging did try again before giving up.
  core::db::StoreLockWait wait{.limit = std::chrono::seconds(5),
                               .now = [&] { return clock += std::chrono::seconds(1); },
                               .pause = [&](int) { ++pauses; }};
  core::CoreResult<std::int64_t> other_stored = std::unexpected(core::CoreError::message("not run"));
  auto between = [&](std::size_t piece) {
    // The other staging runs inside the first one's reader, on the same thread. The first cannot
    // finish until this call returns, so the store is sure to stay taken for the whole of the
    // wait.
    if (piece != 1) return;
    std::size_t other_handed = 0;
    other_stored = store_outbox_attachment_file(other, kOtherId, 0, other_meta, reader_of(second, other_handed),
                                                other_buffer, {}, wait);
  };
  std::size_t handed = 0;
  OutboxAttachmentMeta meta{.filename = "a", .content_type = "t/a", .size = first.size()};
  auto stored = store_outbox_attachment_file(db(), kStagingId, 0, meta, reader_of(first, handed, between), buffer);
  // The first file must land although another staging failed in the middle of its write.
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_FALSE(other_stored);
  EXPECT_NE(other_stored.error().display().find("stayed locked by another program of this account for 5 s"),
            std::string::npos)
      << other_stored.error().display();
  EXPECT_GT(pauses, 0);
  // The count is read through this process's connection after its own commit, so a row the other
  // had begun and left behind would be seen here.
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM outbox_attachment WHERE message_id = '{}'", kOtherId)), 0);
  EXPECT_TRUE(bytes_in(other, kStagingId, 0) == first);

  std::size_t other_handed = 0;
  // Tried again with a new offset, because the failed attempt may have used up part of its reader,
  // and without the short limit. The store is free now, so the same connection can write the file
  // whole.
  auto again = store_outbox_attachment_file(other, kOtherId, 0, other_meta, reader_of(second, other_handed),
                                            other_buffer);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(bytes_in(db(), kOtherId, 0) == second);
}

}  // namespace
}  // namespace venlox::engine::outbox
