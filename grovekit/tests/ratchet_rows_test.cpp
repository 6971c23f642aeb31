// The current epoch's sender ratchets in rows of their own: a message writes its sender's
// row alone (the whole tree only when that sender's first message spent node secrets), the
// rows read back to the tree as it was in memory, trees stored with their ratchets inside
// (as older builds wrote them) still load, a crash at any write of an open leaves a group
// that opens the message again, and deleting a group takes its ratchet rows along.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "grovekit/application_message.hpp"
#include "grovekit/persistence.hpp"
#include "stored_secrets.hpp"
#include "group_fixture.hpp"
#include "test_values.hpp"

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

RowsGroup rows_group() {
  RowsGroup g;
  for (const char* name : {"alice:1", "bob:1", "carol:1"}) g.members.clients.push_back(Client::make(kSuite, name));
  GroupCreateConfig create{kSuite, test_join_config(), Bytes{'r', 'r'}, {}, {}, {}};
  g.alice().group = create_group(g.alice().storage, g.alice().signer, g.alice().credential, create).value();
  CommitOptions add;
  add.own_proposals = {AddProposal{g.bob().key_package(kSuite)}, AddProposal{g.carol().key_package(kSuite)}};
  auto messages = commit_and_stage(g.alice(), std::move(add));
  deliver(g.alice(), {}, messages);
  g.bob_storage.rows = g.bob().storage.rows;
  g.bob_storage.key_packages = std::move(g.bob().storage.key_packages);
  g.bob().group = join_from_welcome(g.bob_storage, *messages.welcome, test_join_config()).value();
  g.carol().group = join_from_welcome(g.carol().storage, *messages.welcome, test_join_config()).value();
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
      // carol's first: every leaf with ratchets is written again before the tree names it.
      {"carol's first", [&] { return opened_text(g.bob_group(), g.bob_storage, sent_by(g.carol(), "c1")); },
       {ratchet_row_of(g, alice), ratchet_row_of(g, carol), compact_tree_row(g)}},
      {"alice's third", [&] { return opened_text(g.bob_group(), g.bob_storage, sent_by(g.alice(), "a3")); },
       {ratchet_row_of(g, alice)}},
      {"bob's first send",
       [&] {
         auto m = create_message(g.bob_group(), g.bob_storage, g.bob().signer, venlox::crypto::as_bytes("b1"));
         return m ? std::string("b1") : m.error().message();
       },
       {ratchet_row_of(g, alice), ratchet_row_of(g, bob), ratchet_row_of(g, carol), compact_tree_row(g)}},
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

// A tree as older builds stored it, every ratchet inside the compact row and no ratchet
// rows: it loads as it was, and the next message moves its ratchets into rows.
TEST(RatchetRows, ATreeStoredWithItsRatchetsInsideLoadsAndMovesThemIntoRows) {
  RowsGroup g = rows_group();
  ASSERT_EQ(opened_text(g.bob_group(), g.bob_storage, sent_by(g.alice(), "a1")), "a1");
  ASSERT_EQ(opened_text(g.bob_group(), g.bob_storage, sent_by(g.carol(), "c1")), "c1");
  const MessageSecrets& current = g.bob_group().message_secrets_store.message_secrets;
  const std::string whole = whole_tree_text(current);
  ASSERT_NE(whole.find("DecryptionRatchet"), std::string::npos);
  const RowWrite tree_row = compact_tree_row(g);
  for (LeafNodeIndex leaf : leaves_holding_ratchets(current.secret_tree)) {
    const RowWrite row = ratchet_row_of(g, leaf);
    ASSERT_TRUE(g.bob_storage.remove(row.label, venlox::crypto::as_bytes(row.key)));
  }
  ASSERT_TRUE(g.bob_storage.put(tree_row.label, venlox::crypto::as_bytes(tree_row.key), venlox::crypto::as_bytes(whole)));

  MlsGroup back = reloaded(g.bob_storage, g.bob_group());
  EXPECT_EQ(whole_tree_text(back.message_secrets_store.message_secrets), whole);
  g.bob_storage.writes.clear();
  EXPECT_EQ(opened_text(back, g.bob_storage, sent_by(g.alice(), "a2")), "a2");
  EXPECT_EQ(g.bob_storage.writes.back(), tree_row);
  const Bytes rewritten = g.bob_storage.row(tree_row.label, tree_row.key).value();
  EXPECT_NE(std::string(rewritten.begin(), rewritten.end()).find("\"ratchet_rows\":[0,2]"), std::string::npos);
  MlsGroup again = reloaded(g.bob_storage, back);
  EXPECT_EQ(whole_tree_text(again.message_secrets_store.message_secrets),
            whole_tree_text(back.message_secrets_store.message_secrets));
  EXPECT_EQ(opened_text(again, g.bob_storage, sent_by(g.carol(), "c2")), "c2");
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
  int failed_opens = 0;
  for (int writes_before_crash = 0; writes_before_crash < 4; ++writes_before_crash) {
    SCOPED_TRACE(writes_before_crash);
    RowsGroup g = rows_group();
    ASSERT_EQ(opened_text(g.bob_group(), g.bob_storage, sent_by(g.alice(), "a1")), "a1");
    const MlsMessage c1 = sent_by(g.carol(), "c1");  // spends node secrets: three writes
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
  EXPECT_EQ(failed_opens, 3);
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
