/*
 * Runs the ScreenCast portal's dialogue over the session bus: create a session, select sources,
 * start it, then fetch a PipeWire descriptor, with the handle from the first step passed to the
 * later ones. The first three go through one request routine that pairs a call with its later
 * Response signal; the descriptor and the availability check read a plain method reply. Inner
 * steps return errors as text or a small struct, and the outermost coroutine prefixes the step's
 * name. The bus stays local until the last step succeeds, then moves into a process-wide holder.
 */
#include "portal.hpp"

#include "bus_client.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace venlox::capture_helper {

namespace asio = boost::asio;

namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// The mask is 7, so the portal check accepts an answer of 5 and refuses 9, whose bit 8 is outside
// it.
constexpr std::uint32_t kSourceTypeBits = 1 | 2 | 4;  // monitor, window, virtual

// The bus that holds the granted session: the portal closes a session when its caller's
// connection goes, so it stays open until the process ends.
bus::BusPtr& retained_session_bus() {
  // Empty until open_portal has finished its last step; a second success would replace the bus
  // held here.
  static bus::BusPtr bus;
  return bus;
}

// Sixteen zero-padded hex digits, so a pick of 255 gives venlox00000000000000ff. The token becomes
// an element of an object path, which admits only letters, digits and underscores, and it must
// differ between requests or their paths would coincide.
std::string fresh_token() {
  std::random_device entropy;
  std::uniform_int_distribution<std::uint64_t> pick;
  return fmt::format("venlox{:016x}", pick(entropy));
}

using Failed = std::unexpected<std::string>;

// Only the method varies; arguments are appended by the caller in the order of the method's
// signature. On success the raw message passes straight into the owning wrapper.
std::expected<bus::Message, std::string> new_call(sd_bus* bus, const char* method) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kPortalBusName, kPortalObjectPath, kScreenCastInterface, method);
  if (r < 0) return Failed(bus::describe(r));
  return bus::Message(raw);
}

// sd-bus reports failure as a negative errno and success as zero or more; this turns it into the
// expected type the other steps return.
std::expected<void, std::string> appended(int r) {
  if (r < 0) return Failed(bus::describe(r));
  return {};
}

// A portal request: the call answers with a request object at once and the outcome comes
// later as that object's Response signal. The signal is subscribed before the call, on the
// path the portal is going to use, so an answer that comes fast is not missed.
asio::awaitable<std::expected<bus::Message, std::string>> portal_request(sd_bus* bus, sd_bus_message* request,
                                                                         const std::string& token) {
  const char* unique = nullptr;
  if (int r = sd_bus_get_unique_name(bus, &unique); r < 0) co_return Failed(bus::describe(r));
  // The prediction holds only if the caller has put this same token into the request as
  // handle_token.
  auto predicted = bus::catch_signal(bus, request_path(unique, token), kRequestInterface, "Response");
  if (!predicted) co_return Failed(predicted.error());
  auto reply = co_await bus::call(bus, request);
  if (!reply) co_return Failed(reply.error());
  const char* handle = nullptr;
  // The handle points into the reply's memory, so the reply has to stay alive through the
  // comparison and the second subscription.
  if (int r = sd_bus_message_read(reply->get(), "o", &handle); r < 0) co_return Failed(bus::describe(r));
  if (handle && request_path(unique, token) != handle) {
    // A portal that chose another path: listen there (its answer cannot have come yet, as it
    // is sent after the reply that names the path).
    auto elsewhere = bus::catch_signal(bus, handle, kRequestInterface, "Response");
    if (!elsewhere) co_return Failed(elsewhere.error());
    co_return co_await bus::next_signal(bus, **elsewhere);
  }
  // The code and results are still unread in the returned message; the caller takes them in that
  // order.
  co_return co_await bus::next_signal(bus, **predicted);
}

// Visits the entries of the a{sv} the message is at; `visit` reads the value of a key it
// wants (and returns true), else the value is skipped.
template <class Visit>
std::expected<void, std::string> each_result(sd_bus_message* m, Visit visit) {
  // The read position must already be at the dictionary, so response_code has to run first on a
  // Response. Containers are left in the reverse order of entering.
  if (int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}"); r < 0) return Failed(bus::describe(r));
  while (true) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r < 0) return Failed(bus::describe(r));
    // Zero means that the array has no further entry, which is also how an empty dictionary ends
    // at once without an error.
    if (r == 0) break;
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return Failed(bus::describe(r));
    // The visitor has to consume the whole variant when it returns true and nothing when it
    // returns false. Otherwise the skip would hit the wrong element, or leaving the entry would
    // fail because part of it is unread.
    auto used = visit(std::string_view(key));
    if (!used) return Failed(used.error());
    if (!*used && (r = sd_bus_message_skip(m, "v")) < 0) return Failed(bus::describe(r));
    if ((r = sd_bus_message_exit_container(m)) < 0) return Failed(bus::describe(r));
  }
  if (int r = sd_bus_message_exit_container(m); r < 0) return Failed(bus::describe(r));
  return {};
}

// Reading the code moves the message on to the results dictionary, so this is called once per
// response and before each_result.
std::expected<std::uint32_t, std::string> response_code(sd_bus_message* response) {
  std::uint32_t code = 0;
  if (int r = sd_bus_message_read(response, "u", &code); r < 0) return Failed(bus::describe(r));
  return code;
}

// Code 2 reads "ended in another way" and 7 reads "unknown". start_cast takes code 1 out
// beforehand, so "cancelled" appears only for a refused CreateSession.
std::string response_description(std::uint32_t code) {
  const char* meaning = code == 1 ? "cancelled" : code == 2 ? "ended in another way" : "unknown";
  return fmt::format("the request ended with response {} ({})", code, meaning);
}

// The variant's text, whether the portal sent it as a string or as an object path.
std::expected<std::string, std::string> read_text_variant(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  // Peeking does not move the read position. For a variant, contents is the signature of the value
  // inside, and it is checked first because the read below stores a string pointer.
  if (int r = sd_bus_message_peek_type(m, &type, &contents); r < 0) return Failed(bus::describe(r));
  if (!contents || (std::string_view(contents) != "s" && std::string_view(contents) != "o"))
    return Failed(fmt::format("unexpected value type {}", contents ? contents : "?"));
  const char* text = nullptr;
  if (int r = sd_bus_message_read(m, "v", contents, &text); r < 0) return Failed(bus::describe(r));
  // The text lives inside the message, so the caller gets a copy that outlasts it.
  return std::string(text);
}

// Goes down through the variant, the array and each struct, keeping the node ids in the portal's
// order. An empty array yields an empty list rather than an error; open_portal turns that into a
// failure.
std::expected<std::vector<std::uint32_t>, std::string> read_stream_nodes(sd_bus_message* m) {
  std::vector<std::uint32_t> nodes;
  auto failed = [](int r) { return Failed(bus::describe(r)); };
  if (int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "a(ua{sv})"); r < 0) return failed(r);
  if (int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(ua{sv})"); r < 0) return failed(r);
  while (true) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "ua{sv}");
    if (r < 0) return failed(r);
    if (r == 0) break;
    std::uint32_t node = 0;
    if ((r = sd_bus_message_read(m, "u", &node)) < 0) return failed(r);
    // The stream's properties are unused but must be passed over, since a struct cannot be left
    // with members unread.
    if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) return failed(r);
    if ((r = sd_bus_message_exit_container(m)) < 0) return failed(r);
    nodes.push_back(node);
  }
  // First the array is left, then the variant, which puts the message where each_result can close
  // the dictionary entry.
  if (int r = sd_bus_message_exit_container(m); r < 0) return failed(r);
  if (int r = sd_bus_message_exit_container(m); r < 0) return failed(r);
  return nodes;
}

asio::awaitable<std::expected<std::string, std::string>> create_session(sd_bus* bus) {
  auto request = new_call(bus, "CreateSession");
  if (!request) co_return Failed(request.error());
  // Two separate names: the first token fixes the path of this request's answer, the second goes
  // to the portal for the session itself.
  std::string token = fresh_token();
  std::string session_token = fresh_token();
  // The 2 is the number of dictionary entries; each one follows as key, value signature and value,
  // so adding an option means raising the count too.
  auto added = appended(sd_bus_message_append(request->get(), "a{sv}", 2, "handle_token", "s", token.c_str(),
                                              "session_handle_token", "s", session_token.c_str()));
  if (!added) co_return Failed(added.error());
  auto response = co_await portal_request(bus, request->get(), token);
  if (!response) co_return Failed(response.error());
  auto code = response_code(response->get());
  if (!code) co_return Failed(code.error());
  if (*code != 0) co_return Failed(response_description(*code));
  std::string session;
  auto read = each_result(response->get(), [&](std::string_view key) -> std::expected<bool, std::string> {
    if (key != "session_handle") return false;
    auto text = read_text_variant(response->get());
    if (!text) return Failed(text.error());
    session = std::move(*text);
    return true;
  });
  if (!read) co_return Failed(read.error());
  // A missing key and an empty handle both end here, because the string starts out empty.
  if (session.empty()) co_return Failed(std::string("the response carries no session_handle"));
  co_return session;
}

// Monitors and windows, one source, the pointer drawn into the picture, nothing remembered.
// The answer's code is not looked at: a refusal shows at Start.
asio::awaitable<std::expected<void, std::string>> select_sources(sd_bus* bus, const std::string& session) {
  auto request = new_call(bus, "SelectSources");
  if (!request) co_return Failed(request.error());
  std::string token = fresh_token();
  // Five entries follow the session path. Types 3 is monitor (1) plus window (2), leaving out
  // virtual (4). The integers are spelled as 32-bit unsigned because a variadic call does no
  // conversion to the signature's type.
  auto added = appended(sd_bus_message_append(request->get(), "oa{sv}", session.c_str(), 5, "handle_token", "s",
                                              token.c_str(), "types", "u", std::uint32_t{3}, "multiple", "b", 0,
                                              "cursor_mode", "u", std::uint32_t{2}, "persist_mode", "u",
                                              std::uint32_t{0}));
  if (!added) co_return Failed(added.error());
  // The Response is awaited although its code is unused, so Start is not sent before the portal
  // has finished with the selection.
  auto response = co_await portal_request(bus, request->get(), token);
  if (!response) co_return Failed(response.error());
  co_return std::expected<void, std::string>{};
}

// The code is 0 or 1 here, as other codes become a StartFailure; with 1 the node list stays empty.
struct StartAnswer {
  std::uint32_t code = 0;
  std::vector<std::uint32_t> nodes;
};

// The flag picks the prefix in open_portal: "portal response: " when set, "portal start: " for a
// failed call or an unreadable answer.
struct StartFailure {
  bool in_response = false;  // the portal answered, with a code other than 0 or 1
  std::string text;
};

asio::awaitable<std::expected<StartAnswer, StartFailure>> start_cast(sd_bus* bus, const std::string& session) {
  auto call_failed = [](std::string text) { return std::unexpected(StartFailure{false, std::move(text)}); };
  auto request = new_call(bus, "Start");
  if (!request) co_return call_failed(request.error());
  std::string token = fresh_token();
  auto added =
      appended(sd_bus_message_append(request->get(), "osa{sv}", session.c_str(), "", 1, "handle_token", "s", token.c_str()));
  if (!added) co_return call_failed(added.error());
  auto response = co_await portal_request(bus, request->get(), token);
  if (!response) co_return call_failed(response.error());
  auto code = response_code(response->get());
  if (!code) co_return call_failed(code.error());
  StartAnswer answer{*code, {}};
  // A cancelled picker is a normal outcome, not an error, and it returns before the results are
  // read.
  if (*code == 1) co_return answer;
  if (*code != 0) co_return std::unexpected(StartFailure{true, response_description(*code)});
  auto read = each_result(response->get(), [&](std::string_view key) -> std::expected<bool, std::string> {
    if (key != "streams") return false;  // restore_token and the rest are not used
    auto nodes = read_stream_nodes(response->get());
    if (!nodes) return Failed(nodes.error());
    answer.nodes = std::move(*nodes);
    return true;
  });
  if (!read) co_return call_failed(read.error());
  co_return answer;
}

// Unlike the other session steps, this method answers in its direct reply, so it needs no token
// and no signal; the trailing 0 is an empty options dictionary.
asio::awaitable<std::expected<UniqueFd, std::string>> open_pipewire_remote(sd_bus* bus, const std::string& session) {
  auto request = new_call(bus, "OpenPipeWireRemote");
  if (!request) co_return Failed(request.error());
  auto added = appended(sd_bus_message_append(request->get(), "oa{sv}", session.c_str(), 0));
  if (!added) co_return Failed(added.error());
  auto reply = co_await bus::call(bus, request->get());
  if (!reply) co_return Failed(reply.error());
  int fd = -1;
  if (int r = sd_bus_message_read(reply->get(), "h", &fd); r < 0) co_return Failed(bus::describe(r));
  // The reply owns its descriptor: an owned copy is taken before the reply is released.
  int owned = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // The copy takes the lowest free number from 3 up, keeping clear of the standard streams, and
  // closes on exec.
  if (owned < 0) co_return Failed(fmt::format("cannot keep the descriptor: {}", std::strerror(errno)));
  co_return UniqueFd(owned);
}

}  // namespace

// For ":1.42" and token "venlox01" the path ends in request/1_42/venlox01. Dots are replaced
// because an object path element cannot contain them.
std::string request_path(std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  for (char& c : sender)
    if (c == '.') c = '_';
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

asio::awaitable<std::expected<void, PortalCheckFailure>> check_screencast_portal() {
  auto opened = bus::open_session_bus();
  // Proxy is reported only when the bus cannot be opened; each later failure counts as
  // SourceTypes.
  if (!opened) co_return std::unexpected(PortalCheckFailure{PortalCheckStep::Proxy, opened.error()});
  sd_bus* bus = opened->get();
  auto failed = [](std::string text) { return std::unexpected(PortalCheckFailure{PortalCheckStep::SourceTypes, std::move(text)}); };
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kPortalBusName, kPortalObjectPath, "org.freedesktop.DBus.Properties", "Get");
  if (r < 0) co_return failed(bus::describe(r));
  bus::Message request(raw);
  if ((r = sd_bus_message_append(raw, "ss", kScreenCastInterface, "AvailableSourceTypes")) < 0)
    co_return failed(bus::describe(r));
  auto reply = co_await bus::call(bus, raw);
  if (!reply) co_return failed(reply.error());
  std::uint32_t types = 0;
  // The property arrives wrapped in a variant, and one holding anything but a 32-bit unsigned
  // number fails the read.
  if ((r = sd_bus_message_read(reply->get(), "v", "u", &types)) < 0) co_return failed(bus::describe(r));
  if (types & ~kSourceTypeBits) co_return failed(fmt::format("unknown source types in {:#x}", types));
  co_return std::expected<void, PortalCheckFailure>{};
}

// The steps take the bus as a raw pointer and the session by reference, which holds because each
// is awaited while these locals are alive. They must stay in sequence.
asio::awaitable<PortalOutcome> open_portal() {
  auto opened = bus::open_session_bus();
  if (!opened) co_return PortalFailed{"screencast portal: " + opened.error()};
  sd_bus* bus = opened->get();

  auto session = co_await create_session(bus);
  if (!session) co_return PortalFailed{"create session: " + session.error()};
  auto selected = co_await select_sources(bus, *session);
  if (!selected) co_return PortalFailed{"select sources: " + selected.error()};
  auto started = co_await start_cast(bus, *session);
  if (!started)
    co_return PortalFailed{(started.error().in_response ? "portal response: " : "portal start: ") + started.error().text};
  // Checked before the empty list, since a cancelled answer has no nodes either and would be
  // reported as a failure.
  if (started->code == 1) co_return PortalCancelled{};
  if (started->nodes.empty()) co_return PortalFailed{"portal returned no streams"};
  auto remote = co_await open_pipewire_remote(bus, *session);
  if (!remote) co_return PortalFailed{"open pw remote: " + remote.error()};
  // Keeping the bus comes after the last step that can fail, so a failed or cancelled attempt does
  // not retain it.
  retained_session_bus() = std::move(*opened);
  // One source was requested, so the first node is taken and further ones would be ignored.
  co_return PortalStream{started->nodes.front(), std::move(*remote)};
}

}  // namespace venlox::capture_helper
