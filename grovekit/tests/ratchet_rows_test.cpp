// The current epoch's sender ratchets in rows of their own: a message writes its sender's
// row alone (and the compact tree when that sender's first message spent node secrets), the
// rows read back to the tree as it was in memory, trees stored with their ratchets inside
// (as older builds wrote them) still load, a crash at any write of an open leaves a group
// that opens the message again, and deleting a group takes its ratchet rows along.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "grovekit/application_message.hpp"
#include "grovekit/framing.hpp"
#include "grovekit/persistence.hpp"
#include "stored_secrets.hpp"
#include "group_fixture.hpp"
#include "test_values.hpp"
#include "vectors.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {

struct RowWrite {
  std::string label, key;
  friend bool operator==(const RowWrite&, const RowWrite&) = default;
};

// Remembers every row written since it was last cleared.
class WriteLog : public MemoryStorage {
 public:
  std::vector<RowWrite> writes;
  std::expected<void, StorageError> put(std::string_view label, ByteView key, ByteView value) override {
    auto r = MemoryStorage::put(label, key, value);
    if (r) writes.push_back({std::string(label), std::string(key.begin(), key.end())});
    return r;
  }
};

// alice, bob and carol in one group; bob keeps his rows in a write log.
struct RowsGroup {
  ClientSet members;
  WriteLog bob_storage;
  Client& alice() { return members[0]; }
  Client& bob() { return members[1]; }
  Client& carol() { return members[2]; }
  MlsGroup& bob_group() { return *bob().group; }
};

RowsGroup rows_group(const MlsGroupJoinConfig& config = test_join_config()) {
  RowsGroup g;
  for (const char* name : {"alice:1", "bob:1", "carol:1"}) g.members.clients.push_back(Client::make(kSuite, name));
  GroupCreateConfig create{kSuite, config, Bytes{'r', 'r'}, {}, {}, {}};
  g.alice().group = create_group(g.alice().storage, g.alice().signer, g.alice().credential, create).value();
  CommitOptions add;
  add.own_proposals = {AddProposal{g.bob().key_package(kSuite)}, AddProposal{g.carol().key_package(kSuite)}};
  auto messages = commit_and_stage(g.alice(), std::move(add));
  deliver(g.alice(), {}, messages);
  g.bob_storage.rows = g.bob().storage.rows;
  g.bob_storage.key_packages = std::move(g.bob().storage.key_packages);
  g.bob().group = join_from_welcome(g.bob_storage, *messages.welcome, config).value();
  g.carol().group = join_from_welcome(g.carol().storage, *messages.welcome, config).value();
  return g;
}

MlsMessage sent_by(Client& c, std::string_view text) {
  auto m = create_message(*c.group, c.storage, c.signer, venlox::crypto::as_bytes(text));
  EXPECT_TRUE(m) << m.error().message();
  return std::move(*m);
}

std::string opened_text(MlsGroup& group, StorageProvider& storage, const MlsMessage& m) {
  auto opened = process_message(group, storage, m);
  if (!opened) return "refused: " + opened.error().message();
  const auto* data = std::get_if<ApplicationData>(&opened->content);
  return data ? std::string(data->data.begin(), data->data.end()) : "not application data";
}

// The whole tree with every ratchet inside it: equal texts are equal trees.
std::string whole_tree_text(const MessageSecrets& s) {
  const Secret text = write_compact_secret_tree_text(s, RatchetPlace::InTree).value();
  return std::string(text.view().begin(), text.view().end());
}

std::string bob_current_tree_label(RowsGroup& g) {
  return std::string(current_secret_tree_label(g.bob_group().message_secrets_store.message_secrets.serialized_context));
}
RowWrite ratchet_row_of(RowsGroup& g, LeafNodeIndex leaf) {
  const auto& context = g.bob_group().message_secrets_store.message_secrets.serialized_context;
  return {std::string(sender_ratchets_label(context)), sender_ratchets_key(g.bob_group().group_id(), leaf)};
}
RowWrite compact_tree_row(RowsGroup& g) { return {bob_current_tree_label(g), group_key_text(g.bob_group().group_id())}; }

MlsGroup reloaded(StorageProvider& storage, const MlsGroup& group) {
  auto loaded = load_group(storage, group.group_id());
  EXPECT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(*loaded);
  return std::move(**loaded);
}

}  // namespace

TEST(RatchetRows, AMessageWritesItsSendersRowAndTheTreeOnlyWhenNodeSecretsMoved) {
  RowsGroup g = rows_group();
  const LeafNodeIndex alice = g.alice().group->own_leaf_index, bob = g.bob_group().own_leaf_index,
                      carol = g.carol().group->own_leaf_index;
  struct Step {
    std::string what;
    std::function<std::string()> act;
    std::vector<RowWrite> writes;
  };
  const std::vector<Step> steps = {
      // alice's first message spends the secrets above her leaf: her row, then the tree.
      {"alice's first", [&] { return opened_text(g.bob_group(), g.bob_storage, sent_by(g.alice(), "a1")); },
       {ratchet_row_of(g, alice), compact_tree_row(g)}},
      {"alice's second", [&] { return opened_text(g.bob_group(), g.bob_storage, sent_by(g.alice(), "a2")); },
       {ratchet_row_of(g, alice)}},
      // carol's first: her new row before the tree that names it; alice's row is current
      // and stays as it is.
      {"carol's first", [&] { return opened_text(g.bob_group(), g.bob_storage, sent_by(g.carol(), "c1")); },
       {ratchet_row_of(g, carol), compact_tree_row(g)}},
      {"alice's third", [&] { return opened_text(g.bob_group(), g.bob_storage, sent_by(g.alice(), "a3")); },
       {ratchet_row_of(g, alice)}},
      {"bob's first send",
       [&] {
         auto m = create_message(g.bob_group(), g.bob_storage, g.bob().signer, venlox::crypto::as_bytes("b1"));
         return m ? std::string("b1") : m.error().message();
       },
       {ratchet_row_of(g, bob), compact_tree_row(g)}},
      {"bob's second send",
       [&] {
         auto m = create_message(g.bob_group(), g.bob_storage, g.bob().signer, venlox::crypto::as_bytes("b2"));
         return m ? std::string("b2") : m.error().message();
       },
       {ratchet_row_of(g, bob)}},
  };
  const std::vector<std::string> expected_text = {"a1", "a2", "c1", "a3", "b1", "b2"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    g.bob_storage.writes.clear();
    EXPECT_EQ(steps[i].act(), expected_text[i]) << steps[i].what;
    EXPECT_EQ(g.bob_storage.writes, steps[i].writes) << steps[i].what;
    // What is stored reads back to the tree bob holds, ratchet for ratchet.
    MlsGroup back = reloaded(g.bob_storage, g.bob_group());
    EXPECT_EQ(whole_tree_text(back.message_secrets_store.message_secrets),
              whole_tree_text(g.bob_group().message_secrets_store.message_secrets))
        << steps[i].what;
  }
  // The reloaded group goes on where bob's left off: the next messages open, an old one
  // does not open twice.
  MlsGroup back = reloaded(g.bob_storage, g.bob_group());
  const MlsMessage a4 = sent_by(g.alice(), "a4");
  EXPECT_EQ(opened_text(back, g.bob_storage, a4), "a4");
  EXPECT_EQ(opened_text(back, g.bob_storage, sent_by(g.carol(), "c2")), "c2");
  EXPECT_NE(opened_text(back, g.bob_storage, a4), "a4");
}

// bob's rows as a build that kept every ratchet inside the compact tree wrote them, with
// messages sent after (see the fixture's head).
struct InlineRatchetsFixture {
  std::map<Bytes, Bytes> rows;
  std::map<std::string, MlsMessage> messages;
};
InlineRatchetsFixture read_inline_ratchets_fixture() {
  InlineRatchetsFixture out;
  std::ifstream in(std::string(GROVEKIT_TEST_DATA) + "/inline_ratchets_group.txt");
  EXPECT_TRUE(in) << "the fixture is missing";
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, first, second;
    fields >> kind >> first >> second;
    if (kind == "row") {
      out.rows.emplace(venlox::testsupport::from_hex(first), venlox::testsupport::from_hex(second));
    } else if (kind == "message") {
      const Bytes encoded = venlox::testsupport::from_hex(second);
      out.messages.emplace(first, decode_exact_with(encoded, [](Reader& r) { return decode_mls_message(r); }).value());
    }
  }
  return out;
}

// Such a tree loads with its senders' ratchets where they were, and the next message moves
// them into rows of their own.
TEST(RatchetRows, ATreeStoredWithItsRatchetsInsideLoadsAndMovesThemIntoRows) {
  InlineRatchetsFixture fixture = read_inline_ratchets_fixture();
  ASSERT_EQ(fixture.messages.size(), 3u);
  WriteLog storage;
  storage.rows = fixture.rows;
  auto loaded = load_group(storage, Bytes{'r', 'r'});
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(*loaded);
  MlsGroup back = std::move(**loaded);
  ASSERT_EQ(back.epoch(), 1u);
  const MessageSecrets& current = back.message_secrets_store.message_secrets;
  // alice's (leaf 0) and carol's (leaf 2) ratchets, each past the one message bob opened.
  ASSERT_EQ(current.secret_tree.leaves_holding_ratchets(), (std::vector<LeafNodeIndex>{0, 2}));
  for (LeafNodeIndex leaf : {0u, 2u}) {
    const auto& ratchet = current.secret_tree.application_sender_ratchets()[leaf];
    ASSERT_TRUE(ratchet && std::holds_alternative<DecryptionRatchet>(*ratchet)) << leaf;
    EXPECT_EQ(std::get<DecryptionRatchet>(*ratchet).ratchet_head.generation, 1u) << leaf;
  }
  EXPECT_EQ(opened_text(back, storage, fixture.messages.at("c1")).rfind("refused", 0), 0u);

  storage.writes.clear();
  EXPECT_EQ(opened_text(back, storage, fixture.messages.at("a2")), "a2");
  const std::string_view rows_label = sender_ratchets_label(current.serialized_context);
  const RowWrite tree_row{std::string(current_secret_tree_label(current.serialized_context)), group_key_text(back.group_id())};
  EXPECT_EQ(storage.writes, (std::vector<RowWrite>{{std::string(rows_label), sender_ratchets_key(back.group_id(), 0)},
                                                   {std::string(rows_label), sender_ratchets_key(back.group_id(), 2)},
                                                   tree_row}));
  const Bytes rewritten = storage.row(tree_row.label, tree_row.key).value();
  const std::string rewritten_text(rewritten.begin(), rewritten.end());
  EXPECT_NE(rewritten_text.find("\"ratchet_rows\":[0,2]"), std::string::npos);
  EXPECT_EQ(rewritten_text.find("DecryptionRatchet"), std::string::npos);
  MlsGroup again = reloaded(storage, back);
  EXPECT_EQ(whole_tree_text(again.message_secrets_store.message_secrets), whole_tree_text(current));
  EXPECT_EQ(opened_text(again, storage, fixture.messages.at("c2")), "c2");
  EXPECT_EQ(opened_text(again, storage, fixture.messages.at("a2")).rfind("refused", 0), 0u);
}

// A compact tree that names a ratchet row storage does not hold, or one of another epoch,
// makes the group unreadable with the reason, rather than loading with a sender's ratchets gone.
TEST(RatchetRows, ANamedRowThatIsMissingOrOfAnotherEpochIsAnError) {
  RowsGroup g = rows_group();
  ASSERT_EQ(opened_text(g.bob_group(), g.bob_storage, sent_by(g.alice(), "a1")), "a1");
  const std::uint64_t epoch = g.bob_group().epoch();
  const RowWrite alice_row = ratchet_row_of(g, g.alice().group->own_leaf_index);
  const Bytes stored = g.bob_storage.row(alice_row.label, alice_row.key).value();
  std::string stale(stored.begin(), stored.end());
  const std::string epoch_field = "\"epoch\":" + std::to_string(epoch);
  ASSERT_EQ(stale.rfind(epoch_field, 1), 1u);
  stale.replace(1, epoch_field.size(), "\"epoch\":" + std::to_string(epoch + 2));
  struct Case {
    std::optional<std::string> row;
    std::string expected;
  };
  for (const Case& c : {Case{std::nullopt, fmt::format("the ratchets of leaf 0 for epoch {} are missing", epoch)},
                        Case{stale, fmt::format("the ratchets of leaf 0 for epoch {} are of another epoch", epoch)},
                        Case{std::string(stored.begin(), stored.end()), "loads"}}) {
    WriteLog storage;
    storage.rows = g.bob_storage.rows;
    if (c.row)
      ASSERT_TRUE(storage.put(alice_row.label, venlox::crypto::as_bytes(alice_row.key), venlox::crypto::as_bytes(*c.row)));
    else
      ASSERT_TRUE(storage.remove(alice_row.label, venlox::crypto::as_bytes(alice_row.key)));
    auto loaded = load_group(storage, g.bob_group().group_id());
    EXPECT_EQ(loaded ? std::string("loads") : loaded.error().text(), c.expected);
  }
}

// Without units, as a process killed part way leaves storage: whichever write of an open
// the crash comes at, the rows load, and the loaded group opens the message.
TEST(RatchetRows, ACrashAtAnyWriteOfAnOpenLeavesAGroupThatOpensTheMessage) {
  // carol's first message spends node secrets: her row, then the tree.
  const std::size_t writes_of_the_open = [] {
    RowsGroup g = rows_group();
    EXPECT_EQ(opened_text(g.bob_group(), g.bob_storage, sent_by(g.alice(), "a1")), "a1");
    g.bob_storage.writes.clear();
    EXPECT_EQ(opened_text(g.bob_group(), g.bob_storage, sent_by(g.carol(), "c1")), "c1");
    return g.bob_storage.writes.size();
  }();
  ASSERT_EQ(writes_of_the_open, 2u);
  int failed_opens = 0;
  for (int writes_before_crash = 0; writes_before_crash <= static_cast<int>(writes_of_the_open); ++writes_before_crash) {
    SCOPED_TRACE(writes_before_crash);
    RowsGroup g = rows_group();
    ASSERT_EQ(opened_text(g.bob_group(), g.bob_storage, sent_by(g.alice(), "a1")), "a1");
    const MlsMessage c1 = sent_by(g.carol(), "c1");
    g.bob_storage.fail_put_after = writes_before_crash;
    const std::string first = opened_text(g.bob_group(), g.bob_storage, c1);
    g.bob_storage.fail_put_after.reset();
    MemoryStorage crashed;
    crashed.rows = first == "c1" ? g.bob_storage.rows : g.bob_storage.rows_at_failure.value();
    failed_opens += first != "c1";
    MlsGroup back = reloaded(crashed, g.bob_group());
    if (first == "c1") {
      EXPECT_EQ(whole_tree_text(back.message_secrets_store.message_secrets),
                whole_tree_text(g.bob_group().message_secrets_store.message_secrets));
      EXPECT_NE(opened_text(back, crashed, c1), "c1");
    } else {
      EXPECT_EQ(opened_text(back, crashed, c1), "c1");
    }
    EXPECT_EQ(opened_text(back, crashed, sent_by(g.alice(), "a2")), "a2");
  }
  EXPECT_EQ(failed_opens, static_cast<int>(writes_of_the_open));
}

TEST(RatchetRows, DeletingAGroupRemovesItsRatchetRows) {
  RowsGroup g = rows_group();
  ASSERT_EQ(opened_text(g.bob_group(), g.bob_storage, sent_by(g.alice(), "a1")), "a1");
  ASSERT_EQ(opened_text(g.bob_group(), g.bob_storage, sent_by(g.carol(), "c1")), "c1");
  const std::string key = group_key_text(g.bob_group().group_id());
  const auto group_rows = [&] {
    return std::count_if(g.bob_storage.rows.begin(), g.bob_storage.rows.end(), [&](const auto& row) {
      const std::string text(row.first.begin(), row.first.end());
      return text.find(key) != std::string::npos;
    });
  };
  ASSERT_GE(group_rows(), 3);
  ASSERT_TRUE(delete_group_storage(g.bob_storage, g.bob_group()));
  EXPECT_EQ(group_rows(), 0);
}

// A send whose unit is rolled back after every write succeeded leaves storage as it was,
// and memory must not count the tree as saved: else the next send writes only its own
// row, the reloaded group derives its own ratchet again from node secrets storage still
// holds, and a generation that went out is used again, key and nonce alike.
TEST(RatchetRows, ASendAfterARolledBackSendNeverRepeatsAGenerationOnceReloaded) {
  RowsGroup g = rows_group();
  const LeafNodeIndex bob = g.bob_group().own_leaf_index;
  const auto bob_sends = [&](MlsGroup& group, std::string_view text) {
    return create_message(group, g.bob_storage, g.bob().signer, venlox::crypto::as_bytes(text));
  };
  g.bob_storage.fail_next_commit = true;
  ASSERT_FALSE(bob_sends(g.bob_group(), "b0"));  // spent generation 0 in memory only
  auto b1 = bob_sends(g.bob_group(), "b1");      // generation 1 goes out
  ASSERT_TRUE(b1) << b1.error().message();

  MlsGroup back = reloaded(g.bob_storage, g.bob_group());
  const auto& own = back.message_secrets_store.message_secrets.secret_tree.application_sender_ratchets();
  ASSERT_LT(bob, own.size());
  ASSERT_TRUE(own[bob].has_value()) << "the own ratchet was not stored: it would start again at generation 0";
  ASSERT_TRUE(std::holds_alternative<RatchetSecret>(*own[bob]));
  EXPECT_GT(std::get<RatchetSecret>(*own[bob]).generation, 1u);

  // alice opens every message bob sent before and after the reload, each once.
  auto b2 = bob_sends(back, "b2");
  auto b3 = bob_sends(back, "b3");
  ASSERT_TRUE(b2 && b3);
  EXPECT_EQ(opened_text(*g.alice().group, g.alice().storage, *b1), "b1");
  EXPECT_EQ(opened_text(*g.alice().group, g.alice().storage, *b2), "b2");
  EXPECT_EQ(opened_text(*g.alice().group, g.alice().storage, *b3), "b3");
  EXPECT_NE(opened_text(*g.alice().group, g.alice().storage, *b1), "b1");
}

// The same for a received message: an open whose unit is rolled back leaves the sender's
// leaf derived in memory; the open tried again must store that leaf and the tree naming
// it, or the reloaded group derives the sender's ratchet afresh and opens it a second time.
TEST(RatchetRows, AnOpenRetriedAfterARolledBackOpenStaysOpenedOnceReloaded) {
  RowsGroup g = rows_group();
  const MlsMessage a1 = sent_by(g.alice(), "a1");
  g.bob_storage.fail_next_commit = true;
  EXPECT_NE(opened_text(g.bob_group(), g.bob_storage, a1), "a1");
  ASSERT_EQ(opened_text(g.bob_group(), g.bob_storage, a1), "a1");
  MlsGroup back = reloaded(g.bob_storage, g.bob_group());
  EXPECT_EQ(whole_tree_text(back.message_secrets_store.message_secrets),
            whole_tree_text(g.bob_group().message_secrets_store.message_secrets));
  EXPECT_NE(opened_text(back, g.bob_storage, a1), "a1");
  EXPECT_EQ(opened_text(back, g.bob_storage, sent_by(g.alice(), "a2")), "a2");
}

// bob's secret-tree rows, as the epochs their values name: each ratchet row's and each
// compact tree's.
struct StoredTreeEpochs {
  std::vector<std::uint64_t> ratchet_rows, compact_trees;
};
StoredTreeEpochs stored_tree_epochs(RowsGroup& g) {
  StoredTreeEpochs out;
  const std::string group_key = group_key_text(g.bob_group().group_id());
  const auto of_label = [&](std::string_view label, const Bytes& row_key) {
    const std::string text(row_key.begin(), row_key.end());
    return text.starts_with(label) && text.find(group_key) != std::string::npos;
  };
  for (const auto& [row_key, value] : g.bob_storage.rows) {
    const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    for (std::string_view label : labels::kSenderRatchets)
      if (of_label(label, row_key)) out.ratchet_rows.push_back(read_sender_ratchets_text(text).value().epoch);
    for (std::string_view label : labels::kCurrentSecretTree)
      if (of_label(label, row_key))
        out.compact_trees.push_back(context_epoch(read_compact_secret_tree_text(text).value().serialized_context));
  }
  return out;
}

// bob takes alice's commit from alice.
void bob_and_carol_merge(RowsGroup& g, const StagedCommitMessages& messages) {
  auto staged = stage_received_commit(g.bob_group(), g.bob_storage, messages.commit);
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_TRUE(merge_commit_into_group(g.bob_group(), g.bob_storage, std::move(*staged)));
  deliver(g.alice(), {&g.carol()}, messages);
}

// A past epoch is kept whole in the store's row for its late messages, so its compact tree
// and ratchet rows only keep secrets that should be gone: they leave storage with the
// merge that ends the epoch, while a late message of a kept epoch still opens (after a
// reload too) and one of an epoch past the window does not.
TEST(RatchetRows, AnEndedEpochsRowsLeaveStorageAndAKeptEpochsLateMessageStillOpens) {
  MlsGroupJoinConfig config = test_join_config();
  config.past_epoch_deletion_policy = PastEpochDeletionPolicy::max(1);
  RowsGroup g = rows_group(config);
  std::vector<MlsMessage> late;  // carol's last message of each epoch, never delivered in it
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t epoch = g.bob_group().epoch();
    ASSERT_EQ(opened_text(g.bob_group(), g.bob_storage, sent_by(g.alice(), "a")), "a");
    ASSERT_EQ(opened_text(g.bob_group(), g.bob_storage, sent_by(g.carol(), "c")), "c");
    ASSERT_TRUE(create_message(g.bob_group(), g.bob_storage, g.bob().signer, venlox::crypto::as_bytes("b")));
    const StoredTreeEpochs during = stored_tree_epochs(g);
    EXPECT_EQ(std::count(during.ratchet_rows.begin(), during.ratchet_rows.end(), epoch), 3);
    late.push_back(sent_by(g.carol(), "late"));

    CommitOptions update;
    update.force_self_update = true;
    bob_and_carol_merge(g, commit_and_stage(g.alice(), std::move(update)));
    ASSERT_EQ(g.bob_group().epoch(), epoch + 1);
    const StoredTreeEpochs after = stored_tree_epochs(g);
    EXPECT_TRUE(after.ratchet_rows.empty()) << "a ratchet row of epoch " << after.ratchet_rows.front();
    EXPECT_EQ(after.compact_trees, std::vector<std::uint64_t>{epoch + 1});
  }
  MlsGroup back = reloaded(g.bob_storage, g.bob_group());
  EXPECT_EQ(opened_text(back, g.bob_storage, late.back()), "late");
  EXPECT_EQ(opened_text(back, g.bob_storage, late.back()).rfind("refused", 0), 0u);
  EXPECT_EQ(opened_text(back, g.bob_storage, late[late.size() - 2]).rfind("refused", 0), 0u);
}

