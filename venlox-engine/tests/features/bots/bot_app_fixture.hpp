/*
 * Builds a stored App approval that verifies, together with the device's knowledge it is checked
 * against, so that a test can spoil one part at a time. Approver derives its keys from fixed
 * seeds, echo_approval names that approver and hashes the manifest, and stored signs the result
 * into its wire form. sources_for supplies the matching leaf, directory and roster, and run_task
 * drives the check to its end. The ids g1, b1, alice and d1 and the number 1 recur in these pieces
 * and must stay in step, or the good case stops verifying.
 */
#pragma once
// What the App approval tests share: the echo App's manifest, an approver whose device key,
// account key and device certificate are real, approvals signed by that device, and sources
// of the approver's leaf, identity, audit and roster that a test sets case by case (and that
// count what was asked of them).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/app_manifest/app_hash.hpp"
#include "venlox/engine/bots/apps.hpp"

namespace venlox::engine::bots::app_fixtures {

// Reads in binary mode so that the text reaches the hash and the wire byte for byte. The path is a
// macro set by the build, and a file that can't be opened gives an empty string.
inline std::string echo_manifest_text() {
  std::ifstream in(VENLOX_ECHO_MANIFEST, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Text that can't be hashed records a test failure with the text shown and returns an empty
// string, so the calling test still runs on.
inline std::string manifest_hash_of(std::string_view text) {
  auto digest = app_manifest::compute_manifest_hash(text);
  EXPECT_TRUE(digest) << text;
  return digest ? app_manifest::digest_hex(*digest) : std::string();
}

// Runs one coroutine to its end on a context of its own. run() must come before get(): the task
// makes progress only inside run(), so waiting on the future first would block this thread
// forever. An exception thrown by the task comes out of get().
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

inline crypto::Bytes mldsa_public_key(const crypto::Bytes& seed) {
  auto pair = crypto::mldsa::keygen_from_seed(crypto::mldsa::ParameterSet::MlDsa44, seed);
  EXPECT_TRUE(pair);
  return pair ? pair->public_key : crypto::Bytes();
}

// The result is dereferenced after the expectation, so callers must pass a seed of the length
// ML-DSA takes, 32 bytes, as the seeds in these tests are.
inline crypto::mldsa::SigningKey signing_key(const crypto::Bytes& seed) {
  auto key = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, seed);
  EXPECT_TRUE(key);
  return std::move(*key);
}

// Takes the identity bytes as given and checks no form, so a test can also make a leaf without a
// device part.
inline grovekit::Member leaf_of(std::uint32_t index, std::string identity, crypto::Bytes signature_key) {
  grovekit::Member member;
  member.index = index;
  member.credential = grovekit::Credential::basic(crypto::Bytes(identity.begin(), identity.end()));
  member.signature_key = std::move(signature_key);
  return member;
}

// alice (account key from one seed) approves on device d1 (ML-DSA key from another).
struct Approver {
  std::string user_id = "alice";
  std::string device_id = "d1";
  // The account key and the device key come from different seeds: the first signs the device's
  // certificate, the second signs approvals and stands in the leaf.
  crypto::Bytes account_seed = crypto::Bytes(32, 0x41);
  crypto::Bytes device_seed = crypto::Bytes(32, 0x42);

  crypto::Bytes device_key() const { return mldsa_public_key(device_seed); }

  // The directory this device would hold after reading alice's roster identity and pinning it.
  mls::IdentityDirectory directory() const {
    // A filler for the device's Ed25519 key. It takes no part in signing here, but the same bytes
    // must go into the statement and the row, since the certificate covers them.
    const crypto::Bytes ed(32, 0x11);
    const crypto::Bytes pq = device_key();
    // The certificate binds the device id, both keys, version 2 and issue time 17. The row below
    // has to repeat exactly these values, the time as the string "17", or the signature would not
    // match what is rebuilt from the row.
    auto statement = api::device_cert_v2_bytes(device_id, ed, pq, 2, 17);
    EXPECT_TRUE(statement);
    // Signed with the account seed, not the device seed, because the account vouches for the
    // device. Deterministic signing gives the same bytes on every run.
    auto signature = crypto::mldsa::sign(crypto::mldsa::ParameterSet::MlDsa44, account_seed, *statement, {},
                                         crypto::mldsa::kDeterministicRnd);
    EXPECT_TRUE(signature);
    const core::DeviceCertRow row{.device_id = device_id,
                                  .device_cert = api::base64_encode(*signature),
                                  .cert_issued_at = "17",
                                  .cert_identity_version = 2,
                                  .mls_signature_pub = api::base64_encode(ed),
                                  .mls_signature_pub_pq = api::base64_encode(pq),
                                  .revoked_at = std::nullopt};
    // The account's public key comes from the seed that signed the statement, which closes the
    // chain from account to device to approval.
    mls::IdentityDirectory out = mls::identity_directory_from_rows(
        {{.user_id = user_id, .account_id_pub = api::base64_encode(mldsa_public_key(account_seed)), .devices = {row}}});
    // The rows carry no pin, so the flag is set by hand to stand for an account key this device
    // has already pinned.
    out.pinned = true;
    return out;
  }

  // Gives the identity "alice:d1" with the key that signs the approvals, which is what the leaf
  // search and the signature check have to find together.
  grovekit::Member leaf(std::uint32_t index = 0) const { return leaf_of(index, user_id + ":" + device_id, device_key()); }
};

// The production approval of the echo App for bot b1 in group g1, #general granted.
inline app_manifest::AppApproval echo_approval(const Approver& approver, std::string_view manifest_text) {
  // Grants only post, which the echo manifest asks for, so the grants are not wider than the
  // manifest. The manifest hash is computed from the text passed in, while the App hash is a mere
  // label that the approval checks accept as it is.
  return app_manifest::AppApproval{.app_hash = "app-hash-1",
                                   .approver_device_id = approver.device_id,
                                   .approver_user_id = approver.user_id,
                                   .auto_update = false,
                                   .bot_user_id = "b1",
                                   .grants = {.channels = {{"c1", "general"}}, .actions = {app_manifest::ActionKind::post}},
                                   .group_id = "g1",
                                   .installation_id = "b1",
                                   .issued_at = 1'800'000'000,
                                   .manifest_hash = manifest_hash_of(manifest_text),
                                   .seq = 1,
                                   .source = "https://apps.example/echo",
                                   .v = 1};
}

inline core::AppApprovalWire stored(const app_manifest::Approval& approval, const crypto::mldsa::SigningKey& key,
                                    std::string manifest_text, std::int64_t seq) {
  // The kind follows the approval, so wire and record agree until a test changes one. The sequence
  // number is passed separately from the one inside the approval, and the approver on the wire is
  // alice whatever the approval says.
  return core::AppApprovalWire{.seq = seq,
                               .kind = approval.kind() == app_manifest::ApprovalKind::development
                                           ? core::StoredApprovalKind::development
                                           : core::StoredApprovalKind::production,
                               .record = app_manifest::sign_approval(approval, key),
                               .manifest = std::move(manifest_text),
                               .approver_user_id = "alice",
                               .created_at = "2026-12-28T00:00:00Z"};
}

// bob always comes first as a plain member, so the given user has to be searched for and is not
// simply the first row. Passing another name than the approver's gives a roster without the
// approver.
inline core::DirectoryGroupResponse roster_with(std::string user_id, std::string role, bool authorized = true) {
  core::DirectoryGroupResponse out;
  out.group_id = "g1";
  out.exists = true;
  out.authorized = authorized;
  out.members.push_back(core::GroupMemberWire{.user_id = "bob", .role = "member", .joined_at = "t"});
  out.members.push_back(core::GroupMemberWire{.user_id = std::move(user_id), .role = std::move(role), .joined_at = "t"});
  return out;
}

// What this device knows, as a test sets it.
class SetSources final : public ApprovalSources {
 public:
  std::optional<ApproverLeaf> group;  // none: no unlocked account or no stored group
  // Holds either a directory or an error, so a test can also make the read itself fail. The
  // default is a successful read of an empty directory.
  core::CoreResult<mls::IdentityDirectory> identity = mls::IdentityDirectory{};
  AuditVerdict verdict = AuditVerdict::published;
  core::CoreResult<core::DirectoryGroupResponse> roster = core::DirectoryGroupResponse{};
  // Counted per object and never reset, so a test that compares counts needs fresh sources for
  // each check.
  int leaf_reads = 0, identity_reads = 0, audits = 0, roster_reads = 0;

  boost::asio::awaitable<std::optional<ApproverLeaf>> approver_leaf(std::string, std::string user_id,
                                                                    std::string device_id) override {
    // Counted before the group is looked at, so a lookup that finds nothing still shows up as one
    // read.
    ++leaf_reads;
    if (!group) co_return std::nullopt;
    // The leaves a case gives are searched as the device searches its group's.
    ApproverLeaf out{.signature_scheme = group->signature_scheme};
    if (group->leaf) {
      const grovekit::Member leaves[] = {*group->leaf};
      // Uses the production search, so a leaf with the wrong device or without a colon is rejected
      // by the real matching rule and not by one written for the test.
      out.leaf = find_approver_leaf(leaves, user_id, device_id);
    }
    co_return out;
  }
  boost::asio::awaitable<core::CoreResult<mls::IdentityDirectory>> pinned_identity(std::string) override {
    // The user asked for is ignored: the answer is the one the test set, and only the number of
    // questions is recorded.
    ++identity_reads;
    co_return identity;
  }
  boost::asio::awaitable<AuditVerdict> audit_approver(std::string) override {
    ++audits;
    co_return verdict;
  }
  boost::asio::awaitable<core::CoreResult<core::DirectoryGroupResponse>> group_roster(std::string) override {
    ++roster_reads;
    co_return roster;
  }
};

// Sources under which the echo approval of `approver` verifies.
inline SetSources sources_for(const Approver& approver) {
  // Each call returns a new object with its counters at zero. Scheme, leaf, directory and admin
  // role all fit the given approver, and the default verdict `published` lets the audit pass, so a
  // test needs to change only the part it wants to fail.
  SetSources sources;
  sources.group = ApproverLeaf{.signature_scheme = kMlDsa44Scheme, .leaf = approver.leaf()};
  sources.identity = approver.directory();
  sources.roster = roster_with(approver.user_id, "admin");
  return sources;
}

}  // namespace venlox::engine::bots::app_fixtures
