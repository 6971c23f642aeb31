// History copies as the testbed relays them, against the program as scripts start it: two
// signing devices of one account and a device of another. A request moves to requested,
// accepted and completed through the pending list, the acceptance, three chunks put, fetched
// and acknowledged; other bytes at a held index and puts past the window are refused; the
// stranger is answered 404 everywhere; a kill -9 and a restart keep the status and the held
// chunks; an unanswered request is gone once the testbed's clock is 31 minutes on.
#include <signal.h>

#include <fmt/format.h>

#include "program_process.hpp"
#include "signing_device.hpp"
#include "testbed_fixture.hpp"
#include "venlox/api/codec.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

std::string b64(std::string_view text) {
  return api::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
const std::string kSignature = api::base64_encode(std::vector<std::uint8_t>(2420, 5));
std::string sealed_chunk(int n) { return b64(fmt::format("sealed chunk {} of the transfer", n)); }

class HistoryTransferWorld : public ::testing::Test {
 protected:
  void start() {
    program_.reset();
    program_.emplace(VENLOX_TESTBED_EXE, std::vector<std::string>{"--state-dir", (dir_.path() / "state").string()});
    const json record = json::parse(program_->read_line(), nullptr, false);
    ASSERT_TRUE(record.is_object());
    http_ = "http://127.0.0.1:" + std::to_string(record["http_port"].get<int>());
  }
  HttpResult call(const SigningDevice& device, std::string_view path, const json& body) {
    return http_call(device.call(http_, "/v1/history-transfer/" + std::string(path), body, unix_now() + clock_ahead_));
  }
  json status_of(const SigningDevice& device, const std::string& id) {
    const auto answer = call(device, "status", {{"transfer_id", id}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  }
  json request_body(const std::string& id) {
    return {{"transfer_id", id}, {"src_device_id", source_.device_id}, {"via", "sibling"},
            {"req", b64("{\"the\":\"request " + id + "\"}")}, {"req_sig", kSignature}};
  }

  TempDir dir_;
  std::optional<ProgramProcess> program_;
  std::string http_;
  std::int64_t clock_ahead_ = 0;
  SigningDevice source_{"u-ada", "d-desk"};
  SigningDevice receiver_{"u-ada", "d-laptop"};
  SigningDevice stranger_{"u-eve", "d-eve"};
};

TEST_F(HistoryTransferWorld, ATransferRunsFromRequestToCompletionAndSurvivesAKill) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(post_json(http_ + "/_test/ds/seed",
                      {{"accounts", {{{"user_id", "u-ada"}, {"identity_version", 1}},
                                     {{"user_id", "u-eve"}, {"identity_version", 1}}}},
                       {"devices", {source_.seed_record(), receiver_.seed_record(), stranger_.seed_record()}}})
                .status,
            200);
  const std::string id = "01JTRANSFER0000000000000001";

  // The request comes from its receiver and names another live device of the same account.
  json to_stranger = request_body(id);
  to_stranger["src_device_id"] = stranger_.device_id;
  EXPECT_EQ(call(receiver_, "request", to_stranger).status, 404);
  json to_itself = request_body(id);
  to_itself["src_device_id"] = receiver_.device_id;
  EXPECT_EQ(call(receiver_, "request", to_itself).status, 404);
  json too_large = request_body(id);
  too_large["req"] = api::base64_encode(std::vector<std::uint8_t>(256 * 1024 + 1, '{'));
  EXPECT_EQ(call(receiver_, "request", too_large).status, 413);
  const auto requested = call(receiver_, "request", request_body(id));
  ASSERT_EQ(requested.status, 200) << requested.body;
  EXPECT_TRUE(requested.json()["expires_at"].is_number_integer());
  EXPECT_EQ(call(receiver_, "request", request_body(id)).status, 409) << "the id is taken";
  EXPECT_EQ(status_of(receiver_, id)["state"], "requested");

  // Only the named source sees it pending.
  const json pending = call(source_, "pending", json::object()).json();
  ASSERT_EQ(pending["requests"].size(), 1u) << pending.dump();
  EXPECT_EQ(pending["requests"][0]["transfer_id"], id);
  EXPECT_EQ(pending["requests"][0]["dst_device_id"], receiver_.device_id);
  EXPECT_EQ(pending["requests"][0]["req"], request_body(id)["req"]);
  EXPECT_TRUE(call(receiver_, "pending", json::object()).json()["requests"].empty());
  EXPECT_TRUE(call(stranger_, "pending", json::object()).json()["requests"].empty());

  const json acceptance = {{"transfer_id", id}, {"acc", b64("{\"the\":\"acceptance\"}")}, {"acc_sig", kSignature}};
  EXPECT_EQ(call(receiver_, "accept", acceptance).status, 404) << "accepting is the source's";
  ASSERT_EQ(call(source_, "accept", acceptance).status, 200);
  EXPECT_EQ(call(source_, "accept", acceptance).status, 200) << "an identical repeat is taken";
  json other_acceptance = acceptance;
  other_acceptance["acc"] = b64("{\"another\":1}");
  EXPECT_EQ(call(source_, "accept", other_acceptance).status, 409);
  EXPECT_EQ(status_of(receiver_, id)["state"], "accepted");
  EXPECT_EQ(status_of(receiver_, id)["acc"], acceptance["acc"]);

  for (int n = 0; n < 3; ++n) {
    const auto put = call(source_, "chunk/put", {{"transfer_id", id}, {"idx", n}, {"sealed", sealed_chunk(n)}});
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.json()["acked_through"], -1);
  }
  EXPECT_EQ(call(source_, "chunk/put", {{"transfer_id", id}, {"idx", 1}, {"sealed", sealed_chunk(1)}}).status, 200);
  const auto other_bytes = call(source_, "chunk/put", {{"transfer_id", id}, {"idx", 1}, {"sealed", sealed_chunk(7)}});
  EXPECT_EQ(other_bytes.status, 409);
  EXPECT_NE(other_bytes.body.find("different bytes at index 1"), std::string::npos) << other_bytes.body;
  const auto past_window = call(source_, "chunk/put", {{"transfer_id", id}, {"idx", 8}, {"sealed", sealed_chunk(8)}});
  EXPECT_EQ(past_window.status, 409);
  EXPECT_NE(past_window.body.find("window full"), std::string::npos) << past_window.body;
  EXPECT_EQ(call(receiver_, "chunk/put", {{"transfer_id", id}, {"idx", 3}, {"sealed", sealed_chunk(3)}}).status, 404);

  // The stranger is answered as if there were no such transfer.
  for (const auto& [path, body] : std::vector<std::pair<std::string, json>>{
           {"status", {{"transfer_id", id}}},
           {"cancel", {{"transfer_id", id}}},
           {"accept", acceptance},
           {"decline", {{"transfer_id", id}}},
           {"complete", {{"transfer_id", id}}},
           {"chunk/get", {{"transfer_id", id}, {"idx", 0}}},
           {"chunk/ack", {{"transfer_id", id}, {"idx", 0}}},
           {"chunk/put", {{"transfer_id", id}, {"idx", 3}, {"sealed", sealed_chunk(3)}}}}) {
    EXPECT_EQ(call(stranger_, path, body).status, 404) << path;
  }

  // A kill -9 and a restart on the same folder keep the status and the held chunks.
  json before = status_of(receiver_, id);
  EXPECT_EQ(before["stored_through"], 2);
  EXPECT_EQ(before["acked_through"], -1);
  program_->wait_for_exit(SIGKILL);
  ASSERT_NO_FATAL_FAILURE(start());
  json after = status_of(receiver_, id);
  // Every call moves an accepted transfer's expiry 24 hours on from itself.
  EXPECT_GE(after["expires_at"].get<std::int64_t>(), before["expires_at"].get<std::int64_t>());
  after.erase("expires_at");
  before.erase("expires_at");
  EXPECT_EQ(after, before);
  for (int n = 0; n < 3; ++n) {
    const auto got = call(receiver_, "chunk/get", {{"transfer_id", id}, {"idx", n}});
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json()["sealed"], sealed_chunk(n)) << n;
  }

  // Acknowledged chunks are dropped and the acknowledged index never goes back.
  EXPECT_EQ(call(source_, "chunk/ack", {{"transfer_id", id}, {"idx", 0}}).status, 404) << "acknowledging is the receiver's";
  EXPECT_EQ(call(receiver_, "chunk/ack", {{"transfer_id", id}, {"idx", 1}}).json()["acked_through"], 1);
  EXPECT_TRUE(call(receiver_, "chunk/get", {{"transfer_id", id}, {"idx", 0}}).json()["sealed"].is_null());
  EXPECT_EQ(call(receiver_, "chunk/ack", {{"transfer_id", id}, {"idx", 0}}).json()["acked_through"], 1);
  EXPECT_EQ(call(receiver_, "chunk/ack", {{"transfer_id", id}, {"idx", 2}}).json()["acked_through"], 2);
  EXPECT_EQ(call(source_, "chunk/put", {{"transfer_id", id}, {"idx", 3}, {"sealed", sealed_chunk(3)}}).json()["acked_through"], 2);
  EXPECT_EQ(status_of(source_, id)["stored_through"], 3);
  EXPECT_EQ(call(source_, "complete", {{"transfer_id", id}}).status, 404) << "completing is the receiver's";
  const auto completed = call(receiver_, "complete", {{"transfer_id", id}});
  ASSERT_EQ(completed.status, 200);
  EXPECT_EQ(completed.json(), json({{"status", "ok"}}));
  EXPECT_EQ(status_of(source_, id)["state"], "completed");

  // A second request nobody answers is gone once the clock is 31 minutes on; the completed
  // transfer, last called just now, is still there.
  const std::string unanswered = "01JTRANSFER0000000000000002";
  ASSERT_EQ(call(receiver_, "request", request_body(unanswered)).status, 200);
  const json listed = get(http_ + "/_test/ds/history-transfers").json()["transfers"];
  EXPECT_EQ(listed.size(), 2u) << listed.dump();
  ASSERT_EQ(post_json(http_ + "/_test/clock", {{"offset_secs", 31 * 60}}).status, 200);
  clock_ahead_ = 31 * 60;
  EXPECT_EQ(call(receiver_, "status", {{"transfer_id", unanswered}}).status, 404);
  EXPECT_EQ(call(source_, "accept", {{"transfer_id", unanswered}, {"acc", b64("{}")}, {"acc_sig", kSignature}}).status,
            404);
  EXPECT_EQ(status_of(receiver_, id)["state"], "completed");
  EXPECT_EQ(program_->wait_for_exit(SIGTERM), 0);
}

}  // namespace
}  // namespace venlox::testbed
