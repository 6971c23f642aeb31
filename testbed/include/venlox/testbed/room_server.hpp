#pragma once
// What the testbed and its room server (venlox-testbed-sfu) share through the state folder:
// the room server's kept port ("sfu.json", written by the room server at every start) and
// its admin calls, authenticated with a token signed under the shared room key and sent
// over TLS to the testbed's own certificate, pinned by its digest.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/api/wire_record.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::testbed {

inline constexpr std::string_view kRoomServerFile = "sfu.json";

struct RoomServerRecord {
  std::uint16_t port = 0;
  std::string url;  // "wss://127.0.0.1:<port>"; empty when the file names none
};
const api::WireRecord<RoomServerRecord>& wire_record(std::type_identity<RoomServerRecord>);

// Nothing before the room server's first start, or when the file does not read as the record
// with a port other than 0.
std::optional<RoomServerRecord> read_room_server(const std::filesystem::path& state_dir);

// The room server's record as last read, read again only when the file is another one (the
// room server rewrites it whole at every start, maybe on another port) or not read yet.
struct KeptRoomServerRecord {
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t size = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  std::optional<FileStamp> stamp;  // none: no file seen yet
  std::optional<RoomServerRecord> record;
};
std::optional<RoomServerRecord> current_room_server(KeptRoomServerRecord& kept, const std::filesystem::path& state_dir);
nlohmann::ordered_json room_server_json(std::uint16_t port);
std::expected<void, std::string> keep_room_server(const std::filesystem::path& state_dir, std::uint16_t port);

// A short-lived token with the "roomAdmin" grant.
std::string livekit_admin_token(crypto::ByteView secret, std::chrono::system_clock::time_point now);

// Connections to the room server kept open between calls: the testbed tells a room of nearly
// every change, and a TLS handshake for each notice cost more than the notice. Only idle ones
// are here; a call takes one (or opens one) and gives it back once its answer was read whole
// and the room server keeps the connection open. One owner's calls run on one thread.
struct RoomServerConnection;
struct RoomServerConnections {
  std::vector<std::shared_ptr<RoomServerConnection>> idle;
};
inline constexpr std::size_t kMostIdleRoomServerConnections = 4;

struct RoomServerCall {
  std::uint16_t port = 0;
  crypto::Bytes secret;
  std::array<std::uint8_t, 32> certificate_sha256{};
  RoomServerConnections* kept = nullptr;  // none: a connection for this call alone
};
// POSTs `body` to `path` of the room server and answers its JSON answer; an error text when
// the room server cannot be reached, is not the expected one, or answers other than 200. A
// kept connection the room server closed while it was idle is replaced by a new one, once.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> call_room_server(RoomServerCall call,
                                                                                    std::string path,
                                                                                    nlohmann::json body);

}  // namespace venlox::testbed
