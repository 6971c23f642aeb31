#pragma once
// Matrix room exports written by the tests in the layout a Matrix client's JSON chat export
// uses: "export.json" with "room_name", "topic" and the room's events under "messages", and
// the media folders "images", "videos", "audio", "files" and "stickers" beside it; as a
// folder, a ZIP (with a prefix), or a hostile ZIP laid out byte by byte. Nothing here is taken
// from a real export.
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "slack_export_writer.hpp"
#include "venlox/import/matrix_export.hpp"

namespace venlox::import::fixtures {

using mjson = nlohmann::ordered_json;

inline mjson mx_event(const std::string& id, const std::string& sender, std::uint64_t ts, const std::string& type,
                      mjson content = mjson::object(), mjson extra = mjson::object()) {
  mjson out = {{"event_id", id}, {"room_id", "!room:example.org"}, {"sender", sender},
               {"origin_server_ts", ts}, {"type", type}, {"content", std::move(content)}};
  for (auto& [key, value] : extra.items()) out[key] = value;
  return out;
}

inline mjson mx_text(const std::string& id, const std::string& sender, std::uint64_t ts, const std::string& body,
                     mjson more = mjson::object()) {
  mjson content = {{"msgtype", "m.text"}, {"body", body}};
  for (auto& [key, value] : more.items()) content[key] = value;
  return mx_event(id, sender, ts, "m.room.message", std::move(content));
}

inline mjson mx_member(const std::string& user, std::uint64_t ts, const std::string& membership,
                       const std::string& display_name = "") {
  mjson content = {{"membership", membership}};
  if (!display_name.empty()) content["displayname"] = display_name;
  return mx_event("$member-" + user + std::to_string(ts), user, ts, "m.room.member", std::move(content),
                  {{"state_key", user}});
}

inline std::string mx_export(const std::string& room_name, const std::string& topic, const std::vector<mjson>& events) {
  return mjson{{"room_name", room_name}, {"topic", topic}, {"messages", events}}.dump();
}

// The events as the interpretation receives them (decoded as the reader decodes them).
inline std::vector<MatrixEvent> mx_decoded(const std::vector<mjson>& events) {
  std::vector<MatrixEvent> out;
  for (const mjson& event : events) {
    auto decoded = api::read_wire_text<MatrixEvent>(event.dump());
    EXPECT_TRUE(decoded.has_value()) << event.dump();
    if (decoded) out.push_back(std::move(*decoded));
  }
  return out;
}

// An export folder: "export.json" and the media files, by their names below the folder.
inline void write_matrix_folder(const std::filesystem::path& root, const std::string& export_json, const SlackFiles& media = {}) {
  write_slack_bytes(root / "export.json", export_json);
  for (const auto& [name, bytes] : media) write_slack_bytes(root / name, bytes);
}

// A file of `size` bytes that holds nothing but `head` and a hole: no disk space, no time.
inline void write_sparse_file(const std::filesystem::path& path, const std::string& head, std::uint64_t size) {
  write_slack_bytes(path, head);
  std::filesystem::resize_file(path, size);
}

// `count` spaces deflated in pieces, so that the bytes are never held, and their checksum.
struct DeflatedBytes {
  std::string packed;
  std::uint32_t crc = 0;
};
inline DeflatedBytes deflated_spaces(std::uint64_t count) {
  DeflatedBytes out;
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string piece(1 << 20, ' ');
  std::string buffer(1 << 16, '\0');
  std::uint64_t left = count;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    out.crc = static_cast<std::uint32_t>(crc32(out.crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(take)));
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream.avail_in = static_cast<uInt>(take);
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      out.packed.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return out;
}

// A ZIP of one deflated entry whose directory states `stated` as its size, true or not.
inline void write_single_entry_zip(const std::filesystem::path& path, const std::string& name, const DeflatedBytes& data,
                                   std::uint32_t stated) {
  std::string file;
  const auto header = [&](std::string& to, bool central) {
    put32(to, central ? 0x02014b50 : 0x04034b50);
    if (central) put16(to, 20);
    put16(to, 20);
    put16(to, 0);
    put16(to, 8);
    put32(to, 0);
    put32(to, data.crc);
    put32(to, static_cast<std::uint32_t>(data.packed.size()));
    put32(to, stated);
    put16(to, static_cast<std::uint32_t>(name.size()));
    put16(to, 0);
    if (central) {
      put16(to, 0);
      put16(to, 0);
      put16(to, 0);
      put32(to, 0);
      put32(to, 0);
    }
    to += name;
  };
  header(file, false);
  file += data.packed;
  const auto directory_offset = static_cast<std::uint32_t>(file.size());
  std::string directory;
  header(directory, true);
  file += directory;
  put32(file, 0x06054b50);
  put16(file, 0);
  put16(file, 0);
  put16(file, 1);
  put16(file, 1);
  put32(file, static_cast<std::uint32_t>(directory.size()));
  put32(file, directory_offset);
  put16(file, 0);
  write_slack_bytes(path, file);
}

}  // namespace venlox::import::fixtures
