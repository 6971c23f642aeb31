// The checks of a group's 25 stored App approvals once they are read: each is decoded, held
// against its bot, group, sequence number and manifest (hash, rules, grants), its approver's
// leaf is found among 50 leaves and its ML-DSA-44 signature verified (goal: under 25 ms).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "venlox/app_manifest/app_hash.hpp"
#include "venlox/engine/bots/approval_checks.hpp"

namespace bot_app_checks_bench {

namespace {

using namespace venlox;
using namespace venlox::engine::bots;
namespace manifest = venlox::app_manifest;

constexpr int kApprovals = 25;
// With 50 leaves the approver sits at index 49, so a search from the front passes 49 others first.
constexpr int kLeaves = 50;

// The approvals' hash is computed from this same text, so an edit here carries through, but the
// actions must still include the post that each approval grants.
const std::string kManifest =
    R"({"name":"echo","version":"1.0.0","triggers":["commands","mentions"],"read":{"channels":["*"]},)"
    R"("actions":["post","reply"],"commands":[{"name":"echo","description":"Repeat a line","arg_hint":"<text>"}]})";

// The bot id is kept beside the wire record so that the check has an expected value to hold the
// signed one against.
struct Stored {
  std::string bot;
  core::AppApprovalWire wire;
};

struct World {
  std::vector<Stored> approvals;
  std::vector<grovekit::Member> leaves;
};

// Built once before timing starts, so key generation, hashing and signing stay out of the
// measurement.
World make_world() {
  World world;
  const crypto::Bytes seed(32, 0x42);
  // Both calls take the same seed, so the public key placed in the approver's leaf matches the key
  // that signs the approvals.
  auto key = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, seed);
  auto pair = crypto::mldsa::keygen_from_seed(crypto::mldsa::ParameterSet::MlDsa44, seed);
  const std::string hash = manifest::digest_hex(*manifest::compute_manifest_hash(kManifest));
  for (int i = 0; i < kLeaves; ++i) {
    grovekit::Member leaf;
    leaf.index = static_cast<std::uint32_t>(i);
    const std::string identity = fmt::format("user{}:device{}", i, i);
    leaf.credential = grovekit::Credential::basic(crypto::Bytes(identity.begin(), identity.end()));
    // Only the last leaf gets the real public key; the others hold filler of the same 1,312 bytes,
    // the size of an ML-DSA-44 public key.
    leaf.signature_key = i == kLeaves - 1 ? pair->public_key : crypto::Bytes(1312, static_cast<std::uint8_t>(i));
    world.leaves.push_back(std::move(leaf));
  }
  // These two must spell the halves of the last leaf's credential, "user49:device49", or the leaf
  // lookup finds nothing.
  const std::string approver = fmt::format("user{}", kLeaves - 1);
  const std::string device = fmt::format("device{}", kLeaves - 1);
  for (int i = 0; i < kApprovals; ++i) {
    const std::string bot = fmt::format("bot{:02}", i);
    // The group, bot, sequence number and manifest hash here have to agree with what the timed
    // loop passes to the check; only the bot and the app hash differ from one approval to the
    // next.
    const manifest::AppApproval approval{.app_hash = fmt::format("app-hash-{}", i),
                                         .approver_device_id = device,
                                         .approver_user_id = approver,
                                         .bot_user_id = bot,
                                         .grants = {.channels = {{"c1", "general"}}, .actions = {manifest::ActionKind::post}},
                                         .group_id = "g1",
                                         .installation_id = bot,
                                         .issued_at = 1'800'000'000,
                                         .manifest_hash = hash,
                                         .seq = 1,
                                         .source = "https://apps.example/echo"};
    world.approvals.push_back(Stored{.bot = bot,
                                     .wire = {.seq = 1,
                                              .kind = core::StoredApprovalKind::production,
                                              .record = manifest::sign_approval(manifest::Approval{approval}, *key),
                                              .manifest = kManifest,
                                              .approver_user_id = approver,
                                              .created_at = "t"}});
  }
  return world;
}

void BM_BotAppChecksOfTwentyFiveApprovals(benchmark::State& state) {
  const World world = make_world();
  for (auto _ : state) {
    // Starts again from zero in each iteration, so one iteration covers the whole set of 25.
    int verified = 0;
    for (const Stored& stored : world.approvals) {
      auto decoded = decode_stored_approval(stored.wire.kind, stored.wire.record);
      // A failed step only skips its approval; the count then ends below 25 and the test after the
      // loop reports it.
      if (!decoded) continue;
      auto checked = check_approval_against_manifest(decoded->approval, stored.wire.seq, stored.bot, "g1",
                                                     stored.wire.manifest);
      if (!checked) continue;
      const auto common = manifest::approval_common_fields(decoded->approval);
      // The user and device to look for come from the decoded approval, not from the wire fields
      // beside it.
      const auto leaf = find_approver_leaf(world.leaves, common.approver_user_id, common.approver_device_id);
      if (!leaf) continue;
      // The signature is checked over the payload that decoding returned, with the key taken from
      // the leaf just found.
      verified += verify_approval_signature(approval_label_of(stored.wire.kind), leaf->signature_key,
                                            decoded->payload, decoded->signature);
    }
    if (verified != kApprovals) state.SkipWithError("an approval did not verify");
    benchmark::DoNotOptimize(verified);
  }
}
// The reported time is for all 25 approvals together, so the 25 ms goal leaves about 1 ms for
// each.
BENCHMARK(BM_BotAppChecksOfTwentyFiveApprovals)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bot_app_checks_bench
