// Receiving costs: opening one message by group size, opening application messages by
// the number of senders and how far out of order they arrive, the first messages of many
// senders in an epoch by group size, and staging and merging a received commit by group size.
// (Joining by welcome by group size is in grovekit_commit_bench.)
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>

#include "../grovekit/tests/group_clients.hpp"
#include "message_protection.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace grovekit_receive_bench {

using namespace grovekit;
using namespace grovekit::testing;

namespace {

constexpr Ciphersuite kSuite = Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;

MlsGroupJoinConfig bench_config() {
  MlsGroupJoinConfig c = test_join_config();
  c.wire_format_policy.outgoing = OutgoingWireFormatPolicy::AlwaysPlaintext;
  c.wire_format_policy.incoming = IncomingWireFormatPolicy::Mixed;
  c.sender_ratchet_configuration.out_of_order_tolerance = 64;
  return c;
}

// alice adds everyone in one commit; `joined` of them (bob first) join from the welcome.
struct World {
  std::vector<std::unique_ptr<Client>> members;  // members[0] is alice, members[1] bob
  Welcome welcome;
};

World& world(std::size_t size, std::size_t joined) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<World>> worlds;
  auto& slot = worlds[{size, joined}];
  if (slot) return *slot;
  slot = std::make_unique<World>();
  World& w = *slot;
  w.members.push_back(Client::make(kSuite, "alice:1"));
  Client& alice = *w.members[0];
  GroupCreateConfig create{kSuite, bench_config(), Bytes{'r', 'x'}, {}, {}, {}};
  alice.group = create_group(alice.storage, alice.signer, alice.credential, create).value();
  CommitOptions add;
  std::vector<KeyPackage> kps;
  for (std::size_t i = 1; i < size; ++i) {
    w.members.push_back(Client::make(kSuite, "member:" + std::to_string(i)));
    kps.push_back(w.members.back()->key_package(kSuite));
    add.own_proposals.push_back(AddProposal{kps.back()});
  }
  auto built = build_commit(*alice.group, add, {}, alice.signer).value();
  auto messages = stage_commit(*alice.group, alice.storage, std::move(built)).value();
  merge_own_commit(*alice.group, alice.storage).value();
  w.welcome = *messages.welcome;
  for (std::size_t i = 1; i <= joined && i < size; ++i)
    w.members[i]->group =
        join_from_welcome(w.members[i]->storage, w.welcome, bench_config()).value();
  return w;
}

MlsMessage application_message(Client& c, std::size_t length = 64) {
  MlsGroup& g = *c.group;
  auto content = frame_and_sign_content(WireFormat::PrivateMessage, {}, Sender::member(g.own_leaf_index),
                                        ApplicationData{Bytes(length, 'x')}, g.public_group.group_context, c.signer)
                     .value();
  return MlsMessage{kMls10, encrypt_private_message(content, kSuite, g.message_secrets_store.message_secrets, 0).value()};
}

MlsGroup reloaded(Client& c) { return std::move(*load_group(c.storage, c.group->group_id()).value()); }

// Each iteration opens `inbox` in order into bob's group as storage held it before the
// first open. Returns the bytes the opens wrote, or none once one was refused (the state
// then carries the error).
std::optional<std::size_t> open_from_stored_state(benchmark::State& state, Client& bob,
                                                  const std::vector<MlsMessage>& inbox) {
  const auto rows_before = bob.storage.rows;
  std::size_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bob.storage.rows = rows_before;
    MlsGroup group = reloaded(bob);
    const std::size_t written_before = bob.storage.bytes_written;
    state.ResumeTiming();
    for (const auto& m : inbox) {
      auto opened = process_message(group, bob.storage, m);
      if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return std::nullopt;
      }
      benchmark::DoNotOptimize(opened);
    }
    written += bob.storage.bytes_written - written_before;
  }
  return written;
}

// Every sender but bob sends depth + 1 messages; bob opens each sender's newest first,
// then the older ones, which come from the window.
void BM_OpenOutOfOrderApplicationMessages(benchmark::State& state) {
  const auto senders = static_cast<std::size_t>(state.range(0));
  const auto depth = static_cast<std::size_t>(state.range(1));
  World& w = world(senders + 1, senders);
  Client& bob = *w.members[1];
  std::vector<MlsMessage> inbox;
  for (std::size_t s = 0; s <= senders; ++s) {
    if (s == 1) continue;
    std::vector<MlsMessage> sent;
    for (std::size_t g = 0; g <= depth; ++g) sent.push_back(application_message(*w.members[s]));
    inbox.insert(inbox.end(), std::make_move_iterator(sent.rbegin()), std::make_move_iterator(sent.rend()));
  }
  if (!open_from_stored_state(state, bob, inbox)) return;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inbox.size()));
}

// bob receives alice's self-update and merges it into a freshly loaded copy of his group.
void BM_StageAndMergeReceivedCommit(benchmark::State& state) {
  World& w = world(static_cast<std::size_t>(state.range(0)), 1);
  Client& alice = *w.members[0];
  Client& bob = *w.members[1];
  CommitOptions update;
  update.force_self_update = true;
  auto built = build_commit(*alice.group, update, {}, alice.signer).value();
  auto staged = stage_commit(*alice.group, alice.storage, std::move(built)).value();
  clear_pending_commit(*alice.group, alice.storage).value();
  for (auto _ : state) {
    state.PauseTiming();
    MlsGroup group = reloaded(bob);
    MemoryStorage storage;
    storage.rows = bob.storage.rows;
    state.ResumeTiming();
    auto received = stage_received_commit(group, storage, staged.commit);
    if (!received) {
      state.SkipWithError(received.error().message().c_str());
      return;
    }
    auto merged = merge_commit_into_group(group, storage, std::move(*received));
    if (!merged) {
      state.SkipWithError(merged.error().message().c_str());
      return;
    }
  }
}

// bob opens one new 1 KiB message from alice, stored state included, by group size: what
// a message costs a member of a large group against one of a small group.
void BM_OpenOneMessageByGroupSize(benchmark::State& state) {
  World& w = world(static_cast<std::size_t>(state.range(0)), 1);
  Client& alice = *w.members[0];
  Client& bob = *w.members[1];
  for (auto _ : state) {
    state.PauseTiming();
    const MlsMessage message = application_message(alice, 1024);
    state.ResumeTiming();
    auto opened = process_message(*bob.group, bob.storage, message);
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(opened);
  }
}

// bob opens the first message of the epoch of each of `senders` other members, stored
// state included, by group size. Each first message spends node secrets above its sender,
// so it writes the compact tree beside its sender's row; the counter shows the bytes a
// message wrote, which must not grow with the number of senders bob heard before it.
void BM_FirstMessagesOfManySenders(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto senders = static_cast<std::size_t>(state.range(1));
  World& w = world(size, senders + 1);  // bob (member 1) and the senders after him joined
  Client& bob = *w.members[1];
  std::vector<MlsMessage> inbox;
  for (std::size_t s = 2; s < senders + 2; ++s) inbox.push_back(application_message(*w.members[s], 64));
  const auto written = open_from_stored_state(state, bob, inbox);
  if (!written) return;
  const auto messages = static_cast<double>(state.iterations() * inbox.size());
  state.counters["bytes_per_message"] = static_cast<double>(*written) / messages;
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
}

}  // namespace

BENCHMARK(BM_FirstMessagesOfManySenders)
    ->ArgsProduct({{1000, 10000}, {64}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_OpenOneMessageByGroupSize)->Arg(2)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenOutOfOrderApplicationMessages)
    ->ArgsProduct({{2, 16, 64}, {0, 8, 32}})
    ->Unit(benchmark::kMicrosecond);
// Wall time: the tree work runs partly on pool threads, which the CPU column misses.
BENCHMARK(BM_StageAndMergeReceivedCommit)->Arg(2)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace grovekit_receive_bench
