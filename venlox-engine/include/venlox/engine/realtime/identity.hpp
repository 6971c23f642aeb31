#pragma once
// Participant identities in the program's rooms. A participant is either one of the service's
// own ("server", "venlox-backend", "venlox-ds"), an opaque token identity ("d-", "v-" or "w-"
// and random text) that only the delivery service can tie to a user, or a client identity
// derived here that names its user: "<user>:<tag>", "voice-<user>:<tag>" or "<user>:<tag>:view".
// The cache remembers what the service answered per (room, identity), so an identity of a room
// is asked for once while the program runs.
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/core/transient_mutex.hpp"

namespace venlox::engine::realtime {

enum class IdentityKind : std::uint8_t { Plain, Voice, View };

// "voice" → Voice, "view" → View, any other word → Plain; an absent word counts as "voice".
IdentityKind identity_kind(const std::optional<std::string>& kind);

// The client identity of `user_id` for the opaque `identity`: a tag of at most 12 characters
// from the identity after its two-character prefix, colons dropped ("x" when nothing is left).
std::string client_identity(std::string_view user_id, std::string_view identity, IdentityKind kind);

// The user an identity names: none for the service's identities and the opaque ones; else the
// text before the first ":" once a leading "voice-" is removed.
std::optional<std::string> user_id_from_identity(std::string_view identity);

// The user an identity names unless it is empty or the signed-in user.
std::optional<std::string> other_user_of_identity(std::string_view identity, std::string_view own_user_id);

struct CachedIdentity {
  std::string client_identity;
  std::string name;  // empty when the service gave none
  friend bool operator==(const CachedIdentity&, const CachedIdentity&) = default;
};

using ResolvedIdentityMap = std::unordered_map<std::string, CachedIdentity>;

// Bounded: the least recently used entries go first once `capacity` is reached, so a long run
// through many rooms cannot grow it without end. An evicted entry is simply asked for again.
class ParticipantIdentityCache {
 public:
  explicit ParticipantIdentityCache(std::size_t capacity = 4096) : capacity_(capacity == 0 ? 1 : capacity) {}

  core::TransientAsyncMutex& lock() { return lock_; }
  // Hold lock() around these.
  std::optional<CachedIdentity> find(const std::string& room, const std::string& identity);
  // Inserts or replaces; the replaced value, if any.
  std::optional<CachedIdentity> cache_identity(const std::string& room, const std::string& identity, CachedIdentity value);
  std::size_t size() const { return entries_.size(); }

 private:
  using Key = std::pair<std::string, std::string>;
  core::TransientAsyncMutex lock_;
  std::size_t capacity_;
  std::list<Key> recency_;  // most recent first
  std::map<Key, std::pair<CachedIdentity, std::list<Key>::iterator>> entries_;
};

// The delivery service's answer for identities of a room (the seam tests replace).
using IdentityLookup = std::function<boost::asio::awaitable<core::CoreResult<std::vector<core::ResolvedIdentity>>>(
    std::string room, std::vector<std::string> identities)>;

// Resolves through the cache, asking `lookup` once for every identity it lacks. Never fails:
// a failed lookup is logged "[livekit] identity resolve for <room> failed: <error>" and the
// identities concerned map to themselves with an empty name.
boost::asio::awaitable<ResolvedIdentityMap> resolve_participant_identities_with(ParticipantIdentityCache& cache,
                                                                                 const IdentityLookup& lookup,
                                                                                 std::string room,
                                                                                 std::vector<std::string> identities);

// What the voice join learnt from its room tokens: the subject under which the room server
// knows this device in a room, tied to its voice identity and display name. Resolution looks
// here before it asks anyone. One per account session.
struct VoiceIdentityDirectory {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, CachedIdentity> entries;
};
void record_token_identity(core::AppState& state, const std::string& room, const std::string& subject,
                           std::string identity, std::string name);
std::optional<CachedIdentity> voice_directory_identity(core::AppState& state, const std::string& room,
                                                       const std::string& identity);

// The session's cache, made empty on first use.
std::shared_ptr<ParticipantIdentityCache> participant_identity_cache(core::AppState& state);

// The same over the session's cache and the delivery service.
boost::asio::awaitable<ResolvedIdentityMap> resolve_participant_identities(std::shared_ptr<core::AppState> state,
                                                                           std::string room,
                                                                           std::vector<std::string> identities);
boost::asio::awaitable<CachedIdentity> resolve_participant_identity(std::shared_ptr<core::AppState> state,
                                                                    std::string room, std::string identity);

}  // namespace venlox::engine::realtime
