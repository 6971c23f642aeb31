/*
 * Translates between the identities room participants carry and the client form, which contains a
 * user id, and caches the results. Resolving looks first in the directory of identities recorded
 * with tokens, then in a least-recently-used cache, and sends the rest in one remote lookup. The
 * cache lock is released during that lookup. An identity that can't be resolved stands for itself
 * with an empty name, so callers get an entry for what they asked.
 */
#include "venlox/engine/realtime/identity.hpp"

#include <array>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/room_calls.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/realtime/registry.hpp"

namespace venlox::engine::realtime {

namespace {

constexpr std::array<std::string_view, 3> kServiceIdentities = {"server", "venlox-backend", "venlox-ds"};
constexpr std::array<std::string_view, 3> kOpaquePrefixes = {"d-", "v-", "w-"};
constexpr std::size_t kTagLength = 12;

// The byte length of the UTF-8 character that starts with `lead` (1 for a stray byte, so
// that a broken text still advances).
std::size_t char_length(unsigned char lead) {
  // A lead byte of 0xE2 gives 3. Continuation bytes, and 0xF8 and above, give 1.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

IdentityKind identity_kind(const std::optional<std::string>& kind) {
  // An absent kind means voice, while a present but unknown word means plain.
  const std::string_view word = kind ? std::string_view(*kind) : std::string_view("voice");
  if (word == "voice") return IdentityKind::Voice;
  if (word == "view") return IdentityKind::View;
  return IdentityKind::Plain;
}

// Builds the tag from the identity by skipping its first two characters, then keeping up to
// kTagLength characters other than colons. For user u1, "d-abc:def" gives the tag abcdef, and so
// "u1:abcdef" as plain, "voice-u1:abcdef" as voice and "u1:abcdef:view" as view.
std::string client_identity(std::string_view user_id, std::string_view identity, IdentityKind kind) {
  std::string tag;
  std::size_t at = 0;
  for (int skipped = 0; skipped < 2 && at < identity.size(); ++skipped) {
    at += char_length(static_cast<unsigned char>(identity[at]));
  }
  std::size_t kept = 0;
  while (at < identity.size() && kept < kTagLength) {
    // Limits a character cut off at the end of the text to the bytes that are there.
    const std::size_t len = std::min(char_length(static_cast<unsigned char>(identity[at])), identity.size() - at);
    // The colon separates the parts of the finished identity, so it is left out of the tag. It
    // doesn't count towards the length either, which is measured in characters, not bytes.
    if (identity[at] != ':') {
      tag.append(identity.substr(at, len));
      ++kept;
    }
    at += len;
  }
  // Keeps the part after the colon from being empty: "d-" for user u1 gives "u1:x".
  if (tag.empty()) tag = "x";
  std::string out;
  switch (kind) {
    case IdentityKind::Plain:
      out.append(user_id).append(":").append(tag);
      break;
    case IdentityKind::Voice:
      out.append("voice-").append(user_id).append(":").append(tag);
      break;
    case IdentityKind::View:
      out.append(user_id).append(":").append(tag).append(":view");
      break;
  }
  return out;
}

std::optional<std::string> user_id_from_identity(std::string_view identity) {
  for (const auto reserved : kServiceIdentities) {
    if (identity == reserved) return std::nullopt;
  }
  // Identities with these prefixes don't contain the user id in readable form, so none is
  // returned. They need the lookup first.
  for (const auto prefix : kOpaquePrefixes) {
    if (identity.starts_with(prefix)) return std::nullopt;
  }
  if (identity.starts_with("voice-")) identity.remove_prefix(6);
  // Without a colon, find gives npos and the whole text is taken. "voice-u1:abc" and "u1:abc:view"
  // both give u1, and an empty identity gives an empty string, which other_user_of_identity
  // filters out.
  return std::string(identity.substr(0, identity.find(':')));
}

std::optional<std::string> other_user_of_identity(std::string_view identity, std::string_view own_user_id) {
  auto user = user_id_from_identity(identity);
  if (!user || user->empty() || *user == own_user_id) return std::nullopt;
  return user;
}

// Even a lookup changes the recency order, so callers need the cache lock for it as they do for a
// write. Splicing moves the list node without invalidating the iterator kept in the entry. The
// value is returned as a copy.
std::optional<CachedIdentity> ParticipantIdentityCache::find(const std::string& room, const std::string& identity) {
  const auto found = entries_.find(Key{room, identity});
  if (found == entries_.end()) return std::nullopt;
  recency_.splice(recency_.begin(), recency_, found->second.second);
  return found->second.first;
}

// Returns the value it replaced, or nothing when the key is new. An existing key is updated in
// place, so it never causes an eviction.
std::optional<CachedIdentity> ParticipantIdentityCache::cache_identity(const std::string& room, const std::string& identity,
                                                                       CachedIdentity value) {
  Key key{room, identity};
  if (auto found = entries_.find(key); found != entries_.end()) {
    recency_.splice(recency_.begin(), recency_, found->second.second);
    return std::exchange(found->second.first, std::move(value));
  }
  // Makes room before inserting, so the size never passes the capacity: with a capacity of 2 and
  // two entries, the least recently used one goes first. The map entry is erased before the list
  // node, because that node supplies the key.
  while (entries_.size() >= capacity_) {
    entries_.erase(recency_.back());
    recency_.pop_back();
  }
  // The list gets a copy of the key before it is moved into the map, and the entry then keeps the
  // iterator to that new front node.
  recency_.push_front(key);
  entries_.emplace(std::move(key), std::make_pair(std::move(value), recency_.begin()));
  return std::nullopt;
}

// The cache and the lookup are taken by reference, so the caller has to keep both alive until the
// coroutine finishes.
boost::asio::awaitable<ResolvedIdentityMap> resolve_participant_identities_with(ParticipantIdentityCache& cache,
                                                                                 const IdentityLookup& lookup,
                                                                                 std::string room,
                                                                                 std::vector<std::string> identities) {
  std::vector<std::string> missing;
  {
    auto guard = co_await hold(cache.lock());
    for (const auto& identity : identities) {
      if (!cache.find(room, identity)) missing.push_back(identity);
    }
  }
  if (!missing.empty()) {
    auto lookup_call = lookup(room, std::move(missing));
    auto answer = co_await std::move(lookup_call);
    if (!answer) {
      // A failed lookup isn't returned as an error. Identities that were cached already still
      // resolve below.
      core::diag_logf("[livekit] identity resolve for {} failed: {}", room, answer.error().display());
    } else {
      auto guard = co_await hold(cache.lock());
      for (const core::ResolvedIdentity& record : *answer) {
        const IdentityKind kind = identity_kind(record.kind);
        cache.cache_identity(room, record.identity,
                             CachedIdentity{.client_identity = client_identity(record.user_id, record.identity, kind),
                                            .name = record.name});
      }
    }
  }
  ResolvedIdentityMap out;
  auto guard = co_await hold(cache.lock());
  for (const auto& identity : identities) {
    auto cached = cache.find(room, identity);
    // The fallback isn't written to the cache, so a later call asks for that identity again.
    out[identity] = cached ? std::move(*cached) : CachedIdentity{.client_identity = identity, .name = {}};
  }
  co_return out;
}

std::shared_ptr<ParticipantIdentityCache> participant_identity_cache(core::AppState& state) {
  return core::session_slots_of<ParticipantIdentityCache>(state);
}

// A later record for the same room and subject replaces the earlier one. The std::mutex is held
// only inside plain functions, here and in voice_directory_identity, so never across a suspension.
void record_token_identity(core::AppState& state, const std::string& room, const std::string& subject,
                           std::string identity, std::string name) {
  auto directory = core::session_slots_of<VoiceIdentityDirectory>(state);
  std::lock_guard guard(directory->mutex);
  directory->entries[{room, subject}] = CachedIdentity{.client_identity = std::move(identity), .name = std::move(name)};
}

std::optional<CachedIdentity> voice_directory_identity(core::AppState& state, const std::string& room,
                                                       const std::string& identity) {
  auto directory = core::session_slots_of<VoiceIdentityDirectory>(state);
  std::lock_guard guard(directory->mutex);
  auto found = directory->entries.find({room, identity});
  if (found == directory->entries.end()) return std::nullopt;
  // Returns a copy, since a reference into the map would be used after the mutex is released.
  return found->second;
}

boost::asio::awaitable<ResolvedIdentityMap> resolve_participant_identities(std::shared_ptr<core::AppState> state,
                                                                           std::string room,
                                                                           std::vector<std::string> identities) {
  ResolvedIdentityMap known;
  std::vector<std::string> unknown;
  for (auto& identity : identities) {
    if (auto entry = voice_directory_identity(*state, room, identity)) known[identity] = std::move(*entry);
    else unknown.push_back(std::move(identity));
  }
  if (unknown.empty()) co_return known;
  // The strings in `unknown` were moved out of `identities`, so the old vector can't be used any
  // more and is replaced.
  identities = std::move(unknown);
  const auto cache = participant_identity_cache(*state);
  const IdentityLookup lookup = [state](std::string lookup_room, std::vector<std::string> lookup_identities) {
    return core::fetch_room_identities(state, std::move(lookup_room), std::move(lookup_identities));
  };
  // `cache` and `lookup` are locals of this coroutine and stay alive while the call is awaited.
  auto resolve_call = resolve_participant_identities_with(*cache, lookup, std::move(room), std::move(identities));
  ResolvedIdentityMap resolved = co_await std::move(resolve_call);
  // Moves over the entries whose keys `resolved` doesn't have, joining directory hits with
  // looked-up ones.
  resolved.merge(known);
  co_return resolved;
}

boost::asio::awaitable<CachedIdentity> resolve_participant_identity(std::shared_ptr<core::AppState> state,
                                                                    std::string room, std::string identity) {
  // The braces copy `identity`, so it is still usable for the search and the fallback below.
  auto resolve_call = resolve_participant_identities(std::move(state), std::move(room), std::vector<std::string>{identity});
  ResolvedIdentityMap answer = co_await std::move(resolve_call);
  if (auto found = answer.find(identity); found != answer.end()) co_return std::move(found->second);
  co_return CachedIdentity{.client_identity = std::move(identity), .name = {}};
}

}  // namespace venlox::engine::realtime
