#pragma once
// What happens when a group moves on. The MLS code does not know the features that keep
// state beside a group (the pin key, the file-key ring, the voice frame keys, the contact-key
// pins, the realtime rooms); it tells the session's one list of group-change hooks what
// happened, and each hook a feature registered at session set-up acts on the changes it
// cares about, in the order the list was filled (venlox/engine/group_change_hooks.hpp writes
// that order down). Nothing a hook does fails the MLS work that told it: hooks log and end.
//
// Beside the hooks, the few services the MLS code needs from the engine above it and may not
// include: the envelopes a merge opens first, the guarded ingest of a conversation, and this
// device's own account key.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/mls/ingest_context.hpp"
#include "venlox/engine/mls/merge_envelopes.hpp"

namespace venlox::engine::mls {

enum class GroupChangeKind : std::uint8_t {
  created,          // this device made the group, as its first member
  joined,           // this device joined the group: by a welcome or by external commit
  roster_read,      // a reconcile read the service's roster, before it touches the group
  epoch_advanced,   // the group reached a newer epoch or generation: by our commit or others'
  caught_up,        // the commit log was replayed and the group did not move
  members_changed,  // our commit added or removed members (told after its epoch_advanced)
};

std::string_view group_change_name(GroupChangeKind kind);

enum class JoinRoute : std::uint8_t { welcome, external_commit };
enum class EpochAuthor : std::uint8_t { own_commit, others };

struct GroupChange {
  GroupChangeKind kind = GroupChangeKind::epoch_advanced;
  std::string conversation_id;
  // The user this device acts for, where the change knows it (created, roster_read); a hook
  // that needs it otherwise asks for the user who signs this device's requests.
  std::string user_id;
  JoinRoute joined_by = JoinRoute::welcome;     // joined
  EpochAuthor author = EpochAuthor::own_commit;  // epoch_advanced
  std::vector<std::string> other_members;        // roster_read: the roster without this user
  std::uint64_t epoch_before = 0;                // members_changed
  std::uint64_t epoch_after = 0;                 // members_changed
  std::vector<core::DevicePair> added;           // members_changed
  std::vector<core::DevicePair> removed;         // members_changed
};

using GroupChangeAction =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<core::AppState>, const GroupChange&)>;

struct GroupChangeHook {
  std::string name;                     // what the log and the order test call it
  std::vector<GroupChangeKind> kinds;   // the changes it is told of
  GroupChangeAction action;
};

using FetchMergeEnvelopes = std::function<boost::asio::awaitable<core::CoreResult<std::shared_ptr<MergeEnvelopes>>>(
    std::shared_ptr<core::AppState>, std::string mls_key)>;
using IngestConversation = std::function<boost::asio::awaitable<core::CoreResult<void>>(
    std::shared_ptr<core::AppState>, std::string conversation_id, std::string user_id, IngestContext context)>;
using OwnAccountKey = std::function<boost::asio::awaitable<core::CoreResult<crypto::Bytes>>(
    std::shared_ptr<core::AppState>, std::string user_id)>;

// What the engine lends the MLS code.
struct GroupServices {
  // Reads the conversation's envelopes for a merge outside an ingest pass (nothing is
  // acknowledged).
  FetchMergeEnvelopes fetch_merge_envelopes;
  // The guarded ingest of one conversation with the caller's context.
  IngestConversation ingest_conversation;
  // This device's account identity key (public half), while it can be read.
  OwnAccountKey own_account_key;
};

// The hooks, told in their order, and the services.
struct GroupChangeTable {
  std::vector<GroupChangeHook> hooks;
  GroupServices services;
};

// The hooks told of `kind`, in their order.
std::vector<std::string> hook_names_for(const GroupChangeTable& table, GroupChangeKind kind);

// A session's table, filled once at set-up and read by every change after.
class GroupChangeHooks {
 public:
  // False, and nothing changed, when a table is installed already.
  bool install(GroupChangeTable table);
  // None until the session was set up.
  std::shared_ptr<const GroupChangeTable> table() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const GroupChangeTable> table_;
};

// The session's list (made empty on first use; the engine's session set-up fills it).
std::shared_ptr<GroupChangeHooks> group_change_hooks(core::AppState& state);

// Tells every hook that cares of `change`, one after the other. A session whose list was
// never filled logs that once per change and tells no one.
boost::asio::awaitable<void> announce_group_change(std::shared_ptr<core::AppState> state, GroupChange change);

// The services, each answering "<what>: the group-change services are not set up for this
// session" when the engine has not lent them.
boost::asio::awaitable<core::CoreResult<std::shared_ptr<MergeEnvelopes>>> fetch_merge_envelopes(
    std::shared_ptr<core::AppState> state, std::string mls_key);
boost::asio::awaitable<core::CoreResult<void>> ingest_conversation(std::shared_ptr<core::AppState> state,
                                                                   std::string conversation_id, std::string user_id,
                                                                   IngestContext context);
boost::asio::awaitable<core::CoreResult<crypto::Bytes>> own_account_key(std::shared_ptr<core::AppState> state,
                                                                        std::string user_id);

}  // namespace venlox::engine::mls
