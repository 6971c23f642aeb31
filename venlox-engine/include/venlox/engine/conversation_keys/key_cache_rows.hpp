#pragma once
// The device's own copy of a conversation's pin key, with the (generation, epoch) at which this
// device last knew a wrap of it to be stored. (The file-key ring's row is the file keys' own:
// file_keys/file_key_cache_rows.hpp.)
#include <optional>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/mls_slots.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::conversation_keys {

struct PinKeyCacheRow {
  crypto::SecretBytes kpin;
  core::GroupPosition wrapped;
};

core::CoreResult<std::optional<PinKeyCacheRow>> load_cached_pin_key(core::db::Connection& db,
                                                                    std::string_view conversation_id);

}  // namespace venlox::engine::conversation_keys
