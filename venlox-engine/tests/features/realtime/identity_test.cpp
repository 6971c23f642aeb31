// Participant identities: the forms that name a user, the client identity derived from an
// opaque one, and the cache that asks the service once per (room, identity).
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "venlox/core/runtime.hpp"
#include "venlox/engine/realtime/identity.hpp"

namespace venlox::engine::realtime {
namespace {

namespace asio = boost::asio;

// An absent word and an unknown word are different cases: no word means Voice, while an empty or
// unknown one means Plain. The comparison respects case, so "Voice" is unknown.
TEST(realtime_identity, KindWords) {
  struct Case {
    std::optional<std::string> word;
    IdentityKind kind;
  };
  for (const Case& c : {Case{"voice", IdentityKind::Voice}, Case{"view", IdentityKind::View}, Case{"Voice", IdentityKind::Plain},
                        Case{"realtime", IdentityKind::Plain}, Case{"", IdentityKind::Plain},
                        Case{std::nullopt, IdentityKind::Voice}}) {
    EXPECT_EQ(identity_kind(c.word), c.kind) << c.word.value_or("<absent>");
  }
}

TEST(realtime_identity, ClientIdentityForms) {
  struct Case {
    std::string identity;
    IdentityKind kind;
    std::string expected;
  };
  // Fifteen characters of two bytes each. The tag is cut to twelve characters, which is 24 bytes
  // here; a limit counted in bytes would keep six, or split a character when the limit is odd.
  const std::string fifteen_e = [] {
    std::string s = "v-";
    for (int i = 0; i < 15; ++i) s += "\xc3\xa9";
    return s;
  }();
  std::string twelve_e;
  for (int i = 0; i < 12; ++i) twelve_e += "\xc3\xa9";
  // The tag is what remains after the first two characters, with colons removed and cut to twelve
  // characters: "v-abcdefghijklmnop" gives "abcdefghijkl" and "d-a:b" gives "ab". Colons have to
  // go because a colon separates the user from the tag. When nothing remains, "x" takes its place,
  // so the tag is not empty.
  const Case cases[] = {
      {"v-abcdefghijklmnop", IdentityKind::Voice, "voice-u1:abcdefghijkl"},
      {"d-a:b", IdentityKind::View, "u1:ab:view"},
      {"d-", IdentityKind::Plain, "u1:x"},
      {"d", IdentityKind::Plain, "u1:x"},
      {"v-::::", IdentityKind::Plain, "u1:x"},
      {"w-abc", IdentityKind::Plain, "u1:abc"},
      {fifteen_e, IdentityKind::Plain, "u1:" + twelve_e},
      // The prefix is two characters, not two bytes.
      {"\xc3\xa9\xc3\xa9zz", IdentityKind::Plain, "u1:zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_identity("u1", c.identity, c.kind), c.expected) << c.identity;
}

TEST(realtime_identity, UsersNamedByIdentities) {
  struct Case {
    std::string identity;
    std::string own;
    std::optional<std::string> user;   // user_id_from_identity
    std::optional<std::string> other;  // other_user_of_identity
  };
  // An empty user before the colon shows how the two functions differ: the first answers an empty
  // text, the second answers nobody. The second also answers nobody for the viewer's own identity,
  // so "voice-u1:ab" names u1 to u2 but nothing to u1.
  const Case cases[] = {
      {"voice-u1:ab", "u1", "u1", std::nullopt},
      {"voice-u1:ab", "u2", "u1", "u1"},
      {"u3:ab:view", "u1", "u3", "u3"},
      {"u3", "u1", "u3", "u3"},
      {"server", "u1", std::nullopt, std::nullopt},
      {"venlox-ds", "u1", std::nullopt, std::nullopt},
      {"venlox-backend", "u1", std::nullopt, std::nullopt},
      {"d-0011223344556677", "u1", std::nullopt, std::nullopt},
      {"v-x", "u1", std::nullopt, std::nullopt},
      {"w-x", "u1", std::nullopt, std::nullopt},
      {":tag", "u1", "", std::nullopt},
      {"voice-:tag", "u1", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_id_from_identity(c.identity), c.user) << c.identity;
    EXPECT_EQ(other_user_of_identity(c.identity, c.own), c.other) << c.identity << " seen by " << c.own;
  }
}

// A service stand-in that records what it was asked and answers from a table or fails.
struct FakeService {
  // One element per request, with duplicates as received, so its size is the number of requests
  // made.
  std::vector<std::vector<std::string>> asked;
  std::vector<core::ResolvedIdentity> known;
  bool failing = false;

  IdentityLookup lookup() {
    // The closure keeps a pointer to this object, so the service has to outlive the lookups it
    // hands out.
    return [this](std::string, std::vector<std::string> identities)
               -> asio::awaitable<core::CoreResult<std::vector<core::ResolvedIdentity>>> {
      // Recorded before the failure check, so that failed requests are counted too.
      asked.push_back(identities);
      if (failing) co_return std::unexpected(core::CoreError::message("service down"));
      std::vector<core::ResolvedIdentity> out;
      for (const auto& record : known) {
        // Identities the table does not know are left out of the answer; filling them in is the
        // resolver's work.
        if (std::find(identities.begin(), identities.end(), record.identity) != identities.end()) out.push_back(record);
      }
      co_return out;
    };
  }
};

struct CacheRig {
  core::Runtime runtime{2, 1};
  // Room for eight entries, more than these tests store, so no eviction disturbs the request
  // counts.
  ParticipantIdentityCache cache{8};
  FakeService service;

  ResolvedIdentityMap resolve(std::string room, std::vector<std::string> identities) {
    // A named lookup: the coroutine keeps a reference to it until it ends.
    const IdentityLookup lookup = service.lookup();
    auto task = resolve_participant_identities_with(cache, lookup, std::move(room), std::move(identities));
    // The coroutine runs on the runtime's threads while the test thread blocks here. get() also
    // rethrows an exception that ended the coroutine.
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }
};

TEST(realtime_identity, ResolvesThroughTheCacheOncePerRoom) {
  CacheRig rig;
  rig.service.known = {{.identity = "d-aaaa", .user_id = "u2", .name = "bob", .kind = "realtime"},
                       {.identity = "v-bbbb", .user_id = "u3", .name = "", .kind = std::nullopt}};
  // The repeated "d-aaaa" is passed on to the service twice but gives one entry, hence four names
  // asked and three answers.
  auto first = rig.resolve("g1", {"d-aaaa", "d-aaaa", "v-bbbb", "d-zzzz"});
  ASSERT_EQ(rig.service.asked.size(), 1u);
  EXPECT_EQ(rig.service.asked[0], (std::vector<std::string>{"d-aaaa", "d-aaaa", "v-bbbb", "d-zzzz"}));
  EXPECT_EQ(first.size(), 3u);
  // operator[] inserts an empty entry for a missing key, so an absent answer shows up as a failed
  // comparison and not as a crash.
  EXPECT_EQ(first["d-aaaa"], (CachedIdentity{"u2:aaaa", "bob"}));
  // Without a kind the voice form is cached.
  EXPECT_EQ(first["v-bbbb"], (CachedIdentity{"voice-u3:bbbb", ""}));
  // Unknown to the service: itself, with no name, and asked again next time.
  EXPECT_EQ(first["d-zzzz"], (CachedIdentity{"d-zzzz", ""}));

  rig.resolve("g1", {"d-aaaa", "v-bbbb", "d-zzzz"});
  ASSERT_EQ(rig.service.asked.size(), 2u);
  EXPECT_EQ(rig.service.asked[1], (std::vector<std::string>{"d-zzzz"}));
  rig.resolve("g1", {"d-aaaa", "v-bbbb"});
  EXPECT_EQ(rig.service.asked.size(), 2u) << "everything cached: no request";
  // The same identity in another room is another key.
  rig.resolve("g2", {"d-aaaa"});
  EXPECT_EQ(rig.service.asked.size(), 3u);
}

TEST(realtime_identity, FailedResolutionLeavesIdentitiesUnresolvedAndAsksAgain) {
  CacheRig rig;
  rig.service.known = {{.identity = "d-aaaa", .user_id = "u2", .name = "bob", .kind = "realtime"}};
  rig.service.failing = true;
  auto answer = rig.resolve("g1", {"d-aaaa", "u5:tag"});
  EXPECT_EQ(answer["d-aaaa"], (CachedIdentity{"d-aaaa", ""}));
  // This identity already names u5 in its text, yet after a failure it too is answered unchanged
  // and without a name.
  EXPECT_EQ(answer["u5:tag"], (CachedIdentity{"u5:tag", ""}));
  rig.service.failing = false;
  // The request is repeated because the unresolved answers were not cached; had they been, the
  // opaque identity would have stuck after the service recovered.
  answer = rig.resolve("g1", {"d-aaaa"});
  EXPECT_EQ(rig.service.asked.size(), 2u);
  EXPECT_EQ(answer["d-aaaa"], (CachedIdentity{"u2:aaaa", "bob"}));
}

// With room for two, "a" and "b" fill the cache, the lookup of "a" makes "b" the oldest, and
// storing "c" evicts "b". Without that lookup "a" would have gone. Storing answers the value
// previously held under the same key, and evicting another entry is not reported that way.
TEST(realtime_identity, CacheIsBoundedLeastRecentlyUsedFirst) {
  ParticipantIdentityCache cache(2);
  EXPECT_EQ(cache.cache_identity("r", "a", {"u1:a", ""}), std::nullopt);
  EXPECT_EQ(cache.cache_identity("r", "b", {"u2:b", ""}), std::nullopt);
  ASSERT_TRUE(cache.find("r", "a").has_value());  // "a" is now the most recent
  EXPECT_EQ(cache.cache_identity("r", "c", {"u3:c", ""}), std::nullopt);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.find("r", "b").has_value()) << "the least recently used entry goes";
  EXPECT_TRUE(cache.find("r", "a").has_value());
  // Replacing answers the old value and does not grow the cache.
  EXPECT_EQ(cache.cache_identity("r", "c", {"u9:c", "n"}), (CachedIdentity{"u3:c", ""}));
  EXPECT_EQ(cache.find("r", "c"), (CachedIdentity{"u9:c", "n"}));
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace venlox::engine::realtime
