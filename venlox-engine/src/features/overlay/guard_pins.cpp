/*
 * Chooses which relays serve as guards and remembers them, so later selections reuse the same
 * ones. select_guards keeps pins that are still alive and match a candidate, fills the remaining
 * places by a random draw that prefers new regions, and returns indexes into the relay list. Pins
 * load from the file on first use and live in GuardState under its mutex. Changed lists are
 * written after that mutex is released, with a change number keeping an older list from replacing
 * a newer one.
 */
#include "venlox/engine/overlay/guard_pins.hpp"

#include <algorithm>
#include <limits>

#include "venlox/api/codec.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/files.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::engine::overlay {

constexpr api::WireField<PinnedGuard> kPinnedGuardFields[] = {
    api::field<&PinnedGuard::addr>("addr"),
    api::field<&PinnedGuard::cert_sha256_b64>("cert_sha256_b64"),
    api::field<&PinnedGuard::pinned_at>("pinned_at"),
};
constexpr api::WireRecord<PinnedGuard> kPinnedGuardRecord{"struct PinnedGuard", kPinnedGuardFields,
                                                          api::WireForms::object_or_array};
// Either field may be absent without failing the parse; load_pins checks the version itself
// afterwards.
constexpr api::WireField<GuardFile> kGuardFileFields[] = {
    api::field<&GuardFile::version>("version", api::Absent::or_default),
    api::field<&GuardFile::guards>("guards", api::Absent::or_default),
};
constexpr api::WireRecord<GuardFile> kGuardFileRecord{"struct GuardFile", kGuardFileFields,
                                                      api::WireForms::object_or_array};

const api::WireRecord<PinnedGuard>& wire_record(std::type_identity<PinnedGuard>) { return kPinnedGuardRecord; }
const api::WireRecord<GuardFile>& wire_record(std::type_identity<GuardFile>) { return kGuardFileRecord; }

std::expected<GuardFile, api::JsonError> parse_guard_file(std::string_view bytes) {
  return api::read_wire_text<GuardFile>(bytes);
}

std::expected<PinnedGuard, api::JsonError> parse_pinned_guard(std::string_view bytes) {
  return api::read_wire_text<PinnedGuard>(bytes);
}

std::string write_guard_file(const std::vector<PinnedGuard>& pins) {
  // Version 1 is the only one load_pins accepts, so raising it here alone would make every saved
  // pin unreadable.
  GuardFile file{.version = 1, .guards = pins};
  return api::to_wire_json(file).dump(2);
}

GuardDraw secure_guard_draw() {
  return [](std::size_t below) -> std::size_t {
    if (below <= 1) return 0;
    // Rejection keeps the draw uniform: values past the last whole multiple of `below` are drawn again.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % below;
    for (;;) {
      std::uint64_t value = 0;
      auto filled = crypto::random_fill({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
      // A generator that fails leaves no unpredictable choice to make; the first relay is as good as any.
      if (!filled) return 0;
      if (value < limit) return static_cast<std::size_t>(value % below);
    }
  };
}

// Used both when a pin is made and when it is matched, so changing the hash or the encoding would
// orphan every stored pin.
std::string cert_sha256_b64(const crypto::Bytes& cert) {
  return api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, cert));
}

namespace {

// A missing, unreadable, malformed or other-version file gives an empty list rather than an error,
// and the caller then draws new guards.
std::vector<PinnedGuard> load_pins(const std::optional<std::filesystem::path>& file) {
  if (!file) return {};
  auto text = core::read_file_text(*file);
  if (!text) return {};
  auto parsed = parse_guard_file(*text);
  if (!parsed || parsed->version != 1) return {};
  return std::move(parsed->guards);
}

// A pin dies once its age reaches kGuardPinLifetimeSeconds exactly. A pinned_at in the future
// counts as age 0, and a subtraction that overflows is clamped to 0 or the maximum according to
// its direction.
bool pin_alive(const PinnedGuard& pin, std::int64_t now) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, pin.pinned_at, &age)) age = now < 0 ? 0 : std::numeric_limits<std::int64_t>::max();
  return std::max<std::int64_t>(age, 0) < kGuardPinLifetimeSeconds;
}

// Needs guards.file to be set, which select_guards checks before calling.
void persist_pins(GuardState& guards, std::uint64_t change, const std::vector<PinnedGuard>& pins) {
  std::lock_guard lock(guards.write_mutex);
  // If change 6 is written before change 5 gets write_mutex, written is already 6 and the older
  // list is dropped. A failed write leaves written alone, so it never claims a list that is not on
  // disk.
  if (change <= guards.written) return;  // a later list is in the file already
  const std::filesystem::path& file = *guards.file;
  if (auto made = core::create_private_dir(file.parent_path()); !made) {
    core::diag_logf("[overlay] could not persist guard pins: {}", core::io_error_text(made.error()));
    return;
  }
  // In place, private: a torn file reads as no pins, which only draws fresh guards.
  if (auto written = core::write_private_file(file, write_guard_file(pins)); !written) {
    core::diag_logf("[overlay] could not persist guard pins: {}", core::io_error_text(written.error()));
    return;
  }
  guards.written = change;
}

}  // namespace

std::vector<std::size_t> select_guards(GuardState& guards, const std::vector<std::size_t>& candidates,
                                       const std::vector<relay::PoolRelay>& relays, std::int64_t now) {
  std::vector<PinnedGuard> next;
  std::vector<std::size_t> chosen;
  bool changed = false;
  std::uint64_t change = 0;
  {
    std::lock_guard lock(guards.mutex);
    if (!guards.pins) guards.pins = load_pins(guards.file);
    const std::vector<PinnedGuard> before = *guards.pins;

    for (const auto& pin : before) {
      if (candidates.empty() || !pin_alive(pin, now)) continue;
      // Both address and certificate hash must match, so a relay that changed its certificate
      // loses its pin. Peers are never guards.
      const auto found = std::find_if(candidates.begin(), candidates.end(), [&](std::size_t index) {
        const auto& relay = relays[index];
        return !relay.is_peer && relay.addr == pin.addr && cert_sha256_b64(relay.cert) == pin.cert_sha256_b64;
      });
      if (found == candidates.end()) continue;
      // The pin is copied with its original pinned_at, so reuse does not extend its lifetime.
      next.push_back(pin);
      chosen.push_back(*found);
    }

    if (next.size() < kGuardCount) {
      std::vector<std::size_t> fresh;
      for (std::size_t index : candidates) {
        if (relays[index].is_peer || std::find(chosen.begin(), chosen.end(), index) != chosen.end()) continue;
        fresh.push_back(index);
      }
      // Shuffles from the back: step i swaps the last open place with one drawn from the first i
      // entries, so draw must return a value below i.
      for (std::size_t i = fresh.size(); i > 1; --i) std::swap(fresh[i - 1], fresh[guards.draw(i)]);
      std::vector<std::string_view> covered;
      for (std::size_t index : chosen) {
        if (!relays[index].region.empty()) covered.push_back(relays[index].region);
      }
      // Moves relays in regions not covered by a kept pin to the front; the stable sort preserves
      // the shuffled order within both groups. With eu covered, a shuffled eu, us, eu becomes us,
      // eu, eu. A relay with no region counts as uncovered.
      std::stable_sort(fresh.begin(), fresh.end(), [&](std::size_t a, std::size_t b) {
        auto is_covered = [&](std::size_t index) {
          const auto& region = relays[index].region;
          return !region.empty() && std::find(covered.begin(), covered.end(), region) != covered.end();
        };
        return !is_covered(a) && is_covered(b);
      });
      // The enclosing size check keeps this unsigned subtraction from wrapping; with too few
      // relays, fewer guards are returned.
      const std::size_t wanted = std::min(kGuardCount - next.size(), fresh.size());
      for (std::size_t i = 0; i < wanted; ++i) {
        const auto& relay = relays[fresh[i]];
        next.push_back({.addr = relay.addr, .cert_sha256_b64 = cert_sha256_b64(relay.cert), .pinned_at = now});
        chosen.push_back(fresh[i]);
      }
    }
    // Kept pins stay in their earlier order, so an unchanged set compares equal and causes no
    // write.
    changed = next != before;
    *guards.pins = next;
    if (changed) change = ++guards.changes;
  }
  if (changed && guards.file) persist_pins(guards, change, next);
  return chosen;
}

// Rechecks existing pins against the current relays but does nothing when there are none, so it
// never makes the first choice of guards.
void settle_guard_pins(GuardState& guards, const std::vector<std::size_t>& candidates,
                       const std::vector<relay::PoolRelay>& relays, std::int64_t now) {
  {
    // This lock ends with the block because select_guards takes the same mutex itself.
    std::lock_guard lock(guards.mutex);
    if (!guards.pins) guards.pins = load_pins(guards.file);
    if (guards.pins->empty()) return;
  }
  (void)select_guards(guards, candidates, relays, now);
}

}  // namespace venlox::engine::overlay
