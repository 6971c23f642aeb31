// Every Wycheproof ML-KEM file below the vector directory, recognised by its schema
// rather than its name, so that further files of the same formats run as they are added.
// "valid" cases must give the expected values, "invalid" ones must be refused, and
// "acceptable" ones may go either way but must not give wrong values.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <map>
#include <optional>
#include <string>

#include "vectors.hpp"
#include "vector_paths.hpp"
#include "venlox/crypto/mlkem.hpp"

using namespace venlox::crypto;
namespace ts = venlox::testsupport;
using json = nlohmann::json;

namespace {

// Refused means the library returned an error and no value, Mismatched that it returned a value
// differing from the file's. The two stay apart because judged_ok lets a refusal pass for
// "acceptable" cases but not a wrong value.
enum class CaseResult { Matched, Mismatched, Refused };

// An absent member reads as empty bytes, so the library is handed an empty input and the case ends
// as whatever it makes of that. A member that is present but not a string throws, which the test
// loop records as an unreadable case.
Bytes field(const json& t, const char* key) {
  return t.contains(key) ? ts::from_hex(t.at(key).get<std::string>()) : Bytes{};
}

// mlkem_test_schema: key pair from seed, then decapsulation of c.
CaseResult run_seed_then_decaps(MlKemParams p, const json& t) {
  // The seed fixes both halves of the key pair, so the case is repeatable. Where the file also
  // gives ek, it is compared before decapsulating, so a wrong public key counts as a mismatch even
  // if the shared secret would come out right.
  auto kp = mlkem_keygen_from_seed(p, field(t, "seed"));
  if (!kp) return CaseResult::Refused;
  if (t.contains("ek") && !ct_equal(kp->ek, field(t, "ek"))) return CaseResult::Mismatched;
  auto k = mlkem_decaps(p, kp->dk, field(t, "c"));
  if (!k) return CaseResult::Refused;
  // ML-KEM does not report an altered ciphertext of the right length: decapsulation then yields a
  // different, pseudorandom secret. Such a case can therefore be "valid" with that secret as its
  // K, and only this comparison judges it.
  return ct_equal(*k, field(t, "K")) ? CaseResult::Matched : CaseResult::Mismatched;
}

// mlkem_keygen_seed_test_schema: both keys from seed.
CaseResult run_keygen(MlKemParams p, const json& t) {
  auto kp = mlkem_keygen_from_seed(p, field(t, "seed"));
  if (!kp) return CaseResult::Refused;
  // Here ek is not optional as in run_seed_then_decaps: an absent ek or dk reads as empty bytes
  // and cannot equal a generated key.
  return ct_equal(kp->ek, field(t, "ek")) && ct_equal(kp->dk, field(t, "dk")) ? CaseResult::Matched : CaseResult::Mismatched;
}

// mlkem_encaps_test_schema: encapsulation with the given m.
CaseResult run_encaps(MlKemParams p, const json& t) {
  // Passing m in place of fresh randomness makes encapsulation deterministic, which is what allows
  // ciphertext and secret to be compared with fixed values.
  auto enc = mlkem_encaps(p, field(t, "ek"), field(t, "m"));
  if (!enc) return CaseResult::Refused;
  return ct_equal(enc->ciphertext, field(t, "c")) && ct_equal(enc->shared_secret, field(t, "K")) ? CaseResult::Matched
                                                                                          : CaseResult::Mismatched;
}

// mlkem_semi_expanded_decaps_test_schema: decapsulation with the standard's expanded key.
CaseResult run_decaps(MlKemParams p, const json& t) {
  auto k = mlkem_decaps(p, SecretBytes(field(t, "dk")), field(t, "c"));
  if (!k) return CaseResult::Refused;
  return ct_equal(*k, field(t, "K")) ? CaseResult::Matched : CaseResult::Mismatched;
}

using Runner = CaseResult (*)(MlKemParams, const json&);
// Keyed by the file's "schema" string, which must match exactly. A further format needs a function
// of the Runner signature and an entry here; until then its files are reported as skipped, not
// failed.
const std::map<std::string, Runner> kRunners = {
    {"mlkem_test_schema.json", run_seed_then_decaps},
    {"mlkem_keygen_seed_test_schema.json", run_keygen},
    {"mlkem_encaps_test_schema.json", run_encaps},
    {"mlkem_semi_expanded_decaps_test_schema.json", run_decaps},
};

// Any other name, ML-KEM-512 for one, gives nullopt, and the caller counts the group as not run
// instead of failing it.
std::optional<MlKemParams> params_named(const std::string& name) {
  if (name == "ML-KEM-768") return MlKemParams::k768;
  if (name == "ML-KEM-1024") return MlKemParams::k1024;
  return std::nullopt;
}

// An "invalid" case passes on Refused alone: returning any value, even the listed one, fails it.
// Every result string besides "valid" and "invalid" falls through to the acceptable rule.
bool judged_ok(const std::string& result, CaseResult o) {
  if (result == "valid") return o == CaseResult::Matched;
  if (result == "invalid") return o == CaseResult::Refused;
  return o != CaseResult::Mismatched;  // acceptable
}

const char* outcome_name(CaseResult o) {
  switch (o) {
    case CaseResult::Matched: return "matched";
    case CaseResult::Mismatched: return "mismatched";
    case CaseResult::Refused: return "refused";
  }
  return "?";
}

}  // namespace

class MlKemVectors : public venlox::crypto::testing_paths::OnEachVectorPath {};
VENLOX_ON_EACH_VECTOR_PATH(MlKemVectors);

TEST_P(MlKemVectors, EveryWycheproofFile) {
  // Counts only files in which at least one case was judged, so a directory holding nothing but
  // skipped files fails the check at the end just as an empty one does.
  std::size_t files_run = 0;
  bool all_passed = true;
  for (const auto& path : ts::all_vector_json_files()) {
    const auto doc = ts::read_json_file(path);
    // The order matters: the document must exist and be an object before value() is called, since
    // value() throws on other JSON types.
    if (!doc || !doc->is_object() || doc->value("algorithm", "") != "ML-KEM") continue;
    const std::string file = path.filename().string();
    const std::string schema = doc->value("schema", "");
    const auto runner = kRunners.find(schema);
    if (runner == kRunners.end()) {
      ts::report_skipped(file, fmt::format("{}: an ML-KEM operation the library has no use for", schema));
      continue;
    }

    ts::FileTally tally{file};
    std::size_t other_sets = 0;
    for (const auto& group : doc->at("testGroups")) {
      const auto params = params_named(group.value("parameterSet", ""));
      if (!params) {
        ++other_sets;
        continue;
      }
      for (const auto& t : group.at("tests")) {
        const std::string result = t.at("result").get<std::string>();
        // Left unset on purpose: the catch branch moves on to the next case, so o is read only
        // after the runner has assigned it.
        CaseResult o;
        try {
          o = runner->second(*params, t);
        } catch (const std::exception& e) {
          tally.fail(fmt::format("tcId {}: unreadable case: {}", t.value("tcId", 0), e.what()));
          continue;
        }
        tally.check(judged_ok(result, o), fmt::format("tcId {} ({}, {}): {}", t.value("tcId", 0), result,
                                                      t.value("comment", ""), outcome_name(o)));
      }
    }
    if (tally.passed + tally.failed == 0) {
      ts::report_skipped(file, "only parameter sets other than ML-KEM-768/1024");
      continue;
    }
    if (other_sets > 0) fmt::print("{}: {} groups of other parameter sets not run\n", file, other_sets);
    // report() stands on the left so that it runs for each tallied file; the other way round, &&
    // would skip it after the first failing file.
    all_passed = tally.report() && all_passed;
    ++files_run;
  }
  EXPECT_GT(files_run, 0u) << "no ML-KEM vector files below " << ts::vectors_dir();
  EXPECT_TRUE(all_passed);
}
