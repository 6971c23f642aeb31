#pragma once
// The names of conversations as last listed, so that search and export can name a channel
// by its id without asking the delivery service. Best effort and disposable: a missing row
// only means that a channel is shown by its id.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/server/directory.hpp"

namespace venlox::engine {

// Inserts or refreshes each row (its `updated_at` set to now), in one transaction with a
// savepoint per row: a row that fails is rolled back alone and skipped, the others land
// with the one commit. Rows not named are left as they are. Answers how many rows landed
// (none when the transaction itself cannot be opened or committed).
std::size_t write_conversation_cache_rows(core::db::Connection& db,
                                          const std::vector<core::ConversationCacheEntry>& rows);

// A direct conversation of two and the one member who is not the user.
struct DmPeer {
  std::string dm_id;
  std::string peer_user_id;
  friend bool operator==(const DmPeer&, const DmPeer&) = default;
};

// Records each DM's peer, so that an export can name the person a direct conversation is
// with. A DM or a peer already recorded keeps its first row. Answers how many rows were added.
std::size_t write_dm_peers(core::db::Connection& db, const std::vector<DmPeer>& peers);

// A conversation as last listed; `name` is absent when the listing gave none.
struct CachedConversation {
  std::string kind;  // "channel" or "dm"
  std::optional<std::string> name;
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;
  friend bool operator==(const CachedConversation&, const CachedConversation&) = default;
};

// At most this many ids go into one cache read.
inline constexpr std::size_t kConversationIdsPerRead = 500;

// The cached rows of `ids` (distinct), read in statements of at most kConversationIdsPerRead
// placeholders; a row that cannot be read is left out, a statement that cannot be prepared
// fails the read.
core::CoreResult<std::map<std::string, CachedConversation>> lookup_conversations(core::db::Connection& db,
                                                                                const std::vector<std::string>& ids);

// The conversation an in: filter names: "#name" a channel, "@name" a direct message, a bare
// name either (names compared with ASCII case folded), and failing that a conversation id
// as typed. None on a miss or an error; "#" or "@" alone names nothing.
std::optional<std::string> resolve_conversation_name(core::db::Connection& db, std::string_view typed);

}  // namespace venlox::engine
