// The pairing code and everything an admin's device judges of a pairing request without the
// service: typed input and its normal form, the code and lookup hash against values computed
// independently, each refusal of the lookup, the creation's answer and the host checks with
// its exact text, the host approval's bytes and lifetime, and the bounded wait for a new
// bot's key packages on a clock the test drives.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/engine/bots/create.hpp"
#include "venlox/engine/bots/host_approval.hpp"
#include "venlox/engine/bots/pairing.hpp"
#include "venlox/engine/bots/pairing_code.hpp"
#include "venlox/engine/enrollment/enrollment_crypto.hpp"

namespace venlox::engine::bots {
namespace {

namespace asio = boost::asio;
using core::PairingTarget;
using core::PairingTargetKind;

// Byte i is first + i cut to eight bits, so long runs wrap: the 1184 bytes started at 3 reach 255
// at index 252 and go on from 0. Different starts give different keys without any randomness,
// which keeps the pinned codes and hashes below repeatable.
crypto::Bytes counting_bytes(std::size_t n, std::uint8_t first) {
  crypto::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Fills in just the account key, as base64 text, and leaves bot_user_id unset; the existing-bot
// form is the mirror image. The kind decides which of the two a reader must find.
PairingTarget new_bot_target(const crypto::Bytes& account_key) {
  return PairingTarget{.kind = PairingTargetKind::new_bot, .account_id_pub = api::base64_encode(account_key)};
}
PairingTarget existing_bot_target(std::string bot) {
  return PairingTarget{.kind = PairingTargetKind::existing_bot, .bot_user_id = std::move(bot)};
}

TEST(BotPairingCode, TypedInputNormalises) {
  // The byte strings with \x escapes are split before the next character because a hex escape
  // takes in every hex digit that follows: "\x9F" "abcdefg" in one piece would swallow a to f. In
  // that row the sharp s fills two of the eight places, so the final g is cut off.
  const struct {
    const char* typed;
    const char* normal;
  } cases[] = {
      {"abcd-efgh", "ABCDEFGH"},
      {"ABCD EFGH", "ABCDEFGH"},
      {"abcdefgh", "ABCDEFGH"},
      {"ABCD-EFGH-JK", "ABCDEFGH"},    // input after the eighth kept character is not read
      {"OIL0", "0"},                   // O, I and L are dropped, not read as digits
      {"ABCDEFGO", "ABCDEFG"},
      {"uuUU12", "12"},
      {"", ""},
      {"\xC3\x9F" "abcdefg", "SSABCDEF"},  // sharp s upper-cases to two letters
      {"\xEF\xAC\x80" "0", "FF0"},       // the ff ligature likewise
      {"\xC3\xA9" "1\xFF" "2", "12"},     // accented and stray bytes dropped
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_pairing_code(c.typed), c.normal) << c.typed;
}

TEST(BotPairingCode, KnownAnswersPinTheDerivationAndTheLookup) {
  // The inputs are fixed and the expected codes are literals, so a change to what enters the
  // derivation, or to its order, fails here even if the library still agrees with itself.
  const crypto::Bytes ephemeral = counting_bytes(32, 0);
  const crypto::Bytes account = counting_bytes(32, 0x20);
  EXPECT_EQ(expected_pairing_code(ephemeral, "dev-1", new_bot_target(account)).value(), "YVD38MM5");
  // Same ephemeral key and device as the line above, yet another code: the target is part of the
  // derivation, so a code given out for a new bot cannot be matched by a request to add a host.
  EXPECT_EQ(expected_pairing_code(ephemeral, "dev-1", existing_bot_target("bot-7")).value(), "BK4MN9RW");
  // Every typed form of one code finds the same request.
  for (const char* typed : {"ABCDEFGH", "abcd-efgh", "ab cd ef gh ij"}) {
    // The third form has ten letters. Normalising cuts it to ABCDEFGH before the hash is taken, so
    // it ends at the same base64 text as the other two.
    EXPECT_EQ(pairing_code_lookup_base64(normalize_pairing_code(typed)), "fCwl5Q+yRSwV9SczkcEI53A5iqAGGErPR9KkP0pxXJg=")
        << typed;
  }
  // With the key and target unchanged, a different device id alone must change the code.
  EXPECT_NE(expected_pairing_code(ephemeral, "dev-2", new_bot_target(account)).value(), "YVD38MM5");
}

// A request whose code is `code`, open until `expires_at`.
struct Served {
  core::BotPairingRequestWire request;
  std::string code;
};
// The code is derived from the same raw key, device id and target that the request carries, so the
// pair passes the lookup as it stands. A test that changes one of those three fields without
// deriving the code again gets a mismatch.
Served served_request(PairingTarget target, std::int64_t expires_at) {
  const crypto::Bytes ephemeral = counting_bytes(32, 7);
  Served out;
  out.request = core::BotPairingRequestWire{.request_id = "req-1",
                                            .ephemeral_pub = api::base64_encode(ephemeral),
                                            .device_id = "dev-1",
                                            .device_name = "rack",
                                            .target = target,
                                            .expires_at = expires_at,
                                            .kem_pub = std::nullopt,
                                            .app = core::PairingApp{.app_hash = "h", .manifest = "{}"}};
  out.code = expected_pairing_code(ephemeral, "dev-1", target).value();
  return out;
}

std::string error_text(const core::CoreError& error) { return error.display(); }

TEST(BotPairingRefusals, EachRefusalHasItsText) {
  constexpr std::int64_t now = 1'000'000;
  const Served good = served_request(new_bot_target(counting_bytes(32, 1)), now + 600);
  // Takes the request by value, so a case can pass a shared request such as good.request and the
  // move into the response uses up the copy, not the original.
  const auto lookup = [&](core::BotPairingRequestWire request, std::string_view code) {
    return check_lookup_answer(code, core::BotPairingLookupResponse{.request = std::move(request)}, now);
  };
  auto accepted = lookup(good.request, good.code);
  ASSERT_TRUE(accepted) << error_text(accepted.error());
  // On success the answer holds the decoded key bytes, not the base64 text the request carried, so
  // later checks need not decode it again.
  EXPECT_EQ(accepted->ephemeral_pub, counting_bytes(32, 7));

  // Fields outside the code may differ without the code changing.
  core::BotPairingRequestWire other_fields = good.request;
  // These four fields are not bound by the code, so the lookup lets them through whatever they
  // hold. This request, now without an App, is used again for F7: a missing App is refused by the
  // new-bot check and not by the lookup.
  other_fields.request_id = "req-9";
  other_fields.device_name.reset();
  other_fields.kem_pub = api::base64_encode(counting_bytes(1184, 3));
  other_fields.app.reset();
  EXPECT_TRUE(lookup(other_fields, good.code));

  core::BotPairingRequestWire other_device = good.request;
  // The code passed with this request was derived for dev-1, so deriving it again from dev-2
  // cannot match. This gives F3.
  other_device.device_id = "dev-2";
  core::BotPairingRequestWire expired = good.request;
  // Pins the boundary: a request is already expired in the second its expires_at names. With now
  // at 1,000,000, an expiry of 1,000,000 is refused, while one of 1,000,600 passes.
  expired.expires_at = now;
  core::BotPairingRequestWire short_key = good.request;
  // Valid base64 of 31 bytes, so decoding succeeds and the length check has to refuse it. The code
  // no longer fits this key either, so the F12 text also shows that the length is judged before
  // the code.
  short_key.ephemeral_pub = api::base64_encode(counting_bytes(31, 7));
  core::BotPairingRequestWire bad_key = good.request;
  bad_key.ephemeral_pub = "not base64!";
  core::BotPairingRequestWire bad_account = good.request;
  bad_account.target.account_id_pub = "***";
  // The expected texts come from the decoder itself, so the F13 rows check that the lookup passes
  // its error on unchanged and under the right field name, without pinning the decoder's wording
  // here.
  const std::string base64_of = error_text(core::decode_ds_base64("ephemeral_pub", "not base64!").error());
  const std::string account_base64 = error_text(core::decode_ds_base64("account_id_pub", "***").error());

  // The rows with an HTTP status show how the creation's answer is judged: 409 means the request
  // is closed whatever the body says, 200 is decided by the tagged body, and other statuses quote
  // the phrase and the body. The unknown creation status is cut to 32 characters, exactly the
  // length of its expected prefix, so the decoder's own wording after it stays free.
  const struct {
    const char* why;
    std::string actual;
    std::string expected;
  } cases[] = {
      {"F1", error_text(*check_code_length("ABCDEFG")), "pairing_code_mismatch: a pairing code has 8 characters"},
      {"F2 null", error_text(check_lookup_answer(good.code, {}, now).error()),
       "pairing_code_mismatch: no open pairing request has this code"},
      {"F3", error_text(lookup(other_device, good.code).error()),
       "pairing_code_mismatch: the request the server returned does not match this code"},
      {"F4 at the second", error_text(lookup(expired, good.code).error()),
       "pairing_request_expired: the pairing request has expired"},
      {"F5", error_text(created_bot_from_answer(409, "gone").error()),
       "pairing_request_expired: the pairing request is no longer open"},
      {"F6", error_text(created_bot_from_answer(200, R"({"status":"limit_reached","limit":25})").error()),
       "bot_cap_reached: this group already has 25 bots"},
      {"F6 zero", error_text(created_bot_from_answer(200, R"({"status":"limit_reached","limit":0})").error()),
       "bot_cap_reached: this group already has 0 bots"},
      {"F7", error_text(check_new_bot_target(PairingLookup{.request = other_fields}).error()),
       "pairing_needs_app: this bot program is too old to say which App it runs; update it and pair again"},
      {"F8",
       error_text(check_new_bot_target(PairingLookup{.request = served_request(existing_bot_target("b1"), now + 9).request})
                      .error()),
       "pairing_code_mismatch: this code is for adding a host, not a new bot"},
      {"F9", error_text(*check_host_target(good.request, "b1")),
       "pairing_code_mismatch: this code is for a new bot, not a host"},
      {"F10", error_text(*check_host_target(served_request(existing_bot_target("b1"), now + 9).request, "b2")),
       "pairing_code_mismatch: this code is for another bot"},
      {"F11", error_text(request_altered_error("its ids disagree")),
       "pairing_code_mismatch: the request was altered in transit (its ids disagree)"},
      {"F12", error_text(lookup(short_key, good.code).error()),
       "Crypto error: pairing ephemeral key has wrong length: 31"},
      {"F13 ephemeral", error_text(lookup(bad_key, good.code).error()), base64_of},
      {"F13 account", error_text(lookup(bad_account, good.code).error()), account_base64},
      {"other status", error_text(created_bot_from_answer(500, "oops").error()),
       "create bot (500 Internal Server Error): oops"},
      {"status without phrase", error_text(created_bot_from_answer(599, "").error()),
       "create bot (599 <unknown status code>): "},
      {"unknown creation status", error_text(created_bot_from_answer(200, R"({"status":"maybe"})").error()).substr(0, 32),
       "ds_post /v1/bots/create decode: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.why;
  // This check and check_host_target return the refusal itself, so an empty result means accepted.
  // That is why the table dereferences them where the other rows call error().
  EXPECT_FALSE(check_code_length("ABCDEFGH"));
  EXPECT_FALSE(check_host_target(served_request(existing_bot_target("b1"), now + 9).request, "b1"));
  // Guards the F13 account row: its expected text is computed, so this makes sure that it really
  // names the field.
  EXPECT_NE(account_base64.find("account_id_pub"), std::string::npos);

  // A 201 is read by its tagged body just as a 200 is, and the ids are taken from there.
  auto created = created_bot_from_answer(201, R"({"status":"ok","bot_user_id":"b9","device_id":"d9","group_id":"g"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->bot_user_id, "b9");
  EXPECT_EQ(created->device_id, "d9");
}

TEST(BotPairingRefusals, AnswersDecodeByTheirTaggedForms) {
  // A missing request and a null one both decode successfully to an empty optional. That is a
  // normal answer, which check_lookup_answer then turns into F2, and not a decoding error.
  EXPECT_FALSE(core::read_pairing_lookup_response("{}")->request);
  EXPECT_FALSE(core::read_pairing_lookup_response(R"({"request":null})")->request);
  // Leaves out the optional fields and adds an unknown key x: the former must read as unset and
  // the latter must be ignored, so a server may add keys without breaking this reader.
  const auto full = core::read_pairing_lookup_response(
      R"({"request":{"request_id":"r","ephemeral_pub":"e","device_id":"d","target":{"kind":"existing_bot","bot_user_id":"b"},"expires_at":5,"x":1}})");
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->request->device_name);
  EXPECT_FALSE(full->request->kem_pub);
  EXPECT_FALSE(full->request->app);
  EXPECT_EQ(full->request->target.bot_user_id, "b");
  // In order: a new_bot target without its account key, an unknown kind, no kind at all, and a key
  // given twice. The last is refused because either value could otherwise win silently.
  const char* refused[] = {
      R"({"request":{"request_id":"r","ephemeral_pub":"e","device_id":"d","target":{"kind":"new_bot"},"expires_at":5}})",
      R"({"request":{"request_id":"r","ephemeral_pub":"e","device_id":"d","target":{"kind":"old_bot","bot_user_id":"b"},"expires_at":5}})",
      R"({"request":{"request_id":"r","ephemeral_pub":"e","device_id":"d","target":{"bot_user_id":"b"},"expires_at":5}})",
      R"({"request":{"request_id":"r","request_id":"r","ephemeral_pub":"e","device_id":"d","target":{"kind":"existing_bot","bot_user_id":"b"},"expires_at":5}})",
  };
  for (const char* body : refused) EXPECT_FALSE(core::read_pairing_lookup_response(body)) << body;
  // The limit must fit an unsigned 32-bit number: -1 lies below the range and 4294967296 is 2^32,
  // one past its end. The other two lack a group_id and the status tag that selects the form.
  const char* bad_created[] = {R"({"status":"limit_reached","limit":-1})", R"({"status":"limit_reached","limit":4294967296})",
                               R"({"status":"ok","bot_user_id":"b","device_id":"d"})", R"({"limit":3})"};
  for (const char* body : bad_created) EXPECT_FALSE(core::read_bot_created(body)) << body;
}

TEST(BotPairingRefusals, CreationInputReadsAsItsRecord) {
  // An object is read by its keys and an array by position, in the order groupId, code,
  // displayName, appHash, manifestHash, grants. Extra object keys are ignored, but a missing or
  // repeated one is refused.
  const struct {
    const char* why;
    const char* input;
    bool reads;
  } cases[] = {
      {"all six keys", R"({"groupId":"g","code":"c","displayName":"d","appHash":"a","manifestHash":"m","grants":{}})", true},
      {"a further key is ignored",
       R"({"groupId":"g","code":"c","displayName":"d","appHash":"a","manifestHash":"m","grants":{"history":2},"x":1})", true},
      {"the array form", R"(["g","c","d","a","m",{"channels":[]}])", true},
      {"no grants", R"({"groupId":"g","code":"c","displayName":"d","appHash":"a","manifestHash":"m"})", false},
      {"a key twice", R"({"groupId":"g","groupId":"h","code":"c","displayName":"d","appHash":"a","manifestHash":"m","grants":{}})",
       false},
      {"a number for a text", R"({"groupId":1,"code":"c","displayName":"d","appHash":"a","manifestHash":"m","grants":{}})", false},
  };
  for (const auto& c : cases) {
    auto doc = api::parse_json(c.input);
    // Even the rows that must be refused are well-formed JSON. Stopping here keeps a parse failure
    // from passing as the refusal the row is about.
    ASSERT_TRUE(doc) << c.why;
    auto input = read_create_bot_input(doc->root());
    EXPECT_EQ(input.has_value(), c.reads) << c.why << ": " << (input ? "" : input.error());
    // For the array row this also proves the positions: "m" is the fifth element and must land in
    // manifestHash.
    if (input) { EXPECT_EQ(input->manifestHash, "m") << c.why; }
  }
}

// A host's keys and the id forms that carry their commitment.
struct HostKeys {
  enrollment::RequesterKeys keys;
  std::string pq_id;  // 26 characters, the marker, the commitment
};
// The id is made from the keys, so its commitment fits them. The test builds its cases from this
// result instead of pinning literals, and a row fails the check just through the part it changes.
HostKeys host_keys() {
  auto keys = enrollment::generate_requester_keys();
  EXPECT_TRUE(keys);
  auto id = enrollment::new_enrollment_request_id(*keys);
  EXPECT_TRUE(id);
  return HostKeys{.keys = std::move(*keys), .pq_id = *id};
}

TEST(BotPairingHostKeys, ServedKeysMustMatchTheIdsCommitment) {
  const HostKeys host = host_keys();
  const crypto::Bytes x25519(host.keys.x25519_pub.begin(), host.keys.x25519_pub.end());
  const std::string kem = api::base64_encode(host.keys.encaps_key);
  // Swaps the 26 leading characters and keeps the marker and commitment. The device id therefore
  // differs from the request id as a whole but agrees in the part that the check compares.
  const std::string device_pq = "0000000000000000000000000" "1" + host.pq_id.substr(26);
  std::string flipped = host.pq_id;  // one bit of the commitment's last character differs
  // XOR with 1 swaps neighbours in the alphabet, index 6 with 7 for example, so the changed
  // character is still a legal one. The id stays well formed and can fail only by disagreeing with
  // the other.
  flipped.back() = kPairingCodeAlphabet[(kPairingCodeAlphabet.find(flipped.back()) ^ 1)];
  const std::string short_kem = api::base64_encode(crypto::Bytes(host.keys.encaps_key.begin(), host.keys.encaps_key.end() - 1));
  // Carries the marker but has one character too few in front of it. It must be reported as
  // malformed instead of being taken for a plain id without a commitment.
  const std::string malformed = std::string(25, 'A') + "-PQ1-" + std::string(24, 'B');
  // Opens the text of the refusals except the base64 one, which comes through as the decoder wrote
  // it. The rows turn it into a std::string first because a string_view cannot be joined with +.
  constexpr std::string_view kAltered = "pairing_code_mismatch: the request was altered in transit (";
  const std::string kem_base64 = core::decode_ds_base64("kem_pub", "%%").error().display();

  // Plain ids carry no commitment, so a served key has nothing to be compared with and is ignored,
  // yet it is still decoded: "%%" fails even there. With commitments the key is required, and both
  // it and the X25519 key must fit, so changing either one is refused.
  const struct {
    const char* why;
    std::string request_id;
    std::string device_id;
    std::optional<std::string> kem_pub;
    crypto::Bytes ephemeral;
    std::optional<std::string> error;  // none: passes
  } cases[] = {
      {"commitment on the request only", host.pq_id, "plain-device", kem, x25519,
       std::string(kAltered) + "its ids disagree)"},
      {"commitments one bit apart", host.pq_id, flipped, kem, x25519, std::string(kAltered) + "its ids disagree)"},
      {"both plain, no key", "r", "d", std::nullopt, x25519, std::nullopt},
      {"both plain, key not base64", "r", "d", "%%", x25519, kem_base64},
      {"both plain, a key is ignored", "r", "d", kem, x25519, std::nullopt},
      {"commitments, no key", host.pq_id, device_pq, std::nullopt, x25519,
       std::string(kAltered) +
           "Crypto error: the request advertises a post-quantum key but none was served: the request was altered in "
           "transit)"},
      {"commitments, key a byte short", host.pq_id, device_pq, short_kem, x25519,
       std::string(kAltered) +
           "Crypto error: the served post-quantum key does not match the one the request advertises: the request was "
           "altered in transit)"},
      {"commitments, another X25519 key", host.pq_id, device_pq, kem, counting_bytes(32, 9),
       std::string(kAltered) +
           "Crypto error: the served post-quantum key does not match the one the request advertises: the request was "
           "altered in transit)"},
      {"commitments and their keys", host.pq_id, device_pq, kem, x25519, std::nullopt},
      {"malformed id", "r", malformed, std::nullopt, x25519,
       std::string(kAltered) + "Crypto error: malformed post-quantum id " + malformed + ")"},
      {"short ephemeral key", "r", "d", std::nullopt, counting_bytes(31, 0),
       std::string(kAltered) + "Crypto error: x25519 public key has wrong length: 31)"},
  };
  for (const auto& c : cases) {
    // An expires_at of 0 does not keep the good rows from passing: this check judges keys and ids
    // alone, and expiry belongs to the lookup.
    const core::BotPairingRequestWire request{.request_id = c.request_id,
                                              .ephemeral_pub = api::base64_encode(c.ephemeral),
                                              .device_id = c.device_id,
                                              .target = existing_bot_target("b1"),
                                              .expires_at = 0,
                                              .kem_pub = c.kem_pub};
    const auto checked = check_host_request_keys(request, c.ephemeral);
    if (c.error) {
      // Has to stop the test here, since calling error() on a result that holds a value is
      // undefined.
      ASSERT_FALSE(checked) << c.why;
      EXPECT_EQ(checked.error().display(), *c.error) << c.why;
    } else {
      EXPECT_TRUE(checked) << c.why << ": " << (checked ? "" : checked.error().display());
    }
  }
}

TEST(BotPairingHostApproval, KeyOrderLifetimeAndSignature) {
  const core::BotPairingRequestWire soon{.request_id = "req-1", .ephemeral_pub = "RUU=", .device_id = "d", .expires_at = 1100};
  core::BotPairingRequestWire later = soon;
  later.expires_at = 1000 + 3600;
  // An approval ends at the request's own expiry or 600 seconds after it was issued, whichever
  // comes first. Issued at 1000, a request open until 1100 gives 1100, and one open until 4600 is
  // capped at 1600.
  const HostApproval short_lived = host_approval_for(soon, "b1", "g1", "alice", "d1", 1000);
  const HostApproval capped = host_approval_for(later, "b1", "g1", "alice", "d1", 1000);
  EXPECT_EQ(short_lived.expires_at, 1100);
  EXPECT_EQ(capped.expires_at, 1600);
  // Pins the exact bytes: keys in alphabetical order and no spaces. The signature is made over
  // these bytes, so another order or spacing would be a different payload to a verifier that
  // rebuilds them.
  EXPECT_EQ(host_approval_json(short_lived),
            R"({"approver_device_id":"d1","approver_user_id":"alice","bot_user_id":"b1","expires_at":1100,)"
            R"("group_id":"g1","issued_at":1000,"new_host_ephemeral_pub":"RUU=","request_id":"req-1","v":1})");

  const crypto::Bytes seed(32, 0x42);
  auto key = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, seed);
  ASSERT_TRUE(key);
  // The same seed yields the same pair, which gives the test the public half that belongs to the
  // signing key above.
  auto pair = crypto::mldsa::keygen_from_seed(crypto::mldsa::ParameterSet::MlDsa44, seed);
  ASSERT_TRUE(pair);
  const std::string signed_text = sign_host_approval(short_lived, *key);
  EXPECT_EQ(open_host_approval(signed_text, pair->public_key), short_lived);
  auto other = crypto::mldsa::keygen_from_seed(crypto::mldsa::ParameterSet::MlDsa44, crypto::Bytes(32, 0x43));
  EXPECT_FALSE(open_host_approval(signed_text, other->public_key));
  // A payload swapped under the signature does not verify.
  auto outer = nlohmann::json::parse(api::base64_decode(signed_text).value());
  // One text for both ends of its bytes (two calls would give two strings).
  const std::string capped_json = host_approval_json(capped);
  // The swapped-in approval is itself well formed and differs in its expiry alone, so the old
  // signature no longer fitting is what must make the opening fail.
  outer["payload"] = api::base64_encode(crypto::Bytes(capped_json.begin(), capped_json.end()));
  const std::string swapped = outer.dump();
  EXPECT_FALSE(open_host_approval(api::base64_encode(crypto::Bytes(swapped.begin(), swapped.end())), pair->public_key));
}

// The wait on a clock that moves only when the wait pauses; reads answer at once.
struct ScriptedWait {
  JoinSteps::Clock::time_point start{};
  JoinSteps::Clock::duration elapsed{};
  std::vector<double> read_at;  // seconds
  // Receives the number of the read, counted from 1, and returns what that read finds.
  std::function<core::CoreResult<std::vector<core::DevicePair>>(std::size_t)> answer;
  core::CoreResult<mls::ReconcileOutcome> reconciled = mls::ReconcileOutcome{};
  int reconciles = 0;
  std::vector<std::string> lines;

  // The callbacks capture this, so the ScriptedWait must stay in place until the wait has ended.
  // run() sees to that by returning after the coroutine is done.
  JoinSteps steps() {
    JoinSteps out;
    out.now = [this] { return start + elapsed; };
    out.pause = [this](JoinSteps::Clock::duration d) -> asio::awaitable<void> {
      // Moves the clock by the full pause and returns at once, so a wait of two minutes takes no
      // real time and its read times come out exact.
      elapsed += d;
      co_return;
    };
    out.read_pairs = [this]() -> asio::awaitable<core::CoreResult<std::vector<core::DevicePair>>> {
      // Recorded before the answer is asked for, so the size passed on is 1 at the first read.
      read_at.push_back(std::chrono::duration<double>(elapsed).count());
      co_return answer(read_at.size());
    };
    out.reconcile = [this]() -> asio::awaitable<core::CoreResult<mls::ReconcileOutcome>> {
      ++reconciles;
      co_return reconciled;
    };
    out.log = [this](std::string line) { lines.push_back(std::move(line)); };
    return out;
  }
  void run() {
    asio::io_context io;
    auto done = asio::co_spawn(io, wait_and_join(steps(), "g1", "bot1", "dev1"), asio::use_future);
    // Drives the coroutine to its end on this thread. It has to come before get(), which would
    // otherwise block for good with nobody running the context; get() then rethrows whatever the
    // coroutine threw.
    io.run();
    done.get();
  }
};

TEST(BotPairingJoinWait, ReadsOnTheDoublingScheduleThenGivesUp) {
  ScriptedWait wait;
  wait.answer = [](std::size_t) {
    // The bot's user has packages, but for another device only: that does not count.
    return core::CoreResult<std::vector<core::DevicePair>>(std::vector<core::DevicePair>{{"bot1", "dev2"}});
  };
  wait.run();
  // The pauses are 0.5, 1, 2, 4 and 8 seconds and then stay at 8, which puts the first six reads
  // at these times.
  std::vector<double> expected = {0, 0.5, 1.5, 3.5, 7.5, 15.5};
  while (expected.back() + 8 + 8 < 120) expected.push_back(expected.back() + 8);
  // The loop stops at 111.5 and this adds the last read at 119.5; the one after it would fall at
  // 127.5, past the 120 seconds. That makes 6 + 12 + 1 = 19 reads.
  expected.push_back(expected.back() + 8);
  EXPECT_EQ(wait.read_at, expected);
  EXPECT_EQ(wait.read_at.size(), 19u);
  // Giving up must not touch the group, because there is no key package of the awaited device to
  // add.
  EXPECT_EQ(wait.reconciles, 0);
  ASSERT_FALSE(wait.lines.empty());
  EXPECT_EQ(wait.lines.back(), "[bots] bot bot1's host has not published key packages yet; it will join by itself");
}

TEST(BotPairingJoinWait, FindsThePairThenReconciles) {
  const struct {
    const char* why;
    std::size_t found_at_read;
    bool fail_before;
    bool reconcile_fails;
    std::vector<std::string> lines;
  } cases[] = {
      {"published already: one read, no pause", 1, false, false, {"[bots] added bot bot1: [bot1:dev1]"}},
      {"failed reads are logged and the wait goes on", 3, true, false,
       {"[bots] reading the new bot's key packages failed: no route", "[bots] reading the new bot's key packages failed: no route",
        "[bots] added bot bot1: [bot1:dev1]"}},
      {"a failed reconcile is logged", 1, false, true,
       {"[bots] adding bot bot1 to g1 failed (the sweep retries): epoch moved"}},
  };
  for (const auto& c : cases) {
    ScriptedWait wait;
    // The read that succeeds lists bot0 with the same device id first, so a match on the device
    // alone would be wrong: user and device must both fit. In the second row reads 1 and 2 fail
    // and read 3 finds the pair, hence two error lines before the success.
    wait.answer = [&](std::size_t read) -> core::CoreResult<std::vector<core::DevicePair>> {
      if (read < c.found_at_read && c.fail_before) return std::unexpected(core::CoreError::message("no route"));
      if (read < c.found_at_read) return std::vector<core::DevicePair>{};
      return std::vector<core::DevicePair>{{"bot0", "dev1"}, {"bot1", "dev1"}};
    };
    if (c.reconcile_fails) {
      wait.reconciled = std::unexpected(core::CoreError::message("epoch moved"));
    } else {
      wait.reconciled = mls::ReconcileOutcome{.added = {{"bot1", "dev1"}}};
    }
    wait.run();
    EXPECT_EQ(wait.read_at.size(), c.found_at_read) << c.why;
    // Holds for the failing row as well: a failed reconcile is logged and not tried again by this
    // wait.
    EXPECT_EQ(wait.reconciles, 1) << c.why;
    EXPECT_EQ(wait.lines, c.lines) << c.why;
  }
}

}  // namespace
}  // namespace venlox::engine::bots
