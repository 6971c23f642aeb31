#pragma once
// A queued attachment's bytes read out of its outbox row a range at a time, so a large
// file is never loaded whole: the row is looked up afresh at every call (its length too),
// and the database slot is held only for that one lookup and one blob read. The blob handle
// stays open between the reads of one file (see `Connection::read_blob`): whoever reads a
// file through here ends with `end_attachment_reads`.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::attachments {

// The bytes of the message's attachment `index` (position order, from 0, the link-preview
// image not counted) from `offset`, as many as fit the buffer and remain: 0 at or past the
// end. An index past the last attachment is the database's no-row error; a blob that
// shrank under the read its blob-size error; no open database `not_signed_in`.
core::asio::awaitable<core::CoreResult<std::size_t>> read_attachment_piece(std::shared_ptr<core::AppState> state,
                                                                           std::string message_id, std::int64_t index,
                                                                           std::uint64_t offset,
                                                                           std::span<std::uint8_t> buffer);

// Closes the handle the reads above kept open, and the read transaction it holds.
core::asio::awaitable<void> end_attachment_reads(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::attachments
