// The operator's relay directory host: GET /relay/directory.json and /relay/revocations.json
// answer freshly signed envelopes whose times are read on the testbed clock; the /_test/
// controls shape the documents and spoil a number of answers. Everything is kept in DIR.
#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/relay_directory.hpp"
#include "venlox/api/signed_envelope.hpp"
#include "venlox/crypto/ed25519.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/testbed/private_files.hpp"
#include "venlox/testbed/relay_directory.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {

namespace {

// The seeds have a file of their own, apart from the shape file, which is rewritten on each served
// answer. Saving the shape therefore never touches the keys.
constexpr std::string_view kRelayDirKeyFile = "relay-directory-key.json";
constexpr std::string_view kRelayDirShapeFile = "relay-directory.json";
constexpr std::string_view kRelayDirMldsaLabel = "venlox-relay-envelope-mldsa44-v1";

// Two lowercase digits per byte, high half first: 167 gives digits[10] and digits[7], \"a7\".
// relay_dir_unhex reads back just this form.
std::string relay_dir_hex(const crypto::Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Turns \"a7\" into 10 * 16 + 7 = 167. An odd length, an uppercase digit or any other character
// gives nullopt. An empty text gives empty bytes, so the caller has to check the length itself.
std::optional<crypto::Bytes> relay_dir_unhex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  crypto::Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Whole seconds since the clock's epoch. Both documents take their times from here, so moving the
// testbed clock moves them too.
std::int64_t relay_dir_now(const ServerState& state) {
  return std::chrono::duration_cast<std::chrono::seconds>(state.clock.now().time_since_epoch()).count();
}

bool relay_dir_hybrid(const RelayDirectoryWorld& world) { return world.directory.hybrid; }

// The envelope of `payload`; a pending tamper spoils its signature or its payload (after
// signing), once per answer.
std::string relay_dir_envelope(RelayDirectoryWorld& world, std::string payload) {
  // Both signatures are made over the untouched payload, before the tamper step below. Signing
  // after it would turn a spoiled payload into a validly signed one.
  const auto ed = crypto::ed25519_sign(world.ed25519_seed, crypto::as_bytes(payload));
  crypto::Bytes signature = ed ? crypto::Bytes(ed->begin(), ed->end()) : crypto::Bytes{};
  std::optional<crypto::Bytes> mldsa;
  if (relay_dir_hybrid(world)) {
    // The ML-DSA message is the label, one zero byte and then the payload, while Ed25519 signs the
    // payload alone. A verifier has to rebuild the same bytes, so a change to the label or the
    // separator breaks every hybrid check.
    crypto::Bytes message(kRelayDirMldsaLabel.begin(), kRelayDirMldsaLabel.end());
    message.push_back(0);
    message.insert(message.end(), payload.begin(), payload.end());
    std::array<std::uint8_t, crypto::mldsa::kRndSize> rnd{};
    (void)crypto::random_fill(rnd);
    auto signed_message = crypto::mldsa::sign(crypto::mldsa::ParameterSet::MlDsa44, world.mldsa_seed, message, {}, rnd);
    if (signed_message) mldsa = std::move(*signed_message);
  }
  // The count goes down once per envelope, whichever document it carries. With 2 left, a directory
  // answer and then a revocations answer are spoiled, and the third is whole again.
  if (world.tamper_left > 0) {
    --world.tamper_left;
    // Flips one bit of the Ed25519 signature and keeps its length, so it still decodes but no
    // longer verifies. The ML-DSA signature is left as it was.
    if (world.tamper_kind == "signature" && !signature.empty()) signature[0] ^= 0x01;
    // The last character becomes a space, or a newline if it was a space already, so the payload
    // is sure to differ from what was signed. For a JSON object this overwrites the closing brace.
    if (world.tamper_kind == "payload" && !payload.empty()) payload.back() = payload.back() == ' ' ? '\n' : ' ';
  }
  // Carries the very text that was signed, as base64, so a reader can verify the bytes without
  // writing the JSON out again in the same form.
  const api::SignedEnvelope envelope{
      .payload_b64 = api::base64_encode(crypto::as_bytes(payload)),
      .signature_b64 = api::base64_encode(signature),
      .mldsa_signature_b64 = mldsa ? std::optional(api::base64_encode(*mldsa)) : std::nullopt};
  return api::to_wire_json(envelope).dump();
}

Response relay_dir_answer(ServerState& state, std::string envelope) {
  // Making the envelope may have used up one tamper, so the world is saved before the answer goes
  // out and a restart resumes with the right count. If the save fails, the caller gets a 500 in
  // place of the envelope.
  if (auto saved = save_relay_directory(state.state_dir, *state.relay_directory); !saved)
    return error_response(500, "internal", saved.error());
  Response response{200, std::move(envelope), "application/json", {}};
  response.world_read_only = true;
  return response;
}

// The fields the list opens with; its times on the testbed clock.
nlohmann::ordered_json relay_list_payload_head(const ServerState& state, std::int64_t ttl_secs, std::uint64_t seq) {
  // The clock is read once, so the two times lie exactly ttl_secs apart: at 1000 with a ttl of
  // 3600 the list is issued at 1000 and expires at 4600.
  const std::int64_t now = relay_dir_now(state);
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["version"] = 1;
  payload["type"] = "venlox-relay-revocations";
  payload["seq"] = seq;
  payload["issued_at"] = now;
  payload["expires_at"] = now + ttl_secs;
  return payload;
}

// The directory as its record writes it, its times on the testbed clock.
Response serve_relay_directory(const Request&, ServerState& state) {
  // The handlers here dereference state.relay_directory directly, so a world must be loaded into
  // it before these routes are served.
  auto& world = *state.relay_directory;
  const RelayDirectoryShape& shape = world.directory;
  const std::int64_t now = relay_dir_now(state);
  const api::RelayDirectory directory{.version = 1,
                                      .type = std::string(api::kRelayDirectoryType),
                                      .issued_at = now,
                                      .expires_at = now + shape.ttl_secs,
                                      .relays = shape.relays,
                                      .peers = shape.peers,
                                      .revocation = shape.anchor};
  return relay_dir_answer(state, relay_dir_envelope(world, api::to_wire_json(directory).dump()));
}

Response serve_relay_revocations(const Request&, ServerState& state) {
  auto& world = *state.relay_directory;
  const auto& shape = world.revocations;
  // The fallbacks of 3600 and 1 are those of default_relay_revocations_shape. They apply when a
  // stored list lacks the key, and set_relay_revocations stores both.
  auto payload =
      relay_list_payload_head(state, shape.value("ttl_secs", std::int64_t{3600}), shape.value("seq", std::uint64_t{1}));
  // Added last, so it follows the head fields in the signed text: ordered_json writes keys in the
  // order they were inserted.
  payload["revoked"] = shape.contains("revoked") ? shape["revoked"] : nlohmann::json::array();
  return relay_dir_answer(state, relay_dir_envelope(world, payload.dump()));
}

// Accepts 1 to 31536000 seconds, which is 365 days. The contains test has to come first, because
// the const lookup requires the key to exist. A fraction such as 3600.0 is refused, and an
// unsigned number too big for int64 turns negative and fails the test above zero.
bool relay_dir_ttl_ok(const nlohmann::json& body) {
  return body.contains("ttl_secs") && body["ttl_secs"].is_number_integer() && body["ttl_secs"].get<std::int64_t>() > 0 &&
         body["ttl_secs"].get<std::int64_t>() <= 365LL * 86400;
}

// {relays: [{addr, cert_b64, region?}], peers: [{cert_b64, parked_at}], ttl_secs,
//  anchor: {seq, path, count} | null, hybrid}
Response set_relay_directory(const Request& request, ServerState& state) {
  // Everything is checked before the world is touched, so a refused request leaves the served
  // directory as it was.
  auto body = parse_json_body(request);
  if (!body) return body.error();
  if (!body->is_object() || !body->contains("relays") || !(*body)["relays"].is_array())
    return error_response(400, "bad_request", "\"relays\" must be an array");
  // Written back to text so that the wire reader checks each entry's fields, the same way it does
  // for any other record.
  auto relays = api::read_wire_text<std::vector<api::DirectoryRelay>>((*body)["relays"].dump());
  if (!relays) return error_response(400, "bad_request", "each relay needs \"addr\" and \"cert_b64\" texts");
  // Absent peers count as an empty list, but a present value that is not an array is refused.
  const auto peers_text = body->contains("peers") ? (*body)["peers"] : nlohmann::json::array();
  if (!peers_text.is_array()) return error_response(400, "bad_request", "\"peers\" must be an array");
  auto peers = api::read_wire_text<std::vector<api::DirectoryPeer>>(peers_text.dump());
  if (!peers) return error_response(400, "bad_request", "each peer needs a \"cert_b64\" text");
  if (!relay_dir_ttl_ok(*body)) return error_response(400, "bad_request", "\"ttl_secs\" must be a positive whole number");
  // The key must be there even to say there is no anchor: null is accepted, a missing \"anchor\"
  // is not. A negative seq fails the unsigned test.
  if (!body->contains("anchor") || !((*body)["anchor"].is_null() ||
                                     ((*body)["anchor"].is_object() && (*body)["anchor"].contains("seq") &&
                                      (*body)["anchor"]["seq"].is_number_unsigned())))
    return error_response(400, "bad_request", "\"anchor\" must be null or {seq, path, count}");
  // Two layers: the outer result is empty only when the text cannot be read, while a null anchor
  // reads well and gives an empty optional inside it.
  auto anchor = api::read_wire_text<std::optional<api::RevocationAnchor>>((*body)["anchor"].dump());
  if (!anchor) return error_response(400, "bad_request", "\"anchor\" must be null or {seq, path, count}");
  if (!body->contains("hybrid") || !(*body)["hybrid"].is_boolean())
    return error_response(400, "bad_request", "\"hybrid\" must be true or false");
  auto& world = *state.relay_directory;
  // Replaces the whole shape, so nothing of the former directory carries over. The seeds, the
  // revocation list and a pending tamper stay.
  world.directory = RelayDirectoryShape{.relays = std::move(*relays),
                                        .peers = std::move(*peers),
                                        .ttl_secs = (*body)["ttl_secs"].get<std::int64_t>(),
                                        .anchor = std::move(*anchor),
                                        .hybrid = (*body)["hybrid"].get<bool>()};
  if (auto saved = save_relay_directory(state.state_dir, world); !saved) return error_response(500, "internal", saved.error());
  // The key text goes back with each change because switching `hybrid` adds or removes its ML-DSA
  // part, although the seeds stay the same.
  return json_response(200, {{"ok", true}, {"relay_directory_key", relay_directory_key_text(world)}});
}

// {seq, ttl_secs, revoked: [{addr?, cert_sha256_b64?}]}
Response set_relay_revocations(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return body.error();
  if (!body->is_object() || !body->contains("seq") || !(*body)["seq"].is_number_unsigned())
    return error_response(400, "bad_request", "\"seq\" must be a whole number");
  if (!relay_dir_ttl_ok(*body)) return error_response(400, "bad_request", "\"ttl_secs\" must be a positive whole number");
  if (!body->contains("revoked") || !(*body)["revoked"].is_array())
    return error_response(400, "bad_request", "\"revoked\" must be an array");
  auto& world = *state.relay_directory;
  // Built anew from three keys, so other keys in the body are dropped, and the entries of
  // \"revoked\" are kept as sent. The seq here and the directory's anchor seq are set by separate
  // requests, so a caller who wants them to agree must send both.
  world.revocations = nlohmann::json{{"seq", (*body)["seq"]}, {"ttl_secs", (*body)["ttl_secs"]}, {"revoked", (*body)["revoked"]}};
  if (auto saved = save_relay_directory(state.state_dir, world); !saved) return error_response(500, "internal", saved.error());
  return json_response(200, {{"ok", true}});
}

// {"signature" | "payload": true, "times": N}: the next N answers of either document are spoiled.
Response set_relay_directory_tamper(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return body.error();
  const bool signature = body->is_object() && body->contains("signature");
  const bool payload = body->is_object() && body->contains("payload");
  // Equal means both were named or neither was. A body that is not an object ends here too, as
  // both flags are false.
  if (signature == payload) return error_response(400, "bad_request", "give \"signature\" or \"payload\"");
  if (!body->contains("times") || !(*body)["times"].is_number_unsigned() || (*body)["times"].get<std::uint64_t>() > 1000)
    return error_response(400, "bad_request", "\"times\" must be a whole number up to 1000");
  auto& world = *state.relay_directory;
  world.tamper_kind = signature ? "signature" : "payload";
  // Replaces the count instead of adding to it, so 0 calls off a pending tamper. The limit of 1000
  // makes the narrowing to 32 bits lossless.
  world.tamper_left = (*body)["times"].get<std::uint32_t>();
  if (auto saved = save_relay_directory(state.state_dir, world); !saved) return error_response(500, "internal", saved.error());
  return json_response(200, {{"ok", true}});
}

}  // namespace

// The names under which the shape is saved and loaded again. Renaming one stops it matching the
// shape files already in a state folder.
constexpr api::WireField<RelayDirectoryShape> kRelayDirectoryShapeFields[] = {
    api::field<&RelayDirectoryShape::relays>("relays"),
    api::field<&RelayDirectoryShape::peers>("peers", api::Absent::or_default),
    api::field<&RelayDirectoryShape::ttl_secs>("ttl_secs"),
    api::field<&RelayDirectoryShape::anchor>("anchor"),
    api::field<&RelayDirectoryShape::hybrid>("hybrid"),
};
constexpr api::WireRecord<RelayDirectoryShape> kRelayDirectoryShape{"struct RelayDirectoryShape",
                                                                    kRelayDirectoryShapeFields};

const api::WireRecord<RelayDirectoryShape>& wire_record(std::type_identity<RelayDirectoryShape>) {
  return kRelayDirectoryShape;
}

// The anchor's seq of 1 and its path agree with the default revocation list, which has seq 1 and
// is served under that file name. Change the two defaults together.
RelayDirectoryShape default_relay_directory_shape() {
  return RelayDirectoryShape{.relays = {},
                             .peers = {},
                             .ttl_secs = 3600,
                             .anchor = api::RevocationAnchor{.seq = 1, .path = "revocations.json", .count = std::nullopt},
                             .hybrid = false};
}

nlohmann::json default_relay_revocations_shape() {
  return {{"seq", 1}, {"ttl_secs", 3600}, {"revoked", nlohmann::json::array()}};
}

// The base64 of the Ed25519 public key, followed in hybrid mode by \"+mldsa44:\" and the base64 of
// the ML-DSA key. It derives from the same seeds and the same flag as relay_dir_envelope, so the
// text names the keys that the envelopes are signed with.
std::string relay_directory_key_text(const RelayDirectoryWorld& world) {
  auto ed = crypto::Ed25519SigningKey::from_seed(world.ed25519_seed);
  std::string text = ed ? api::base64_encode(ed->public_key()) : std::string();
  if (relay_dir_hybrid(world)) {
    auto pair = crypto::mldsa::keygen_from_seed(crypto::mldsa::ParameterSet::MlDsa44, world.mldsa_seed);
    if (pair) text += "+mldsa44:" + api::base64_encode(pair->public_key);
  }
  return text;
}

std::expected<RelayDirectoryWorld, std::string> load_or_create_relay_directory(const std::filesystem::path& state_dir) {
  RelayDirectoryWorld world;
  const auto key_path = state_dir / std::string(kRelayDirKeyFile);
  if (auto text = read_file_text(key_path)) {
    // With exceptions turned off, broken JSON gives a discarded value that is not an object, so it
    // falls through to the error below.
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    auto ed = doc.is_object() && doc.contains("ed25519_seed") && doc["ed25519_seed"].is_string()
                  ? relay_dir_unhex(doc["ed25519_seed"].get<std::string>())
                  : std::nullopt;
    auto ml = doc.is_object() && doc.contains("mldsa_seed") && doc["mldsa_seed"].is_string()
                  ? relay_dir_unhex(doc["mldsa_seed"].get<std::string>())
                  : std::nullopt;
    // Each seed is 64 hex digits, or 32 bytes. A readable file with bad content is an error and is
    // not replaced, since new seeds would change the key that clients were given.
    if (!ed || !ml || ed->size() != 32 || ml->size() != 32)
      return std::unexpected(fmt::format("{} does not hold the directory keys", key_path.string()));
    world.ed25519_seed = std::move(*ed);
    world.mldsa_seed = std::move(*ml);
  } else {
    // Sized first because random_fill fills the bytes it is handed and does not grow the buffer.
    world.ed25519_seed.assign(32, 0);
    world.mldsa_seed.assign(32, 0);
    if (!crypto::random_fill(world.ed25519_seed) || !crypto::random_fill(world.mldsa_seed))
      return std::unexpected("no random source for the directory keys");
    const nlohmann::json keys{{"ed25519_seed", relay_dir_hex(world.ed25519_seed)},
                              {"mldsa_seed", relay_dir_hex(world.mldsa_seed)}};
    // New seeds are written before the world is returned, so a key text given out later still
    // holds after a restart.
    if (auto written = write_private_file_atomic(key_path, keys.dump()); !written)
      return std::unexpected(fmt::format("writing {}: {}", key_path.string(), written.error().message()));
  }
  // The defaults go in first and stay unless the shape file below reads well, so a first start
  // needs no file.
  world.directory = default_relay_directory_shape();
  world.revocations = default_relay_revocations_shape();
  if (auto text = read_file_text(state_dir / std::string(kRelayDirShapeFile))) {
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    // Both parts must be there before either is taken, so a saved directory is not paired with a
    // default revocation list.
    const bool whole = doc.is_object() && doc.contains("directory") && doc.contains("revocations");
    auto directory = whole ? api::read_wire_text<RelayDirectoryShape>(doc["directory"].dump())
                           : std::expected<RelayDirectoryShape, api::JsonError>(std::unexpect);
    if (directory) {
      world.directory = std::move(*directory);
      world.revocations = doc["revocations"];
      // A file without the tamper keys loads as having no tamper pending.
      world.tamper_kind = doc.value("tamper_kind", std::string());
      world.tamper_left = doc.value("tamper_left", std::uint32_t{0});
    }
  }
  return world;
}

std::expected<void, std::string> save_relay_directory(const std::filesystem::path& state_dir,
                                                      const RelayDirectoryWorld& world) {
  // Going through text turns the ordered JSON of the wire record into the plain json type that
  // this document is built from.
  const nlohmann::json doc{{"directory", nlohmann::json::parse(api::to_wire_json(world.directory).dump())},
                           {"revocations", world.revocations},
                           {"tamper_kind", world.tamper_kind},
                           {"tamper_left", world.tamper_left}};
  // Replaced atomically, so a stop in the middle of a save leaves the old document or the new one
  // for the next start to load.
  if (auto written = write_private_file_atomic(state_dir / std::string(kRelayDirShapeFile), doc.dump()); !written)
    return std::unexpected(written.error().message());
  return {};
}

void register_relay_directory_routes(RouteTable& routes) {
  routes.add("GET", "/relay/directory.json", serve_relay_directory);
  routes.add("GET", "/relay/revocations.json", serve_relay_revocations);
  routes.add("POST", "/_test/relay-directory", set_relay_directory);
  routes.add("POST", "/_test/relay-revocations", set_relay_revocations);
  routes.add("POST", "/_test/relay-directory/tamper", set_relay_directory_tamper);
}

}  // namespace venlox::testbed
