// venlox-testbed-portal: a ScreenCast backend of the desktop portal for the tests, standing in
// for a compositor's. The portal frontend (xdg-desktop-portal) finds it through a .portal
// file, does the request and session objects, the option checks and OpenPipeWireRemote itself,
// and asks this backend for sessions, source selections and the start of a cast. On Start it
// makes a real PipeWire video source and answers its node. Faults come only through its own
// control interface on the bus: the next source selection refused, the next Start cancelled,
// refused, without streams or with two, the
// next source in RGBx alone or with its picture at an offset, a live size change, a stall.
// It prints "ready" on standard output once its bus name is taken.
#include "screen_source.hpp"

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace venlox::testbed::portal;

// main asks for this name last, once both interfaces are registered, so a caller that sees the
// name can already call every method.
constexpr const char* kBusName = "org.freedesktop.impl.portal.desktop.venloxtest";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
// Source types and cursor modes are bit masks: 1 (monitor) + 2 (window) = 3, and 1 (hidden) + 2
// (embedded) + 4 (metadata) = 7. append_streams reports each stream with the single bit 1, a
// monitor.
constexpr std::uint32_t kSourceTypes = 3;  // monitor, window
constexpr std::uint32_t kCursorModes = 7;  // hidden, embedded, metadata

// Log lines go to standard error, because standard output carries the "ready" line that a starter
// waits for.
void log_line(const std::string& line) { fmt::print(stderr, "[testbed-portal] {}\n", line); }

// How the next Start ends. Cancel answers code 1 and Refuse code 2, both without making a source.
// NoStreams answers 0 with an empty stream list, and TwoStreams answers 0 with two entries.
enum class NextStart { Grant, Cancel, Refuse, NoStreams, TwoStreams };

// A session stays in the map after Close, marked closed and without sources. sd-bus holds its raw
// address as the userdata of the object's vtable, so the session must stay at one heap address
// while the slot is registered.
struct Session {
  std::string path;
  bool sources_selected = false;
  bool closed = false;
  std::vector<std::unique_ptr<ScreenSource>> sources;
  sd_bus_slot* slot = nullptr;
};

// The handlers all run from sd_bus_process in main's loop, one at a time, so this state needs no
// lock. Work that crosses to a PipeWire thread is guarded inside ScreenSource.
struct Backend {
  sd_bus* bus = nullptr;
  std::map<std::string, std::unique_ptr<Session>> sessions;
  // The three fields from here on are one-shot settings: the control methods fill them, and the
  // next SelectSources or Start on a live session takes them and puts the default back.
  NextStart next_start = NextStart::Grant;
  bool refuse_next_select = false;
  SourceOptions next_source;
  std::string last_negotiated;
};

Backend g_backend;

// Portal response codes: 0 is success, 1 cancelled by the user, 2 ended in some other way. The
// trailing 0 is the entry count of the a{sv}, so the results are empty.
int reply_code(sd_bus_message* call, std::uint32_t code) {
  return sd_bus_reply_method_return(call, "ua{sv}", code, 0);
}

// The options of a call, logged as key=value for the tests to read.
std::string read_options(sd_bus_message* m) {
  // The message is read from its current position, so callers must first read the fixed arguments
  // that precede the options. Each entry starts with a space: types=3 and multiple=false give "
  // types=3 multiple=false", ready to follow a method name.
  std::string text;
  if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return "?";
  while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const char* contents = nullptr;
    char type = 0;
    // Peeking leaves the read position alone and gives the signature inside the variant, which
    // chooses the typed read below.
    sd_bus_message_peek_type(m, &type, &contents);
    std::string value = "?";
    if (contents && std::strcmp(contents, "u") == 0) {
      std::uint32_t u = 0;
      sd_bus_message_read(m, "v", "u", &u);
      value = std::to_string(u);
    } else if (contents && std::strcmp(contents, "b") == 0) {
      // sd-bus stores a D-Bus boolean through an int pointer; passing the address of a bool would
      // overwrite its neighbours.
      int b = 0;
      sd_bus_message_read(m, "v", "b", &b);
      value = b ? "true" : "false";
    } else if (contents && std::strcmp(contents, "s") == 0) {
      const char* s = nullptr;
      sd_bus_message_read(m, "v", "s", &s);
      value = s;
    } else {
      // A value of another type is logged as "?", but it must still be consumed, or the dict entry
      // could not be left and the loop could not reach the next key.
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
    text += fmt::format(" {}={}", key, value);
  }
  sd_bus_message_exit_container(m);
  return text;
}

// A session that is unknown or closed answers nothing more than an error.
Session* live_session(const char* path, sd_bus_error* error) {
  // On failure the D-Bus error is already filled in, so callers need only return a negative value
  // and sd-bus sends that named error. The pointer stays owned by the map.
  auto found = g_backend.sessions.find(path);
  if (found == g_backend.sessions.end() || found->second->closed) {
    sd_bus_error_set(error, "org.freedesktop.portal.Error.NotFound", "no such session");
    return nullptr;
  }
  return found->second.get();
}

int session_close(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* session = static_cast<Session*>(userdata);
  log_line(fmt::format("Close {}", session->path));
  session->closed = true;
  // Destroying the sources takes their PipeWire streams away before the reply leaves. It also
  // keeps closed sessions out of each_live_source, which does not look at the closed flag.
  session->sources.clear();
  return sd_bus_reply_method_return(call, "");
}

// sd-bus keeps a pointer to this table instead of a copy, so it has to have static lifetime, as do
// the two tables further down.
const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", session_close, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Closed", "", 0),
    SD_BUS_VTABLE_END};

int create_session(sd_bus_message* call, void*, sd_bus_error* error) {
  const char *handle = nullptr, *session_path = nullptr, *app_id = nullptr;
  if (int r = sd_bus_message_read(call, "oos", &handle, &session_path, &app_id); r < 0) return r;
  // The options are read here, inside the log call, which works because the three fixed arguments
  // were read just before.
  log_line(fmt::format("CreateSession {}{}", session_path, read_options(call)));
  auto session = std::make_unique<Session>();
  session->path = session_path;
  // The frontend chooses the path and the backend puts the object there. A path that already
  // carries this interface fails with -EEXIST, so the map assignment below does not replace a
  // registered session.
  int r = sd_bus_add_object_vtable(g_backend.bus, &session->slot, session_path, "org.freedesktop.impl.portal.Session",
                                   kSessionVtable, session.get());
  if (r < 0) return sd_bus_error_set_errno(error, r);
  // Moving the unique_ptr leaves the Session where it is, so the userdata pointer given to sd-bus
  // stays valid.
  g_backend.sessions[session_path] = std::move(session);
  return reply_code(call, 0);
}

int select_sources(sd_bus_message* call, void*, sd_bus_error* error) {
  const char *handle = nullptr, *session_path = nullptr, *app_id = nullptr;
  if (int r = sd_bus_message_read(call, "oos", &handle, &session_path, &app_id); r < 0) return r;
  Session* session = live_session(session_path, error);
  if (!session) return -ENOENT;
  log_line(fmt::format("SelectSources{}", read_options(call)));
  // The session check comes first, so a call for an unknown session does not use up the refusal. A
  // refused selection leaves sources_selected as it was, and a Start without any earlier
  // successful selection then answers 2.
  if (std::exchange(g_backend.refuse_next_select, false)) return reply_code(call, 2);
  session->sources_selected = true;
  return reply_code(call, 0);
}

// Writes the results dictionary of Start: one entry, "streams", holding a variant of type
// a(ua{sv}) with a node id and properties per source. An empty source list gives an empty array,
// which is the no-streams case.
int append_streams(sd_bus_message* reply, const std::vector<std::unique_ptr<ScreenSource>>& sources) {
  int r = 0;
  // Keeps the first error. Later calls still run, but their results are dropped, so one check at
  // the end is enough.
  auto step = [&r](int result) { if (r >= 0) r = result; };
  step(sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "{sv}"));
  step(sd_bus_message_open_container(reply, SD_BUS_TYPE_DICT_ENTRY, "sv"));
  step(sd_bus_message_append(reply, "s", "streams"));
  step(sd_bus_message_open_container(reply, SD_BUS_TYPE_VARIANT, "a(ua{sv})"));
  step(sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "(ua{sv})"));
  for (const auto& source : sources) {
    SourceOptions options = source->options();
    step(sd_bus_message_open_container(reply, SD_BUS_TYPE_STRUCT, "ua{sv}"));
    step(sd_bus_message_append(reply, "u", source->node_id()));
    // The arguments are variadic, so their types must match the signature exactly; hence the casts
    // to int for "(ii)" and the explicit 32-bit value for "u". The 3 is the number of entries that
    // follow.
    step(sd_bus_message_append(reply, "a{sv}", 3, "size", "(ii)", int(options.width), int(options.height),
                               "position", "(ii)", 0, 0, "source_type", "u", std::uint32_t{1}));
    step(sd_bus_message_close_container(reply));
  }
  // Four closes undo the four opens before the loop, from the inside out: struct array, variant,
  // dict entry, outer dictionary.
  step(sd_bus_message_close_container(reply));
  step(sd_bus_message_close_container(reply));
  step(sd_bus_message_close_container(reply));
  step(sd_bus_message_close_container(reply));
  return r;
}

int start(sd_bus_message* call, void*, sd_bus_error* error) {
  const char *handle = nullptr, *session_path = nullptr, *app_id = nullptr, *parent = nullptr;
  if (int r = sd_bus_message_read(call, "ooss", &handle, &session_path, &app_id, &parent); r < 0) return r;
  Session* session = live_session(session_path, error);
  if (!session) return -ENOENT;
  // Both one-shots are taken before the outcome is decided, so a Start that is cancelled, refused
  // or made without a selection uses them up too, and the following one is back to a default
  // grant.
  NextStart outcome = std::exchange(g_backend.next_start, NextStart::Grant);
  SourceOptions options = std::exchange(g_backend.next_source, SourceOptions{});
  log_line(fmt::format("Start parent_window='{}'{}", parent, read_options(call)));
  if (!session->sources_selected) return reply_code(call, 2);
  if (outcome == NextStart::Cancel) return reply_code(call, 1);
  if (outcome == NextStart::Refuse) return reply_code(call, 2);
  // The chosen source, and with two streams a second, smaller one after it.
  std::vector<SourceOptions> wanted;
  if (outcome != NextStart::NoStreams) wanted.push_back(options);
  if (outcome == NextStart::TwoStreams) wanted.push_back(SourceOptions{160, 120, false, 0});
  for (const auto& each : wanted) {
    auto source = ScreenSource::start(each);
    if (!source) {
      log_line("cannot start the source: " + source.error());
      // If the second of two sources fails, the first is dropped as well, so a refused Start
      // leaves no node behind.
      session->sources.clear();
      return reply_code(call, 2);
    }
    log_line(fmt::format("source node {} {}x{}{}{}", (*source)->node_id(), each.width, each.height,
                         each.rgbx_only ? " RGBx" : "",
                         each.chunk_offset ? fmt::format(" offset {}", each.chunk_offset) : ""));
    session->sources.push_back(std::move(*source));
  }
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  // The response code has to go in before the dictionary, as the declared reply signature is
  // "ua{sv}".
  if (r >= 0) r = sd_bus_message_append(reply, "u", std::uint32_t{0});
  if (r >= 0) r = append_streams(reply, session->sources);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  // Sending takes its own reference, so this one is released on success and on failure alike; a
  // null reply is accepted.
  sd_bus_message_unref(reply);
  return r;
}

int get_u32(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*) {
  // Any property other than the two named ones reads as 4, which serves "version". A further
  // property using this getter needs a branch of its own. sd-bus wraps the value in its variant.
  std::uint32_t value = std::strcmp(property, "AvailableSourceTypes") == 0   ? kSourceTypes
                        : std::strcmp(property, "AvailableCursorModes") == 0 ? kCursorModes
                                                                              : 4;
  return sd_bus_message_append(reply, "u", value);
}

// sd-bus checks a call's signature against this table before it runs the handler, so the strings
// here and the reads in the handlers must change together. Start has one more "s" than the others,
// the parent window.
const sd_bus_vtable kScreenCastVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", create_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectSources", "oosa{sv}", "ua{sv}", select_sources, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "oossa{sv}", "ua{sv}", start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableSourceTypes", "u", get_u32, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AvailableCursorModes", "u", get_u32, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", get_u32, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// The test interface.
int control_next_start(sd_bus_message* call, void*, sd_bus_error* error) {
  const char* what = nullptr;
  if (int r = sd_bus_message_read(call, "s", &what); r < 0) return r;
  static const std::map<std::string, NextStart> kOutcomes{
      {"grant", NextStart::Grant}, {"cancel", NextStart::Cancel}, {"refuse", NextStart::Refuse},
      {"no-streams", NextStart::NoStreams}, {"two-streams", NextStart::TwoStreams}};
  auto found = kOutcomes.find(what);
  if (found == kOutcomes.end()) {
    // An unknown word is an error and leaves the outcome set earlier in place.
    sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "unknown outcome %s", what);
    return -EINVAL;
  }
  g_backend.next_start = found->second;
  log_line(fmt::format("next Start: {}", what));
  return sd_bus_reply_method_return(call, "");
}

int control_refuse_next_select(sd_bus_message* call, void*, sd_bus_error*) {
  g_backend.refuse_next_select = true;
  log_line("next SelectSources: refuse");
  return sd_bus_reply_method_return(call, "");
}

int control_next_source(sd_bus_message* call, void*, sd_bus_error*) {
  SourceOptions options;
  int rgbx = 0;
  if (int r = sd_bus_message_read(call, "uubu", &options.width, &options.height, &rgbx, &options.chunk_offset); r < 0)
    return r;
  options.rgbx_only = rgbx != 0;
  // Stored only after all four values were read, so a malformed call does not leave a half-changed
  // source. The offset is in bytes.
  g_backend.next_source = options;
  return sd_bus_reply_method_return(call, "");
}

template <class Visit>
void each_live_source(Visit visit) {
  // Sessions are visited in path order and their sources in the order they were started.
  for (auto& [path, session] : g_backend.sessions)
    for (auto& source : session->sources) visit(*source);
}

int control_resize(sd_bus_message* call, void*, sd_bus_error*) {
  std::uint32_t width = 0, height = 0;
  if (int r = sd_bus_message_read(call, "uu", &width, &height); r < 0) return r;
  log_line(fmt::format("resize to {}x{}", width, height));
  // Running sources alone are changed, and with two streams both get the same size; a source set
  // up for the next Start keeps its own.
  each_live_source([&](ScreenSource& source) { source.resize(width, height); });
  return sd_bus_reply_method_return(call, "");
}

int control_stall(sd_bus_message* call, void*, sd_bus_error*) {
  int stalled = 0;
  if (int r = sd_bus_message_read(call, "b", &stalled); r < 0) return r;
  log_line(stalled ? "stalled" : "resumed");
  each_live_source([&](ScreenSource& source) { source.stall(stalled != 0); });
  return sd_bus_reply_method_return(call, "");
}

int control_negotiated(sd_bus_message* call, void*, sd_bus_error*) {
  std::string text;
  each_live_source([&](ScreenSource& source) {
    // Answers for the first source that has agreed on a format; the text is empty while none has.
    if (text.empty()) text = source.negotiated();
  });
  return sd_bus_reply_method_return(call, "s", text.c_str());
}

int control_live_sessions(sd_bus_message* call, void*, sd_bus_error*) {
  std::uint32_t live = 0;
  // A session counts from CreateSession until Close, whether or not it has a source.
  for (auto& [path, session] : g_backend.sessions) live += session->closed ? 0 : 1;
  return sd_bus_reply_method_return(call, "u", live);
}

const sd_bus_vtable kControlVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("NextStart", "s", "", control_next_start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RefuseNextSelect", "", "", control_refuse_next_select, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NextSource", "uubu", "", control_next_source, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Resize", "uu", "", control_resize, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Stall", "b", "", control_stall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Negotiated", "", "s", control_negotiated, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("LiveSessions", "", "u", control_live_sessions, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

int main() {
  // PipeWire has to be initialised before the first source is made, which happens later, inside a
  // Start call.
  pw_init(nullptr, nullptr);
  int r = sd_bus_open_user(&g_backend.bus);
  if (r < 0) {
    log_line(fmt::format("cannot connect to the session bus: {}", std::strerror(-r)));
    return 1;
  }
  sd_bus_slot* screencast = nullptr;
  sd_bus_slot* control = nullptr;
  r = sd_bus_add_object_vtable(g_backend.bus, &screencast, kObjectPath, "org.freedesktop.impl.portal.ScreenCast",
                               kScreenCastVtable, nullptr);
  if (r >= 0)
    r = sd_bus_add_object_vtable(g_backend.bus, &control, kObjectPath, "org.venlox.testbed.PortalControl",
                                 kControlVtable, nullptr);
  // With no flags the request neither queues nor replaces an owner, so a second backend on the
  // same bus fails here instead of waiting.
  if (r >= 0) r = sd_bus_request_name(g_backend.bus, kBusName, 0);
  if (r < 0) {
    log_line(fmt::format("cannot offer the backend: {}", std::strerror(-r)));
    return 1;
  }
  std::fputs("ready\n", stdout);
  // Standard output is fully buffered when it is a pipe, so without the flush the waiting process
  // would not see the line.
  std::fflush(stdout);
  while (true) {
    r = sd_bus_process(g_backend.bus, nullptr);
    if (r < 0) break;
    // A positive result means something was handled and more may be queued, so the loop drains the
    // queue before it waits. Waiting earlier could leave already read messages unanswered.
    if (r > 0) continue;
    if (sd_bus_wait(g_backend.bus, UINT64_MAX) < 0) break;
  }
  log_line(fmt::format("the bus connection ended: {}", std::strerror(-r)));
  return 0;
}
