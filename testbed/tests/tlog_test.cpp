// The stand-in transparency log: its heads, proofs and key set checked with the verifier and
// against the reference tree, and what survives a kill.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "brindle/documents.hpp"
#include "brindle/merkle.hpp"
#include "brindle/signatures.hpp"
#include "brindle/trust.hpp"
#include "condition_wait.hpp"
#include "merkle_reference.hpp"
#include "program_process.hpp"
#include "testbed_fixture.hpp"

namespace venlox::testbed::testing {
namespace {

namespace ref = venlox::testing::merkle_reference;

// Text that is not hex or has the wrong length gives an all-zero hash instead of an error, so a
// malformed element shows up as a failed proof or root comparison.
ref::Hash hash_from_hex(const std::string& text) {
  const auto bytes = brindle::decode_hex(text);
  ref::Hash out{};
  if (bytes && bytes->size() == out.size()) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Talks to one testbed's log over plain HTTP.
struct LogClient {
  std::string base;  // "http://127.0.0.1:<port>"
  // Shared by all calls of one LogClient, so the thousands of proof requests below can reuse a
  // connection.
  CurlClient client;

  // A wrong status is recorded but does not stop the test; the body is still parsed, and one that
  // is not JSON comes back as a discarded value.
  nlohmann::json get_json(const std::string& path) {
    const auto result = client.perform({.url = base + path});
    EXPECT_EQ(result.status, 200) << path << ": " << result.body;
    return nlohmann::json::parse(result.body, nullptr, false);
  }
  // Leaves the status unchecked, for the requests that are expected to answer 404.
  long status_of(const std::string& path) { return client.perform({.url = base + path}).status; }
  nlohmann::json post(const std::string& path, const nlohmann::json& body) {
    const auto result = client.perform({.method = "POST", .url = base + path, .body = body.dump(),
                                        .headers = {"Content-Type: application/json"}});
    EXPECT_EQ(result.status, 200) << path << ": " << result.body;
    return nlohmann::json::parse(result.body, nullptr, false);
  }
  // Adds a leaf without publishing it: heads and entries stay as they were until a publish
  // follows.
  void append(const std::string& tree, const std::string& tenant, const std::string& data) {
    post("/_test/tlog/append", {{"tree", tree}, {"tenant", tenant}, {"data", data}});
  }
};

// Leaf 7 is the text {"n":7}, so each index gives a distinct leaf that the reference tree can
// rebuild.
std::string leaf_text(std::size_t i) { return R"({"n":)" + std::to_string(i) + "}"; }

// Walks the binaries tree through growing sizes. At each size the served head is compared with a
// root computed separately from the same leaves, then each inclusion proof is checked; the roots
// are kept so that consistency between sizes can be checked at the end.
TEST(StandInLog, PublishedHeadsProofsAndKeySet) {
  InProcessTestbed testbed;
  testbed.run();
  LogClient log{testbed.http_url(""), {}};
  const auto keys = log.get_json("/_test/tlog/keys");
  const auto log_key = brindle::parse_public_key_hex(keys["log_key"].get<std::string>());
  ASSERT_TRUE(log_key);
  EXPECT_EQ(brindle::key_id_of(*log_key), keys["log_key_id"]);

  // The key set is signed by the root and authorises the log key for both trees.
  const auto key_set =
      venlox::api::read_wire_text<brindle::KeySetStatement>(log.get_json("/tlog/v1/key-set.json").dump());
  ASSERT_TRUE(key_set) << key_set.error().text();
  EXPECT_TRUE(brindle::accept_key_set(*key_set, keys["root_key"].get<std::string>()));
  for (auto label : {brindle::kAccountKeysLabel, brindle::kBinariesLabel}) {
    EXPECT_EQ(brindle::authorised_log_keys(*key_set, label, brindle::unix_time_ms()),
              std::vector<std::string>{keys["log_key"].get<std::string>()});
  }
  const auto served_key = log.get_json("/tlog/v1/binaries/public_key.json");
  EXPECT_EQ(served_key["public_key"], keys["log_key"]);
  EXPECT_EQ(served_key["keys"][0]["key_id"], keys["log_key_id"]);

  // Nothing is served before the first publish.
  EXPECT_EQ(log.status_of("/tlog/v1/binaries/sth/latest.json"), 404);
  log.append("binaries", "binaries", leaf_text(0));
  // The leaf was accepted, yet the entry list shows only what a published head covers.
  EXPECT_EQ(log.get_json("/tlog/v1/binaries/entries.json"), nlohmann::json::array());

  std::vector<std::vector<std::uint8_t>> inputs;
  std::vector<std::pair<std::uint64_t, ref::Hash>> published;
  // Starts at 1 because leaf 0 was sent above. Size 1 therefore appends nothing, size 2 sends leaf
  // 1, and size 7 sends leaves 2 to 6.
  std::size_t appended = 1;
  // 1, 2 and 8 give complete trees, while 7 and 1000 give lopsided ones whose proofs differ in
  // length from leaf to leaf.
  for (std::size_t size : {1u, 2u, 7u, 8u, 1000u}) {
    for (; appended < size; ++appended) log.append("binaries", "binaries", leaf_text(appended));
    const auto answer = log.post("/_test/tlog/publish", {{"tree", "binaries"}});
    const auto head_json = log.get_json("/tlog/v1/binaries/sth/latest.json");
    // The publish call returns the new head under the tree's name, and it must be the very head
    // that is then served as the latest one and under its size.
    EXPECT_EQ(answer["heads"]["binaries"], head_json);
    const auto head = brindle::read_sth(head_json.dump());
    ASSERT_TRUE(head) << head.error();
    ASSERT_EQ(head->tree_size, size);
    EXPECT_EQ(log.get_json("/tlog/v1/binaries/sth/" + std::to_string(size) + ".json"), head_json);
    while (inputs.size() < size) inputs.push_back(ref::leaf_input("binaries", leaf_text(inputs.size())));
    EXPECT_EQ(head->root_hash, brindle::encode_hex(ref::mth(inputs))) << size;
    EXPECT_TRUE(brindle::verify_sth_signature(*head, *log_key, brindle::kBinariesLabel)) << size;
    // The label is part of what is signed, so a head of one tree must not pass as a head of the
    // other although both use the same log key.
    EXPECT_FALSE(brindle::verify_sth_signature(*head, *log_key, brindle::kAccountKeysLabel)) << size;

    const auto entries = brindle::read_entries(log.get_json("/tlog/v1/binaries/entries.json").dump());
    ASSERT_TRUE(entries) << entries.error();
    // Must stop the test on a mismatch, as the loop below indexes entries up to size.
    ASSERT_EQ(entries->size(), size);
    for (std::size_t i = 0; i < size; ++i) {
      const auto proof = brindle::read_inclusion_proof(
          log.get_json("/tlog/v1/binaries/proof/inclusion/" + std::to_string(size) + "/" + std::to_string(i) + ".json")
              .dump());
      ASSERT_TRUE(proof) << proof.error();
      EXPECT_TRUE(brindle::verify_inclusion((*entries)[i], *proof, *head)) << size << "/" << i;
    }
    // Leaf indexes run from 0 to size - 1, so an index equal to size is the first one without a
    // proof.
    EXPECT_EQ(log.status_of("/tlog/v1/binaries/proof/inclusion/" + std::to_string(size) + "/" + std::to_string(size) +
                            ".json"),
              404);
    published.emplace_back(size, hash_from_hex(head->root_hash));
  }
  // Unpublished sizes have no head and no proofs.
  EXPECT_EQ(log.status_of("/tlog/v1/binaries/sth/3.json"), 404);
  // The tree grew past 3 leaves on its way from 2 to 7, but no head was published at that size.
  EXPECT_EQ(log.status_of("/tlog/v1/binaries/proof/inclusion/3/0.json"), 404);

  // Takes each ordered pair of the five published sizes, equal ones included, which makes 15
  // consistency proofs.
  for (const auto& [first, first_root] : published) {
    for (const auto& [second, second_root] : published) {
      if (first > second) continue;
      const auto proof = log.get_json("/tlog/v1/binaries/proof/consistency/" + std::to_string(first) + "/" +
                                      std::to_string(second) + ".json");
      std::vector<ref::Hash> path;
      for (const auto& element : proof["consistency_path"]) path.push_back(hash_from_hex(element.get<std::string>()));
      EXPECT_TRUE(ref::verify_consistency(first, second, first_root, second_root, path)) << first << "->" << second;
      // Flipping one bit of the last element must break the proof, which shows that the check
      // above really depends on the path. Equal sizes and empty paths are left out, having nothing
      // to tamper with.
      if (first < second && !path.empty()) {
        path.back()[0] ^= 1;
        EXPECT_FALSE(ref::verify_consistency(first, second, first_root, second_root, path)) << first << "->" << second;
      }
    }
  }
  // The other tree was never fed or published.
  EXPECT_EQ(log.status_of("/tlog/v1/account-keys/sth/latest.json"), 404);
  // A tree name the log does not know gets the same 404 as a known tree without a head.
  EXPECT_EQ(log.status_of("/tlog/v1/elsewhere/sth/latest.json"), 404);
}

// No publish is requested here: the heads must appear through the one-second period set in the
// options.
TEST(StandInLog, PublishesOnItsOwnWhenAskedTo) {
  InProcessTestbed testbed(ServerOptions{.tlog_publish_every = std::chrono::seconds(1)});
  testbed.run();
  LogClient log{testbed.http_url(""), {}};
  log.append("account-keys", "account-key", leaf_text(0));
  log.append("binaries", "binaries", leaf_text(1));
  // The periodic publish signs both trees.
  ASSERT_TRUE(venlox::testing::wait_until([&] { return log.status_of("/tlog/v1/account-keys/sth/latest.json") == 200; }));
  EXPECT_EQ(log.get_json("/tlog/v1/binaries/sth/latest.json")["tree_size"], 1);
  EXPECT_EQ(log.get_json("/tlog/v1/account-keys/sth/latest.json")["tree_size"], 1);
}

TEST(StandInLog, ControlsRefuseWhatTheyCannotDo) {
  InProcessTestbed testbed;
  testbed.run();
  struct Case {
    const char* path;
    nlohmann::json body;
  };
  // Covers an unknown tree, fields of the wrong type, a missing leaf text, an unknown signer, a
  // negative expiry and an empty request.
  const Case cases[] = {
      {"/_test/tlog/publish", {{"tree", "elsewhere"}}},
      {"/_test/tlog/publish", {{"tree", 3}}},
      {"/_test/tlog/append", {{"tree", "binaries"}, {"tenant", "binaries"}}},
      {"/_test/tlog/append", {{"tree", "elsewhere"}, {"tenant", "binaries"}, {"data", "{}"}}},
      {"/_test/tlog/append", {{"tree", "binaries"}, {"tenant", 1}, {"data", "{}"}}},
      {"/_test/tlog/key-set", {{"signed_by", "someone"}}},
      {"/_test/tlog/key-set", {{"signed_by", "root"}, {"not_after_ms", -1}}},
      {"/_test/tlog/key-set", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    const auto answer = post_json(testbed.http_url(c.path), c.body);
    EXPECT_EQ(answer.status, 400) << c.path << " " << c.body.dump() << ": " << answer.body;
  }
  // Nothing of the refused asks was appended.
  post_json(testbed.http_url("/_test/tlog/publish"), nlohmann::json::object());
  // A publish that names no tree also signs an empty one, so a head of size 0 proves that none of
  // the refused appends left a leaf behind.
  EXPECT_EQ(nlohmann::json::parse(get(testbed.http_url("/tlog/v1/binaries/sth/latest.json")).body)["tree_size"], 0);
}

// Runs the testbed as a separate program, because SIGKILL leaves it no chance to save anything on
// the way out. Whatever the second run shows must already have been on disk at the kill.
TEST(StandInLog, KeptAcrossAKill) {
  TempDir dir;
  // Both runs share this folder. dir is declared before the processes and so is removed after
  // them.
  const auto state = dir.path() / "state";
  // Starts the program and reads the first line it prints, a JSON object with its addresses and
  // public keys. A line that is not JSON gives a discarded value, which the is_object checks
  // catch.
  auto start = [&] {
    auto process = std::make_unique<ProgramProcess>(
        VENLOX_TESTBED_EXE, std::vector<std::string>{"--state-dir", state.string(), "--http3", "0"}, "/dev/null");
    const auto line = nlohmann::json::parse(process->read_line(), nullptr, false);
    return std::pair{std::move(process), line};
  };
  auto [first, first_line] = start();
  ASSERT_TRUE(first_line.is_object());
  const std::string url = first_line["tlog_url"].get<std::string>();
  ASSERT_TRUE(url.ends_with("/tlog"));
  // Cuts the five characters of "/tlog", because the paths used below bring their own prefix.
  LogClient log{url.substr(0, url.size() - 5), {}};
  for (int i = 0; i < 5; ++i) log.append("account-keys", "account-key", leaf_text(i));
  log.append("binaries", "binaries", leaf_text(99));
  // An empty object names no tree, so both get a head: size 5 for account-keys and size 1 for
  // binaries.
  log.post("/_test/tlog/publish", nlohmann::json::object());
  log.append("account-keys", "account-key", leaf_text(5));  // appended, not yet published

  // Collects what the log serves publicly. It reaches log by reference, so once log.base points at
  // the second process the same lambda reads that one.
  auto snapshot = [&] {
    nlohmann::json out;
    out["keys"] = log.get_json("/_test/tlog/keys");
    out["key_set"] = log.get_json("/tlog/v1/key-set.json");
    for (const char* tree : {"account-keys", "binaries"}) {
      const std::string base = std::string("/tlog/v1/") + tree;
      out[tree]["head"] = log.get_json(base + "/sth/latest.json");
      out[tree]["entries"] = log.get_json(base + "/entries.json");
    }
    return out;
  };
  const auto before = snapshot();
  EXPECT_EQ(first_line["tlog_root_key"], before["keys"]["root_key"]);
  EXPECT_EQ(first_line["tlog_log_key"], before["keys"]["log_key"]);
  // An exit by signal is reported as 128 plus the signal number, which is 137 for SIGKILL.
  EXPECT_EQ(first->wait_for_exit(SIGKILL), 128 + SIGKILL);

  for (const char* file : {"root_key.seed", "log_key.seed", "log.json"}) {
    struct stat info {};
    ASSERT_EQ(::stat((state / "tlog" / file).c_str(), &info), 0) << file;
    // The mask drops the file type bits and leaves the permissions, which must let the owner alone
    // read and write the seeds and the log.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }

  auto [second, second_line] = start();
  ASSERT_TRUE(second_line.is_object());
  log.base = second_line["tlog_url"].get<std::string>().substr(0, url.size() - 5);
  // Keys, key set, heads and entries must all match. The sixth leaf appears in neither snapshot,
  // as it was not published before the kill.
  EXPECT_EQ(snapshot(), before);
  const auto old_head = before["account-keys"]["head"];
  ASSERT_EQ(old_head["tree_size"], 5);

  // The leaf appended before the kill is kept, and the next head extends the old one.
  log.post("/_test/tlog/publish", {{"tree", "account-keys"}});
  const auto new_head = log.get_json("/tlog/v1/account-keys/sth/latest.json");
  ASSERT_EQ(new_head["tree_size"], 6);
  // The proof ties the head signed before the kill to the one signed after it, so the restarted
  // log must have kept the first five leaves unchanged and in order.
  const auto proof = log.get_json("/tlog/v1/account-keys/proof/consistency/5/6.json");
  std::vector<ref::Hash> path;
  for (const auto& element : proof["consistency_path"]) path.push_back(hash_from_hex(element.get<std::string>()));
  EXPECT_TRUE(ref::verify_consistency(5, 6, hash_from_hex(old_head["root_hash"].get<std::string>()),
                                      hash_from_hex(new_head["root_hash"].get<std::string>()), path));
  // Unlike the kill, SIGTERM lets the program shut down in its own way and exit with 0.
  EXPECT_EQ(second->wait_for_exit(SIGTERM), 0);
}

}  // namespace
}  // namespace venlox::testbed::testing
