#pragma once
// The receipts this device owes the other members of a conversation: a delivered or read
// receipt waits in `receipt_owed` from the moment it is due until the envelope that carries
// it is accepted (or refused for good). The table is not part of the schema batch: a step
// at every opening creates it, or converts the older shape whose time column was the
// nullable `read_at`.
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core::db {

enum class ReceiptOwedShape { absent, current, prerelease };

// From the table's column names: none, one named exactly `at`, or any other set.
CoreResult<ReceiptOwedShape> receipt_owed_shape(Connection& db);

// Brings the table into its current shape inside its own savepoint, so a failure leaves
// either the old table or the converted one. Converted rows without a `read_at` get
// `now_text`. A table already current costs only the column query.
CoreResult<void> ensure_receipt_owed_table(Connection& db, std::string_view now_text);

}  // namespace venlox::core::db
