// The stand-in log served under /tlog (both ports) and its test controls. A document appears
// only once a publish signed a head over it: entries.json and the proofs stop at the latest
// head, and a proof is served only for a published size.
#include <fmt/format.h>

#include <charconv>

#include "venlox/api/codec.hpp"
#include "venlox/api/transparency_log_records.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/server_state.hpp"
#include "venlox/testbed/tlog_world.hpp"

namespace venlox::testbed {
namespace {

using nlohmann::ordered_json;
Response bad_request(std::string_view message) { return error_response(400, "bad_request", message); }

// Reads the testbed clock rather than the system clock, so an offset set through /_test/clock also
// moves the times given to tlog_publish and tlog_key_set.
std::uint64_t now_ms(const ServerState& state) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(state.clock.now().time_since_epoch()).count());
}

Response read_only(Response response) {
  response.world_read_only = true;
  return response;
}

// Goes through read_only so that a 404 for a log document carries the same mark as the document
// itself would.
Response not_found(std::string_view what) { return read_only(error_response(404, "not_found", what)); }

// Strict decimal parse for path segments; a given suffix must be present and is cut off first.
// With ".json", "12.json" gives 12, while "12", "-1.json", "12x.json" and ".json" give nothing, as
// does a number beyond 64 bits.
std::optional<std::uint64_t> number_of(std::string_view text, std::string_view suffix = {}) {
  if (!suffix.empty()) {
    if (!text.ends_with(suffix)) return std::nullopt;
    text.remove_suffix(suffix.size());
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

ordered_json hashes_json(const std::vector<TlogHash>& hashes) {
  ordered_json out = ordered_json::array();
  for (const auto& hash : hashes) out.push_back(tlog_hex(hash));
  return out;
}

// The tree a request names, with the log it lives in; the 404 otherwise.
std::expected<const TlogTree*, Response> named_tree(const Request& request, const ServerState& state) {
  if (!state.tlog) return std::unexpected(not_found("the log is not running"));
  const auto found = state.tlog->trees.find(request.params.at("tree"));
  if (found == state.tlog->trees.end()) return std::unexpected(not_found("no such tree"));
  return &found->second;
}

// Callers change the log in memory first and save it here. A failed save answers 500 and does not
// take the change back; a later successful save writes it too.
Response save_and_answer(ServerState& state, const ordered_json& answer) {
  if (auto saved = save_tlog(*state.tlog); !saved) return error_response(500, "tlog_unsaved", saved.error());
  return json_response(200, answer);
}

// Signs a head for one tree when the body names it, otherwise for every tree. An empty body and a
// body without "tree" both mean every tree.
Response publish(const Request& request, ServerState& state) {
  if (!state.tlog) return not_found("the log is not running");
  std::vector<std::string> names;
  if (!request.body.empty()) {
    auto body = parse_json_body(request);
    if (!body) return std::move(body.error());
    if (body->contains("tree")) {
      if (!(*body)["tree"].is_string()) return bad_request("\"tree\" is a text");
      names.push_back((*body)["tree"].get<std::string>());
      // An unknown name is turned down before anything is signed, so the loop below meets only
      // names that exist.
      if (!state.tlog->trees.contains(names.front())) return bad_request("no such tree");
    }
  }
  if (names.empty()) {
    for (const auto& [name, tree] : state.tlog->trees) names.push_back(name);
  }
  ordered_json heads = ordered_json::object();
  // The result is dereferenced without a check, which holds only because each name was either
  // found in the trees or copied from them. The clock is read once per tree, so the times of the
  // heads may differ slightly.
  for (const auto& name : names) heads[name] = tlog_head_json(*tlog_publish(*state.tlog, name, now_ms(state)));
  return save_and_answer(state, {{"heads", std::move(heads)}});
}

Response append(const Request& request, ServerState& state) {
  if (!state.tlog) return not_found("the log is not running");
  auto body = parse_json_body(request);
  if (!body) return std::move(body.error());
  const auto& b = *body;
  // b is const, and operator[] on a const JSON object must not be asked for a missing key. Each
  // contains() therefore has to stay ahead of its [].
  if (!b.is_object() || !b.contains("tree") || !b["tree"].is_string() || !b.contains("tenant") ||
      !b["tenant"].is_string() || !b.contains("data") || !b["data"].is_string()) {
    return bad_request("needs a text \"tree\", a text \"tenant\" and a text \"data\" (the leaf's bytes)");
  }
  const auto tree = b["tree"].get<std::string>();
  if (!tlog_append(*state.tlog, tree, b["tenant"].get<std::string>(), b["data"].get<std::string>())) {
    return bad_request("no such tree");
  }
  // The new leaf is the last one, so a tree that grew from 3 to 4 leaves answers 3. After a
  // successful append the tree is not empty and the subtraction cannot wrap. The leaf shows up in
  // entries.json only after a publish.
  const auto index = state.tlog->trees.find(tree)->second.leaves.size() - 1;
  return save_and_answer(state, {{"leaf_index", index}});
}

Response replace_key_set(const Request& request, ServerState& state) {
  if (!state.tlog) return not_found("the log is not running");
  auto body = parse_json_body(request);
  if (!body) return std::move(body.error());
  const auto& b = *body;
  if (!b.is_object() || !b.contains("signed_by") || !b["signed_by"].is_string()) {
    return bad_request("needs \"signed_by\": \"root\" or \"stranger\"");
  }
  const auto signer = b["signed_by"].get<std::string>();
  if (signer != "root" && signer != "stranger") return bad_request("\"signed_by\" is \"root\" or \"stranger\"");
  std::optional<std::uint64_t> not_after;
  // An absent member and an explicit null both leave not_after empty. A negative number or a
  // fraction is refused by the unsigned test.
  if (b.contains("not_after_ms") && !b["not_after_ms"].is_null()) {
    if (!b["not_after_ms"].is_number_unsigned()) return bad_request("\"not_after_ms\" is a whole number of milliseconds");
    not_after = b["not_after_ms"].get<std::uint64_t>();
  }
  auto made = tlog_key_set(*state.tlog, signer == "root" ? TlogKeySetSigner::root : TlogKeySetSigner::stranger,
                           now_ms(state), not_after);
  if (!made) return error_response(500, "key_set_unsigned", made.error());
  // Replaced only after signing succeeded, so on an error the previous key set goes on being
  // served.
  state.tlog->key_set = std::move(*made);
  return save_and_answer(state, state.tlog->key_set);
}

Response keys(const Request&, ServerState& state) {
  if (!state.tlog) return not_found("the log is not running");
  return read_only(json_response(200, {{"root_key", tlog_hex(state.tlog->root.public_key)},
                                       {"root_key_id", state.tlog->root.key_id},
                                       {"log_key", tlog_hex(state.tlog->log.public_key)},
                                       {"log_key_id", state.tlog->log.key_id}}));
}

Response key_set(const Request&, ServerState& state) {
  if (!state.tlog) return not_found("the log is not running");
  return read_only(json_response(200, state.tlog->key_set));
}

Response public_key(const Request& request, ServerState& state) {
  // The tree is looked up only for its 404; the key belongs to the log and is the same under each
  // tree name.
  auto tree = named_tree(request, state);
  if (!tree) return std::move(tree.error());
  const std::string key = tlog_hex(state.tlog->log.public_key);
  const api::LogPublicKeyDoc document{
      .public_key = key, .keys = {{.key_id = state.tlog->log.key_id, .algorithm = "ML-DSA-44", .public_key = key}}};
  return read_only(json_response(200, api::to_wire_json(document)));
}

Response head(const Request& request, ServerState& state) {
  auto tree = named_tree(request, state);
  if (!tree) return std::move(tree.error());
  const std::string& which = request.params.at("which");
  const TlogHead* found = nullptr;
  // "latest.json" picks the newest head and "8.json" the head of size 8. Other names, such as "8"
  // without the suffix, leave found null and end in the 404, as does a tree with no head yet.
  if (which == "latest.json") found = tlog_latest_head(**tree);
  else if (auto size = number_of(which, ".json")) found = tlog_head_of_size(**tree, *size);
  if (!found) return not_found("no head of that size was published");
  return read_only(json_response(200, tlog_head_json(*found)));
}

Response entries(const Request& request, ServerState& state) {
  auto tree = named_tree(request, state);
  if (!tree) return std::move(tree.error());
  const TlogHead* latest = tlog_latest_head(**tree);
  // Without a head the answer is an empty list, even if leaves are waiting. With 5 leaves and a
  // latest head over 3, the first 3 are listed.
  const std::uint64_t size = latest ? latest->tree_size : 0;
  // Written into the text a leaf at a time: a million leaves would cost a JSON tree of their own.
  std::string body = "[";
  for (std::uint64_t i = 0; i < size; ++i) {
    // The index is not checked against leaves, so a head must never claim more leaves than its
    // tree holds.
    const TlogLeaf& leaf = (*tree)->leaves[i];
    if (i > 0) body += ',';
    const auto bytes = crypto::as_bytes(leaf.data);
    const api::LogEntry entry{.tenant = leaf.tenant, .data = {bytes.begin(), bytes.end()}};
    // Each entry is added to the end of body. On an error the text built so far is dropped, so a
    // client never gets a list that breaks off.
    if (auto written = api::write_wire_text_value(entry, body); !written) {
      return error_response(500, "internal", written.error().text());
    }
  }
  body += ']';
  Response response;
  response.body = std::move(body);
  return read_only(std::move(response));
}

Response inclusion_proof(const Request& request, ServerState& state) {
  auto tree = named_tree(request, state);
  if (!tree) return std::move(tree.error());
  const auto size = number_of(request.params.at("size"));
  const auto index = number_of(request.params.at("leaf"), ".json");
  // Both numbers are tested before they are dereferenced. Leaf indexes start at 0, so a published
  // size of 4 allows 0 to 3, and size 0 allows none.
  if (!size || !index || !tlog_head_of_size(**tree, *size) || *index >= *size) {
    return not_found("no such leaf in a published tree of that size");
  }
  api::InclusionProof proof{.leaf_index = *index, .tree_size = *size};
  // The tree may have grown since that head, so the size goes along with the full list of leaf
  // hashes to say which tree the path is for.
  for (const auto& hash : tlog_inclusion_path((*tree)->leaf_hashes, *index, *size)) proof.audit_path.push_back(tlog_hex(hash));
  return read_only(json_response(200, api::to_wire_json(proof)));
}

Response consistency_proof(const Request& request, ServerState& state) {
  auto tree = named_tree(request, state);
  if (!tree) return std::move(tree.error());
  // Only the last segment carries the suffix: .../consistency/3/5.json reads as 3 and 5.
  const auto first = number_of(request.params.at("first"));
  const auto second = number_of(request.params.at("second"), ".json");
  // Equal sizes pass. With heads at 3 and 5, a request for 3 and 4 is a 404 even though the tree
  // holds 4 leaves, because no head was signed at 4.
  if (!first || !second || *first > *second || !tlog_head_of_size(**tree, *first) ||
      !tlog_head_of_size(**tree, *second)) {
    return not_found("both sizes must be published, the first no larger than the second");
  }
  return read_only(json_response(
      200, {{"tree_size_1", *first},
            {"tree_size_2", *second},
            {"consistency_path", hashes_json(tlog_consistency_path((*tree)->leaf_hashes, *first, *second))}}));
}

}  // namespace

// Adds an account's current identity key and version to the log. It returns nothing and quietly
// leaves when the log is not running, the account is unknown, or its key is absent or not valid
// base64, so a caller cannot tell whether a leaf was added.
void log_account_identity(ServerState& state, std::string_view user_id) {
  if (!state.tlog) return;
  const auto account = state.ds.accounts.find(std::string(user_id));
  if (account == state.ds.accounts.end() || !account->second.account_id_pub) return;
  auto key = api::base64_decode(*account->second.account_id_pub);
  if (!key) return;
  const auto appended = tlog_note_identity(*state.tlog, user_id,
                                           static_cast<std::uint64_t>(account->second.identity_version),
                                           tlog_hex(*key));
  if (!appended) return;
  // The service's own answer stands even when the folder refuses the log: it is said, and
  // the next change writes the whole log again.
  if (auto saved = save_tlog(*state.tlog); !saved) fmt::print(stderr, "testbed: {}\n", saved.error());
}

// Publishes only when some tree needs it, so repeated calls without new leaves neither sign nor
// write to disk.
void publish_every_tree(ServerState& state) {
  if (!state.tlog) return;
  bool changed = false;
  for (const auto& [name, tree] : state.tlog->trees) {
    const TlogHead* latest = tlog_latest_head(tree);
    // A tree counts as changed when it has no head yet, even if it is empty, or when its latest
    // head covers a different number of leaves: 4 leaves under a head of 3 are enough.
    if (!latest || latest->tree_size != tree.leaves.size()) changed = true;
  }
  if (!changed) return;
  // One changed tree gets all of them a new publish, including those already covered. tlog_publish
  // runs while the map is being walked, so it must not remove entries from it.
  for (auto& [name, tree] : state.tlog->trees) tlog_publish(*state.tlog, name, now_ms(state));
  if (auto saved = save_tlog(*state.tlog); !saved) fmt::print(stderr, "testbed: {}\n", saved.error());
}

// The last placeholder receives the whole file name, so /sth/8.json arrives as "8.json" and the
// handler strips the suffix. key-set.json has no tree segment because the log has one key set for
// all its trees.
void register_tlog_routes(RouteTable& routes) {
  routes.add("GET", "/tlog/v1/key-set.json", key_set);
  routes.add("GET", "/tlog/v1/{tree}/public_key.json", public_key);
  routes.add("GET", "/tlog/v1/{tree}/sth/{which}", head);
  routes.add("GET", "/tlog/v1/{tree}/entries.json", entries);
  routes.add("GET", "/tlog/v1/{tree}/proof/inclusion/{size}/{leaf}", inclusion_proof);
  routes.add("GET", "/tlog/v1/{tree}/proof/consistency/{first}/{second}", consistency_proof);
  // The three POST routes here change the log and save it before they answer 200; the GET routes
  // leave it as it is.
  routes.add("POST", "/_test/tlog/publish", publish);
  routes.add("POST", "/_test/tlog/append", append);
  routes.add("GET", "/_test/tlog/keys", keys);
  routes.add("POST", "/_test/tlog/key-set", replace_key_set);
}

}  // namespace venlox::testbed
