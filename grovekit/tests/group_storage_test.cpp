// Reading a group back from storage: which rows make a group, the order the rows are read
// in and where a bad row stops the read, queued proposals and own leaf nodes, the single
// reads agreeing with the whole load, and stored groups coming back unchanged.
#include <fmt/format.h>

#include "grovekit/group_storage.hpp"
#include "stored_nodes.hpp"
#include "stored_proposals.hpp"
#include "group_fixture.hpp"
#include "test_values.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {


// Remembers the label of every row read, and can make the read of one label fail as a
// broken database would.
class RecordingStorage : public MemoryStorage {
 public:
  std::vector<std::string> labels_read;
  std::optional<std::string> failing_label;

  // The label is recorded before the failure is raised, so a failing read still appears in
  // labels_read. An empty failing_label equals no label, and then every read goes through to the
  // memory storage.
  std::expected<std::optional<Bytes>, StorageError> get(std::string_view label, ByteView key) override {
    labels_read.emplace_back(label);
    if (failing_label == label) return std::unexpected(StorageError{"disk I/O error"});
    return MemoryStorage::get(label, key);
  }
};

// Every row a whole-group load reads, in its order, for a group with one queued proposal.
const std::vector<std::string> kLoadOrder = {
    "Tree", "ProposalQueueRefs", "QueuedProposal", "GroupContext", "InterimTranscriptHash",
    "ConfirmationTag", "EpochSecrets", "OwnLeafNodeIndex", "MessageSecrets", "CurrentSecretTree0",
    "CurrentSecretTree1", "ResumptionPsk", "MlsGroupJoinConfig", "OwnLeafNodes", "GroupState",
};

// The named label is included, since its own read is the last one made. For "GroupContext" this
// gives Tree, ProposalQueueRefs, QueuedProposal and GroupContext.
std::vector<std::string> load_order_up_to(std::string_view label) {
  std::vector<std::string> out;
  for (const auto& l : kLoadOrder) {
    out.push_back(l);
    if (l == label) break;
  }
  return out;
}

Secret text_secret(const JsonResult<std::string>& text) { return Secret(venlox::crypto::as_bytes(text.value())); }

// Writes one value to JSON text with the given writer and holds the result as a Secret, the
// element type that write_list_value is given for its lists below.
template <class T, class W>
Secret entry_text(const T& value, W&& write) {
  return text_secret(write_whole(value, std::forward<W>(write)));
}

// alice's group with bob added and the commit merged; its rows are copied into a
// recording storage.
struct StoredGroup {
  std::unique_ptr<Client> alice, bob;
  RecordingStorage storage;
  Bytes id;
  // The text form of the group id, under which put and remove address the rows of the group. Rows
  // of queued proposals have keys of their own and need put_at.
  std::string key;

  void put(std::string_view label, std::string_view text) { put_at(label, key, venlox::crypto::as_bytes(text)); }
  // A failed ASSERT ends only this helper, not the test that called it.
  void put_at(std::string_view label, std::string_view at, ByteView value) {
    ASSERT_TRUE(storage.put(label, venlox::crypto::as_bytes(at), value));
  }
  void remove(std::string_view label) { ASSERT_TRUE(storage.remove(label, venlox::crypto::as_bytes(key))); }
  std::string text(std::string_view label) const {
    auto row = storage.row(label, key).value();
    return std::string(row.begin(), row.end());
  }

  // Files the proposals' rows and lists their references in `order`.
  void queue(const std::vector<QueuedProposal>& proposals, const std::vector<std::size_t>& order) {
    // `order` holds indexes into `proposals`. With removals of leaves 1, 2 and 3 and the order {2,
    // 0, 1}, the list names the removals of 3, 1 and 2.
    std::vector<Secret> refs;
    for (std::size_t i : order)
      refs.push_back(entry_text(proposals[i].proposal_reference, [](JsonOut& out, const Bytes& r) {
        write_proposal_ref_json(out, r);
      }));
    // Every proposal gets a row, whether or not `order` names it. The rows carry no order
    // themselves; the reference list alone sets it.
    for (const auto& q : proposals)
      put_at("QueuedProposal", queued_proposal_key(id, q.proposal_reference),
             venlox::crypto::as_bytes(write_queued_proposal_text(q).value()));
    put_at("ProposalQueueRefs", key, write_list_value(refs).value().view());
  }

  void own_leaves(const std::vector<LeafNode>& leaves) {
    std::vector<Secret> entries;
    for (const auto& leaf : leaves) entries.push_back(entry_text(leaf, write_leaf_node_json));
    put_at("OwnLeafNodes", key, write_list_value(entries).value().view());
  }

  // Clears the log first, so that labels_read afterwards holds just the reads of this load and can
  // be compared with kLoadOrder.
  StorageResult<std::optional<MlsGroup>> load() {
    storage.labels_read.clear();
    return load_group(storage, id);
  }
};

StoredGroup stored_group() {
  StoredGroup s{Client::make(kSuite, "alice:1"), Client::make(kSuite, "bob:1"), {}, {}, {}};
  GroupCreateConfig create{kSuite, test_join_config(), Bytes{'g', 's'}, {}, {}, {}};
  s.alice->group = create_group(s.alice->storage, s.alice->signer, s.alice->credential, create).value();
  CommitOptions add;
  add.own_proposals = {AddProposal{s.bob->key_package(kSuite)}};
  // The receiver list is empty, so bob never processes anything and has no group here. His key
  // package only serves to fill leaf 1 beside alice at leaf 0.
  deliver(*s.alice, {}, commit_and_stage(*s.alice, std::move(add)));
  // The rows are copied, so a later change to alice's group reaches this storage only when a test
  // calls store_group on it.
  s.storage.rows = s.alice->storage.rows;
  s.id = s.alice->group->group_id();
  s.key = group_key_text(s.id);
  return s;
}

// Builds remove proposals sent by member 0. The leaves need not exist: tests queue removals of
// leaves 2 and 3 in a group of two, and the load is expected to return them without checking them
// against the tree.
std::vector<QueuedProposal> removals(std::initializer_list<LeafNodeIndex> leaves) {
  std::vector<QueuedProposal> out;
  for (LeafNodeIndex leaf : leaves)
    out.push_back(queued_proposal_from_own_proposal(kSuite, RemoveProposal{leaf}, Sender::member(0)).value());
  return out;
}

std::vector<Bytes> references_of(const PendingProposalList& list) {
  std::vector<Bytes> out;
  for (const auto& q : list) out.push_back(q.proposal_reference);
  return out;
}

// A read that finds no row is also "ok", because only the error side is looked at. Tests that care
// about presence check the inner optional themselves.
template <class T>
std::string outcome(const StorageResult<T>& r) {
  return r ? "ok" : r.error().text();
}

// The names for Operational and Inactive double as expected values in the table of single reads,
// so changing them here means changing that table. The pending state also tells its kind.
std::string state_name(const MlsGroupState& s) {
  if (std::holds_alternative<Operational>(s)) return "Operational";
  if (std::holds_alternative<Inactive>(s)) return "Inactive";
  return std::get<PendingCommitState>(s).kind == PendingCommitKind::Member ? "PendingCommit Member"
                                                                            : "PendingCommit External";
}

}  // namespace

TEST(GroupStorage, AMissingRequiredRowMeansNoGroupButEveryRowIsStillRead) {
  {
    // No rows at all is a successful read with an empty result, not an error, for the whole load
    // as well as for the single reads.
    RecordingStorage empty;
    auto loaded = load_group(empty, Bytes{'n', 'o'});
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    EXPECT_FALSE(read_group_context(empty, Bytes{'n', 'o'}).value());
    EXPECT_FALSE(read_group_state(empty, Bytes{'n', 'o'}).value());
    EXPECT_FALSE(read_join_config(empty, Bytes{'n', 'o'}).value());
  }
  // The labels left out are the two lists, which may be absent, the queued proposal row, whose
  // absence is an error when it is listed, and the two CurrentSecretTree rows.
  for (std::string_view label : {"Tree", "GroupContext", "InterimTranscriptHash", "ConfirmationTag", "EpochSecrets",
                                 "OwnLeafNodeIndex", "MessageSecrets", "ResumptionPsk", "MlsGroupJoinConfig",
                                 "GroupState"}) {
    StoredGroup s = stored_group();
    // One queued proposal makes QueuedProposal appear once among the reads, as kLoadOrder expects.
    s.queue(removals({1}), {0});
    s.remove(label);
    auto loaded = s.load();
    ASSERT_TRUE(loaded) << label << ": " << loaded.error().text();
    EXPECT_FALSE(*loaded) << label;
    EXPECT_EQ(s.storage.labels_read, kLoadOrder) << label;
  }
}

TEST(GroupStorage, AGroupWithoutQueueOrOwnLeafRowsLoadsWithEmptyLists) {
  StoredGroup s = stored_group();
  // The additional data is set before storing to show that it is not kept: the loaded group has it
  // empty again.
  s.alice->group->aad = Bytes{1, 2, 3};
  ASSERT_TRUE(store_group(s.storage, *s.alice->group));
  auto loaded = s.load().value();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->pending_proposals.empty());
  EXPECT_TRUE(loaded->own_leaf_nodes.empty());
  EXPECT_TRUE(loaded->aad.empty());
  EXPECT_TRUE(read_queued_proposals(s.storage, s.id).value().empty());
  EXPECT_TRUE(read_own_leaf_nodes(s.storage, s.id).value().empty());
  // An empty list reads like an absent one.
  s.put("ProposalQueueRefs", "[]");
  s.put("OwnLeafNodes", "[]");
  loaded = s.load().value();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->pending_proposals.empty());
  EXPECT_TRUE(loaded->own_leaf_nodes.empty());
}

TEST(GroupStorage, QueuedProposalsAndOwnLeafNodesComeBackInListOrder) {
  StoredGroup s = stored_group();
  const auto proposals = removals({1, 2, 3});
  s.queue(proposals, {2, 0, 1});
  const TreeSync& tree = s.alice->group->public_group.tree;
  // Leaf 1 is put before leaf 0 on purpose, so a load that sorted the nodes by position would fail
  // the comparison. Both optionals hold a value, as alice and bob fill these two leaves.
  const std::vector<LeafNode> leaves = {*tree.tree.leaf_nodes[1], *tree.tree.leaf_nodes[0]};
  s.own_leaves(leaves);

  auto loaded = s.load().value();
  ASSERT_TRUE(loaded);
  const std::vector<Bytes> expected = {proposals[2].proposal_reference, proposals[0].proposal_reference,
                                       proposals[1].proposal_reference};
  EXPECT_EQ(references_of(loaded->pending_proposals), expected);
  EXPECT_EQ(loaded->own_leaf_nodes, leaves);

  // The single read returns pairs of reference and proposal. The references are compared with the
  // expected order, the proposals by their written text against those of the whole load.
  auto pairs = read_queued_proposals(s.storage, s.id).value();
  ASSERT_EQ(pairs.size(), 3u);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].first, expected[i]);
    EXPECT_EQ(write_queued_proposal_text(pairs[i].second).value(),
              write_queued_proposal_text(loaded->pending_proposals[i]).value());
  }
  EXPECT_EQ(read_own_leaf_nodes(s.storage, s.id).value(), leaves);
}

TEST(GroupStorage, AListedProposalWithoutItsRowIsAnError) {
  StoredGroup s = stored_group();
  const auto proposals = removals({1, 2});
  s.queue(proposals, {0, 1});
  // The reference stays in the list and only the second row goes, which leaves the queue pointing
  // at nothing.
  ASSERT_TRUE(s.storage.remove("QueuedProposal",
                               venlox::crypto::as_bytes(queued_proposal_key(s.id, proposals[1].proposal_reference))));
  auto loaded = s.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, MlsStorageError::Kind::Json);
  EXPECT_EQ(loaded.error().text(), "missing queued proposal");
  // The first proposal is found and the second is not, so the load stops there and never gets to
  // GroupContext. A missing required row, by contrast, lets the reads run on to the end.
  const std::vector<std::string> reads = {"Tree", "ProposalQueueRefs", "QueuedProposal", "QueuedProposal"};
  EXPECT_EQ(s.storage.labels_read, reads);
  EXPECT_EQ(outcome(read_queued_proposals(s.storage, s.id)), "missing queued proposal");
}

// A queued proposal's row sits under the group key and the reference, side by side in
// one JSON array.
TEST(GroupStorage, AQueuedProposalIsKeyedByTheGroupAndItsReference) {
  // Byte strings are written as decimal arrays, so 'a' and 'b' become 97 and 98. An empty id or
  // reference still yields a well-formed key with an empty array.
  EXPECT_EQ(queued_proposal_key(Bytes{'a', 'b'}, Bytes{1, 2}), R"([{"value":{"vec":[97,98]}},{"value":{"vec":[1,2]}}])");
  EXPECT_EQ(queued_proposal_key(Bytes{}, Bytes{}), R"([{"value":{"vec":[]}},{"value":{"vec":[]}}])");
}

// A bad row ends the load with its error and nothing after it is read, even when an
// earlier required row was missing.
TEST(GroupStorage, TheFirstBadRowStopsTheLoad) {
  struct Case {
    std::string label;
    bool provider_fails;  // else the row holds malformed text
    bool tree_absent;
  };
  std::vector<Case> cases;
  // Each label is tried with a malformed row and with a failing read, which gives two cases per
  // entry of kLoadOrder before the two without a tree.
  for (const auto& label : kLoadOrder) {
    cases.push_back({label, false, false});
    cases.push_back({label, true, false});
  }
  // With the tree missing no group can result, yet a bad row further on must still be reported as
  // an error and not be hidden behind an empty result.
  cases.push_back({"MessageSecrets", false, true});
  cases.push_back({"GroupState", true, true});
  for (const auto& c : cases) {
    const std::string name = fmt::format("{} {}{}", c.label, c.provider_fails ? "read fails" : "malformed",
                                         c.tree_absent ? " without a tree" : "");
    StoredGroup s = stored_group();
    // The queue and the own leaf list are filled so that the load has a proposal row to read;
    // without a listed reference the QueuedProposal cases would never meet their bad row.
    s.queue(removals({1}), {0});
    s.own_leaves({*s.alice->group->public_group.tree.tree.leaf_nodes[0]});
    if (c.tree_absent) s.remove("Tree");
    if (c.provider_fails) {
      s.storage.failing_label = c.label;
    } else if (c.label == "QueuedProposal") {
      // Building the same removal again yields the same reference, so this key hits the row that
      // queue() filed above. No JSON value starts with "@", so the text is malformed whatever type
      // the row should hold.
      s.put_at(c.label, queued_proposal_key(s.id, removals({1})[0].proposal_reference), venlox::crypto::as_bytes("@"));
    } else {
      s.put(c.label, "@");
    }
    auto loaded = s.load();
    ASSERT_FALSE(loaded) << name;
    if (c.provider_fails) {
      EXPECT_EQ(loaded.error().kind, MlsStorageError::Kind::Sql) << name;
      EXPECT_EQ(loaded.error().text(), "disk I/O error") << name;
    } else {
      EXPECT_EQ(loaded.error().kind, MlsStorageError::Kind::Json) << name;
    }
    // The label at fault is the last one recorded, even when an earlier Tree row was absent.
    EXPECT_EQ(s.storage.labels_read, load_order_up_to(c.label)) << name;
  }
}

// The single reads parse a row exactly as the load does.
TEST(GroupStorage, SingleReadsAgreeWithTheLoad) {
  struct Case {
    // `expected` is "ok", the name of a state, or the exact text of the error. The load and the
    // matching single read are both held to it.
    std::string label, text, expected;
  };
  // The context text is real, taken from a stored group, so that the variants below differ from a
  // good row only in what surrounds it. JSON whitespace on either side is accepted; anything else
  // after the value is an error.
  const std::string context = stored_group().text("GroupContext");
  const std::vector<Case> cases = {
      {"GroupContext", context + "x", "trailing characters"},
      {"GroupContext", context + "\n", "ok"},
      {"GroupContext", " \t" + context + " \r\n ", "ok"},
      {"GroupContext", context + "{}", "trailing characters"},
      {"GroupState", R"({"Operational":null})", "Operational"},
      {"GroupState", R"({"Inactive":null})", "Inactive"},
      {"GroupState", "\"Inactive\"\n", "Inactive"},
      {"GroupState", R"("PendingCommit")", "invalid type: unit variant, expected newtype variant"},
      {"GroupState", R"("Member")", "unknown variant `Member`, expected one of `PendingCommit`, `Operational`, `Inactive`"},
      {"GroupState", R"({"PendingCommit":"External"})", "invalid type: unit variant, expected newtype variant"},
      {"GroupState", R"({"PendingCommit":{"Other":null}})", "unknown variant `Other`, expected `Member` or `External`"},
      {"MlsGroupJoinConfig", R"([{"outgoing":"AlwaysCiphertext","incoming":"Mixed"},0,5,0,false])",
       "invalid length 5, expected struct MlsGroupJoinConfig with 6 elements"},
      {"MlsGroupJoinConfig",
       R"([{"outgoing":"AlwaysCiphertext","incoming":"Mixed"},0,5,0,false,{"out_of_order_tolerance":5,"maximum_forward_distance":100}] x)",
       "trailing characters"},
      {"MlsGroupJoinConfig",
       R"([{"outgoing":"AlwaysCiphertext","incoming":"Mixed"},0,5,0,false,{"out_of_order_tolerance":5,"maximum_forward_distance":100}])",
       "ok"},
  };
  for (const auto& c : cases) {
    const std::string name = c.label + " " + c.text;
    StoredGroup s = stored_group();
    s.put(c.label, c.text);
    auto loaded = s.load();
    // These three strings mark the cases that parse. Every other expected text is an error, for
    // which the whole load has to fail too.
    const bool readable = c.expected == "ok" || c.expected == "Operational" || c.expected == "Inactive";
    ASSERT_EQ(loaded.has_value(), readable) << name;
    if (!readable) {
      EXPECT_EQ(loaded.error().text(), c.expected) << name;
    } else {
      ASSERT_TRUE(*loaded) << name;
    }
    // Points into `loaded` and is null for the failing cases, which skips the comparisons with the
    // loaded group below.
    const MlsGroup* group = readable ? &**loaded : nullptr;
    if (c.label == "GroupContext") {
      auto r = read_group_context(s.storage, s.id);
      ASSERT_EQ(outcome(r), c.expected) << name;
      if (group) {
        EXPECT_EQ(write_group_context_text(r->value()).value(),
                  write_group_context_text(group->public_group.group_context).value());
      }
    } else if (c.label == "GroupState") {
      auto r = read_group_state(s.storage, s.id);
      // An error gives its text and a present state gives its name. An absent row would give "ok",
      // which no GroupState case expects, so it cannot pass unnoticed.
      ASSERT_EQ(r && *r ? state_name(**r) : outcome(r), c.expected) << name;
      if (group) {
        EXPECT_EQ(state_name(group->group_state), c.expected) << name;
      }
    } else {
      auto r = read_join_config(s.storage, s.id);
      ASSERT_EQ(outcome(r), c.expected) << name;
      if (group) {
        EXPECT_TRUE(r->value() == group->join_config) << name;
      }
    }
  }
}

// The store is read from an object with its fields in any order, or from an array in the fixed
// order of maximum, entries, cursor. A missing field is reported in that same order: an object
// with only the maximum names `resumption_psk`, not `cursor`.
TEST(GroupStorage, ResumptionPskStoreForms) {
  const std::string secret = R"({"secret":{"value":{"vec":[7]}}})";
  // An entry is a pair of a number and a secret. Here 3 leads to the single byte 7, which
  // store.get(3) must return below.
  const std::string entry = "[3," + secret + "]";
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {R"({"max_number_of_secrets":2,"resumption_psk":[)" + entry + R"(],"cursor":1})", "ok"},
      {R"({"cursor":1,"resumption_psk":[)" + entry + R"(],"max_number_of_secrets":2})", "ok"},
      {"[2,[" + entry + "],1]", "ok"},
      {R"({"max_number_of_secrets":2,"resumption_psk":[[5]],"cursor":1})", "invalid length 1, expected a tuple of size 2"},
      {R"({"max_number_of_secrets":2,"resumption_psk":[5],"cursor":1})",
       "invalid type: integer `5`, expected a tuple of size 2"},
      {R"({"max_number_of_secrets":2,"resumption_psk":[[3,)" + secret + R"(,4]],"cursor":1})", "trailing characters"},
      {R"({"max_number_of_secrets":2,"resumption_psk":[]})", "missing field `cursor`"},
      {R"({"max_number_of_secrets":2})", "missing field `resumption_psk`"},
      {R"({"cursor":1})", "missing field `max_number_of_secrets`"},
      {"[2,[]]", "invalid length 2, expected struct ResumptionPskStore with 3 elements"},
      {R"({"max_number_of_secrets":2,"resumption_psk":[],"cursor":1,"cursor":1})", "duplicate field `cursor`"},
  };
  for (const auto& c : cases) {
    StoredGroup s = stored_group();
    s.put("ResumptionPsk", c.text);
    auto loaded = s.load();
    ASSERT_EQ(outcome(loaded), c.expected) << c.text;
    // The error text has already been matched, and a failed load holds no store to look at.
    if (!loaded) continue;
    ASSERT_TRUE(*loaded) << c.text;
    const ResumptionPskStore& store = (*loaded)->resumption_psk_store;
    // The three accepted spellings must all give the same store, with a maximum of 2 and a cursor
    // at 1.
    EXPECT_EQ(store.max_number_of_secrets(), 2u);
    EXPECT_EQ(store.cursor(), 1u);
    ASSERT_NE(store.get(3), nullptr);
    EXPECT_TRUE(*store.get(3) == Secret::adopt(Bytes{7}));
  }
}

// Storing a loaded group writes back exactly the rows it was loaded from.
TEST(GroupStorage, StoredGroupsLoadUnchanged) {
  for (bool pending : {false, true}) {
    StoredGroup s = stored_group();
    MlsGroup& original = *s.alice->group;
    if (pending) {
      CommitOptions update;
      update.force_self_update = true;
      // The commit is staged but not delivered, so alice's group stays in the pending state and
      // that state is what gets stored.
      commit_and_stage(*s.alice, update);
      ASSERT_TRUE(original.pending_commit());
    }
    original.aad = Bytes{9, 9};
    // This has to come after the changes to `original`, since the storage still holds the rows
    // copied when the group was set up.
    ASSERT_TRUE(store_group(s.storage, original));
    auto loaded = s.load().value();
    ASSERT_TRUE(loaded) << pending;
    EXPECT_TRUE(epoch_authenticator(*loaded) == epoch_authenticator(original));
    EXPECT_EQ(loaded->public_group.tree.tree_hash, original.public_group.tree.tree_hash);
    EXPECT_EQ(loaded->own_leaf_index, original.own_leaf_index);
    EXPECT_EQ(loaded->members(), original.members());
    EXPECT_EQ(state_name(loaded->group_state), state_name(original.group_state));
    EXPECT_TRUE(loaded->aad.empty());

    // Storing into an empty storage leaves only rows written from the loaded group. The comparison
    // runs from these to s.storage, which began as a copy of all of alice's rows and may hold
    // others.
    MemoryStorage again;
    ASSERT_TRUE(store_group(again, *loaded));
    for (const auto& [row_key, value] : again.rows) {
      auto it = s.storage.rows.find(row_key);
      // The lookup must stop the test here, because the next line dereferences the iterator.
      ASSERT_NE(it, s.storage.rows.end());
      EXPECT_EQ(it->second, value) << std::string(row_key.begin(), row_key.end());
    }
  }
}
