#pragma once
// Unread messages per conversation, kept in the account database beside the messages: a
// count is one small read of `unread_counter` instead of a walk over every message.
//
// Triggers keep the counters: every insert, delete or change of a message and every write
// of a read cursor adjusts them inside the same statement, so they land in the same
// savepoint as the change (an ingest killed part-way leaves both or neither) and no writer
// of messages can forget them. The triggers live in the database itself, so even a build
// that knows nothing of the counters keeps them in step.
//
// They count for the one user named in `unread_owner`: messages from anyone else, neither
// deleted, forwarded in from outside nor a placeholder of a message that did not open (the
// service can make as many of those as it likes), after that conversation's read cursor
// (all of them without one); a placeholder that opens later counts from then on. Without an owner row the triggers do nothing and the counters are not
// to be trusted; whoever reads them first rebuilds them.
#include <string>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core::db {

// The tables, created only when absent, and the triggers, made again on every open so that
// a database an earlier build kept follows the rule of this one; part of every open.
const std::string& unread_counter_schema();

}  // namespace venlox::core::db
