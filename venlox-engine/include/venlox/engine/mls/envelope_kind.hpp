#pragma once
// The kinds of envelope a conversation's stored rows carry, by the names the ingest pass
// reads from them when it decides which envelopes a replay must wait for.
#include <cstdint>
#include <string_view>

namespace venlox::engine::mls {

enum class EnvelopeKind : std::uint8_t { message, edit, deletion, unknown };

// "message", "edit" and "delete"; any other text is an unknown kind.
EnvelopeKind envelope_kind_from_name(std::string_view name);

}  // namespace venlox::engine::mls
