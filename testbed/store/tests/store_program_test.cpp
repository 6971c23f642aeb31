// The store as the scripts run it: its own process on the testbed's folder. Killed without
// warning in the middle of an upload, it leaves no object behind, and the repeated upload
// succeeds once it is started again.
#include <atomic>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include "program_process.hpp"
#include "store_fixture.hpp"
#include "venlox/testbed/private_files.hpp"

#ifndef VENLOX_STORE_EXE
#error "the store program's path is given by the build"
#endif

namespace venlox::store {
namespace {

using testbed::testing::TempDir;
using testbed::testing::start_side_program;

// An upload that sends its first mebibyte and then holds the rest back until told to give up.
struct HeldUpload {
  std::uint64_t sent = 0;
  std::atomic<bool> give_up{false};
  static std::size_t read(char* out, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<HeldUpload*>(user);
    if (upload->sent >= (1u << 20)) {
      while (!upload->give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return CURL_READFUNC_ABORT;
    }
    const std::size_t n = std::min<std::uint64_t>(size * count, (1u << 20) - upload->sent);
    std::memset(out, 'u', n);
    upload->sent += n;
    return n;
  }
};

bool incoming_part_started(const std::filesystem::path& state_dir) {
  std::error_code error;
  const auto incoming = state_dir / "objects" / ".incoming";
  if (!std::filesystem::is_directory(incoming, error)) return false;
  for (const auto& entry : std::filesystem::directory_iterator(incoming, error)) {
    if (entry.is_regular_file() && entry.file_size() > 0) return true;
  }
  return false;
}

TEST(object_store_program_test, AStoreKilledMidPutLeavesNoObjectAndTheRepeatSucceeds) {
  TempDir dir;
  const auto state = dir.path() / "state";
  const auto port_file = dir.path() / "store-port.json";
  auto [first, line] = start_side_program(VENLOX_STORE_EXE, state, port_file);
  ASSERT_TRUE(line.is_object() && line.contains("port")) << line;
  EXPECT_EQ(nlohmann::json::parse(testbed::read_file_text(port_file).value_or("")), line) << "the port file holds the line";
  const std::uint16_t port = line["port"];
  EXPECT_EQ(line["origin"], testbed::store_origin(port));
  const std::string key = "media/v2-killed.enc";
  const std::uint64_t length = 8u << 20;
  const std::string certificate = testing::store_certificate(state);

  HeldUpload upload;
  std::thread uploader([&] {
    const std::string url = testing::presigned_url(state, port, {.method = "PUT", .key = key, .content_length = length});
    CURL* curl = curl_easy_init();
    curl_blob ca{const_cast<char*>(certificate.data()), certificate.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &HeldUpload::read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  });
  // Wait (not a time limit on the store) until the store is writing the body.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!incoming_part_started(state) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(incoming_part_started(state)) << "the upload never reached the store";
  EXPECT_EQ(first->wait_for_exit(SIGKILL), 128 + SIGKILL);
  upload.give_up = true;
  uploader.join();

  auto [second, again] = start_side_program(VENLOX_STORE_EXE, state, port_file);
  ASSERT_TRUE(again.is_object() && again.contains("port")) << "did not start again at once";
  EXPECT_EQ(again["port"], port);
  EXPECT_FALSE(std::filesystem::exists(*testbed::object_file(state, testbed::kStoreBucket, key)));
  EXPECT_FALSE(incoming_part_started(state)) << "the killed upload's part is cleared";

  const std::string body(length, 'r');
  const auto repeated = testbed::testing::http_call(
      {.method = "PUT",
       .url = testing::presigned_url(state, port, {.method = "PUT", .key = key, .content_length = length}),
       .body = body,
       .headers = {"Expect:"},
       .trusted_certificate_pem = certificate});
  EXPECT_EQ(repeated.status, 200) << repeated.body;
  const auto fetched = testbed::testing::http_call(
      {.url = testing::presigned_url(state, port, {.key = key}), .trusted_certificate_pem = certificate});
  EXPECT_EQ(fetched.body.size(), length);
  EXPECT_TRUE(fetched.body == body);

  EXPECT_EQ(second->wait_for_exit(SIGTERM), 0) << "SIGTERM stops it cleanly";
}

}  // namespace
}  // namespace venlox::store
