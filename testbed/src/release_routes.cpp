// The content host's releases: release documents and packages kept in DIR/releases, one
// file a name, so that they outlive a restart. A test stores them through the control; the
// program's updater reads them as it reads the real content host.
#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/testbed/private_files.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {

namespace {

// One plain file name: letters, digits, '.', '_', '-', not starting with a dot, so that no
// name reaches outside the releases folder.
bool release_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path releases_dir(const ServerState& state) { return state.state_dir / "releases"; }

Response serve_release(const Request& request, ServerState& state) {
  const std::string& name = request.params.at("name");
  if (!release_name_ok(name)) return error_response(404, "not_found");
  auto bytes = read_file_text(releases_dir(state) / name);
  if (!bytes) return error_response(404, "not_found");
  Response response{200, std::move(*bytes), name.ends_with(".json") ? "application/json" : "application/octet-stream", {}};
  response.world_read_only = true;
  return response;
}

Response store_release(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return body.error();
  const auto name = body->find("name");
  if (name == body->end() || !name->is_string() || !release_name_ok(name->get<std::string>()))
    return error_response(400, "bad_request", "\"name\" must be a plain file name");
  const auto text = body->find("body");
  const auto encoded = body->find("body_base64");
  if ((text == body->end()) == (encoded == body->end()))
    return error_response(400, "bad_request", "give either \"body\" or \"body_base64\"");
  std::string contents;
  if (text != body->end()) {
    if (!text->is_string()) return error_response(400, "bad_request", "\"body\" must be text");
    contents = text->get<std::string>();
  } else {
    if (!encoded->is_string()) return error_response(400, "bad_request", "\"body_base64\" must be text");
    auto decoded = api::base64_decode(encoded->get<std::string>());
    if (!decoded) return error_response(400, "bad_request", "\"body_base64\" is not base64");
    contents.assign(decoded->begin(), decoded->end());
  }
  if (auto made = create_private_dir(releases_dir(state)); !made)
    return error_response(500, "internal", made.error().message());
  if (auto written = write_private_file_atomic(releases_dir(state) / name->get<std::string>(), contents); !written)
    return error_response(500, "internal", written.error().message());
  Response response = json_response(200, {{"ok", true}, {"size", contents.size()}});
  response.world_read_only = true;
  return response;
}

}  // namespace

void register_release_routes(RouteTable& routes) {
  routes.add("GET", "/releases/{name}", serve_release);
  routes.add("POST", "/_test/releases", store_release);
}

}  // namespace venlox::testbed
