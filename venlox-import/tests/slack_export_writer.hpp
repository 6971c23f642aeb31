#pragma once
// Slack workspace exports written by the tests in the layout Slack documents: "users.json",
// "channels.json", "groups.json", "dms.json", "mpims.json", one folder of day files per
// channel, and the workspace snapshot "slack-workspace.json" with emoji pictures beside it.
// Written as a folder, as an ordinary ZIP (libzip's writer) or, for the hostile cases, as a
// ZIP laid out byte by byte over zlib so that its directory may lie. Nothing here is taken
// from a real export.
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace venlox::import::fixtures {

using sjson = nlohmann::ordered_json;

// The export's files, by their relative name.
using SlackFiles = std::vector<std::pair<std::string, std::string>>;

inline void write_slack_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline void write_slack_folder(const std::filesystem::path& root, const SlackFiles& files) {
  std::filesystem::create_directories(root);
  for (const auto& [name, bytes] : files) write_slack_bytes(root / name, bytes);
}

// An ordinary archive, every entry under `prefix`, deflated.
inline void write_slack_zip(const std::filesystem::path& path, const SlackFiles& files, const std::string& prefix = "") {
  std::filesystem::create_directories(path.parent_path());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "zip_open " << error;
  for (const auto& [name, bytes] : files) {
    if (name.ends_with("/")) {
      ASSERT_GE(zip_dir_add(archive, (prefix + name).c_str(), ZIP_FL_ENC_UTF_8), 0) << zip_strerror(archive);
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    ASSERT_NE(source, nullptr) << zip_strerror(archive);
    const std::string full = prefix + name;
    const zip_int64_t index = zip_file_add(archive, full.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << zip_strerror(archive) << " " << full;
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// One entry of a hand-laid archive. The directory states `stated_size` (the real size unless
// given) and the entry's data is `bytes` deflated; `local_of` makes the directory record point
// at another entry's local header.
struct RawZipEntry {
  std::string name;  // raw bytes, NUL bytes and all
  std::string bytes;
  std::optional<std::uint32_t> stated_size;
  std::optional<std::size_t> local_of;
};

inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Raw deflate (no zlib header), as ZIP stores it.
inline std::string raw_deflate(const std::string& bytes) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline void write_raw_zip(const std::filesystem::path& path, const std::vector<RawZipEntry>& entries) {
  std::string file;
  std::string directory;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> crcs;
  std::vector<std::uint32_t> compressed_sizes;
  for (const auto& entry : entries) {
    const std::string packed = raw_deflate(entry.bytes);
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.bytes.data()),
                                                      static_cast<uInt>(entry.bytes.size())));
    const std::uint32_t size = entry.stated_size.value_or(static_cast<std::uint32_t>(entry.bytes.size()));
    offsets.push_back(static_cast<std::uint32_t>(file.size()));
    crcs.push_back(crc);
    compressed_sizes.push_back(static_cast<std::uint32_t>(packed.size()));
    put32(file, 0x04034b50);
    put16(file, 20);
    put16(file, 0);
    put16(file, 8);  // deflated
    put32(file, 0);
    put32(file, crc);
    put32(file, static_cast<std::uint32_t>(packed.size()));
    put32(file, size);
    put16(file, static_cast<std::uint32_t>(entry.name.size()));
    put16(file, 0);
    file += entry.name;
    file += packed;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const std::size_t local = entry.local_of.value_or(i);
    const std::uint32_t size = entry.stated_size.value_or(static_cast<std::uint32_t>(entries[local].bytes.size()));
    put32(directory, 0x02014b50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, 8);
    put32(directory, 0);
    put32(directory, crcs[local]);
    put32(directory, compressed_sizes[local]);
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(entry.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offsets[local]);
    directory += entry.name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(file.size());
  file += directory;
  const std::uint32_t count = static_cast<std::uint32_t>(entries.size());
  if (count >= 0xFFFF) {
    // ZIP64 end records for a directory of more entries than the classic end record counts.
    const auto zip64_end = static_cast<std::uint64_t>(file.size());
    put32(file, 0x06064b50);
    put32(file, 44);
    put32(file, 0);
    put16(file, 45);
    put16(file, 45);
    put32(file, 0);
    put32(file, 0);
    put32(file, count);
    put32(file, 0);
    put32(file, count);
    put32(file, 0);
    put32(file, static_cast<std::uint32_t>(directory.size()));
    put32(file, 0);
    put32(file, directory_offset);
    put32(file, 0);
    put32(file, 0x07064b50);
    put32(file, 0);
    put32(file, static_cast<std::uint32_t>(zip64_end));
    put32(file, 0);
    put32(file, 1);
  }
  put32(file, 0x06054b50);
  put16(file, 0);
  put16(file, 0);
  put16(file, count >= 0xFFFF ? 0xFFFF : count);
  put16(file, count >= 0xFFFF ? 0xFFFF : count);
  put32(file, static_cast<std::uint32_t>(directory.size()));
  put32(file, directory_offset);
  put16(file, 0);
  write_slack_bytes(path, file);
}

// TMPDIR pointed at a folder of the test's own while it runs.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

inline std::string slack_json(const sjson& value) { return value.dump(); }

inline sjson slack_user(const std::string& id, const std::string& name, sjson extra = sjson::object()) {
  sjson user = {{"id", id}, {"team_id", "T1"}, {"name", name}, {"deleted", false}, {"real_name", name + " Real"}};
  user["profile"] = {{"display_name", ""}, {"real_name", name + " Profile"}, {"email", name + "@example.com"}};
  for (auto& [key, value] : extra.items()) user[key] = value;
  return user;
}

inline sjson slack_channel(const std::string& id, const std::string& name, sjson extra = sjson::object()) {
  sjson channel = {{"id", id}, {"name", name}, {"is_archived", false}, {"is_general", false}, {"members", sjson::array()}};
  channel["topic"] = {{"value", ""}, {"creator", ""}, {"last_set", 0}};
  channel["purpose"] = {{"value", ""}, {"creator", ""}, {"last_set", 0}};
  for (auto& [key, value] : extra.items()) channel[key] = value;
  return channel;
}

inline sjson slack_message(const std::string& ts, const std::string& user, const std::string& text,
                           sjson extra = sjson::object()) {
  sjson message = {{"type", "message"}, {"ts", ts}, {"user", user}, {"text", text}};
  for (auto& [key, value] : extra.items()) message[key] = value;
  return message;
}

}  // namespace venlox::import::fixtures
