// Guard pins: which pins survive a connect (age, admission, certificate), how fresh guards
// are drawn (regions the surviving pin does not cover first), and when the file is written:
// created private with version 1, rewritten in place only when the list changes (the last
// change last when connects change it at once), never for single-hop pools, and a foreign
// version overwritten at the next change.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "overlay_documents.hpp"
#include "scratch_dir.hpp"
#include "venlox/core/files.hpp"
#include "venlox/engine/overlay/guard_pins.hpp"

namespace venlox::engine::overlay {
namespace {

using testing::fake_cert;

// The clock every test hands in, so that pin ages are exact and do not depend on when the tests
// run.
constexpr std::int64_t kPinNow = 1'800'000'000;

// The `cert` number stands for the relay's certificate: two relays with the same address but
// different numbers count as different for a pin.
relay::PoolRelay pool_relay(std::string addr, std::uint8_t cert, std::string region = {}) {
  return {.addr = std::move(addr), .region = std::move(region), .parked_at = {}, .cert = fake_cert(cert), .is_peer = false};
}

// The candidate list that admits every relay; candidates and chosen guards are both indexes into
// the relay vector, not relays.
std::vector<std::size_t> all_of(const std::vector<relay::PoolRelay>& relays) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < relays.size(); ++i) out.push_back(i);
  return out;
}

// Draws in the order given, so a test knows which relay the shuffle brings forward.
GuardDraw scripted_draw(std::deque<std::size_t> picks) {
  // The queue is shared, so copies of the returned function go on through one script instead of
  // each starting it again.
  auto shared = std::make_shared<std::deque<std::size_t>>(std::move(picks));
  return [shared](std::size_t below) {
    // A script that has run out draws 0, so `scripted_draw({})` gives the same fixed choice on
    // every call.
    if (shared->empty()) return std::size_t{0};
    // The remainder keeps a scripted pick inside the range asked for, 5 below 3 giving 2; `below`
    // must not be 0 here.
    const std::size_t pick = shared->front() % below;
    shared->pop_front();
    return pick;
  };
}

// Builds the pin that selection should hold for a relay, with the hash taken from its current
// certificate, so whole pins can be compared.
PinnedGuard pin_of(const relay::PoolRelay& relay, std::int64_t pinned_at) {
  return {.addr = relay.addr, .cert_sha256_b64 = cert_sha256_b64(relay.cert), .pinned_at = pinned_at};
}

class GuardPins : public ::testing::Test {
 protected:
  // Named after the running test, so no test finds another's guard file.
  std::filesystem::path dir = venlox::testing::scratch_dir("overlay", ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::path file = dir / "server" / "overlay-guards.json";

  std::vector<relay::PoolRelay> relays = {pool_relay("198.18.0.2:4433", 2), pool_relay("198.18.0.3:4433", 3),
                                          pool_relay("198.18.0.4:4433", 4)};

  // Writes pins through the real writer and then patches the version, since the writer itself puts
  // out version 1 only.
  void write_pins(std::uint32_t version, const std::vector<PinnedGuard>& pins) {
    std::string text = write_guard_file(pins);
    // The 12 characters are `"version": 1` exactly as the writer spaces it; if that spacing
    // changed, `find` would miss and `replace` would throw.
    if (version != 1) text.replace(text.find("\"version\": 1"), 12, "\"version\": " + std::to_string(version));
    std::filesystem::create_directories(file.parent_path());
    // A fatal failure here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(core::write_private_file(file, text));
  }
  // Uses EXPECT because a fatal assertion cannot return from a function with a result; on failure
  // the caller gets an empty record to compare instead of a crash.
  GuardFile read_file() {
    auto text = core::read_file_text(file);
    EXPECT_TRUE(text) << "no guard file";
    auto parsed = parse_guard_file(text ? *text : std::string("{}"));
    EXPECT_TRUE(parsed) << "unreadable guard file";
    return parsed ? *parsed : GuardFile{};
  }
};

TEST_F(GuardPins, NoFilePinsTwoRelaysInAPrivateFileOfVersionOne) {
  GuardState state(file);
  // This state has no scripted draw, so the expectations below follow the returned indexes and
  // don't name particular relays.
  const auto guards = select_guards(state, all_of(relays), relays, kPinNow);
  ASSERT_EQ(guards.size(), 2u);
  EXPECT_NE(guards[0], guards[1]);
  const GuardFile written = read_file();
  EXPECT_EQ(written.version, 1u);
  ASSERT_EQ(written.guards.size(), 2u);
  EXPECT_EQ(written.guards[0], pin_of(relays[guards[0]], kPinNow));
  EXPECT_EQ(written.guards[1], pin_of(relays[guards[1]], kPinNow));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The fixture does not make this directory, so its mode shows how the write created it.
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // No temporary file beside the pins.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(GuardPins, WrittenFormIsIndentedByTwoWithoutATrailingNewline) {
  EXPECT_EQ(write_guard_file({}), "{\n  \"version\": 1,\n  \"guards\": []\n}");
  EXPECT_EQ(write_guard_file({PinnedGuard{.addr = "a:1", .cert_sha256_b64 = "h=", .pinned_at = 5}}),
            "{\n  \"version\": 1,\n  \"guards\": [\n    {\n      \"addr\": \"a:1\",\n      \"cert_sha256_b64\": \"h=\",\n"
            "      \"pinned_at\": 5\n    }\n  ]\n}");
}

TEST_F(GuardPins, PinsExpireAtThirtyDays) {
  struct Case {
    const char* name;
    std::int64_t age;
    bool kept;
  };
  // The limit is 30 * 86,400 = 2,592,000 seconds and is exclusive: a pin one second younger stays,
  // a pin of exactly that age goes.
  const std::vector<Case> cases = {
      {"29 d 23 h", 29 * 86'400 + 23 * 3'600, true},
      {"30 d less one second", 2'592'000 - 1, true},
      {"exactly 30 d", 2'592'000, false},
      {"a year", 365 * 86'400, false},
  };
  for (const auto& c : cases) {
    write_pins(1, {pin_of(relays[0], kPinNow - c.age), pin_of(relays[1], kPinNow - c.age)});
    // A new state for each row makes the selection read the file just written and not pins held
    // from the row before.
    GuardState state(file, scripted_draw({}));
    const auto guards = select_guards(state, all_of(relays), relays, kPinNow);
    const GuardFile after = read_file();
    ASSERT_EQ(after.guards.size(), 2u) << c.name;
    // A replacement is stamped with `kPinNow`, so an old stamp still in place proves that the pin
    // was kept and not drawn anew.
    EXPECT_EQ(after.guards[0].pinned_at == kPinNow - c.age, c.kept) << c.name;
    if (c.kept) { EXPECT_EQ(guards, (std::vector<std::size_t>{0, 1})) << c.name; }
  }
}

TEST_F(GuardPins, AChangedCertificateLosesItsPin) {
  write_pins(1, {pin_of(relays[0], kPinNow - 60), pin_of(relays[1], kPinNow - 60)});
  auto rotated = relays;
  // The address stays the same, so the pin can only be lost through its certificate hash.
  rotated[0].cert = fake_cert(99);
  GuardState state(file, scripted_draw({}));
  const auto guards = select_guards(state, all_of(rotated), rotated, kPinNow);
  ASSERT_EQ(guards.size(), 2u);
  EXPECT_EQ(guards[0], 1u);  // the surviving pin comes first
  const GuardFile after = read_file();
  EXPECT_EQ(after.guards[0], pin_of(rotated[1], kPinNow - 60));
  EXPECT_EQ(after.guards[1].pinned_at, kPinNow);
  // Relay 0 may be drawn again, but only under its new certificate; the hash of the old one must
  // not come back.
  EXPECT_NE(after.guards[1].cert_sha256_b64, cert_sha256_b64(fake_cert(2)));
}

TEST_F(GuardPins, AGuardNoLongerAdmittedIsReplacedInTheSameConnect) {
  write_pins(1, {pin_of(relays[0], kPinNow - 60), pin_of(relays[1], kPinNow - 60)});
  GuardState state(file, scripted_draw({}));
  // Relay 0 is revoked: the pool leaves it out of the candidates.
  const auto guards = select_guards(state, {1, 2}, relays, kPinNow);
  // Relay 1 keeps its pin and comes first; relay 2 is the only candidate left, so the draw has no
  // say in the result.
  EXPECT_EQ(guards, (std::vector<std::size_t>{1, 2}));
  const GuardFile after = read_file();
  EXPECT_EQ(after.guards[0].addr, "198.18.0.3:4433");
  EXPECT_EQ(after.guards[1].addr, "198.18.0.4:4433");
}

TEST_F(GuardPins, TheNewGuardAvoidsTheSurvivingPinsRegion) {
  const std::vector<relay::PoolRelay> regional = {pool_relay("198.18.0.2:4433", 2, "A"), pool_relay("198.18.0.3:4433", 3, "A"),
                                                  pool_relay("198.18.0.4:4433", 4, "B"), pool_relay("198.18.0.5:4433", 5)};
  // Every shuffle the draws can make: the new pin is B's or the region-less relay, never A's.
  std::set<std::string> drawn;
  // Three relays remain beside the pinned one, so picks below 3 and then below 2 cover all 3 * 2 =
  // 6 orders.
  for (std::size_t first = 0; first < 3; ++first) {
    for (std::size_t second = 0; second < 2; ++second) {
      // Written again each round, because the selection before it added a second pin to the file.
      write_pins(1, {pin_of(regional[0], kPinNow - 60)});
      GuardState state(file, scripted_draw({first, second}));
      const auto guards = select_guards(state, all_of(regional), regional, kPinNow);
      ASSERT_EQ(guards.size(), 2u);
      EXPECT_EQ(guards[0], 0u);
      drawn.insert(regional[guards[1]].addr);
    }
  }
  EXPECT_EQ(drawn, (std::set<std::string>{"198.18.0.4:4433", "198.18.0.5:4433"}));
}

TEST_F(GuardPins, AFileOfAnotherVersionIsIgnoredAndOverwritten) {
  // At 60 seconds old these pins would survive in a version 1 file, so the fresh stamps expected
  // below can only come from the version being refused.
  write_pins(2, {pin_of(relays[0], kPinNow - 60), pin_of(relays[1], kPinNow - 60)});
  // Opens the mode up first, so that 0600 afterwards must be the rewrite's doing.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  GuardState state(file, scripted_draw({}));
  select_guards(state, all_of(relays), relays, kPinNow);
  const GuardFile after = read_file();
  EXPECT_EQ(after.version, 1u);
  ASSERT_EQ(after.guards.size(), 2u);
  EXPECT_EQ(after.guards[0].pinned_at, kPinNow);
  // Rewritten in place, and private again whatever its mode was.
  struct stat rewritten {};
  ASSERT_EQ(::stat(file.c_str(), &rewritten), 0);
  EXPECT_EQ(rewritten.st_ino, before.st_ino) << "the pins were written to a new file";
  EXPECT_EQ(rewritten.st_mode & 0777, 0600u);
}

// Connects that change the pins at once write one after another: the file always parses and
// ends with the list the last change left cached.
TEST_F(GuardPins, ConcurrentChangesLeaveTheLastListInTheFile) {
  std::vector<relay::PoolRelay> many;
  for (std::uint8_t i = 0; i < 8; ++i) many.push_back(pool_relay(fmt::format("198.18.0.{}:4433", 10 + i), 10 + i));
  // One state for all the threads: its cached pins and its file are what the calls compete for.
  GuardState state(file);
  std::vector<std::thread> connects;
  for (std::size_t t = 0; t < 4; ++t) {
    connects.emplace_back([&, t] {
      // Each round admits a different pair of relays, so every call changes the pins.
      for (std::size_t round = 0; round < 50; ++round) {
        const std::size_t first = (t + round) % many.size();
        // Neighbouring relays, wrapping at the end: thread 3 in round 6 has (3 + 6) % 8 = 1 and
        // admits 1 and 2, while a first of 7 admits 7 and 0.
        const std::vector<std::size_t> admitted{first, (first + 1) % many.size()};
        select_guards(state, admitted, many, kPinNow);
      }
    });
  }
  // All connects must have ended before the file is read, or a later write could part it from the
  // cached list.
  for (auto& connect : connects) connect.join();
  const GuardFile final_file = read_file();
  // `pins` is read under the state's mutex, as it is shared between connects.
  std::lock_guard lock(state.mutex);
  ASSERT_TRUE(state.pins);
  EXPECT_EQ(final_file.guards, *state.pins);
}

TEST_F(GuardPins, UnchangedPinsLeaveTheFileUntouched) {
  write_pins(1, {pin_of(relays[0], kPinNow - 60), pin_of(relays[1], kPinNow - 60)});
  // A file the program would never write: any rewrite would change these bytes.
  const std::string marked = *core::read_file_text(file) + "\n";
  ASSERT_TRUE(core::write_private_file(file, marked));
  GuardState state(file, scripted_draw({}));
  // The time moves on by a second with each connect, so a selection that restamped live pins would
  // change the file.
  for (int connect = 0; connect < 3; ++connect)
    EXPECT_EQ(select_guards(state, all_of(relays), relays, kPinNow + connect), (std::vector<std::size_t>{0, 1}));
  // The writer ends without a newline, so even a rewrite of the same pins would lose the added one
  // and fail here.
  EXPECT_EQ(*core::read_file_text(file), marked);
}

TEST_F(GuardPins, ThreeLivePinsAreAllGuardsAndAMalformedFileCountsAsNone) {
  write_pins(1, {pin_of(relays[0], kPinNow - 60), pin_of(relays[1], kPinNow - 60), pin_of(relays[2], kPinNow - 60)});
  GuardState three(file, scripted_draw({}));
  // Two is the number drawn up to, not a ceiling: a third live pin is kept and returned as well.
  EXPECT_EQ(select_guards(three, all_of(relays), relays, kPinNow), (std::vector<std::size_t>{0, 1, 2}));

  // The entry has no certificate hash and no time, so the file does not parse; it then counts as
  // having no pins, and two fresh ones replace it.
  ASSERT_TRUE(core::write_private_file(file, std::string(R"({"version":1,"guards":[{"addr":"x"}]})")));
  GuardState broken(file, scripted_draw({}));
  EXPECT_EQ(select_guards(broken, all_of(relays), relays, kPinNow).size(), 2u);
  EXPECT_EQ(read_file().guards.size(), 2u);
}

TEST_F(GuardPins, ParserAcceptsTheArrayFormAndRefusesDuplicateKeys) {
  // In the array form position stands for the key: version then guards, and within a guard
  // address, hash and time.
  auto array_form = parse_guard_file(R"([1, [["a:1", "h=", 5]]])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->guards.at(0), (PinnedGuard{.addr = "a:1", .cert_sha256_b64 = "h=", .pinned_at = 5}));
  EXPECT_FALSE(parse_guard_file(R"({"version":1,"version":1})"));
  // A pin without `pinned_at` is refused, unlike a file without a version or guards, which reads
  // as version 0 with an empty list.
  EXPECT_FALSE(parse_pinned_guard(R"({"addr":"a:1","cert_sha256_b64":"h="})"));
  auto defaults = parse_guard_file(R"({"extra":true})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->version, 0u);
  EXPECT_TRUE(defaults->guards.empty());
}

}  // namespace
}  // namespace venlox::engine::overlay
