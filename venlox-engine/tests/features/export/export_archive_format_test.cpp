/*
 * Checks how stored messages and vault entries become an export archive, from single values up to
 * the finished JSON text. The first tests call the conversion functions directly with tables of
 * inputs: content to text and attachments, attachment to file name, attachment to missing record.
 * The later ones fill an account database, collect an archive from it and compare the document
 * written from that archive. Key order is part of what is checked, so the JSON is read back into a
 * type that keeps it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../support/account_database_fixture.hpp"
#include "venlox/engine/export/archive.hpp"

namespace venlox::engine::data_export {
namespace {

using nlohmann::ordered_json;

// The writer hands its text to a callback in pieces; joining them in the order they arrive gives
// the whole document. The callback refers to the local string, so it is valid only during this
// call.
std::string archive_text(const ExportArchive& archive) {
  std::string out;
  write_archive_json([&out](std::string_view piece) { out.append(piece); }, archive);
  return out;
}

// ordered_json keeps members in the order they were written, whereas plain nlohmann::json sorts
// them by key and would hide a changed order. Malformed output throws here and fails the test.
ordered_json archive_json(const ExportArchive& archive) { return ordered_json::parse(archive_text(archive)); }

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// ---- content conversion ----

struct ContentCase {
  // For the expected text, nullopt and an empty string are different results: the first is
  // exported as null, the second as "".
  const char* content;
  std::optional<std::string> text;
  std::vector<std::string> hashes;
};

// Content that is not wholly a JSON object with the known members is plain text and passes through
// unchanged, even when it looks like JSON: a leading space, trailing words or an object with other
// members all leave it as it was. Once it is recognised, a text that is empty or not a string
// becomes nullopt, while a plain empty content stays an empty string.
TEST(ExportContentConversion, StoredContentsBecomeTextAndEntries) {
  // Attachments are dropped one by one without affecting the rest. In the row with text "hi" the
  // number 1 is no object, the second entry has an empty hash and the third a numeric key, so none
  // remains but the text does. An _att that is an object instead of an array gives no attachments
  // either.
  const ContentCase cases[] = {
      {"hello", "hello", {}},
      {"{}", "{}", {}},
      {"{", "{", {}},
      {R"({"_txt":""})", std::nullopt, {}},
      {"", "", {}},
      {R"({"other":1})", R"({"other":1})", {}},
      {R"( {"_txt":"lead"})", R"( {"_txt":"lead"})", {}},
      {R"({"_txt":"x"} and more)", R"({"_txt":"x"} and more)", {}},
      {R"({"_txt":5})", std::nullopt, {}},
      {R"({"_txt":"hi","_att":[1,{"hash":"","key":"k"},{"hash":"h","key":3}]})", "hi", {}},
      {R"({"_att":[{"hash":"h1","key":"k1"},"x",{"hash":"h2","key":"k2"}]})", std::nullopt, {"h1", "h2"}},
      {R"({"_txt":"a","_att":{"hash":"h","key":"k"}})", "a", {}},
  };
  for (const auto& c : cases) {
    const auto converted = export_text_and_attachments(c.content);
    EXPECT_EQ(converted.text, c.text) << c.content;
    std::vector<std::string> hashes;
    for (const auto& a : converted.attachments) hashes.push_back(a.content_hash);
    EXPECT_EQ(hashes, c.hashes) << c.content;
  }
}

// Expected values of the optional members, with nullopt for one that is absent or unusable. The
// types matter: key_version is signed, size and version are not, so a negative number is
// acceptable in only one of the three.
struct EntryCase {
  const char* reference;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> key_version;
  std::optional<std::uint64_t> version;
  std::optional<std::string> name;
};

// A member of the wrong type or range is treated as missing and does not discard the attachment,
// as long as hash and key are good.
TEST(ExportContentConversion, ReferenceMembersOfAnotherTypeCountAsAbsent) {
  // Shows the limits by number. A size of -1 is dropped while a kv of -3 is kept; 1.0 is dropped
  // because it is written as a fraction; 9223372036854775807 is the largest signed 64-bit value
  // and is kept, while one more no longer fits and is dropped.
  const EntryCase cases[] = {
      {R"({"hash":"h","key":"k","size":12,"kv":4,"v":1,"name":"a.txt"})", 12, 4, 1, "a.txt"},
      {R"({"hash":"h","key":"k","size":-1,"kv":-3})", std::nullopt, -3, std::nullopt, std::nullopt},
      {R"({"hash":"h","key":"k","size":1.5,"kv":1.0,"v":-2,"name":7})", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"hash":"h","key":"k","size":"3","kv":9223372036854775808})", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"hash":"h","key":"k","kv":9223372036854775807})", std::nullopt, 9223372036854775807LL, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = api::parse_json(c.reference);
    ASSERT_TRUE(doc) << c.reference;
    const auto entry = export_attachment_entry(doc->root());
    ASSERT_TRUE(entry) << c.reference;
    EXPECT_EQ(entry->size_bytes, c.size) << c.reference;
    EXPECT_EQ(entry->key_version, c.key_version) << c.reference;
    EXPECT_EQ(entry->version, c.version) << c.reference;
    EXPECT_EQ(entry->name, c.name) << c.reference;
  }
  // The remaining members, with an unknown one that is ignored. There is no name, so the file is
  // called by its hash, with the extension taken from the content type.
  auto doc = api::parse_json(R"({"hash":"v2-abc","key":"media/x","ct":"image/png","sha":"aa","extra":true})");
  const auto entry = export_attachment_entry(doc->root());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->storage_key, "media/x");
  EXPECT_EQ(entry->content_type, "image/png");
  EXPECT_EQ(entry->sha256, "aa");
  EXPECT_EQ(entry->file, "v2-abc.png");
}

// ---- file names ----

TEST(ExportFileName, NamesAreSafeShortAndKeepTheirExtension) {
  // Long enough to be shortened: file names start with the first 16 characters of the hash, here
  // "v2-0123456789abc". The rest of the name is limited too, to 80 characters before the
  // extension, so 200 letters and ".txt" keep 80 letters and the whole extension.
  const std::string hash = "v2-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The name decides when it has anything usable in it; the content type counts only without one.
  // "...." has nothing left once its dots are gone, so it falls back to image/png and ".png". The
  // type is matched exactly: "IMAGE/PNG" gives ".bin", as does a missing type.
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> content_type;
    std::string file;
  };
  // Leading dots are removed and each character outside the allowed set becomes one underscore, so
  // no path separator survives: "../../etc/passwd" loses its first two dots and its slashes become
  // underscores, giving "_.._etc_passwd". The count goes by character and not by byte: the two
  // bytes of an accented letter or the four of an emoji turn into a single underscore.
  const Case cases[] = {
      {"photo.JPG", std::nullopt, "v2-0123456789abc-photo.JPG"},
      {"r\xc3\xa9sum\xc3\xa9.pdf", std::nullopt, "v2-0123456789abc-r_sum_.pdf"},
      {".env", std::nullopt, "v2-0123456789abc-env"},
      {"a.tar.gz", std::nullopt, "v2-0123456789abc-a.tar.gz"},
      {"x.abcdefghi", std::nullopt, "v2-0123456789abc-x.abcdefghi"},
      {"x.abcdefgh", std::nullopt, "v2-0123456789abc-x.abcdefgh"},
      {std::nullopt, "image/png", "v2-0123456789abc.png"},
      {std::nullopt, "application/pdf", "v2-0123456789abc.bin"},
      {std::nullopt, "IMAGE/PNG", "v2-0123456789abc.bin"},
      {std::nullopt, std::nullopt, "v2-0123456789abc.bin"},
      {"....", "image/png", "v2-0123456789abc.png"},
      {std::string(200, 'a') + ".txt", std::nullopt, "v2-0123456789abc-" + std::string(80, 'a') + ".txt"},
      {std::string(100, 'b'), std::nullopt, "v2-0123456789abc-" + std::string(80, 'b')},
      {"../../etc/passwd", std::nullopt, "v2-0123456789abc-_.._etc_passwd"},
      {"my file (1).png", std::nullopt, "v2-0123456789abc-my_file__1_.png"},
      {"\xf0\x9f\x98\x80.gif", std::nullopt, "v2-0123456789abc-_.gif"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(export_file_name(hash, c.name, c.content_type), c.file) << c.name.value_or("(none)");
  }
  // Three characters are fewer than the 16 that are kept, so nothing is cut.
  EXPECT_EQ(export_file_name("abc", std::string("n.txt"), std::nullopt), "abc-n.txt") << "a short hash is kept whole";
}

// ---- missing records ----

TEST(ExportMissingRecord, TheScopeFollowsVersionAndKeyVersion) {
  // Without a digest there is no record. With one, version 2 gives the content scope wherever the
  // attachment is and whatever its key version. Otherwise the place decides: a conversation needs
  // a key version other than 0, the vault needs exactly 0, and a missing key version gives no
  // record in either.
  struct Case {
    const char* what;
    std::optional<std::string> sha;
    std::optional<std::int64_t> key_version;
    std::optional<std::uint64_t> version;
    std::optional<std::string> conversation;
    std::optional<std::string> scope;  // the scope's JSON, none for no record
  };
  // The pairs differ in one value to show which one decides. Key version 0 in conversation c1
  // gives nothing, but with version 2 added it gives the content scope; key version 0 without a
  // conversation gives the vault scope, and 1 there gives nothing.
  const Case cases[] = {
      {"no digest", std::nullopt, 3, std::nullopt, "c1", std::nullopt},
      {"conversation, key version 3", "d", 3, std::nullopt, "c1",
       R"({"kind":"conversation","conversation_id":"c1","key_version":3})"},
      {"conversation, key version 0", "d", 0, std::nullopt, "c1", std::nullopt},
      {"conversation, no key version", "d", std::nullopt, 1, "c1", std::nullopt},
      {"content-keyed in a conversation", "d", 0, 2, "c1", R"({"kind":"content"})"},
      {"content-keyed in the vault", "d", 7, 2, std::nullopt, R"({"kind":"content"})"},
      {"vault, key version 0", "d", 0, std::nullopt, std::nullopt, R"({"kind":"vault"})"},
      {"vault, key version 1", "d", 1, std::nullopt, std::nullopt, std::nullopt},
      {"vault, no key version", "d", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the digest, the two versions and the conversation vary between cases. The other members
    // are fixed so that the full record can be compared as text below.
    ArchiveAttachment a{.content_type = "image/png",
                        .content_hash = "h",
                        .storage_key = "k",
                        .sha256 = c.sha,
                        .key_version = c.key_version,
                        .version = c.version,
                        .file = "h.png"};
    const auto missing = missing_attachment_for(a, c.conversation);
    // Has to be fatal: the lines below dereference both optionals, which is valid only if both are
    // set or the loop has moved on.
    ASSERT_EQ(missing.has_value(), c.scope.has_value()) << c.what;
    if (!missing) continue;
    const auto json = missing_attachment_json(*missing);
    EXPECT_EQ(json["scope"].dump(), *c.scope) << c.what;
    EXPECT_EQ(keys_of(json), (std::vector<std::string>{"content_hash", "storage_key", "sha256", "scope",
                                                       "content_type", "file"}));
    // Compares the values along with the order. The digest can be written as "d" because each case
    // that expects a record uses it.
    EXPECT_EQ(json.dump(),
              R"({"content_hash":"h","storage_key":"k","sha256":"d","scope":)" + *c.scope +
                  R"(,"content_type":"image/png","file":"h.png"})")
        << c.what;
  }
}

// ---- collecting from the database ----

class ExportArchiveCollect : public testing::AccountDatabaseTest {
 protected:
  // Stores a message from bob, with absent content or deletion time bound as SQL NULL and not as
  // an empty string. Content is stored even when a deletion time is given, so a test can check
  // that the export itself leaves it out. A failed insert ends only this helper; the test carries
  // on with the failure recorded.
  void message(std::string_view id, std::string_view conversation, std::optional<std::string_view> content,
               std::string_view sent_at, std::optional<std::string_view> deleted_at = std::nullopt) {
    const core::db::SqlValue text = content ? core::db::SqlValue(*content) : core::db::SqlValue(nullptr);
    const core::db::SqlValue deleted = deleted_at ? core::db::SqlValue(*deleted_at) : core::db::SqlValue(nullptr);
    ASSERT_TRUE(conn_->execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, received_at, deleted_at) "
        "VALUES (?1, ?2, 'bob', x'00', ?3, ?4, '2026-01-02 00:00:00', ?5)",
        {id, conversation, text, sent_at, deleted}));
  }
  void sql(std::string_view statement) {
    auto done = conn_->execute(statement);
    ASSERT_TRUE(done) << done.error().display();
  }
  // Collects for user u1 at a fixed time and returns the parsed document. A nullopt asks for the
  // whole account, an id for that one conversation. On failure the result is a null JSON value, so
  // the caller's checks fail as well.
  ordered_json collect(const std::optional<std::string>& conversation) {
    auto archive = collect_export_archive(*conn_, "u1", conversation, "2026-03-04T05:06:07.120+00:00");
    EXPECT_TRUE(archive) << (archive ? "" : archive.error().display());
    return archive ? archive_json(*archive) : ordered_json();
  }
};

// Pins the exact text, with its two-space indentation and final newline. The username is null
// because no user_cache row exists for u1, and the export time is written just as it was passed
// in.
TEST_F(ExportArchiveCollect, AnAccountWithNothingStoredIsTheBareDocument) {
  auto archive = collect_export_archive(*conn_, "u1", std::nullopt, "2026-03-04T05:06:07+00:00");
  ASSERT_TRUE(archive) << archive.error().display();
  EXPECT_EQ(archive_text(*archive),
            "{\n"
            "  \"format\": \"venlox-archive\",\n"
            "  \"version\": 1,\n"
            "  \"exported_at\": \"2026-03-04T05:06:07+00:00\",\n"
            "  \"scope\": {\n"
            "    \"kind\": \"account\"\n"
            "  },\n"
            "  \"account\": {\n"
            "    \"user_id\": \"u1\",\n"
            "    \"username\": null\n"
            "  },\n"
            "  \"conversations\": [],\n"
            "  \"vault\": []\n"
            "}\n");
}

// An unknown conversation id is no error. The message in c1 and the vault entry are there to show
// that rows outside the requested scope stay out.
TEST_F(ExportArchiveCollect, AConversationWithoutRowsHasItsScopeAndNothingElse) {
  message("m1", "c1", "hello", "2026-01-01T00:00:00Z");
  sql("INSERT INTO vault_entry_cache (id, content, pinned, created_at, updated_at) VALUES ('v1', 'note', 0, 'a', 'b')");
  const auto json = collect("c-empty");
  EXPECT_EQ(json["scope"].dump(), R"({"kind":"conversation","conversation_id":"c-empty"})");
  EXPECT_EQ(json["conversations"].dump(), "[]");
  EXPECT_EQ(json["vault"].dump(), "[]") << "a conversation export leaves the vault out";
}

// One data set for most of the rules on conversations: order, names, receipts, saved marks,
// deleted messages and rows without a cached conversation.
TEST_F(ExportArchiveCollect, MessagesKeepTheirRowsReceiptsAndSavedMarks) {
  sql("INSERT INTO user_cache (id, username) VALUES ('u1', 'alice'), ('bob', 'bobby')");
  sql("INSERT INTO conversation_cache (id, kind, name, group_id, group_name) VALUES "
      "('c1', 'channel', 'general', 'g1', 'Group'), ('d1', 'dm', 'bobby', NULL, NULL)");
  sql("INSERT INTO dm_conversation (id, peer_user_id) VALUES ('d1', 'bob')");
  message("m1", "c1", "hello", "2026-01-01T00:00:01Z");
  message("m2", "c1", std::nullopt, "2026-01-01T00:00:02Z");
  message("m3", "c1", R"({"_txt":"secret","_att":[{"hash":"h3","key":"k3"}]})", "2026-01-01T00:00:03Z",
          "2026-01-05 00:00:00");
  // Inserted last but with the earliest sent_at in c1, so finding it first proves the sort goes by
  // sending time and not by insertion.
  message("m4", "c1", R"({"_att":[{"hash":"h4","key":"k4","name":"a.png","sha":"s4","kv":2}]})",
          "2026-01-01T00:00:00Z");
  message("dm1", "d1", "hi bob", "2026-01-01T00:00:00Z");
  // No conversation_cache row exists for x0. The conversation must still be exported, with null
  // where the cache would have supplied kind and name.
  message("x1", "x0", "orphan", "2026-01-01T00:00:00Z");
  sql("INSERT INTO bookmark (message_id, conversation_id) VALUES ('m1', 'c1'), ('m3', 'c1'), ('dm1', 'd1')");
  // A read receipt brings its delivered one along at the same time, stored after it: the
  // archive still lists delivered first.
  sql("INSERT INTO message_receipt (message_id, reader_id, kind, at) VALUES "
      "('m1', 'bob', 'read', '2026-01-01T00:01:00Z'), ('m1', 'carol', 'delivered', '2026-01-01T00:00:30Z'), "
      "('m3', 'bob', 'read', '2026-01-01T00:02:00Z'), ('gone', 'bob', 'read', '2026-01-01T00:00:00Z')");

  const auto json = collect(std::nullopt);
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"format", "version", "exported_at", "scope", "account",
                                                     "conversations", "vault"}));
  EXPECT_EQ(json["account"].dump(), R"({"user_id":"u1","username":"alice"})");
  const auto& conversations = json["conversations"];
  // Three conversations from two cached ones: x0 is known through its message alone.
  ASSERT_EQ(conversations.size(), 3u);
  // NULL group names first (the uncached one by its NULL name), then by group name.
  EXPECT_EQ(conversations[0]["id"], "x0");
  EXPECT_TRUE(conversations[0]["kind"].is_null());
  auto dm = conversations[1];
  // Taking the messages out first lets the remaining members be compared as one exact text.
  dm.erase("messages");
  EXPECT_EQ(dm.dump(), R"({"id":"d1","kind":"dm","name":"bobby","group_id":null,"group_name":null,"peer_user_id":"bob"})");
  const auto& channel = conversations[2];
  EXPECT_EQ(channel["group_name"], "Group");
  EXPECT_TRUE(channel["peer_user_id"].is_null());
  const auto& messages = channel["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["id"], "m4") << "oldest first";
  EXPECT_EQ(keys_of(messages[0]),
            (std::vector<std::string>{"id", "sender_id", "sender_username", "text", "attachments", "reply_to_id",
                                      "thread_id", "sent_at", "received_at", "edited_at", "deleted_at", "saved",
                                      "receipts"}));
  // Members the stored reference lacks are written as null and not left out, so each attachment
  // has the same keys.
  EXPECT_EQ(messages[0]["attachments"].dump(),
            R"([{"name":"a.png","content_type":null,"size_bytes":null,"content_hash":"h4","storage_key":"k4",)"
            R"("sha256":"s4","key_version":2,"version":null,"file":"h4-a.png"}])");
  EXPECT_EQ(messages[1]["text"], "hello");
  EXPECT_EQ(messages[1]["sender_username"], "bobby");
  EXPECT_EQ(messages[1]["saved"], true);
  // Three receipts from the two inserted for m1, since bob's delivered one came with his read one.
  // They are sorted by time, so carol's at 00:00:30 is first; bob's two share 00:01:00 and there
  // delivered precedes read.
  EXPECT_EQ(messages[1]["receipts"].dump(),
            R"([{"reader_id":"carol","kind":"delivered","at":"2026-01-01T00:00:30Z"},)"
            R"({"reader_id":"bob","kind":"delivered","at":"2026-01-01T00:01:00Z"},)"
            R"({"reader_id":"bob","kind":"read","at":"2026-01-01T00:01:00Z"}])");
  EXPECT_TRUE(messages[2]["text"].is_null()) << "NULL content";
  EXPECT_EQ(messages[2]["attachments"].dump(), "[]");
  EXPECT_EQ(messages[2]["saved"], false);
  // The deleted message keeps its time, mark and receipts, not its text or files.
  EXPECT_TRUE(messages[3]["text"].is_null());
  EXPECT_EQ(messages[3]["attachments"].dump(), "[]");
  EXPECT_EQ(messages[3]["deleted_at"], "2026-01-05 00:00:00");
  EXPECT_EQ(messages[3]["saved"], true);
  EXPECT_EQ(messages[3]["receipts"].size(), 2u);
  // The database row of m3 still contains the word, so this searches the complete text to make
  // sure the deleted content does not appear under any key.
  EXPECT_EQ(archive_text(*collect_export_archive(*conn_, "u1", std::nullopt, "t")).find("secret"), std::string::npos);

  // An export of one conversation has to bring the same receipts and saved marks as the account
  // export.
  const auto one = collect("c1");
  ASSERT_EQ(one["conversations"].size(), 1u);
  EXPECT_EQ(one["conversations"][0]["messages"][1]["receipts"].size(), 3u);
  EXPECT_EQ(one["conversations"][0]["messages"][1]["saved"], true);
}

// v2 is inserted before v1 but created later, so insertion order would fail here. The stored
// number 5 becomes true and 0 becomes false: the flag is exported as a boolean, not as the number.
TEST_F(ExportArchiveCollect, TheVaultComesInCreationOrderWithItsPinnedFlag) {
  sql("INSERT INTO vault_entry_cache (id, content, pinned, created_at, updated_at) VALUES "
      "('v2', '{\"_txt\":\"later\",\"_att\":[{\"hash\":\"hv\",\"key\":\"kv\",\"sha\":\"s\",\"kv\":0}]}', 0, "
      "'2026-02-01', '2026-02-02'), ('v1', 'first', 5, '2026-01-01', '2026-01-03')");
  const auto json = collect(std::nullopt);
  ASSERT_EQ(json["vault"].size(), 2u);
  EXPECT_EQ(json["vault"][0].dump(),
            R"({"id":"v1","text":"first","attachments":[],"pinned":true,"created_at":"2026-01-01","updated_at":"2026-01-03"})");
  EXPECT_EQ(json["vault"][1]["pinned"], false);
  // Neither name nor content type is stored for this attachment, which leaves the hash and the
  // fallback extension.
  EXPECT_EQ(json["vault"][1]["attachments"][0]["file"], "hv.bin");
}

// Dropping the table makes one read fail after a message has been stored. The result must be the
// error and not an archive that holds the conversations but silently lacks the vault.
TEST_F(ExportArchiveCollect, AFailedReadEndsTheCollectionWithItsDatabaseError) {
  message("m1", "c1", "hello", "2026-01-01T00:00:00Z");
  sql("DROP TABLE vault_entry_cache");
  auto whole = collect_export_archive(*conn_, "u1", std::nullopt, "t");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind(), core::CoreError::Kind::Database);
  EXPECT_NE(whole.error().display().find("vault_entry_cache"), std::string::npos) << whole.error().display();
  EXPECT_TRUE(collect_export_archive(*conn_, "u1", "c1", "t")) << "a conversation export never reads the vault";
}

}  // namespace
}  // namespace venlox::engine::data_export
