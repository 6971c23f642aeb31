/*
 * Reads the clipboard by acting as an X11 requestor, and turns file URL lists into paths. A reader
 * opens a Transfer, lists the targets the owner offers, then converts a chosen one into a property
 * of the private window and collects its bytes, whole or in increments. One deadline, set when the
 * Transfer opens, covers all its waits for events, so later steps get only the time earlier ones
 * left. Failures come back as empty optionals or lists. The path functions at the end need no
 * connection.
 */
#include "venlox/desktop/clipboard_x11.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "venlox/text/utf8.hpp"

namespace venlox::desktop {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The first three limits are bytes for one conversion; a larger value fails the conversion instead
// of being cut short. kMaxFiles counts paths.
constexpr std::size_t kTargetsLimit = 65'536;
constexpr std::size_t kTextLimit = 16'777'216;
constexpr std::size_t kUriListLimit = 262'144;
constexpr std::size_t kMaxFiles = 32;

bool env_has_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The property type is kept beside the bytes because convert needs it to tell an INCR announcement
// from real data.
struct Converted {
  xcb_atom_t type = XCB_NONE;
  Bytes value;
};

// XCB hands out replies and events allocated with malloc, which the caller must free; this pointer
// does so on each return path and skips null.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

// One transfer: a connection, a private InputOnly window and the atoms it needs.
class Transfer {
 public:
  static std::unique_ptr<Transfer> open(unsigned seconds) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    // xcb_connect returns a connection object even on failure, and it must still be disconnected.
    // Handing it to the Transfer before the check lets the destructor do that on every early
    // return.
    auto t = std::unique_ptr<Transfer>(new Transfer(c));
    if (xcb_connection_has_error(c)) return nullptr;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen that DISPLAY names: ":0.1" gives screen number 1, so the iterator
    // advances once.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return nullptr;
    const xcb_screen_t* screen = it.data;
    t->window_ = xcb_generate_id(c);
    // Property events reach this window only if selected here, and read_incr depends on them to
    // learn of each chunk.
    const std::uint32_t mask_values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    auto created = xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, t->window_, screen->root, 0, 0, 1, 1, 0,
                                             XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                                             mask_values);
    if (xcb_generic_error_t* e = xcb_request_check(c, created)) {
      std::free(e);
      // No window exists under this id, so clearing it keeps the destructor from destroying one.
      t->window_ = XCB_NONE;
      return nullptr;
    }
    for (auto [name, slot] : {std::pair{"CLIPBOARD", &t->clipboard_}, std::pair{"VENLOX_CLIPBOARD", &t->property_},
                              std::pair{"TARGETS", &t->targets_}, std::pair{"INCR", &t->incr_}}) {
      auto atom = t->intern(name);
      if (!atom) return nullptr;
      *slot = *atom;
    }
    // The clock starts after the set-up round trips. Listing the targets and the conversions that
    // follow share this one allowance.
    t->deadline_ = Clock::now() + std::chrono::seconds(seconds);
    return t;
  }

  ~Transfer() {
    if (window_ != XCB_NONE) {
      xcb_destroy_window(c_, window_);
      xcb_flush(c_);
    }
    xcb_disconnect(c_);
  }

  std::optional<xcb_atom_t> intern(std::string_view name) {
    auto r = reply(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    if (!r) return std::nullopt;
    return r->atom;
  }

  // An empty list covers no owner, a refusal and a timeout alike, so callers simply find no match.
  std::vector<xcb_atom_t> list_targets() {
    auto owner = reply(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
    if (!owner || owner->owner == XCB_NONE) return {};
    auto value = convert(targets_, kTargetsLimit);
    if (!value) return {};
    // The value is an array of 32-bit atoms. The division drops an incomplete tail: 10 bytes give
    // 2 atoms, and only 8 bytes are copied.
    std::vector<xcb_atom_t> atoms(value->value.size() / 4);
    std::memcpy(atoms.data(), value->value.data(), atoms.size() * 4);
    return atoms;
  }

  std::optional<Converted> convert(xcb_atom_t target, std::size_t limit) {
    if (xcb_connection_has_error(c_)) return std::nullopt;
    // Removes what an earlier conversion may have left, so that old data cannot be read as this
    // answer.
    xcb_delete_property(c_, window_, property_);
    xcb_convert_selection(c_, window_, clipboard_, target, property_, XCB_CURRENT_TIME);
    // Requests sit in XCB's buffer until flushed; without this the owner would not be asked and
    // the loop would wait out the deadline.
    if (xcb_flush(c_) <= 0) return std::nullopt;
    for (;;) {
      auto event = wait_event();
      if (!event) return std::nullopt;
      // The mask drops the flag that marks events sent by another client, as selection answers
      // are: 31 arrives as 159 and would not match otherwise.
      if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
      // Passes over a late answer to a conversion of another target.
      if (notify->requestor != window_ || notify->target != target) continue;
      // No property means the conversion was refused.
      if (notify->property == XCB_NONE) return std::nullopt;
      break;
    }
    auto value = read_property(limit);
    if (!value) return std::nullopt;
    // An INCR property holds no clipboard data. Reading it has also deleted it, which tells the
    // owner to send the first chunk.
    if (value->type == incr_) return read_incr(limit);
    return value;
  }

 private:
  explicit Transfer(xcb_connection_t* c) : c_(c) {}

  std::optional<Converted> read_property(std::size_t limit) {
    // The request counts in units of four bytes, rounded up: a limit of 10 asks for 3 units.
    const auto longs = static_cast<std::uint32_t>((limit + 3) / 4);
    auto r = reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, longs), nullptr));
    xcb_flush(c_);
    if (!r || r->bytes_after != 0) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(r.get()));
    const int length = xcb_get_property_value_length(r.get());
    return Converted{r->type, Bytes(data, data + std::max(length, 0))};
  }

  std::optional<Converted> read_incr(std::size_t limit) {
    Bytes buffer;
    for (;;) {
      auto event = wait_event();
      if (!event) return std::nullopt;
      if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
      auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
      // Our own deletions raise property events too; only a new value announces a chunk.
      if (notify->window != window_ || notify->atom != property_ || notify->state != XCB_PROPERTY_NEW_VALUE) continue;
      auto chunk = read_property(limit);
      if (!chunk) return std::nullopt;
      // A zero-length chunk marks the end of the transfer.
      if (chunk->value.empty()) return Converted{chunk->type, std::move(buffer)};
      // read_property bounds each chunk alone, so the sum is checked here: with a limit of 100,
      // chunks of 60 and 50 pass singly but fail together.
      if (buffer.size() + chunk->value.size() > limit) return std::nullopt;
      buffer.insert(buffer.end(), chunk->value.begin(), chunk->value.end());
    }
  }

  // Polls without blocking, 2 ms apart, until the deadline.
  Reply<xcb_generic_event_t> wait_event() {
    for (;;) {
      // Checked before polling, so a stream of unrelated events cannot extend the wait. Null
      // stands for both a timeout and a broken connection.
      if (Clock::now() >= deadline_) return reply<xcb_generic_event_t>(nullptr);
      if (xcb_connection_has_error(c_)) return reply<xcb_generic_event_t>(nullptr);
      if (xcb_generic_event_t* e = xcb_poll_for_event(c_)) return reply(e);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_NONE, property_ = XCB_NONE, targets_ = XCB_NONE, incr_ = XCB_NONE;
  Clock::time_point deadline_{};
};

std::string latin1_to_utf8(const Bytes& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) text::append_utf8(out, b);  // Latin-1 bytes are the first 256 code points
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "file:///a%20b" or "file://localhost/a" -> "/a b"; nothing for any other URL.
std::optional<fs::path> local_path_of_file_url(std::string_view url) {
  if (url.size() < 7) return std::nullopt;
  std::string scheme(url.substr(0, 5));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "file:" || url.substr(5, 2) != "//") return std::nullopt;
  std::string_view rest = url.substr(7);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host(rest.substr(0, slash));
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view encoded = rest.substr(slash);
  // Cut before decoding, so an escaped mark stays in the name: "/a%23b?x" becomes "/a%23b" and
  // then "/a#b".
  if (const auto end = encoded.find_first_of("?#"); end != std::string_view::npos) encoded = encoded.substr(0, end);
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // An escape needs two hex digits: "%20" gives 2 * 16 + 0 = 32, a space, while a malformed one
    // such as "%2" at the end is kept literally.
    if (encoded[i] == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 && hex_value(encoded[i + 2]) >= 0) {
      path += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
      i += 2;
    } else {
      path += encoded[i];
    }
  }
  return fs::path(path);
}

}  // namespace

bool use_x11_clipboard() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  const char* backend = std::getenv("GDK_BACKEND");
  // Only the first backend listed counts: "x11,wayland" selects X11 even under Wayland, while
  // "wayland,x11" leaves the decision to WAYLAND_DISPLAY.
  if (backend != nullptr && text::is_valid_utf8(backend) && std::string_view(backend).starts_with("x11")) return true;
  return !env_has_value("WAYLAND_DISPLAY");
}

std::optional<std::string> x11_read_text() {
  auto transfer = Transfer::open(5);
  if (!transfer) return std::nullopt;
  const auto offered = transfer->list_targets();
  // The order here sets the preference, whatever order the owner lists its targets in.
  for (std::string_view name : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "text/plain"}) {
    auto atom = transfer->intern(name);
    if (!atom || std::ranges::find(offered, *atom) == offered.end()) continue;
    auto value = transfer->convert(*atom, kTextLimit);
    if (!value) return std::nullopt;
    if (!value->value.empty() && value->value.back() == 0) value->value.pop_back();
    if (name == "STRING") return latin1_to_utf8(value->value);
    return text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(value->value.data()), value->value.size()));
  }
  return std::nullopt;
}

std::optional<ClipboardProbe> x11_probe_clipboard(unsigned seconds, bool want_uri_list) {
  auto transfer = Transfer::open(seconds);
  if (!transfer) return std::nullopt;
  ClipboardProbe probe;
  const auto offered = transfer->list_targets();
  const auto offers = [&](std::optional<xcb_atom_t> atom) { return atom && std::ranges::find(offered, *atom) != offered.end(); };
  if (want_uri_list) {
    if (auto atom = transfer->intern("text/uri-list"); offers(atom)) {
      // A failed read leaves uri_list unset, and the PNG answer is still given from the list
      // already fetched.
      if (auto value = transfer->convert(*atom, kUriListLimit)) probe.uri_list = std::move(value->value);
    }
  }
  probe.offers_png = offers(transfer->intern("image/png"));
  return probe;
}

std::vector<fs::path> parse_x11_uri_list(std::string_view text) {
  if (!text::is_valid_utf8(text)) return {};
  std::vector<fs::path> paths;
  std::size_t start = 0;
  // A start of size + 1 ends the loop: for "a\nb" it goes 0, 2, 4. Empty text passes once with an
  // empty piece.
  while (start <= text.size()) {
    // The explicit length keeps the NUL in the separator set. A CRLF pair yields an empty piece,
    // which is skipped below.
    const auto end = text.find_first_of(std::string_view("\n\r\0", 3), start);
    const std::string_view piece =
        text::trim_unicode_white_space(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (piece.empty() || piece.starts_with('#') || piece == "copy" || piece == "cut" ||
        piece == "x-special/nautilus-clipboard" || piece == "x-special/gnome-copied-files")
      continue;
    auto path = local_path_of_file_url(piece);
    if (!path) return {};
    // A 33rd file empties the whole result, whereas keep_regular_files keeps the first 32.
    if (paths.size() == kMaxFiles) return {};
    paths.push_back(std::move(*path));
  }
  return paths;
}

std::vector<fs::path> keep_regular_files(const std::vector<fs::path>& paths) {
  std::vector<fs::path> kept;
  for (const auto& p : paths) {
    if (kept.size() == kMaxFiles) break;
    if (p.empty() || !p.native().starts_with('/')) continue;
    std::error_code ec;
    // With the error_code overload a missing or unreadable path is left out instead of throwing.
    if (fs::is_regular_file(p, ec)) kept.push_back(p);
  }
  return kept;
}

}  // namespace venlox::desktop
