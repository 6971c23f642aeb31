#pragma once
// Why a voice join fails, as the interface reads it: the text form is core's
// `voice_join_text`; here the debug form the logs show, and the two rules that turn a lower
// layer's failure into a join error (one for the delivery-service and key steps, one for the
// room connection).
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/livekit/error.hpp"

namespace venlox::engine::voice {

core::VoiceJoinError join_error(core::VoiceJoinCode code, std::string detail = {});

// "Cancelled", or "Internal { detail: \"…\" }" with the payload escaped.
std::string voice_join_debug(const core::VoiceJoinError& error);

// The token request's and the key step's failures.
core::VoiceJoinError voice_join_error_from_core(core::CoreError error);
// A failed room connection, detail "LiveKit connect: <error>".
core::VoiceJoinError voice_join_error_from_room(const livekit::LivekitError& error);

}  // namespace venlox::engine::voice
