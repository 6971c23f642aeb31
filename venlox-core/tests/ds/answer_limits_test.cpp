// A server's answer larger than its call takes is refused before it is held: what a group
// piled up (the catch-up) and the reads that grow with a group's size may be as large as
// 256 MiB, a small record's answer 4 MiB. The testbed pads an answer with spaces (its JSON
// stays valid, so only the size is wrong with it), declares a length it does not send, or
// sends no length at all.
#include "ds_fixture.hpp"

#include <fstream>
#include <functional>
#include <string>

#include "venlox/core/ds/account_keys_call.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/ds/directory_users.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "address_sanitizer.hpp"

namespace venlox::core::dstest {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
const std::string kCatchUpAnswer =
    R"({"authorized":true,"mls_group_id":"c1#g1","kind":"group","conversation_ids":["c1"]})";
const std::string kUsersAnswer = R"({"users":[{"id":"u-bob","username":"bob"}]})";

// A /proc/self/status size in bytes: VmHWM, the peak resident size since the last
// reset_peak_resident, or VmRSS, the resident size now.
std::size_t resident_status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}
void reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// How a forced answer tells its length: its true size, none, or this declared size.
struct AnswerLength {
  bool untold = false;
  std::optional<std::size_t> declared;
};

class AnswerLimitsTest : public DsFixture {
 protected:
  void answer_padded(std::string_view path, const std::string& body, std::size_t bytes, AnswerLength length = {}) {
    nlohmann::json control_body{{"path", path}, {"status", 200}, {"body", body}, {"pad_to", bytes}};
    if (length.untold) control_body["untold_length"] = true;
    if (length.declared) control_body["declare_length"] = *length.declared;
    control("override", control_body);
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
  answer_padded(kCatchUpPath, kCatchUpAnswer, 5 * kMiB);
  auto large_catch_up = catch_up();
  ASSERT_TRUE(large_catch_up) << core_error_to_string(large_catch_up.error());
  EXPECT_EQ(large_catch_up->mls_group_id, "c1#g1");

  // The reads over every member of a group: a thousand members' identities pass 4 MiB.
  const UserIdsRequest members{{"u-bob"}};
  const struct {
    std::string_view path;
    std::string body;
    std::function<std::string()> call;  // the error, or "" when the answer was taken
  } member_reads[] = {
      {kRosterIdentitiesPath, R"({"identities":[]})",
       [&] { return error_of(run(ds_roster_identities(state, members))); }},
      {kRegisteredDevicesPath, R"({"pairs":[]})", [&] { return error_of(run(ds_registered_devices(state, members))); }},
      {kAccountKeysPath, R"({"keys":[]})", [&] { return error_of(run(ds_account_keys(state, members))); }},
  };
  for (const auto& read : member_reads) {
    SCOPED_TRACE(read.path);
    answer_padded(read.path, read.body, 6 * kMiB);
    EXPECT_EQ(read.call(), "no error: the answer was taken");
  }

  answer_padded("/v1/directory/users", kUsersAnswer, 4 * kMiB);
  auto at_the_limit = users();
  ASSERT_TRUE(at_the_limit) << core_error_to_string(at_the_limit.error());
  ASSERT_EQ(at_the_limit->size(), 1u);
}

TEST_F(AnswerLimitsTest, LargerAnswersAreRefusedWithAClearErrorWhileMemoryStaysLow) {
  const std::string catch_up_refused =
      "ds_post /v1/conversations/catch-up decode: answer refused: larger than the 268435456 bytes this request "
      "accepts";
  const std::string users_refused =
      "ds_post /v1/directory/users decode: answer refused: larger than the 4194304 bytes this request accepts";
  const struct {
    const char* name;
    std::string_view path;
    const std::string& body;
    std::size_t bytes;
    AnswerLength length;
    const std::string& error;
  } cases[] = {
      {"a catch-up answer declaring a byte past 256 MiB", kCatchUpPath, kCatchUpAnswer, 0,
       {.declared = 256 * kMiB + 1}, catch_up_refused},
      {"a 10 MiB answer to a 4 MiB call", "/v1/directory/users", kUsersAnswer, 10 * kMiB, {}, users_refused},
      {"a 64 MiB answer without a length, to a 4 MiB call", "/v1/directory/users", kUsersAnswer, 64 * kMiB,
       {.untold = true}, users_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_padded(c.path, c.body, c.bytes, c.length);
    reset_peak_resident();
    const std::size_t before = resident_status_bytes("VmRSS");
    EXPECT_EQ(c.path == kCatchUpPath ? error_of(catch_up()) : error_of(users()), c.error);
    // The testbed in this process holds the padded answer itself; the refused body adds
    // next to nothing to it. (AddressSanitizer keeps freed memory resident: no bound there.)
    if (!venlox::testing::kUnderAddressSanitizer) {
      EXPECT_LT(resident_status_bytes("VmHWM"), before + c.bytes + 32 * kMiB);
    }
  }
}

}  // namespace
}  // namespace venlox::core::dstest
