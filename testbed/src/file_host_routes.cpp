// The file host's controls on the testbed's own ports: put a file, remove them all, and the
// host's request log.
#include <fmt/format.h>

#include "answer_helpers.hpp"
#include "venlox/testbed/file_host.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {

namespace {

Response put_hosted_file(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return body.error();
  auto file = read_hosted_file(*body);
  if (!file) return error_response(400, "bad_request", file.error());
  // Kept before the answer: a test that restarts the testbed next finds the file served.
  if (auto kept = state.file_store.put(file->first, file->second); !kept)
    return error_response(500, "storage_failed", kept.error());
  state.files.files.insert_or_assign(std::move(file->first), std::move(file->second));
  return json_response(200, {{"ok", true}});
}

Response remove_hosted_files(const Request&, ServerState& state) {
  if (auto cleared = state.file_store.clear(); !cleared) return error_response(500, "storage_failed", cleared.error());
  state.files.files.clear();
  return json_response(200, {{"ok", true}});
}

Response list_file_host_requests(const Request& request, ServerState& state) {
  const auto since = since_query(request);
  if (!since) return since.error();
  return json_response(200, log_entries_since(state.files.log, *since));
}

}  // namespace

void register_file_host_controls(RouteTable& routes) {
  routes.add("POST", "/_test/files/put", put_hosted_file);
  routes.add("DELETE", "/_test/files", remove_hosted_files);
  routes.add("GET", "/_test/files/requests", list_file_host_requests);
  routes.add("DELETE", "/_test/files/requests", [](const Request&, ServerState& state) {
    state.files.log.clear();
    return json_response(200, {{"ok", true}});
  });
}

}  // namespace venlox::testbed
