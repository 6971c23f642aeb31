// The testbed's side of its room server: the record of where it listens, read again only
// when the room server wrote a new one; the admin calls, made only to a server showing the
// pinned certificate; and the book of issued participant identities, kept to a bound.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "testbed_fixture.hpp"
#include "venlox/testbed/room_identities.hpp"
#include "venlox/testbed/room_server.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;

// The file is the room server's start-up line: read back only with a port, whatever else a
// damaged file holds.
TEST(room_server_record, IsReadBackOnlyWithAPortAndNeverThrows) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  EXPECT_EQ(room_server_json(40001).dump(), R"({"port":40001,"url":"wss://127.0.0.1:40001"})");
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
    std::string url;
  } cases[] = {
      {R"({"port":40001,"url":"wss://127.0.0.1:40001"})", 40001, "wss://127.0.0.1:40001"},
      {R"({"port":1,"other":true})", 1, ""},
      {R"({"port":0,"url":"u"})", std::nullopt, ""},
      {R"({"port":65536})", std::nullopt, ""},
      {R"({"port":"40001"})", std::nullopt, ""},
      {R"({"url":"u"})", std::nullopt, ""},
      {R"({"port":40001,"url":5})", std::nullopt, ""},
      {R"([40001,"u"])", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.path() / kRoomServerFile, std::ios::binary | std::ios::trunc) << c.text;
    std::optional<RoomServerRecord> read;
    EXPECT_NO_THROW(read = read_room_server(dir.path())) << c.text;
    ASSERT_EQ(read.has_value(), c.port.has_value()) << c.text;
    if (!read) continue;
    EXPECT_EQ(read->port, *c.port) << c.text;
    EXPECT_EQ(read->url, c.url) << c.text;
  }
}

TEST(room_server_record, ReadAgainOnlyWhenTheRoomServerWroteANewOne) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  const auto file = dir.path() / kRoomServerFile;
  KeptRoomServerRecord kept;
  EXPECT_EQ(current_room_server(kept, dir.path()), std::nullopt) << "before the first start";

  ASSERT_TRUE(keep_room_server(dir.path(), 40001));
  ASSERT_TRUE(current_room_server(kept, dir.path()));
  EXPECT_EQ(current_room_server(kept, dir.path())->port, 40001);

  // The same file changed under the record (same size, time put back): what was read stays.
  const auto written = std::filesystem::last_write_time(file);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << room_server_json(40002).dump() << "\n";
  }
  std::filesystem::last_write_time(file, written);
  EXPECT_EQ(current_room_server(kept, dir.path())->port, 40001) << "the file is read once, not on every call";

  // A restart writes a new file: its port is taken.
  ASSERT_TRUE(keep_room_server(dir.path(), 40003));
  auto again = current_room_server(kept, dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, 40003);
  EXPECT_EQ(again->url, "wss://127.0.0.1:40003");

  std::filesystem::remove(file);
  EXPECT_EQ(current_room_server(kept, dir.path()), std::nullopt) << "gone with its file";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "{not json";
  }
  EXPECT_EQ(current_room_server(kept, dir.path()), std::nullopt);
  ASSERT_TRUE(keep_room_server(dir.path(), 40004));
  EXPECT_EQ(current_room_server(kept, dir.path())->port, 40004) << "an unreadable file is not kept as read";
}

std::expected<nlohmann::json, std::string> call_now(RoomServerCall call) {
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, call_room_server(std::move(call), "/twirp/livekit.RoomService/ListRooms",
                                                           nlohmann::json::object()),
                                      boost::asio::use_future);
  io.run();
  return answer.get();
}

TEST(room_server_call, OnlyAServerShowingThePinnedCertificateIsCalled) {
  InProcessTestbed testbed;
  testbed.run();
  // The testbed's own HTTPS port shows the certificate the room server shares with it.
  RoomServerCall call{.port = testbed.server().https_port(), .secret = crypto::Bytes(32, 7),
                      .certificate_sha256 = testbed.server().tls_identity().certificate_sha256};
  auto pinned = call_now(call);
  ASSERT_FALSE(pinned) << "the testbed itself has no room service";
  EXPECT_TRUE(pinned.error().starts_with("the room server answered ")) << pinned.error();

  call.certificate_sha256[0] ^= 0x01;
  auto other = call_now(call);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().starts_with("TLS with the room server")) << other.error();
}

// Calls that keep their connections go over one connection, one after the other, as long as
// the server keeps it open; a call to another port (a room server started again elsewhere)
// drops the connection kept to the old one.
TEST(room_server_call, KeptConnectionsCarryTheNextCalls) {
  InProcessTestbed testbed;
  testbed.run();
  boost::asio::io_context io;
  RoomServerConnections kept;  // after `io`: its sockets go before their context
  const RoomServerCall call{.port = testbed.server().https_port(), .secret = crypto::Bytes(32, 7),
                            .certificate_sha256 = testbed.server().tls_identity().certificate_sha256,
                            .kept = &kept};
  std::vector<std::string> errors;
  std::vector<const RoomServerConnection*> idle_after;
  auto one_call = [&](RoomServerCall asked) -> boost::asio::awaitable<void> {
    auto calling = call_room_server(std::move(asked), "/twirp/livekit.RoomService/ListRooms", nlohmann::json::object());
    auto answer = co_await std::move(calling);
    errors.push_back(answer ? std::string("answered") : answer.error());
    idle_after.push_back(kept.idle.size() == 1 ? kept.idle.front().get() : nullptr);
  };
  auto run_calls = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) co_await one_call(call);
    RoomServerCall other_pin = call;  // a kept connection was checked against the other pin only
    other_pin.certificate_sha256[0] ^= 0x01;
    co_await one_call(other_pin);
    RoomServerCall elsewhere = call;
    elsewhere.port = 1;  // nobody listens there
    co_await one_call(elsewhere);
  };
  auto done = boost::asio::co_spawn(io, run_calls(), boost::asio::use_future);
  io.run();
  done.get();
  ASSERT_EQ(errors.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(errors[i].starts_with("the room server answered 404")) << errors[i];
  EXPECT_TRUE(errors[3].starts_with("TLS with the room server")) << "the kept connection does not carry it: " << errors[3];
  EXPECT_TRUE(errors[4].starts_with("the room server is not reachable")) << errors[4];
  ASSERT_NE(idle_after[0], nullptr) << "the first call's connection is kept";
  EXPECT_EQ(idle_after[1], idle_after[0]) << "and carries the second call";
  EXPECT_EQ(idle_after[2], idle_after[0]) << "and the third";
  EXPECT_TRUE(kept.idle.empty()) << "a connection to another port is not kept for this one";
}

core::ResolvedIdentity identity_of(const std::string& identity, const std::string& user) {
  return core::ResolvedIdentity{.identity = identity, .user_id = user, .name = user, .kind = "realtime"};
}

TEST(room_identity_book, KeepsTheMostRecentlyUsedIdentitiesUpToItsLimit) {
  DsWorld world;
  world.room_identities["seeded"] = identity_of("seeded", "u-seed");
  for (const char* id : {"d-a", "d-b", "d-c"}) remember_room_identity(world, identity_of(id, "u-1"), "g1", 3);
  // A lookup is a use; one for another room is not.
  ASSERT_NE(resolve_room_identity(world, "d-a", "g1"), nullptr);
  EXPECT_EQ(resolve_room_identity(world, "d-b", "g2"), nullptr) << "issued for g1";
  remember_room_identity(world, identity_of("d-d", "u-2"), "g2", 3);

  struct Case {
    const char* identity;
    const char* room;
    const char* user;  // none: not answered
  };
  const Case cases[] = {
      {"d-a", "g1", "u-1"}, {"d-b", "g1", nullptr}, {"d-c", "g1", "u-1"},
      {"d-d", "g2", "u-2"}, {"d-d", "g1", nullptr}, {"seeded", "any", "u-seed"},
  };
  for (const auto& c : cases) {
    const auto* found = resolve_room_identity(world, c.identity, c.room);
    if (c.user == nullptr) {
      EXPECT_EQ(found, nullptr) << c.identity << " in " << c.room;
    } else {
      ASSERT_NE(found, nullptr) << c.identity << " in " << c.room;
      EXPECT_EQ(found->user_id, c.user) << c.identity;
    }
  }
  EXPECT_EQ(world.identity_rooms.size(), 3u);
  EXPECT_EQ(world.identity_uses.size(), 3u);
  EXPECT_EQ(world.room_identities.size(), 4u) << "three issued and the seeded one";

  // Many more tokens later the book is still bounded, by the default limit too.
  for (int i = 0; i < 50; ++i) remember_room_identity(world, identity_of("d-n" + std::to_string(i), "u-3"), "g3", 3);
  EXPECT_EQ(world.identity_rooms.size(), 3u);
  EXPECT_EQ(resolve_room_identity(world, "d-n48", "g3")->user_id, "u-3");
  EXPECT_EQ(resolve_room_identity(world, "d-n46", "g3"), nullptr);
  DsWorld big;
  for (std::size_t i = 0; i < kMaxRoomIdentities + 10; ++i)
    remember_room_identity(big, identity_of("d-" + std::to_string(i), "u"), "g");
  EXPECT_EQ(big.identity_rooms.size(), kMaxRoomIdentities);
  EXPECT_EQ(big.room_identities.size(), kMaxRoomIdentities);
}

TEST(room_identity_book, UsesAreKeptWithTheWorld) {
  DsWorld world;
  for (const char* id : {"d-a", "d-b", "d-c"}) remember_room_identity(world, identity_of(id, "u-1"), "g1", 3);
  ASSERT_NE(resolve_room_identity(world, "d-a", "g1"), nullptr);
  auto restored = world_from_json(nlohmann::json::parse(world_to_json(world).dump()));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->identity_uses, world.identity_uses);
  EXPECT_EQ(restored->next_identity_use, world.next_identity_use);
  // After the restart the least recently used one (d-b) is the one to go.
  remember_room_identity(*restored, identity_of("d-d", "u-1"), "g1", 3);
  EXPECT_EQ(resolve_room_identity(*restored, "d-b", "g1"), nullptr);
  EXPECT_NE(resolve_room_identity(*restored, "d-a", "g1"), nullptr);
}

}  // namespace
}  // namespace venlox::testbed
