#pragma once
// Committing and delivering commits among test clients, with the failures reported, and
// tables of inputs that must be refused.
#include <gtest/gtest.h>

#include "group_clients.hpp"

namespace grovekit::testing {

// A few clients of one group, by leaf order of joining.
struct ClientSet {
  std::vector<std::unique_ptr<Client>> clients;
  Client& operator[](std::size_t i) { return *clients[i]; }
  std::vector<Client*> all() {
    std::vector<Client*> out;
    for (auto& c : clients) out.push_back(c.get());
    return out;
  }
};

// An input that must be refused: a name for the report, the input, the error text.
template <class Input>
struct Refusal {
  std::string name;
  Input input;
  std::string expected;
};

// `attempt` gives each case's error text; every refusal leaves the stored rows alone.
template <class Input, class Attempt>
void expect_refusals(Client& receiver, const std::vector<Refusal<Input>>& cases, Attempt attempt) {
  const auto rows = receiver.storage.rows;
  for (const auto& c : cases) {
    EXPECT_EQ(attempt(c.input), c.expected) << c.name;
    EXPECT_EQ(receiver.storage.rows, rows) << c.name;
  }
}

// Builds, stages and returns the commit; the committer's group holds it as pending.
inline StagedCommitMessages commit_and_stage(Client& committer, CommitOptions options) {
  auto psks = load_commit_psks(*committer.group, committer.storage, options).value();
  auto built = build_commit(*committer.group, options, std::move(psks), committer.signer);
  EXPECT_TRUE(built) << built.error().message();
  auto staged = stage_commit(*committer.group, committer.storage, std::move(*built));
  EXPECT_TRUE(staged) << staged.error().message();
  return std::move(*staged);
}

// Every other member with a group stages the commit and merges it; the committer merges its own.
inline void deliver(Client& committer, std::vector<Client*> others, const StagedCommitMessages& messages) {
  for (Client* c : others) {
    if (c == &committer || !c->group || !c->group->is_active()) continue;
    auto staged = stage_received_commit(*c->group, c->storage, messages.commit);
    ASSERT_TRUE(staged) << staged.error().message();
    auto merged = merge_commit_into_group(*c->group, c->storage, std::move(*staged));
    ASSERT_TRUE(merged) << merged.error().message();
  }
  auto merged = merge_own_commit(*committer.group, committer.storage);
  ASSERT_TRUE(merged) << merged.error().message();
}

}  // namespace grovekit::testing
