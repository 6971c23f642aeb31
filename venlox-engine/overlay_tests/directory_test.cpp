// The directory as the overlay client reads it (every refusal, in its order, with its text),
// the revocation list's address beside it, and the evidence a gate holds from the anchor and
// the list.
#include <gtest/gtest.h>

#include "overlay_documents.hpp"
#include "venlox/engine/overlay/relay_directory.hpp"

namespace venlox::engine::overlay {
namespace {

using namespace testing;

// Folds success and refusal into one string so a table row can name either: a directory with one
// relay reads "ok 1", a refusal reads as its display text.
std::string directory_outcome(const DirectoryResult& result) {
  return result ? "ok " + std::to_string(result->relays.size()) : result.error().display();
}

api::ordered_json one_relay() { return api::ordered_json::array({listed_relay("198.18.0.2:4433", fake_cert(1))}); }

// Takes the payload by value, so erasing a key leaves the caller's base whole for the next table
// row.
api::ordered_json without(api::ordered_json payload, const char* key) {
  payload.erase(key);
  return payload;
}
// Adds the key or replaces its value, on a copy like `without`; nested calls change two fields of
// one payload.
api::ordered_json with(api::ordered_json payload, const char* key, api::ordered_json value) {
  payload[key] = std::move(value);
  return payload;
}

// One row of the table: `envelope` is the signed document as text, `key` the pinned key in its
// text form, and `expected` what `directory_outcome` must give, compared in full so that a changed
// wording fails too.
struct VerifyCase {
  const char* name;
  std::string envelope;
  std::string key;
  std::string expected;
};

TEST(OverlayDirectory, VerifyRefusesEachFaultWithItsText) {
  const std::string pin = operator_signer().ed_pin();
  const auto base = directory_payload(one_relay());
  const std::string good = signed_document(base);
  auto envelope = api::parse_json(good);
  ASSERT_TRUE(envelope);
  // A well-formed key that did not sign the document, so the row fails at the signature and not at
  // the key's length check.
  const std::string other_pin = DocumentSigner(9).ed_pin();
  // Payload faults are put in before `signed_document` runs, so the signature holds and the
  // refusal comes from the payload check itself. Expiry is exclusive: with now and expires_at both
  // 1700000000 the directory is already refused, while an issued_at of 5 does no harm as long as
  // the expiry lies ahead.
  const std::vector<VerifyCase> cases = {
      {"valid", good, pin, "ok 1"},
      {"not json", "{", pin, "malformed envelope JSON"},
      {"empty key", good, "", "pinned directory key is not a 32-byte Ed25519 public key"},
      {"short key", good, "AAAA", "pinned directory key is not a 32-byte Ed25519 public key"},
      {"other key", good, other_pin, "bad signature"},
      {"bad payload base64", R"({"payload_b64":"!!","signature_b64":"AAAA"})", pin, "bad base64 in payload_b64"},
      {"relays missing", signed_document(without(base, "relays")), pin, "malformed payload JSON"},
      {"relays empty", signed_document(with(base, "relays", api::ordered_json::array())), pin,
       "directory lists no relays"},
      {"version 2", signed_document(with(base, "version", 2)), pin, "unsupported directory version 2"},
      {"revocation type", signed_document(with(base, "type", "venlox-relay-revocations")), pin,
       "wrong artifact type \"venlox-relay-revocations\" (expected \"venlox-relay-directory\" or none)"},
      {"no type", signed_document(without(base, "type")), pin, "ok 1"},
      {"expires now", signed_document(with(base, "expires_at", kDocNow)), pin,
       "directory expired (now 1700000000 >= expires_at 1700000000)"},
      {"older issued, later expiry", signed_document(with(with(base, "issued_at", 5), "expires_at", kDocNow + 9000)),
       pin, "ok 1"},
      {"unknown key ignored", signed_document(with(base, "motd", "hello")), pin, "ok 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(directory_outcome(verify_directory(c.envelope, c.key, kDocNow)), c.expected) << c.name;
  }
}

// Reads the optional parts of a payload back from one signed document, so an error in passing any
// of them on shows apart from the refusals above.
TEST(OverlayDirectory, ReadsRegionsPeersAndTheAnchor) {
  auto payload = directory_payload(api::ordered_json::array({listed_relay("198.18.0.2:4433", fake_cert(1), "eu")}));
  api::ordered_json peer = api::ordered_json::object();
  peer["cert_b64"] = api::base64_encode(fake_cert(9));
  peer["parked_at"] = api::ordered_json::array({"198.18.0.2:4433"});
  payload["peers"] = api::ordered_json::array({peer});
  // The blanks around the path are deliberate: `anchor_path` must give it back trimmed, as the
  // last expectation checks.
  payload["revocation"] = anchor(7, 5, " lists/r.json ");
  auto read = verify_directory(signed_document(payload), operator_signer().ed_pin(), kDocNow);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->relays.at(0).region, "eu");
  // Fatal on a wrong size, because indexing an empty vector on the next line would be undefined.
  ASSERT_EQ(read->peers.size(), 1u);
  EXPECT_EQ(read->peers[0].parked_at, std::vector<std::string>{"198.18.0.2:4433"});
  ASSERT_TRUE(read->revocation);
  EXPECT_EQ(read->revocation->seq, 7u);
  EXPECT_EQ(read->revocation->count, 5u);
  EXPECT_EQ(anchor_path(*read->revocation), "lists/r.json");
}

TEST(OverlayDirectory, AnchorPathAndListAddress) {
  struct Case {
    std::optional<std::string> path;
    std::string directory_url;
    std::string expected;
  };
  // A missing or blank path falls back to revocations.json beside the directory, and a full URL
  // stands as it is. A relative path replaces the directory's last segment, a leading slash starts
  // at the host's root, and an address without a scheme gets https. Query and fragment are
  // dropped: /a/b/directory.json?v=2 leads to /a/b/revocations.json.
  const std::vector<Case> cases = {
      {std::nullopt, "https://relays.example/directory.json", "https://relays.example/revocations.json"},
      {"   ", "https://relays.example/directory.json", "https://relays.example/revocations.json"},
      {"http://elsewhere.example/r.json", "https://relays.example/directory.json", "http://elsewhere.example/r.json"},
      {"r.json", "relays.example/directory.json", "https://relays.example/r.json"},
      {"r.json", "https://relays.example", "https://relays.example/r.json"},
      {"/root/r.json", "https://relays.example/a/b/directory.json", "https://relays.example/root/r.json"},
      {std::nullopt, "https://relays.example/a/b/directory.json?v=2", "https://relays.example/a/b/revocations.json"},
      {std::nullopt, "https://relays.example:8443/d.json#top", "https://relays.example:8443/revocations.json"},
  };
  for (const auto& c : cases) {
    const RevocationAnchor a{.seq = 1, .path = c.path, .count = std::nullopt};
    EXPECT_EQ(revocation_list_url(c.directory_url, anchor_path(a)), c.expected) << c.directory_url;
  }
}

TEST(OverlayDirectory, SetAnchorTakesSeqAndRequirementFromEachDirectory) {
  struct Case {
    const char* name;
    std::optional<RevocationAnchor> anchor;
    std::uint64_t seq;
    bool required;
  };
  // Only an explicit count of 0 lifts the requirement; an anchor without a count still demands a
  // list, since nothing says that the list is empty.
  const std::vector<Case> cases = {
      {"count 0", RevocationAnchor{.seq = 4, .path = {}, .count = 0}, 4, false},
      {"count 5", RevocationAnchor{.seq = 4, .path = {}, .count = 5}, 4, true},
      {"no count", RevocationAnchor{.seq = 9, .path = {}, .count = {}}, 9, true},
      {"no anchor", std::nullopt, 0, false},
  };
  // One gate goes through all rows in order, so each call must overwrite what the last one left:
  // the required seq runs 4, 4, 9 and then back to 0 when a directory has no anchor.
  RevocationGate gate(operator_signer().ed_pin());
  for (const auto& c : cases) {
    Directory directory;
    directory.revocation = c.anchor;
    set_anchor(gate, directory);
    EXPECT_EQ(gate.required_seq, c.seq) << c.name;
    EXPECT_EQ(gate_list_required(gate), c.required) << c.name;
  }
}

TEST(OverlayDirectory, GateRefusesAListBelowTheAnchorAndKeepsTheHeldOne) {
  RevocationGate gate(operator_signer().ed_pin());
  Directory directory;
  directory.revocation = RevocationAnchor{.seq = 5, .path = {}, .count = {}};
  set_anchor(gate, directory);
  // A list whose seq equals the anchor's is accepted: 5 against a required 5.
  auto applied = gate_apply(gate, signed_document(revocation_payload(5)), kDocNow);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, 5u);

  // Raising the anchor alone does not touch the list already held, which stays at 5 while the gate
  // now requires 7.
  directory.revocation->seq = 7;
  set_anchor(gate, directory);
  // Seq 6 is newer than the held 5 but below the required 7, so the anchor and not the held list
  // decides the refusal.
  auto refused = gate_apply(gate, signed_document(revocation_payload(6)), kDocNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "revocation list rolled back (seq 6 < required 7)");
  // A refused list must leave the held set as it was, so the gate goes on answering from seq 5.
  EXPECT_EQ(relay::current_revocation_seq(*gate.set), 5u);
}

// Without a pinned key even a properly signed list cannot be applied, and the error kind tells
// this apart from a bad list.
TEST(OverlayDirectory, GateWithoutAKeyIsNotConfigured) {
  RevocationGate gate(std::nullopt);
  auto applied = gate_apply(gate, signed_document(revocation_payload(1)), kDocNow);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(std::holds_alternative<relay::RevocationError::NotConfigured>(applied.error().kind()));
  // The failed apply left no list behind, so the check answers Unknown instead of vouching for the
  // relay.
  EXPECT_EQ(relay::check_revocation(*gate.set, "198.18.0.2:4433", fake_cert(1), kDocNow),
            relay::RevocationVerdict::Unknown);
}

}  // namespace
}  // namespace venlox::engine::overlay
