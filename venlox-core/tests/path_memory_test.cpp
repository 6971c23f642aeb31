// net-paths.json reading and writing, path verdicts with back-off, connect budgets and
// alt-svc learning.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "venlox/core/net/alt_svc.hpp"
#include "venlox/core/net/path_memory.hpp"

namespace venlox::core::net {
namespace {

namespace fs = std::filesystem;

// The process id and the object's own address make the name, so test processes running side by
// side, and two of these alive at once, get different folders. The folder and all in it go when
// the object does.
struct TempDir {
  fs::path path = fs::temp_directory_path() / fs::path("venlox-pm-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_memory_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call reads it.
void write_file(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// 64 hex digits stand for a key of 32 bytes.
const std::string kKeyHex(64, 'a');
const std::string kEntry = R"({"verdict":"works","rtt_ms":12,"failures":0,"retry_at":0,"seen_at":5})";

TEST(PathMemoryFile, SaveThenLoadKeepsKeyEntriesAndExpiriesWithoutWhiteSpace) {
  TempDir dir;
  // The file doesn't exist yet, and loading still gives a usable memory with a key. It also
  // remembers the path, which is why saving takes no path of its own.
  PathMemory memory = load_path_memory(dir.path / "net-paths.json");
  memory.paths["k|https://a"] = PathEntry{PathVerdict::broken, 0, 3, 900, 100};
  memory.alt_svc["https://a"] = 1234;
  save_path_memory(memory);
  const std::string text = read_memory_file(dir.path / "net-paths.json");
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
  // The order of the members is fixed: key, then paths, then alt_svc.
  EXPECT_EQ(text.find("{\"key\":\""), 0u);
  EXPECT_LT(text.find("\"paths\""), text.find("\"alt_svc\""));
  EXPECT_FALSE(fs::exists(dir.path / "net-paths.json.tmp"));

  // The key must come back unchanged along with the entries; a load that could not read the file
  // would draw a new one and fail here.
  PathMemory again = load_path_memory(dir.path / "net-paths.json");
  EXPECT_EQ(again.key, memory.key);
  EXPECT_EQ(again.paths, memory.paths);
  EXPECT_EQ(again.alt_svc, memory.alt_svc);
}

TEST(PathMemoryFile, UpperCaseKeyLoadsAndIsWrittenLowerCase) {
  // Two digits make one byte, so AA is read as 0xAA; writing always uses lower case.
  auto memory = parse_path_memory(R"({"key":")" + std::string(64, 'A') + R"(","paths":{},"alt_svc":{}})");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->key[0], 0xAA);
  EXPECT_NE(path_memory_json(*memory).find(std::string(64, 'a')), std::string::npos);
}

// One bad member makes the whole text unusable, and no part of it is kept. Numbers must be whole
// and not negative, and rtt_ms must fit 32 bits: 4294967296 is 2^32, one too many. A repeated key
// is refused even when both values are the same.
TEST(PathMemoryFile, UnreadableFilesAreRefusedWhole) {
  const std::string good_paths = R"({"p":)" + kEntry + "}";
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"62-digit key", R"({"key":")" + std::string(62, 'a') + R"(","paths":{},"alt_svc":{}})"},
      {"non-hex key", R"({"key":")" + std::string(64, 'g') + R"(","paths":{},"alt_svc":{}})"},
      {"no alt_svc", R"({"key":")" + kKeyHex + R"(","paths":{}})"},
      {"bad verdict", R"({"key":")" + kKeyHex +
                          R"(","paths":{"p":{"verdict":"maybe","rtt_ms":1,"failures":0,"retry_at":0,"seen_at":1}},"alt_svc":{}})"},
      {"missing seen_at", R"({"key":")" + kKeyHex +
                              R"(","paths":{"p":{"verdict":"works","rtt_ms":1,"failures":0,"retry_at":0}},"alt_svc":{}})"},
      {"negative", R"({"key":")" + kKeyHex + R"(","paths":{},"alt_svc":{"o":-1}})"},
      {"fractional", R"({"key":")" + kKeyHex + R"(","paths":{},"alt_svc":{"o":1.5}})"},
      {"rtt too large", R"({"key":")" + kKeyHex +
                            R"(","paths":{"p":{"verdict":"works","rtt_ms":4294967296,"failures":0,"retry_at":0,"seen_at":1}},"alt_svc":{}})"},
      {"duplicate member", R"({"key":")" + kKeyHex + R"(","key":")" + kKeyHex + R"(","paths":{},"alt_svc":{}})"},
      {"trailing text", R"({"key":")" + kKeyHex + R"(","paths":{},"alt_svc":{}} x)"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_path_memory(c.text)) << c.why;
  // Unknown members are skipped at every level.
  EXPECT_TRUE(parse_path_memory(R"({"key":")" + kKeyHex + R"(","x":1,"paths":{"p":{"verdict":"works","rtt_ms":1,"failures":0,"retry_at":0,"seen_at":1,"y":[]}},"alt_svc":{}})"));
}

TEST(PathMemoryFile, BadFileStartsFreshAndLeavesTheFileAlone) {
  TempDir dir;
  const fs::path file = dir.path / "net-paths.json";
  write_file(file, "not json");
  PathMemory a = load_path_memory(file);
  PathMemory b = load_path_memory(file);
  EXPECT_NE(a.key, b.key);  // each start draws a new key
  EXPECT_TRUE(a.paths.empty() && a.alt_svc.empty());
  // Loading never repairs the file; the old text stays until something is saved.
  EXPECT_EQ(read_memory_file(file), "not json");
}

TEST(PathMemoryFile, SeventyEntriesLoadAndTheNextUpdatePrunesToSixtyFour) {
  PathMemory memory;
  // The entries are seen at 100 to 169, so p0 is the oldest and p69 the newest.
  for (int i = 0; i < 70; ++i) memory.paths["p" + std::to_string(i)] = PathEntry{.seen_at = std::uint64_t(100 + i)};
  auto loaded = parse_path_memory(path_memory_json(memory));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->paths.size(), 70u);
  // Parsing keeps all 70, since the limit is applied only on an update. The new entry makes 71,
  // and 71 - 64 = 7 of the oldest go: p0 to p6.
  record_h3_success(*loaded, "new", 5, 1000);
  EXPECT_EQ(loaded->paths.size(), 64u);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(loaded->paths.contains("p" + std::to_string(i))) << i;
  EXPECT_TRUE(loaded->paths.contains("new"));
}

TEST(PathMemoryFile, UnwritableFolderFailsSilently) {
  // /proc takes no new folders even from root, so this fails for every user, which a folder
  // without write permission would not.
  PathMemory memory{.path = "/proc/venlox-cannot-write/net-paths.json"};
  save_path_memory(memory);  // must neither throw nor crash
  EXPECT_FALSE(fs::exists(memory.path));
}

// The wait is 300 s doubled once per earlier failure: 8 give 300 * 256 = 76800, and 9 would give
// 153600 but are held at 86400. A count of 1000 checks that the doubling doesn't overflow before
// the limit applies.
TEST(PathVerdicts, BackoffDoublesFromFiveMinutesToOneDay) {
  const std::uint64_t expected[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 76800, 86400, 86400};
  for (std::uint32_t f = 0; f < std::size(expected); ++f) EXPECT_EQ(h3_backoff_seconds(f), expected[f]) << f;
  EXPECT_EQ(h3_backoff_seconds(1000), 86400u);
}

TEST(PathVerdicts, ConsecutiveFailuresThenASuccess) {
  PathMemory memory;
  const std::string key = "k";
  // The wait comes from the count before the failure, so the first one waits 300 s. By the tenth
  // the count is 9 and the limit of one day holds, which gives 1000 + 86400.
  for (int i = 0; i < 10; ++i) record_h3_failure(memory, key, 1000);
  EXPECT_EQ(memory.paths[key].failures, 10u);
  EXPECT_EQ(memory.paths[key].retry_at, 1000u + 86400u);
  EXPECT_EQ(memory.paths[key].verdict, PathVerdict::broken);

  // The return value tells the caller whether a save is worth it. A success clears the failures
  // and the retry time and stores the new round trip.
  EXPECT_TRUE(record_h3_success(memory, key, 42, 2000));  // verdict changes: save
  EXPECT_EQ(memory.paths[key], (PathEntry{PathVerdict::works, 42, 0, 0, 2000}));
  EXPECT_FALSE(record_h3_success(memory, key, 43, 2001));  // still works: memory only
  EXPECT_EQ(memory.paths[key].seen_at, 2001u);

  record_h3_failure(memory, key, 3000);  // a failure after a success starts again at 300 s
  EXPECT_EQ(memory.paths[key].failures, 1u);
  EXPECT_EQ(memory.paths[key].retry_at, 3300u);
}

// The second argument is the base budget. A working path never gets less than it: 50 ms stays at
// 400, 300 ms gets 1000, and 600 ms gets 1500. A broken path, or none on record, gets the base
// whatever its round trip.
TEST(PathVerdicts, ConnectBudgetFollowsTheMeasuredRoundTrip) {
  const struct {
    PathVerdict verdict;
    std::uint32_t rtt;
    std::uint64_t budget;
  } cases[] = {{PathVerdict::works, 50, 400},
               {PathVerdict::works, 300, 1000},
               {PathVerdict::works, 600, 1500},
               {PathVerdict::broken, 600, 400}};
  for (const auto& c : cases) {
    PathEntry e{.verdict = c.verdict, .rtt_ms = c.rtt};
    EXPECT_EQ(h3_connect_budget_ms(&e, 400), c.budget) << c.rtt;
  }
  EXPECT_EQ(h3_connect_budget_ms(nullptr, 400), 400u);
}

TEST(PathVerdicts, KeyIsLowerHexNetworkIdThenOrigin) {
  NetworkId id{};
  id[0] = 0xAB;
  id[15] = 0x01;
  // 16 bytes give 32 digits, each byte with its leading zero, then a bar and the origin. The same
  // origin on two networks therefore has two entries.
  EXPECT_EQ(path_memory_key(id, "https://x"), "ab000000000000000000000000000001|https://x");
}

// Only h3 on the same host and port counts. A max age that is missing or unreadable becomes one
// day (86400), and a large one is cut to 30 days (2592000). The parameter name ignores case, but
// the protocol name does not: H3 announces nothing. An age of 0 is still an announcement.
TEST(AltSvc, AlternativesAndMaxAges) {
  const struct {
    const char* value;
    std::uint16_t port;
    std::optional<std::uint64_t> max_age;  // nothing: not announced
  } cases[] = {
      {"h3=\":443\"; ma=3600", 443, 3600},
      {"h3=\":8443\"", 443, std::nullopt},
      {"h3=\"other.example:443\"", 443, std::nullopt},
      {"h3-29=\":443\", h3=\":443\"; ma=60", 443, 60},
      {"h2=\":443\", h3=\":443\"", 443, 86400},
      {"h3=\":443\"; ma=99999999", 443, 2592000},
      {"h3=\":443\"; ma=-5", 443, 86400},
      {"h3=\":443\"; ma=abc", 443, 86400},
      {"h3=\":443\"; ma=", 443, 86400},
      {"h3=\":443\"; MA=\"+7\"", 443, 7},
      {"h3=\":443\"; persist=1; ma=0", 443, 0},
      {"H3=\":443\"", 443, std::nullopt},
      {"h3", 443, std::nullopt},
  };
  for (const auto& c : cases) {
    auto meaning = parse_alt_svc(c.value, c.port);
    if (c.max_age) {
      // This has to be an ASSERT: std::get throws when the variant holds another alternative.
      ASSERT_TRUE(std::holds_alternative<AltSvcAnnounce>(meaning)) << c.value;
      EXPECT_EQ(std::get<AltSvcAnnounce>(meaning).max_age, *c.max_age) << c.value;
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(meaning)) << c.value;
    }
  }
  // The word clear is matched without regard to case or to spaces around it.
  EXPECT_TRUE(std::holds_alternative<AltSvcClear>(parse_alt_svc("  CLEAR ", 443)));
  // One byte outside ASCII makes the whole value count for nothing, though the part before it
  // reads well.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_alt_svc("h3=\":443\"; ma=5\x80", 443)));
}

TEST(AltSvc, OnlyChangesOfTheAnnouncedSetAskForASave) {
  PathMemory memory;
  const std::string origin = "https://api.example";
  // What is stored is the expiry, 1000 + 3600 = 4600.
  EXPECT_TRUE(apply_alt_svc(memory, origin, 443, "h3=\":443\"; ma=3600", 1000));
  EXPECT_TRUE(alt_svc_announced(memory, origin, 1000));
  // The return value follows which origins are stored, not their expiry: at 4600 the entry is
  // renewed to 4600 + 3600 = 8200, and the answer is still false.
  EXPECT_FALSE(apply_alt_svc(memory, origin, 443, "h3=\":443\"; ma=3600", 4600));  // refreshed in memory
  EXPECT_EQ(memory.alt_svc[origin], 8200u);
  EXPECT_FALSE(apply_alt_svc(memory, origin, 443, "garbage", 4600));
  // True here also shows that the unreadable value before it left the entry in place.
  EXPECT_TRUE(apply_alt_svc(memory, origin, 443, "Clear", 4700));
  EXPECT_FALSE(alt_svc_announced(memory, origin, 4700));
  EXPECT_FALSE(apply_alt_svc(memory, origin, 443, "clear", 4700));  // nothing to remove
  // ma=0: the entry exists (a save) but is not announced.
  EXPECT_TRUE(apply_alt_svc(memory, origin, 443, "h3=\":443\"; ma=0", 5000));
  // The expiry is 5000 + 0 = 5000. An entry counts only while its expiry is later than now, so
  // this one has run out at the moment it is stored.
  EXPECT_FALSE(alt_svc_announced(memory, origin, 5000));
}

}  // namespace
}  // namespace venlox::core::net
