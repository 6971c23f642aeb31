// One peer audit against the testbed's stand-in log holding 100,000 account-key leaves, 3 of
// them the peer's (goal: under 3 s on loopback): the key set, the served key, the head, the
// whole entry list, the peer's three proofs, and the outcome. A program of its own; prints
// the best of three runs.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "brindle/documents.hpp"
#include "brindle/fetch.hpp"
#include "brindle/signatures.hpp"
#include "brindle/trust.hpp"
#include "testbed_server.hpp"
#include "venlox/engine/transparency/account_key_audit.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/tlog_world.hpp"

namespace {

namespace tl = venlox::engine::transparency;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLeaves = 100'000;

// The peer's keys have the real size (1,312 bytes); everyone else's are 32 bytes, since 100,000
// leaves of real keys would make entries.json about 540 MB, past the fetch's 512 MiB cap.
std::string peer_key_hex(std::size_t seq) { return fmt::format("{:064x}{:02560x}", seq * 2654435761u, 0); }
std::string leaf_data(const std::string& user, std::uint64_t version, std::size_t seq, bool full_size) {
  const std::string key = full_size ? peer_key_hex(seq) : fmt::format("{:064x}", seq * 2654435761u);
  return fmt::format(R"({{"user_id":"{}","identity_version":{},"account_id_pub":"{}","seq":{}}})", user, version, key,
                     seq);
}

}  // namespace

int main() {
  venlox::core::net::testing::TestbedServer testbed;
  std::string root_key, log_key;
  std::string peer_key;
  testbed.on_server_thread([&](venlox::testbed::Server& s) {
    auto& log = *s.state().tlog;
    root_key = venlox::testbed::tlog_hex(log.root.public_key);
    log_key = venlox::testbed::tlog_hex(log.log.public_key);
    // The peer's three versions spread through the tree.
    std::uint64_t peer_version = 0;
    for (std::size_t i = 0; i < kLeaves; ++i) {
      const bool peer = i == 10 || i == kLeaves / 2 || i == kLeaves - 10;
      const std::string data =
          peer ? leaf_data("u-peer", ++peer_version, i, true) : leaf_data(fmt::format("u{}", i), 1, i, false);
      venlox::testbed::tlog_append(log, "account-keys", "account-key", data);
    }
    venlox::testbed::publish_every_tree(s.state());
  });
  // The peer's newest key is the one pinned.
  peer_key = peer_key_hex(kLeaves - 10);

  const tl::LogSettings settings{.base_url = fmt::format("http://127.0.0.1:{}/tlog", testbed.server().http_port()),
                                 .trust_table = {{.key_id = log_key.substr(0, 16), .public_key = log_key, .expires_at_ms = {}}},
                                 .roots = {root_key},
                                 .extra_pinned = std::nullopt};
  const tl::PeerPin pin{.account_id_pub = peer_key, .identity_version = 3};
  double best = 1e30;
  tl::PeerKeyAudit audit;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    auto key_set = tl::fetch_key_set_outcome(settings.base_url, std::nullopt, brindle::kAccountKeysLabel, settings.roots);
    auto agent = brindle::log_http_agent(std::nullopt);
    if (!key_set || !agent) {
      fmt::print(stderr, "the run could not start\n");
      return 1;
    }
    const auto tree = brindle::tree_base(brindle::log_base(settings.base_url), brindle::kAccountKeysTree);
    auto doc = brindle::fetch_public_key_doc(*agent, brindle::public_key_url(tree));
    auto report = tl::verify_account_key_log(settings.base_url, "u-peer", std::nullopt, *key_set, tl::pinned_keys_of(settings));
    if (!doc || !report) {
      fmt::print(stderr, "the audit failed: {}\n", report ? doc.error().text() : report.error().text());
      return 1;
    }
    tl::AccountKeyCheck check{.report = std::move(*report), .served_key = doc->public_key, .key_set = std::move(*key_set)};
    audit = tl::peer_audit_outcome(check, "u-peer", pin, settings.trust_table, brindle::unix_time_ms());
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  if (audit.status != tl::AuditStatus::Ok || !audit.report || audit.report->keys.size() != 3) {
    fmt::print(stderr, "unexpected outcome: {}\n", tl::to_json(audit).dump().substr(0, 400));
    return 1;
  }
  fmt::print("a peer audit over {} account-key leaves (3 of them the peer's): {:.0f} ms (goal: under 3000 ms)\n",
             kLeaves, best);
  return 0;
}
