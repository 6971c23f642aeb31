// The file key ring of a conversation (keystate_routes.hpp has what every keystate shares).
// Which writes are taken: "mint" while none is stored, "rotate" one key longer at a
// (generation, epoch) not older, "rewrap" as many keys at a newer (generation, epoch).
#include "keystate_routes.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

constexpr api::WireRecord<DsFileKeystate> kDsFileKeystate{"struct DsFileKeystate",
                                                          kKeystateFields<core::StoredFileKeystate>};

// Holds no state: the shared keystate templates take this type as a parameter and use its static
// functions for what is particular to files.
struct FileKeystateKind : KeystateRecords<core::FileKeystateReadRequest, core::FileKeystateResponse,
                                          core::FileKeystateUpsert, core::FileKeystateUpserted,
                                          &DsWorld::file_keystates, &DsWorld::file_keystate_writes> {

  // An empty result means the write is well formed. The decoded bytes are thrown away: what counts
  // is whether they decode, and the base64 text is what incoming keeps.
  static std::optional<Response> refusal(const Write& body) {
    if (!api::base64_decode(body.wrapped_keyring)) return bad_request("\"wrapped_keyring\" is not base64");
    if (!api::base64_decode(body.nonce)) return bad_request("\"nonce\" is not base64");
    if (body.key_version < 1) return bad_request("\"key_version\" counts at least one key");
    return std::nullopt;
  }
  static Stored incoming(const Write& body) {
    return Stored{.wrapped_keyring = body.wrapped_keyring,
                  .nonce = body.nonce,
                  .key_version = body.key_version,
                  .generation = body.generation,
                  .epoch = body.epoch};
  }
  static bool taken(const std::optional<Stored>& stored, const Write& body, const Stored& incoming) {
    return file_keystate_write_taken(stored, body.op, incoming);
  }
  // The log entry and the shown state leave out the wrapped keyring and the nonce.
  static ordered_json logged(const Write& body) { return {{"op", body.op}, {"key_version", body.key_version}}; }
  static ordered_json shown(const Stored& stored) { return {{"key_version", stored.key_version}}; }
};

}  // namespace

const api::WireRecord<DsFileKeystate>& wire_record(std::type_identity<DsFileKeystate>) { return kDsFileKeystate; }

// Decides from its arguments alone and changes nothing. An op other than the three is refused like
// a write that does not fit.
bool file_keystate_write_taken(const std::optional<core::StoredFileKeystate>& stored, std::string_view op,
                               const core::StoredFileKeystate& incoming) {
  // A second mint is refused whatever it carries. Past the next line a stored state exists, so the
  // rest may read it.
  if (op == core::kFileKeystateMint) return !stored;
  if (!stored) return false;
  // Pairs compare by generation first, so (2, 0) is newer than (1, 9).
  const auto mark = [](const core::StoredFileKeystate& k) { return std::pair(k.generation, k.epoch); };
  if (op == core::kFileKeystateRotate) {
    // With 3 keys stored at (1, 5), 4 keys at (1, 5) or (2, 0) are taken; 4 at (1, 4) or 5 at any
    // mark are not.
    return incoming.key_version == stored->key_version + 1 && !(mark(incoming) < mark(*stored));
  }
  if (op == core::kFileKeystateRewrap) {
    // From the same state, 3 keys at (1, 6) are taken and at (1, 5) refused, so a rewrap sent
    // twice is refused the second time.
    return incoming.key_version == stored->key_version && mark(*stored) < mark(incoming);
  }
  return false;
}

void register_file_keystate_routes(RouteTable& routes) {
  register_keystate_routes<FileKeystateKind>(routes, core::kFileKeystateReadPath, core::kFileKeystateWritePath);
  // What is stored for ?conversation_id=: {"keystate": {key_version, generation, epoch,
  // device_id, actor_id}} or {"keystate": null}.
  routes.add("GET", "/_test/ds/file-keystate", [](const Request& request, ServerState& state) {
    const auto wanted = request.query_param("conversation_id");
    if (!wanted) return bad_request("needs ?conversation_id=");
    Response answer =
        json_response(200, {{"keystate", shown_keystate<FileKeystateKind>(state.ds, std::string(*wanted))}});
    answer.world_read_only = true;
    return answer;
  });
}

}  // namespace venlox::testbed
