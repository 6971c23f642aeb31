// X-Wing known answers: every vector file of the draft's format below the vector directory
// (a JSON array of {seed, sk, pk, eseed, ct, ss} records; upstream it is xwing/test-vectors.json).
// Each record checks key generation, encapsulation and decapsulation.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>

#include "vectors.hpp"
#include "vector_paths.hpp"
#include "venlox/crypto/xwing.hpp"

using namespace venlox::crypto;
namespace ts = venlox::testsupport;
using json = nlohmann::json;

namespace {

// Tells the format by shape, since the vector directory holds other JSON too. A single record
// without one of the five keys makes the caller pass over the whole file instead of failing it.
// "sk" is not asked for here because check_record compares it only when present.
bool is_xwing_vector_file(const json& doc) {
  if (!doc.is_array() || doc.empty()) return false;
  for (const auto& v : doc) {
    if (!v.is_object()) return false;
    for (const char* key : {"seed", "eseed", "pk", "ct", "ss"}) {
      if (!v.contains(key)) return false;
    }
  }
  return true;
}

// Throws when the key is absent or its value is not a string; the test's catch turns that into a
// failed record.
Bytes vector_field(const json& v, const char* key) { return ts::from_hex(v.at(key).get<std::string>()); }

// Empty when the record passes, else what went wrong.
std::string check_record(const json& v) {
  const auto kp = xwing_keygen_from_seed(vector_field(v, "seed"));
  if (!kp) return fmt::format("keygen refused: {}", crypto_error_name(kp.error()));
  if (!ct_equal(kp->pk, vector_field(v, "pk"))) return "public key differs";
  if (v.contains("sk") && !ct_equal(kp->sk, vector_field(v, "sk"))) return "private key differs";

  // The record's eseed takes the place of fresh randomness, which is what makes ciphertext and
  // secret comparable with fixed bytes.
  const auto enc = xwing_encaps(vector_field(v, "pk"), vector_field(v, "eseed"));
  if (!enc) return fmt::format("encaps refused: {}", crypto_error_name(enc.error()));
  if (!ct_equal(enc->ciphertext, vector_field(v, "ct"))) return "ciphertext differs";
  if (!ct_equal(enc->shared_secret, vector_field(v, "ss"))) return "encapsulated secret differs";

  // Uses the private key derived from the seed, so decapsulation is checked even in records
  // without "sk".
  const auto ss = xwing_decaps(kp->sk, vector_field(v, "ct"));
  if (!ss) return fmt::format("decaps refused: {}", crypto_error_name(ss.error()));
  if (!ct_equal(*ss, vector_field(v, "ss"))) return "decapsulated secret differs";
  return {};
}

}  // namespace

class XWingVectors : public venlox::crypto::testing_paths::OnEachVectorPath {};
VENLOX_ON_EACH_VECTOR_PATH(XWingVectors);

TEST_P(XWingVectors, EveryVectorFile) {
  std::size_t files_run = 0;
  bool all_passed = true;
  for (const auto& path : ts::all_vector_json_files()) {
    const auto doc = ts::read_json_file(path);
    if (!doc || !is_xwing_vector_file(*doc)) continue;
    // The parent directory tells apart files that share a name.
    ts::FileTally tally{path.parent_path().filename().string() + "/" + path.filename().string()};
    std::size_t index = 0;
    for (const auto& v : *doc) {
      std::string problem;
      // An exception fails this record alone; the ones after it still run.
      try {
        problem = check_record(v);
      } catch (const std::exception& e) {
        problem = fmt::format("unreadable record: {}", e.what());
      }
      tally.check(problem.empty(), fmt::format("record {}: {}", index++, problem));
    }
    // report() stands left of && so that it still runs for later files once one has failed.
    all_passed = tally.report() && all_passed;
    ++files_run;
  }
  // Without this, a directory with no matching file would pass with nothing checked.
  EXPECT_GT(files_run, 0u) << "no X-Wing vector files below " << ts::vectors_dir();
  EXPECT_TRUE(all_passed);
}
