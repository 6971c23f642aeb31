// A server's answer larger than its call takes is refused before it is held: the catch-up
// answer may be as large as 64 MiB, a small record's answer 4 MiB. The testbed pads an
// answer with spaces (its JSON stays valid, so only the size is wrong with it).
#include "ds_fixture.hpp"

#include <fstream>
#include <string>

#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/ds/directory_users.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "address_sanitizer.hpp"

namespace venlox::core::dstest {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
const std::string kCatchUpAnswer =
    R"({"authorized":true,"mls_group_id":"c1#g1","kind":"group","conversation_ids":["c1"]})";
const std::string kUsersAnswer = R"({"users":[{"id":"u-bob","username":"bob"}]})";

// The process's peak resident size since the last reset_peak_resident, in bytes (VmHWM).
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}
void reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

class AnswerLimitsTest : public DsFixture {
 protected:
  void answer_padded(std::string_view path, const std::string& body, std::size_t bytes) {
    control("override", {{"path", path}, {"status", 200}, {"body", body}, {"pad_to", bytes}});
  }
  CoreResult<CatchUpResponse> catch_up() {
    return run(ds_catch_up(state, CatchUpRequest{.conversation_id = "c1", .user_id = kUser, .device_id = kDevice}));
  }
  CoreResult<std::vector<UserWire>> users() { return run(read_directory_users(state, {"u-bob"}, std::nullopt)); }
  template <class T>
  static std::string error_of(const CoreResult<T>& result) {
    return result ? std::string("no error: the answer was taken") : core_error_to_string(result.error());
  }
};

TEST_F(AnswerLimitsTest, EachCallTakesAnswersUpToItsOwnLimit) {
  EXPECT_EQ(ds_response_limit(kCatchUpPath), 64 * kMiB);
  EXPECT_EQ(ds_response_limit("/v1/directory/users"), 4 * kMiB);

  answer_padded(kCatchUpPath, kCatchUpAnswer, 5 * kMiB);
  auto large_catch_up = catch_up();
  ASSERT_TRUE(large_catch_up) << core_error_to_string(large_catch_up.error());
  EXPECT_EQ(large_catch_up->mls_group_id, "c1#g1");

  answer_padded("/v1/directory/users", kUsersAnswer, 4 * kMiB);
  auto at_the_limit = users();
  ASSERT_TRUE(at_the_limit) << core_error_to_string(at_the_limit.error());
  ASSERT_EQ(at_the_limit->size(), 1u);
}

TEST_F(AnswerLimitsTest, LargerAnswersAreRefusedWithAClearErrorWhileMemoryStaysLow) {
  const struct {
    const char* name;
    std::string_view path;
    const std::string& body;
    std::size_t bytes;
    std::string error;
  } cases[] = {
      {"a 70 MiB catch-up answer", kCatchUpPath, kCatchUpAnswer, 70 * kMiB,
       "ds_post /v1/conversations/catch-up decode: answer refused: larger than the 67108864 bytes this request "
       "accepts"},
      {"a 10 MiB answer to a 4 MiB call", "/v1/directory/users", kUsersAnswer, 10 * kMiB,
       "ds_post /v1/directory/users decode: answer refused: larger than the 4194304 bytes this request accepts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_padded(c.path, c.body, c.bytes);
    reset_peak_resident();
    EXPECT_EQ(c.path == kCatchUpPath ? error_of(catch_up()) : error_of(users()), c.error);
    // The testbed in this process holds the padded answer itself; the refused body adds
    // next to nothing to it. (AddressSanitizer keeps freed memory resident: no bound there.)
    if (!venlox::testing::kUnderAddressSanitizer) EXPECT_LT(peak_resident_bytes(), 200 * kMiB);
  }
}

}  // namespace
}  // namespace venlox::core::dstest
