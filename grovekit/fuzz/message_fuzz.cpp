// Coverage-guided fuzzing of message decoding and processing. A two-member group is made
// once per process; every input is decoded as a protocol message and handed to the second
// member's group, freshly loaded from its stored rows. Whatever the input, processing must
// end in a value, and a refused message must leave the stored rows exactly as they were.
//
// When VENLOX_FUZZ_SEED_DIR names a folder, genuine messages of this run's group (an
// application message, a proposal, commits with and without a path) are written there
// first, so a bounded run starts from inputs that reach deep into processing.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "../tests/group_clients.hpp"
#include "message_protection.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {

constexpr Ciphersuite kSuite = Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;

[[noreturn]] void harness_failure(const char* what) {
  std::fprintf(stderr, "fuzz harness set-up failed: %s\n", what);
  std::abort();
}

template <class T, class E>
T must(std::expected<T, E> r, const char* what) {
  if (!r) harness_failure(what);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct World {
  std::unique_ptr<Client> alice, bob;
  std::map<Bytes, Bytes> bob_rows;  // the receiver's stored state every input starts from
  Bytes group_id;
  std::vector<Bytes> seeds;
};

StagedCommitMessages commit(Client& c, CommitOptions options) {
  auto psks = must(load_commit_psks(*c.group, c.storage, options), "commit psks");
  auto built = must(build_commit(*c.group, options, std::move(psks), c.signer), "build commit");
  return must(stage_commit(*c.group, c.storage, std::move(built)), "stage commit");
}

Bytes encoded(const MlsMessage& m) { return must(encode_mls_message(m), "encode message"); }

Bytes application_message(Client& c, std::string_view text) {
  MlsGroup& g = *c.group;
  auto content = must(frame_and_sign_content(WireFormat::PrivateMessage, {}, Sender::member(g.own_leaf_index),
                                             ApplicationData{Bytes(text.begin(), text.end())},
                                             g.public_group.group_context, c.signer),
                      "frame application message");
  auto sealed = must(encrypt_private_message(content, g.ciphersuite(), g.message_secrets_store.message_secrets, 0),
                     "seal application message");
  return encoded(MlsMessage{kMls10, std::move(sealed)});
}

Bytes proposal_message(Client& c, Proposal proposal) {
  MlsGroup& g = *c.group;
  auto content = must(frame_and_sign_content(WireFormat::PublicMessage, {}, Sender::member(g.own_leaf_index),
                                             std::move(proposal), g.public_group.group_context, c.signer),
                      "frame proposal");
  auto pub = must(make_public_message(content, kSuite, g.message_secrets_store.message_secrets), "proposal message");
  return encoded(MlsMessage{kMls10, std::move(pub)});
}

World make_world() {
  World w{Client::make(kSuite, "alice:1"), Client::make(kSuite, "bob:1"), {}, {}, {}};
  MlsGroupJoinConfig config;
  config.use_ratchet_tree_extension = true;
  config.wire_format_policy = {OutgoingWireFormatPolicy::AlwaysPlaintext, IncomingWireFormatPolicy::Mixed};
  GroupCreateConfig create{kSuite, config, Bytes{'f', 'u', 'z', 'z'}, {}, {}, {}};
  w.alice->group = must(create_group(w.alice->storage, w.alice->signer, w.alice->credential, create), "create group");
  const KeyPackage bob_kp = w.bob->key_package(kSuite);
  CommitOptions add;
  add.own_proposals = {AddProposal{bob_kp}};
  auto added = commit(*w.alice, std::move(add));
  must(merge_own_commit(*w.alice->group, w.alice->storage), "merge add");
  w.bob->group = must(join_from_welcome(w.bob->storage, *added.welcome, config), "join");

  // Messages of the current epoch, all meant for Bob; none is processed here, so each
  // stays acceptable against the stored state the inputs start from.
  auto carol = Client::make(kSuite, "carol:1");
  w.seeds.push_back(application_message(*w.alice, "hello"));
  w.seeds.push_back(proposal_message(*w.alice, AddProposal{carol->key_package(kSuite)}));
  CommitOptions update;
  update.force_self_update = true;
  w.seeds.push_back(encoded(commit(*w.alice, std::move(update)).commit));
  w.alice->group->group_state = Operational{};  // drop the pending commit: another one follows
  CommitOptions add_carol;
  add_carol.own_proposals = {AddProposal{carol->key_package(kSuite)}};
  w.seeds.push_back(encoded(commit(*w.alice, std::move(add_carol)).commit));
  w.bob_rows = w.bob->storage.rows;
  w.group_id = w.bob->group->group_id();
  return w;
}

World& world() {
  static World w = make_world();
  return w;
}

void write_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  int n = 0;
  for (const Bytes& seed : world().seeds) {
    std::ofstream out(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("VENLOX_FUZZ_SEED_DIR")) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  Reader r(ByteView(data, size));
  auto message = decode_mls_message(r);
  if (!message) return 0;
  MemoryStorage& storage = w.bob->storage;
  storage.rows = w.bob_rows;
  auto loaded = load_group(storage, w.group_id);
  if (!loaded || !*loaded) harness_failure("reload of the receiver's group");
  MlsGroup group = std::move(**loaded);
  auto result = process_message(group, storage, *message);
  if (!result && storage.rows != w.bob_rows) {
    std::fprintf(stderr, "a refused message changed the stored state: %s\n", result.error().message().c_str());
    std::abort();
  }
  return 0;
}
