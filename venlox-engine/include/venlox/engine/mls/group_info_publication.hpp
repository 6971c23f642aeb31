#pragma once
// Keeping the current epoch's signed GroupInfo on the delivery service, so a device that
// lost its group can rejoin by external commit: the export from the local group, the post
// to /v1/group-info, and the check after a pending-commit pass whether the published copy
// is behind the local group.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/group_info_upload.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/mls_slots.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::mls {

struct ExportedGroupInfo {
  std::uint64_t epoch = 0;
  crypto::Bytes group_info;  // the encoded MLS message of wire format GroupInfo
};

// The GroupInfo of the current epoch signed by this device. None when the group is absent,
// unreadable, has no signer or has a pending commit staged, and when building it fails
// (logged). An encoding failure is "group_info serialize: <e>". Call it holding the database slot.
core::CoreResult<std::optional<ExportedGroupInfo>> export_group_info(core::db::Connection& db,
                                                                     core::SignerCache& signers,
                                                                     std::string_view conversation_id,
                                                                     std::int64_t generation);

// Exports and posts. False when there is no device id, no open database or nothing to
// export; a non-2xx answer fails with "publish_group_info DS <status>: <body>".
core::asio::awaitable<core::CoreResult<bool>> publish_group_info(std::shared_ptr<core::AppState> state,
                                                                std::string conversation_id);

// Republishes when the service's copy is behind the local group; never fails, logs.
// `published` is the head the caller already knows to be published, if any.
core::asio::awaitable<void> ensure_group_info_published(std::shared_ptr<core::AppState> state,
                                                        std::string conversation_id,
                                                        std::optional<core::GroupPosition> published);

}  // namespace venlox::engine::mls
