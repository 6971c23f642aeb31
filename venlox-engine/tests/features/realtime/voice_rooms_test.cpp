// Voice room counts and participants over stand-in delivery-service answers: counts in request
// order, the per-room fallback (each distinct room once, at most eight at a time), the
// identities and avatars of one room's participants, and the answers' decoding.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../support/logged_state_fixture.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/engine/realtime/voice_rooms.hpp"

namespace venlox::engine::realtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::LivekitRoomCount;
using core::ResolvedIdentity;

using Counts = std::vector<VoiceRoomCount>;

// One entry comes back for each requested position, so the result can be matched to the request by
// index even when a room is repeated or the service left it out.
TEST(realtime_voice_rooms, CountsFollowTheRequest) {
  struct Case {
    std::vector<std::string> requested;
    std::vector<LivekitRoomCount> answered;
    Counts expected;
  };
  // In the first row "a" is asked twice and gets 2 both times, "b" has no answer and becomes 0,
  // and "c" was never asked for and is dropped. In the second row the service names "a" twice and
  // the later count, 3, wins. The last row is the largest 32-bit unsigned value, which must pass
  // through without wrapping.
  const std::vector<Case> cases = {
      {{"a", "b", "a"}, {{"a", 2}, {"c", 5}}, {{"a", 2}, {"b", 0}, {"a", 2}}},
      {{"a"}, {{"a", 1}, {"a", 3}}, {{"a", 3}}},
      {{"a", "b"}, {}, {{"a", 0}, {"b", 0}}},
      {{"x"}, {{"x", 4294967295U}}, {{"x", 4294967295U}}},
  };
  for (const auto& c : cases) EXPECT_EQ(counts_in_request_order(c.requested, c.answered), c.expected);
}

// Strict applies to the fields the record knows: a wrong type, a value out of range, a missing
// room or a repeated key refuses the whole answer. Unknown keys are ignored, and a missing list
// reads as an empty one.
TEST(realtime_voice_rooms, AnswersDecodeStrictly) {
  struct Case {
    std::string body;
    bool decodes;
    // Compared only when the body decodes; in the refused rows the 0 is filler.
    std::size_t counts;
  };
  // The count must fit an unsigned 32-bit integer, so -1 and 1.5 are refused, and so is
  // 4294967296, which is one more than the largest value that fits.
  const std::vector<Case> cases = {
      {R"({"counts":[{"room":"a","count":2},{"room":"c","count":5}]})", true, 2},
      {R"({})", true, 0},
      {R"({"counts":[{"room":"a","count":-1}]})", false, 0},
      {R"({"counts":[{"room":"a","count":1.5}]})", false, 0},
      {R"({"counts":[{"room":"a","count":4294967296}]})", false, 0},
      {R"({"counts":[{"count":1}]})", false, 0},
      {R"({"counts":[],"counts":[]})", false, 0},
      {R"({"counts":[{"room":"a","count":1,"extra":true}],"more":1})", true, 1},
  };
  for (const auto& c : cases) {
    auto decoded = core::decode_record<core::LivekitRoomCountsResponse>("/v1/livekit/room-counts", c.body);
    ASSERT_EQ(decoded.has_value(), c.decodes) << c.body;
    if (decoded) {
      EXPECT_EQ(decoded->counts.size(), c.counts) << c.body;
    } else {
      // Every refusal gives the same text, built from the path handed to decode_record. It doesn't
      // tell which field was at fault.
      EXPECT_EQ(decoded.error().display(), "ds_post /v1/livekit/room-counts decode: error decoding response body");
    }
  }
  // The body leaves out both optional fields, and they are read differently: a missing name turns
  // into an empty string, while a missing kind stays absent. The difference matters later, because
  // an absent kind selects the voice form of the identity.
  auto participants = core::decode_record<core::LivekitParticipantsResponse>(
      "/v1/livekit/participants", R"({"participants":[{"identity":"d-1","user_id":"u1"}]})");
  ASSERT_TRUE(participants);
  ASSERT_EQ(participants->participants.size(), 1U);
  EXPECT_EQ(participants->participants[0].name, "") << "a participant without a name has the empty name";
  EXPECT_EQ(participants->participants[0].kind, std::nullopt);
}

// The comparison is on the dumped text, so key order and left-out keys are both part of the check.
// A participant without an avatar must have no avatar_url key at all, not one set to null.
TEST(realtime_voice_rooms, AnswersToThePageAreWrittenInDeclaredOrderWithoutAMissingPicture) {
  const std::pair<api::ordered_json, std::string> cases[] = {
      {api::to_wire_json(std::vector<VoiceRoomCount>{{"v1", 2}, {"v2", 0}}),
       R"([{"channel_id":"v1","count":2},{"channel_id":"v2","count":0}])"},
      {api::to_wire_json(VoiceParticipantEntry{.identity = "u1:d1", .name = "ann", .avatar_url = "https://a/p.png"}),
       R"({"identity":"u1:d1","name":"ann","avatar_url":"https://a/p.png"})"},
      {api::to_wire_json(VoiceParticipantEntry{.identity = "u2:d1", .name = "bo", .avatar_url = std::nullopt}),
       R"({"identity":"u2:d1","name":"bo"})"},
  };
  for (const auto& [written, text] : cases) EXPECT_EQ(written.dump(), text);
}

TEST(realtime_voice_rooms, RequestsAreWrittenInDeclaredOrder) {
  // The repeated "a" is written twice; removing duplicates is not the job of the serializer.
  EXPECT_EQ(api::to_wire_json(core::LivekitRoomCountsRequest{.rooms = {"a", "b", "a"}, .user_id = "u1"}).dump(),
            R"({"rooms":["a","b","a"],"user_id":"u1"})");
  EXPECT_EQ(api::to_wire_json(core::LivekitParticipantsRequest{.room = "v1", .user_id = "u1"}).dump(),
            R"({"room":"v1","user_id":"u1"})");
}

class realtime_voice_room_counts : public testing::LoggedStateTest {
 protected:
  RoomCountsLookup batched() {
    // The coroutine reaches the fixture through the closure object, so the returned lookup has to
    // stay alive until the awaitable finishes. The rooms are taken by value and therefore live in
    // the coroutine's own frame.
    return [this](std::vector<std::string> rooms) -> asio::awaitable<core::CoreResult<std::vector<LivekitRoomCount>>> {
      // The call and its rooms are recorded before the failure is considered, so a refused request
      // is counted as well.
      ++batched_requests_;
      batched_rooms_ = rooms;
      if (batched_failure_) co_return std::unexpected(core::CoreError::message(*batched_failure_));
      co_return batched_answer_;
    };
  }
  // Each room's list takes a moment, so lanes overlap; rooms named in `failing_` fail.
  ParticipantsLookup participants() {
    return [this](std::string room) -> asio::awaitable<core::CoreResult<std::vector<ResolvedIdentity>>> {
      // The new value includes this call, so each call reports the number of calls running at the
      // moment it joined.
      const int now = ++in_flight_;
      int seen = max_in_flight_.load();
      // Raises the recorded peak without a lock. A failed exchange reloads seen, so the loop ends
      // once this call has stored its value or another has stored one at least as high. With now 3
      // and seen 2, if another lane stores 4 first, seen becomes 4 and the loop stops.
      while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
      }
      {
        // The inner block releases the lock before the co_await below. A mutex held across a
        // suspension could be unlocked on a different thread from the one that locked it.
        const std::lock_guard guard(lock_);
        asked_.push_back(room);
      }
      // Without this pause a call could finish before the next one starts, and the peak might
      // never reach the number of lanes.
      asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
      co_await pause.async_wait(asio::use_awaitable);
      // Comes before either return, so failed rooms leave the in-flight count as well.
      --in_flight_;
      if (failing_.contains(room)) co_return std::unexpected(core::CoreError::message("ds_livekit_participants 500"));
      // The list is as long as the room's name, which lets a test work out the expected count from
      // the id alone. The entries are identical because only their number is used.
      std::vector<ResolvedIdentity> listed(room.size(), ResolvedIdentity{.identity = "d-x", .user_id = "u", .name = {}, .kind = {}});
      co_return listed;
    };
  }
  Counts counts(std::vector<std::string> ids) { return run(list_voice_room_counts_with(std::move(ids), batched(), participants())); }

  int batched_requests_ = 0;
  std::vector<std::string> batched_rooms_;
  std::optional<std::string> batched_failure_;
  std::vector<LivekitRoomCount> batched_answer_;
  std::set<std::string> failing_;
  // Guards asked_ while several lanes append to it. Tests read asked_ without the lock, after
  // counts() has returned.
  std::mutex lock_;
  std::vector<std::string> asked_;
  std::atomic<int> in_flight_ = 0;
  std::atomic<int> max_in_flight_ = 0;
};

// An empty request is answered without calling either lookup, so no batched request with an empty
// list goes out.
TEST_F(realtime_voice_room_counts, EmptyListAsksNothing) {
  EXPECT_TRUE(counts({}).empty());
  EXPECT_EQ(batched_requests_, 0);
  EXPECT_TRUE(asked_.empty());
}

TEST_F(realtime_voice_room_counts, OneBatchedRequestServesAll) {
  batched_answer_ = {{"a", 2}, {"c", 5}};
  EXPECT_EQ(counts({"a", "b", "a"}), (Counts{{"a", 2}, {"b", 0}, {"a", 2}}));
  EXPECT_EQ(batched_requests_, 1);
  EXPECT_EQ(batched_rooms_, (std::vector<std::string>{"a", "b", "a"})) << "duplicates are sent as given";
  // "b" is missing from an answer that succeeded, so it counts as 0. Only a failed batched request
  // starts the per-room lookups.
  EXPECT_TRUE(asked_.empty()) << "no per-room request";
}

TEST_F(realtime_voice_room_counts, FallbackAsksEachDistinctRoomOnceEightAtATime) {
  batched_failure_ = "ds_post /v1/livekit/room-counts 404 Not Found: ";
  // Rooms named by their participant count: "aaa" has three.
  std::vector<std::string> ids;
  // Makes twenty distinct rooms, from "a" to twenty letters long. Together with "zz" that is 21
  // distinct rooms in a request of 23, well over the eight lanes, so every lane has work.
  for (int i = 1; i <= 20; ++i) ids.push_back(std::string(static_cast<std::size_t>(i), 'a'));
  ids.push_back("aa");
  ids.push_back("aaa");
  ids.push_back("zz");
  // "zz" would count 2 by its length, so the 0 expected below can only come from its failed
  // lookup. The other rooms keep their counts.
  failing_ = {"zz"};
  const Counts answered = counts(ids);
  ASSERT_EQ(answered.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(answered[i].channel_id, ids[i]) << "request order";
    EXPECT_EQ(answered[i].count, ids[i] == "zz" ? 0U : ids[i].size()) << ids[i];
  }
  // Lanes may reach the rooms in any order, so both lists are sorted before they are compared.
  // Duplicates are removed only from the expected list; a room asked twice would make the two
  // differ.
  std::vector<std::string> asked = asked_;
  std::ranges::sort(asked);
  std::vector<std::string> distinct(ids.begin(), ids.end());
  std::ranges::sort(distinct);
  // std::unique drops only neighbouring repeats, which is why the sort has to come first.
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(asked, distinct) << "each distinct room asked once";
  // Equality checks both directions: a higher peak would break the limit, and a lower one would
  // mean the rooms were not asked in parallel.
  EXPECT_EQ(max_in_flight_.load(), static_cast<int>(kRoomCountFallbackLanes)) << "eight lanes, all used";
  const std::string log = log_text();
  const std::string line =
      "[voice] batched room counts unavailable, falling back per room: ds_post /v1/livekit/room-counts 404 Not Found: ";
  EXPECT_NE(log.find(line), std::string::npos);
  // The first and last match coincide only when the line occurs once. Both would also be npos if
  // it were absent, which the check above rules out.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one line for the whole fallback";
  EXPECT_EQ(log.find("ds_livekit_participants 500"), std::string::npos) << "a failing room is not logged";
}

class realtime_voice_participants : public testing::LoggedStateTest {
 protected:
  // This lookup is called once per listing, so unlike the one for counts it needs neither a lock
  // nor a pause.
  ParticipantsLookup participants() {
    return [this](std::string room) -> asio::awaitable<core::CoreResult<std::vector<ResolvedIdentity>>> {
      asked_room_ = room;
      if (participants_failure_) co_return std::unexpected(core::CoreError::message(*participants_failure_));
      co_return listed_;
    };
  }
  DirectoryLookup directory() {
    return [this](std::vector<std::string> ids) -> asio::awaitable<core::CoreResult<std::vector<core::UserWire>>> {
      // Each call's ids are kept as a separate list, so a test can check how often the directory
      // was asked as well as for whom.
      directory_asks_.push_back(ids);
      if (directory_failure_) co_return std::unexpected(core::CoreError::message(*directory_failure_));
      co_return users_;
    };
  }
  core::CoreResult<std::vector<VoiceParticipantEntry>> list(std::string channel) {
    return run(list_voice_participants_with(std::move(channel), participants(), directory()));
  }

  std::string asked_room_;
  std::vector<ResolvedIdentity> listed_;
  std::optional<std::string> participants_failure_;
  std::vector<core::UserWire> users_;
  std::optional<std::string> directory_failure_;
  std::vector<std::vector<std::string>> directory_asks_;
};

// The device identity has sixteen characters after "d-". The expected identities below keep the
// first twelve, "0123456789ab".
ResolvedIdentity listed(std::string user, std::optional<std::string> kind, std::string name = "Ann") {
  return ResolvedIdentity{.identity = "d-0123456789abcdef", .user_id = std::move(user), .name = std::move(name), .kind = std::move(kind)};
}
core::UserWire user(std::string id, std::optional<std::string> avatar) {
  return core::UserWire{.id = std::move(id), .username = "x", .preferred_name = {}, .avatar_url = std::move(avatar), .is_bot = false};
}

TEST_F(realtime_voice_participants, IdentitiesTakeTheVoiceSessionsForms) {
  struct Case {
    std::optional<std::string> kind;
    std::string identity;
  };
  // An absent kind and "voice" share the voice- prefix, and "view" adds a suffix instead. "screen"
  // gets the bare user and device form.
  const std::vector<Case> cases = {
      {std::nullopt, "voice-u1:0123456789ab"},
      {"voice", "voice-u1:0123456789ab"},
      {"view", "u1:0123456789ab:view"},
      {"screen", "u1:0123456789ab"},
  };
  for (const auto& c : cases) {
    const auto entries = voice_participant_entries({listed("u1", c.kind)});
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].identity, c.identity) << c.kind.value_or("(none)");
    EXPECT_EQ(entries[0].name, "Ann");
    EXPECT_EQ(entries[0].avatar_url, std::nullopt);
  }
}

TEST_F(realtime_voice_participants, AvatarsComeFromTheDirectory) {
  // "u1" is in the room twice, once by voice and once as a viewer, and both entries must get the
  // same avatar. "u2" has an empty name, and "u3" has no directory record.
  listed_ = {listed("u1", {}), listed("u2", "view", ""), listed("u3", {}), listed("u1", "view")};
  users_ = {user("u1", "https://a/old.png"), user("u2", std::nullopt), user("u1", "https://a/u1.png")};
  const auto entries = list("v1");
  ASSERT_TRUE(entries);
  EXPECT_EQ(asked_room_, "v1");
  // There is one directory request for the whole room, with the ids in listing order and the
  // repeated "u1" left in.
  EXPECT_EQ(directory_asks_, (std::vector<std::vector<std::string>>{{"u1", "u2", "u3", "u1"}}));
  // Names come from the room listing. Every directory record here has the username "x", which
  // appears in no entry, and the empty name of "u2" stays empty.
  const std::vector<VoiceParticipantEntry> expected = {
      {"voice-u1:0123456789ab", "Ann", "https://a/u1.png"},
      {"u2:0123456789ab:view", "", std::nullopt},
      {"voice-u3:0123456789ab", "Ann", std::nullopt},
      {"u1:0123456789ab:view", "Ann", "https://a/u1.png"},
  };
  EXPECT_EQ(*entries, expected) << "a later record of a user replaces an earlier one; no record or no avatar, none";
}

// Avatars are optional decoration: when the directory fails, the listing still succeeds with its
// participants, and the failure shows only in the log.
TEST_F(realtime_voice_participants, DirectoryFailureOnlyDropsAvatars) {
  listed_ = {listed("u1", {})};
  directory_failure_ = "directory down";
  const auto entries = list("v1");
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<VoiceParticipantEntry>{{"voice-u1:0123456789ab", "Ann", std::nullopt}}));
  EXPECT_NE(log_text().find("[voice] avatar enrich: lookup failed: directory down"), std::string::npos);
}

TEST_F(realtime_voice_participants, EmptyRoomAsksNoDirectoryAndFailuresPassThrough) {
  const auto empty = list("v1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(directory_asks_.empty());
  // The second call fails at the participants lookup. Its error reaches the caller unchanged, and
  // the directory is still not asked.
  participants_failure_ = "ds_livekit_participants 503 Service Unavailable: busy";
  const auto failed = list("v1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "ds_livekit_participants 503 Service Unavailable: busy");
  EXPECT_TRUE(directory_asks_.empty());
}

}  // namespace
}  // namespace venlox::engine::realtime
