// Public files and custom emoji against the in-process testbed and the object store beside
// it: content-addressed keys and their limits, the loopback address of a checked copy in the
// media cache, emoji upload with one stored object per picture, listing, the checked emoji
// address, removal and the bounded deletion of the collected objects.
#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "../../support/emoji_fixtures.hpp"
#include "../../support/media_fixture.hpp"
#include "../../support/picture_fixtures.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/digest_text.hpp"
#include "venlox/core/ds/emoji_calls.hpp"
#include "venlox/engine/attachments/public_files.hpp"
#include "venlox/engine/emoji/emoji_image.hpp"
#include "venlox/engine/emoji/group_emoji.hpp"

namespace venlox::engine::testing {
namespace {

namespace att = attachments;
namespace em = emoji;

// Folds both outcomes into one string so that a single comparison covers them. The "error: "
// prefix keeps a failure apart from a success that holds an empty string, which some tests expect.
std::string result_text(const core::CoreResult<std::string>& r) {
  return r ? *r : "error: " + core::core_error_to_string(r.error());
}

// The tests lean on the roles seeded here: this account is an administrator of g1, a plain member
// of g2 and no member of g3. The 403 answers expected further down follow from these roles.
class PublicObjectsTest : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the seeding would go on with a testbed that did not start.
    if (HasFatalFailure()) return;
    // Builds one group with u9 as its owner and administrator. An empty role leaves this account
    // out; otherwise it is appended after u9, and the removal test relies on that when it promotes
    // members.back().
    auto group = [](const char* id, const char* my_role) {
      nlohmann::json members = {{{"user_id", "u9"}, {"role", "admin"}, {"joined_at", "t"}}};
      if (*my_role) members.push_back({{"user_id", kMlsUser}, {"role", my_role}, {"joined_at", "t"}});
      return nlohmann::json{{"group", {{"id", id}, {"name", std::string("Group ") + id}, {"owner_id", "u9"}, {"created_at", "t"}}},
                            {"members", members}};
    };
    seed({{"groups", {group("g1", "admin"), group("g2", "member"), group("g3", "")}}});
    files_ = dir_ / "picked";
    std::filesystem::create_directories(files_);
  }
  // The stream is a temporary, destroyed at the end of its statement, so the bytes are flushed and
  // the file is closed before the path is returned.
  std::filesystem::path write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = files_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  bool stored(const std::string& key) { return testbed::store_holds(testbed_.dir() / "state", key); }
  // Writes an object straight into the store's directory without an upload. A test can thus place
  // bytes under a key that an upload would not choose, such as one with a foreign extension or a
  // hash the bytes do not have.
  void put_in_store(const std::string& key, const std::vector<std::uint8_t>& bytes) {
    const auto file = testbed::object_file(testbed_.dir() / "state", testbed::kStoreBucket, key);
    // An ASSERT in a void helper ends the helper and marks the test as failed, but the calling
    // test runs on.
    ASSERT_TRUE(file);
    std::filesystem::create_directories(file->parent_path());
    ASSERT_TRUE(core::write_private_file(*file, std::span<const std::uint8_t>(bytes.data(), bytes.size())));
  }
  // A store control (/_test/store/<name>) with its JSON body.
  void store_control(const std::string& name, const nlohmann::json& body) {
    auto client = core::net::shared_http_client(state().process().net(), nullptr);
    const std::string text = body.dump();
    core::net::StreamedRequest request{.method = "POST",
                                       .url = testbed::store_origin(store_->port()) + "/_test/store/" + name};
    request.body = std::make_shared<const crypto::Bytes>(text.begin(), text.end());
    // The body is raw bytes, so its type and length are given here; the length comes from the same
    // string the body was copied from.
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Content-Length", std::to_string(text.size()));
    auto answered = core::net::exchange_streamed(*client, request);
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->status, 200);
  }
  // Counts the emoji reads sent so far. Tests take the count before and after a step, and equal
  // counts show that the step asked the server nothing.
  std::size_t emoji_reads() { return bodies_sent_to("/v1/read/emoji").size(); }
  // Copies the list inside the callback, so the caller holds no reference into the testbed's world
  // afterwards. A group that was not seeded makes at() throw.
  std::vector<core::CustomEmojiWire> world_emoji(const std::string& group) {
    std::vector<core::CustomEmojiWire> out;
    on_world([&](testbed::DsWorld& w) { out = w.groups.at(group).emoji; });
    return out;
  }
  // Reads the whole log afresh at each call, so a later call also sees the lines written in
  // between. A file that cannot be opened gives an empty string.
  std::string log_text() {
    std::ifstream in(dir_ / "logs" / "venlox.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Returns a value, which rules out ASSERT, so a failed creation is recorded with EXPECT and a
  // default emoji goes back to the test. The error is evaluated only when the expectation fails,
  // so a success never reaches created.error().
  em::CustomEmoji add_emoji(const std::string& group, const std::string& shortcode, const std::filesystem::path& path) {
    auto created = run(em::create_group_emoji(handle(), group, shortcode, path));
    EXPECT_TRUE(created) << core::core_error_to_string(created.error());
    return created ? *created : em::CustomEmoji{};
  }

  std::filesystem::path files_;
};

class public_file : public PublicObjectsTest {};

// Slashes are trimmed at both ends of the prefix but kept inside it, and the extension follows
// from an exact match of the type: "Image/PNG" with capitals falls to .bin just as an unlisted
// type does. An empty prefix still gets its separator, so that key begins with a slash.
TEST(public_file_keys, keys_are_the_trimmed_prefix_the_digest_and_the_types_extension) {
  const std::vector<std::uint8_t> bytes(1000, 7);
  const std::string digest = core::sha256_hex(bytes);
  const std::pair<std::pair<const char*, const char*>, std::string> cases[] = {
      {{"/avatars/u1/", "image/png"}, "avatars/u1/" + digest + ".png"},
      {{"avatars/u1", "image/jpeg"}, "avatars/u1/" + digest + ".jpg"},
      {{"//group-icons/g1//", "image/x-icon"}, "group-icons/g1/" + digest + ".bin"},
      {{"avatars/u1", "Image/PNG"}, "avatars/u1/" + digest + ".bin"},
      {{"", "image/png"}, "/" + digest + ".png"},
  };
  for (const auto& [input, key] : cases) EXPECT_EQ(att::public_object_key(input.first, bytes, input.second), key);
}

// The last segment is cut at its first dot, so "<hash>.tar.gz" gives the extension "tar.gz". The
// dot itself is required while the text after it may be empty: "<hash>." parses, the bare hash
// does not.
TEST(public_file_keys, only_64_lowercase_digits_before_the_first_dot_name_a_hash) {
  const std::string h(64, 'a');
  EXPECT_EQ(att::parse_public_key("avatars/u/" + h + ".png")->hash, h);
  EXPECT_EQ(att::parse_public_key(h + ".tar.gz")->extension, "tar.gz");
  EXPECT_EQ(att::parse_public_key("x/" + h + ".")->extension, "");
  // In turn: a capital among the 64 digits, 63 digits, 65 digits, no dot, a hash that is not in
  // the last segment, and a letter beyond f.
  const std::string refused[] = {"avatars/u/" + std::string(63, 'a') + "A.png", "avatars/u/" + std::string(63, 'a') + ".png",
                                 "avatars/u/" + std::string(65, 'a') + ".png", "avatars/u/" + h, h + "/x.png",
                                 "avatars/u/" + std::string(63, 'a') + "g.png"};
  for (const auto& key : refused) EXPECT_FALSE(att::parse_public_key(key)) << key;
}

TEST_F(public_file, an_upload_is_stored_under_its_key_and_read_back_through_the_cache) {
  const auto png = png_of(pattern(30, 20));
  auto uploaded = run(att::upload_public_object(handle(), "/avatars/u1/", png, "image/png"));
  ASSERT_TRUE(uploaded) << core::core_error_to_string(uploaded.error());
  const std::string digest = core::sha256_hex(png);
  EXPECT_EQ(uploaded->key, "avatars/u1/" + digest + ".png");
  EXPECT_EQ(uploaded->url, testbed::store_origin(store_->port()) + "/" + uploaded->key);
  EXPECT_TRUE(stored(uploaded->key));

  // Taken after the upload, so the difference below counts the requests of the address lookups
  // alone.
  const auto gets = store_requests("GET");
  auto address = run(att::get_public_file_url(handle(), uploaded->key));
  // The address carries the bare digest without an extension, while the cache file keeps the
  // extension and adds .enc.
  EXPECT_EQ(result_text(address), "http://127.0.0.1:4321/" + kMediaToken + "/" + digest);
  EXPECT_EQ(store_requests("GET"), gets + 1);
  ASSERT_EQ(cache_files().size(), 1u);
  EXPECT_EQ(cache_files()[0].filename().string(), digest + ".png.enc");
  // Cached: the same address with no request.
  EXPECT_EQ(result_text(run(att::get_public_file_url(handle(), uploaded->key))), result_text(address));
  EXPECT_EQ(store_requests("GET"), gets + 1);
}

// The limit is inclusive: 8 * 1024 * 1024 = 8388608 bytes pass and 8388609 do not. The bytes are
// no real PNG, which shows that the upload takes the type from its caller and does not decode the
// picture.
TEST_F(public_file, eight_mib_is_sent_and_one_byte_more_is_refused_before_any_request) {
  auto exact = run(att::upload_public_object(handle(), "avatars/u1", std::vector<std::uint8_t>(8'388'608, 1), "image/png"));
  ASSERT_TRUE(exact) << core::core_error_to_string(exact.error());
  // Both counts are taken after the accepted upload. That they stay the same shows the size is
  // checked before the presign, not merely before the PUT.
  const auto puts = store_requests("PUT");
  const auto presigns = bodies_sent_to("/v1/r2/presign").size();
  auto over = run(att::upload_public_object(handle(), "avatars/u1", std::vector<std::uint8_t>(8'388'609, 1), "image/png"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "image is 8388609 bytes; the limit is 8388608 bytes");
  EXPECT_EQ(store_requests("PUT"), puts);
  EXPECT_EQ(bodies_sent_to("/v1/r2/presign").size(), presigns);
}

TEST_F(public_file, keys_of_another_form_are_refused_without_a_request) {
  // The presign is the first request a download needs, so an unchanged count means the key was
  // judged from its text alone. The empty key is quoted like the others, which leaves two spaces
  // in a row in its message.
  const auto presigns = bodies_sent_to("/v1/r2/presign").size();
  for (const std::string& key : {"avatars/u1/" + std::string(63, 'a') + "B.png", "avatars/u1/" + std::string(63, 'a') + ".png",
                                "avatars/u1/" + std::string(65, 'a') + ".png", "avatars/u1/" + std::string(64, 'a'), std::string()})
    EXPECT_EQ(result_text(run(att::get_public_file_url(handle(), key))),
              "error: public object key " + key +
                  " names no content hash (64 lowercase hexadecimal digits and a \".\" begin its last segment)")
        << key;
  EXPECT_EQ(bodies_sent_to("/v1/r2/presign").size(), presigns);
}

// The key parses with the extension "tar.gz", but the cached copy is named .bin. The object is
// placed by hand because an upload derives the extension from the type and would not produce this
// key.
TEST_F(public_file, an_unknown_extension_is_cached_as_bin) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  // The hash is the true digest of the bytes, so the content check passes and the extension is the
  // one unusual thing about the object.
  const std::string key = "avatars/u1/" + core::sha256_hex(bytes) + ".tar.gz";
  put_in_store(key, bytes);
  EXPECT_EQ(result_text(run(att::get_public_file_url(handle(), key))),
            "http://127.0.0.1:4321/" + kMediaToken + "/" + core::sha256_hex(bytes));
  ASSERT_EQ(cache_files().size(), 1u);
  EXPECT_EQ(cache_files()[0].filename().string(), core::sha256_hex(bytes) + ".bin.enc");
}

TEST_F(public_file, substituted_bytes_fail_the_check_and_are_not_cached) {
  const auto png = png_of(pattern(8, 8));
  auto uploaded = run(att::upload_public_object(handle(), "avatars/u1", png, "image/png"));
  ASSERT_TRUE(uploaded);
  corrupt(uploaded->key, 40);
  // Repeats on a local copy what corrupt did to the stored object, one flipped bit in byte 40,
  // because the message quotes the digest of the bytes that were received.
  auto altered = png;
  altered[40] ^= 0x01;
  EXPECT_EQ(result_text(run(att::get_public_file_url(handle(), uploaded->key))),
            "error: public object " + uploaded->key + " failed its content-hash check (got " +
                core::sha256_hex(altered) + "); refusing to render substituted bytes");
  // The check comes before the cache is written; a bad copy kept there would be served later
  // without another download.
  EXPECT_TRUE(cache_files().empty());
}

// Both cases answer with a success that holds an empty string, not with an error, so callers have
// to treat "" as having no address.
TEST_F(public_file, without_a_media_server_or_a_token_the_answer_is_empty) {
  const auto png = png_of(pattern(8, 8));
  auto uploaded = run(att::upload_public_object(handle(), "avatars/u1", png, "image/png"));
  ASSERT_TRUE(uploaded);
  run(state().account().media_token.set(std::nullopt));
  EXPECT_EQ(result_text(run(att::get_public_file_url(handle(), uploaded->key))), "");
  // The token is put back before the port is cleared, so the second empty answer can come from the
  // missing port alone.
  run(state().account().media_token.set(kMediaToken));
  run(core::media_server_slots(state())->port.set(std::nullopt));
  EXPECT_EQ(result_text(run(att::get_public_file_url(handle(), uploaded->key))), "");
  EXPECT_TRUE(cache_files().empty());
}

class group_emoji : public PublicObjectsTest {};

// A shortcode has 2 to 32 characters of a-z, 0-9 and the underscore. Both ends of the range are
// tried from each side: 2 and 32 pass, 1 and 33 fail.
TEST(group_emoji_rules, shortcodes_and_listed_records) {
  for (const std::string& ok : std::vector<std::string>{"ab", std::string(32, 'z'), "party_parrot_2"})
    EXPECT_TRUE(em::valid_shortcode(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"a", std::string(33, 'z'), "Party", "party-parrot", "café", " ab", ""})
    EXPECT_FALSE(em::valid_shortcode(bad)) << bad;
  // The size is signed on the wire and unsigned in the listed record. A negative value becomes 0;
  // converted directly, -5 would turn into a huge size.
  const auto listed = em::collect_custom_emoji({core::CustomEmojiWire{.group_id = "g", .group_name = "G", .shortcode = "s",
                                                                      .content_hash = "h", .content_type = "image/gif",
                                                                      .animated = true, .size_bytes = -5, .created_by = "u"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].size_bytes, 0u);
  EXPECT_TRUE(listed[0].animated);
}

// The object's key holds the picture's hash and no group, so a second group adds a record that
// points to the object already stored. The picture is re-encoded on the way: a PNG goes in and
// image/webp comes out.
TEST_F(group_emoji, one_picture_is_stored_once_for_two_groups) {
  const auto path = write_file("party.png", rgba_png_of(noise_rgba(80, 80, 3)));
  const auto puts = store_requests("PUT");
  const auto first = add_emoji("g1", "party", path);
  // The answer to a creation leaves the group's name and the creator empty. The server's record
  // has the creator, and a listing fills in the name, as the later checks show.
  EXPECT_EQ(first.group_name, "");
  EXPECT_EQ(first.created_by, "");
  EXPECT_EQ(first.content_type, "image/webp");
  const std::string key = "emoji/" + first.content_hash + ".webp";
  EXPECT_TRUE(stored(key));
  EXPECT_EQ(store_requests("PUT"), puts + 1);
  const auto second = add_emoji("g2", "party", path);
  EXPECT_EQ(second.content_hash, first.content_hash);
  // The hash is known from the first creation, so no second PUT is sent although g2 gets its own
  // record.
  EXPECT_EQ(store_requests("PUT"), puts + 1);
  ASSERT_EQ(world_emoji("g2").size(), 1u);
  EXPECT_EQ(world_emoji("g2")[0].created_by, kMlsUser);
  EXPECT_EQ(world_emoji("g2")[0].size_bytes, static_cast<std::int64_t>(first.size_bytes));

  auto listed = run(em::list_group_emoji(handle(), "g1", kMlsUser));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].group_name, "Group g1");
  auto usable = run(em::read_usable_emoji(handle()));
  ASSERT_TRUE(usable);
  // The same picture in two groups counts twice, since usable emoji are listed per group record
  // and not per object.
  EXPECT_EQ(usable->size(), 2u);
}

// The first three refusals arise on this device from the shortcode, the size and the reading of
// the file. The last two carry the server's status in their text.
TEST_F(group_emoji, creation_refusals_pass_through_in_order) {
  const auto path = write_file("p.png", rgba_png_of(noise_rgba(20, 20, 4)));
  const auto big = files_ / "big.png";
  // Resizing extends a one-byte file with zeros to one byte over the limit without building the
  // bytes in memory. The result is no picture, yet the answer speaks of its size, so the size is
  // checked before any decoding.
  std::filesystem::resize_file(write_file("big.png", {0x89}), 8'388'609);
  auto text_of = [&](const std::string& group, const std::string& shortcode, const std::filesystem::path& p) {
    auto created = run(em::create_group_emoji(handle(), group, shortcode, p));
    return created ? std::string("(created)") : core::core_error_to_string(created.error());
  };
  EXPECT_EQ(text_of("g1", "Party", path), "a shortcode must be 2-32 characters of a-z, 0-9 and _");
  EXPECT_EQ(text_of("g1", "big", big), "that image is 8388609 bytes; the limit is 8388608");
  // What follows the path is the system's own wording and differs between platforms, so the
  // comparison stops at the colon.
  EXPECT_TRUE(text_of("g1", "gone", files_ / "gone.png").starts_with("read " + (files_ / "gone.png").string() + ": "));
  EXPECT_EQ(text_of("g1", "dup", path), "(created)");
  // The shortcode is now taken in g1, which the server reports as 409. In g3 this account is no
  // member, hence 403 for a shortcode that is still free.
  EXPECT_TRUE(text_of("g1", "dup", path).find("409") != std::string::npos);
  EXPECT_TRUE(text_of("g3", "other", path).find("403") != std::string::npos);
}

// The prepared answer says that the group exists, denies the authorisation and still lists an
// emoji. Code that looked at the list alone would return one entry here, so the flag has to be
// tested first.
TEST_F(group_emoji, a_group_the_directory_does_not_authorise_is_refused_even_with_emoji_listed) {
  core::DirectoryGroupResponse answer{.group_id = "g1", .exists = true, .authorized = false};
  answer.emoji.push_back(core::CustomEmojiWire{.group_id = "g1", .shortcode = "x", .content_hash = std::string(64, 'a'),
                                               .content_type = "image/webp", .size_bytes = 10, .created_by = "u9"});
  answer_once("/v1/directory/group", 200, api::to_wire_json(answer).dump());
  auto listed = run(em::list_group_emoji(handle(), "g1", kMlsUser));
  ASSERT_FALSE(listed);
  EXPECT_EQ(core::core_error_to_string(listed.error()), "core_error:not_group_member: you are not a member of this group");
}

// A GIF of two frames stays image/gif and is not turned into WebP as the PNG pictures are, and the
// cached name follows with .gif.
TEST_F(group_emoji, the_emoji_address_is_served_from_a_checked_cached_copy) {
  const auto created = add_emoji("g1", "wave", write_file("w.gif", solid_frames_gif(30, 30, {{8, 16, 24, 255}, {40, 48, 56, 255}}, {5, 5})));
  EXPECT_EQ(created.content_type, "image/gif");
  const auto address = run(em::get_emoji_url(handle(), created.content_hash));
  EXPECT_EQ(result_text(address), "http://127.0.0.1:4321/" + kMediaToken + "/" + created.content_hash);
  ASSERT_EQ(cache_files().size(), 1u);
  EXPECT_EQ(cache_files()[0].filename().string(), created.content_hash + ".gif.enc");
  // With the copy in the cache, the second call needs neither the record from the server nor the
  // object from the store, so both counts must stand still.
  const auto reads = emoji_reads();
  const auto gets = store_requests("GET");
  EXPECT_EQ(result_text(run(em::get_emoji_url(handle(), created.content_hash))), result_text(address));
  EXPECT_EQ(emoji_reads(), reads);
  EXPECT_EQ(store_requests("GET"), gets);
}

// The refusals are taken in the order a lookup meets them: the hash's form, then the object's
// bytes, its key, its size and a hash nobody has stored. No step leaves a cached copy, so each
// lookup of the same hash goes back to the server.
TEST_F(group_emoji, emoji_addresses_refuse_what_does_not_match_its_name) {
  const auto created = add_emoji("g1", "wave", write_file("w.png", rgba_png_of(noise_rgba(40, 40, 9))));
  const std::string h = created.content_hash;
  std::string upper = h;
  // A capital letter makes the hash malformed whatever digit stood there. The other two bad forms
  // are one digit too short (63) and one too long (65).
  upper[0] = 'A';
  const auto reads = emoji_reads();
  for (const std::string& bad : {upper, h.substr(1), h + "0"})
    EXPECT_EQ(result_text(run(em::get_emoji_url(handle(), bad))), "error: malformed emoji content hash");
  EXPECT_EQ(emoji_reads(), reads);

  corrupt("emoji/" + h + ".webp", 30);
  EXPECT_TRUE(result_text(run(em::get_emoji_url(handle(), h)))
                  .starts_with("error: emoji object " + h + " failed its content-hash check (got "));
  EXPECT_TRUE(cache_files().empty());

  // The object was stored with .webp, so a record that names the same hash with .gif no longer
  // matches it. This refusal comes before any download, so the bytes corrupted above play no part
  // in it.
  on_world([&](testbed::DsWorld& w) { w.emoji_objects[h].r2_key = "emoji/" + h + ".gif"; });
  EXPECT_EQ(result_text(run(em::get_emoji_url(handle(), h))),
            "error: emoji " + h + " has an unexpected object key; refusing to fetch it");

  const std::string big(64, 'b');
  // 49152 is 48 * 1024, and the object is one byte larger. Its bytes do not hash to the name
  // either, so the message about the ceiling shows that the size is judged before the hash.
  put_in_store("emoji/" + big + ".webp", std::vector<std::uint8_t>(49'153, 1));
  on_world([&](testbed::DsWorld& w) {
    w.emoji_objects[big] = core::EmojiObject{.content_hash = big, .r2_key = "emoji/" + big + ".webp", .content_type = "image/webp"};
  });
  EXPECT_EQ(result_text(run(em::get_emoji_url(handle(), big))),
            "error: emoji object " + big + " is over the 49152-byte ceiling \u2014 refusing it");
  // Well formed but unknown: this hash passes the form check, and the refusal comes from the
  // lookup finding no record.
  EXPECT_EQ(result_text(run(em::get_emoji_url(handle(), std::string(64, 'c')))),
            "error: no such emoji object: " + std::string(64, 'c'));
  EXPECT_TRUE(cache_files().empty());
}

// Deleting the stored object depends on the last group that uses it, not on the group that first
// uploaded it.
TEST_F(group_emoji, removal_collects_the_object_once_no_group_uses_it) {
  const auto path = write_file("p.png", rgba_png_of(noise_rgba(50, 50, 21)));
  const auto created = add_emoji("g1", "party", path);
  add_emoji("g2", "party", path);
  const std::string key = "emoji/" + created.content_hash + ".webp";
  // Only administrators remove: this account is a plain member of g2.
  auto refused = run(em::remove_group_emoji(handle(), "g2", "party"));
  ASSERT_FALSE(refused);
  EXPECT_NE(core::core_error_to_string(refused.error()).find("403"), std::string::npos);
  auto unknown = run(em::remove_group_emoji(handle(), "g1", "nope"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(core::core_error_to_string(unknown.error()).find("404"), std::string::npos);

  ASSERT_TRUE(run(em::remove_group_emoji(handle(), "g1", "party")));
  EXPECT_TRUE(world_emoji("g1").empty());
  EXPECT_TRUE(stored(key));  // g2 still uses it
  // This account is the last member of g2 because SetUp appends it after u9. With the
  // administrator role the removal refused above goes through, and with the last use gone the
  // object is collected.
  on_world([&](testbed::DsWorld& w) { w.groups.at("g2").members.back().role = "admin"; });
  ASSERT_TRUE(run(em::remove_group_emoji(handle(), "g2", "party")));
  EXPECT_FALSE(stored(key));
}

// The record is removed before the collection is asked for, so an error from the collection makes
// the call fail although the emoji is already gone. A caller cannot take this failure to mean that
// the emoji is still there.
TEST_F(group_emoji, a_failing_collection_fails_the_removal_after_the_emoji_is_gone) {
  add_emoji("g1", "party", write_file("p.png", rgba_png_of(noise_rgba(10, 10, 2))));
  answer_once("/v1/emoji/gc", 500, R"({"error":"internal"})");
  EXPECT_FALSE(run(em::remove_group_emoji(handle(), "g1", "party")));
  EXPECT_TRUE(world_emoji("g1").empty());
}

class collect_objects : public PublicObjectsTest {};

TEST_F(collect_objects, twenty_keys_run_at_most_eight_at_once_and_all_are_tried) {
  std::vector<std::string> keys;
  // Zero-padding to 64 digits makes the text order of the keys equal to their numeric order, so
  // the sorted list of tried keys can be compared with this one directly.
  for (int i = 0; i < 20; ++i) keys.push_back(fmt::format("emoji/{:064x}.webp", i));
  int in_flight = 0, most = 0;
  std::vector<std::string> tried;
  // The key is taken by value, so the coroutine owns it across its suspension. The counters are
  // captured by reference and stay valid because run returns after the whole collection has
  // finished.
  em::ObjectDeleter deleter = [&](std::string key) -> boost::asio::awaitable<core::CoreResult<void>> {
    ++in_flight;
    most = std::max(most, in_flight);
    // Waits 5, 6 or 7 ms depending on how many deletions have ended, so the deletions overlap and
    // do not finish in lockstep.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5 + tried.size() % 3));
    co_await timer.async_wait(boost::asio::use_awaitable);
    --in_flight;
    tried.push_back(key);
    // The failing key is recorded as tried before it fails. One refusal must not stop the others,
    // so all 20 keys have to turn up below.
    if (key == keys[3]) co_return std::unexpected(core::CoreError::message("refused"));
    co_return core::CoreResult<void>{};
  };
  run(em::collect_emoji_objects(handle(), keys, deleter));
  // Equality checks both sides: more than 8 would break the bound, and fewer would mean that the
  // deletions do not fill it.
  EXPECT_EQ(most, 8);
  EXPECT_EQ(in_flight, 0);
  // Deletions end in an order set by their timers, not by the list.
  std::sort(tried.begin(), tried.end());
  EXPECT_EQ(tried, keys);
  // The log hides long hexadecimal runs, the key's hash among them.
  EXPECT_NE(log_text().find(core::redact_text("[emoji] could not delete collected object " + keys[3] + ": refused")),
            std::string::npos);
  run(em::collect_emoji_objects(handle(), {}, deleter));  // an empty list ends at once
  EXPECT_EQ(tried.size(), 20u);
}

TEST_F(collect_objects, deletes_go_to_the_store_and_only_real_failures_are_logged) {
  const std::vector<std::string> keys = {"emoji/" + std::string(64, '1') + ".webp", "emoji/" + std::string(64, '2') + ".gif",
                                         "emoji/" + std::string(64, '3') + ".webp", "emoji/" + std::string(64, '4') + ".webp"};
  for (const auto& key : keys) put_in_store(key, {1, 2, 3});
  // Names the keys this account may delete. The fourth is left out on purpose, so its presign is
  // refused while its object exists.
  on_world([&](testbed::DsWorld& w) { w.emoji_collection_keys[kMlsUser] = {keys[0], keys[1], keys[2]}; });
  // A 404 on a delete means that the object is already gone, which is the wanted outcome, so
  // nothing is logged. The fault applies to one request and does not affect the deletions after
  // it.
  store_control("fail", {{"method", "DELETE"}, {"status", 404}, {"times", 1}});
  run(em::collect_emoji_objects(handle(), {keys[0]}));
  // Checked at this point because the next steps write this very text to the log.
  EXPECT_EQ(log_text().find("could not delete collected object"), std::string::npos);
  store_control("fail", {{"method", "DELETE"}, {"status", 500}, {"times", 1}});
  run(em::collect_emoji_objects(handle(), {keys[1]}));
  // One call with a permitted and a refused key: the first object goes, the second stays, and the
  // refusal of one does not hold back the other.
  run(em::collect_emoji_objects(handle(), {keys[2], keys[3]}));
  const std::string log = log_text();
  EXPECT_NE(log.find(core::redact_text("[emoji] could not delete collected object " + keys[1] + ": R2 delete failed: 500")),
            std::string::npos);
  // Not among the caller's collected keys: the presign is refused.
  EXPECT_NE(log.find(core::redact_text("[emoji] could not delete collected object " + keys[3] + ": ")), std::string::npos);
  EXPECT_FALSE(stored(keys[2]));
  EXPECT_TRUE(stored(keys[3]));
}

}  // namespace
}  // namespace venlox::engine::testing
