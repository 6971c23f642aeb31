#pragma once
// Messages and edits whose ciphertext this device cannot read as an MLS message (a garbled
// answer, a service that rewrote the bytes): never passed silently. A message gets a
// placeholder row at once, undecryptable with its reason, so the conversation shows that
// something is there; and the conversation's cursor stops before the envelope, so the next
// read asks for it again and an honest copy opens and heals the placeholder. An envelope that
// stays unreadable through `kUnreadableReads` reads is passed (with one log line), its
// placeholder kept: a copy that is broken for good does not hold the conversation back.
#include <cstdint>
#include <set>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/engine/before_merge.hpp"

namespace venlox::engine {

inline constexpr std::int64_t kUnreadableReads = 3;

// Counts this read of each unreadable envelope of the answer, writes the placeholders of the
// unreadable messages (kept reason "malformed bytes"; none for a copy whose id or time fails
// the envelope checks), and answers the envelopes the cursor must stop before: those read fewer
// than `kUnreadableReads` times. The count of an envelope passed, or read again readable, is
// dropped. Database failures are logged and hold the envelope (nothing is passed on one).
std::set<messages::EnvelopeRef> hold_unreadable(core::db::Connection& db, const AnswerEnvelopes& envelopes);

// Bounds the placeholders of each conversation of the answer in which one of its messages is
// a placeholder now (stores::bound_placeholders); a conversation the answer left without one
// is not looked at, so a pass of readable messages costs nothing here.
void bound_answer_placeholders(core::db::Connection& db, const AnswerEnvelopes& envelopes);

}  // namespace venlox::engine
