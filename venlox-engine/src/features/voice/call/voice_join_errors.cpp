/*
 * Builds voice join errors, renders them as debug text and sorts core and LiveKit failures into
 * join codes. The two mapping functions test the most specific evidence first and fall back to
 * Internal, keeping the original message as the detail.
 */
#include "venlox/engine/voice/call/voice_join_errors.hpp"

#include <array>
#include <fmt/format.h>

#include "venlox/text/quoting.hpp"
#include "venlox/core/ds/ds_refused.hpp"

namespace venlox::engine::voice {

namespace {

// Indexed by the numeric value of VoiceJoinCode, so the order and count must match that enum.
constexpr std::array<const char*, 12> kVariantNames = {
    "AlreadyJoined",      "JoinInProgress", "NotConfigured", "DsUnreachable", "NotMember", "NoMlsGroup",
    "TokenRejected", "LivekitUnreachable", "PublishFailed", "Deadline",      "Cancelled", "Internal",
};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

core::VoiceJoinError join_error(core::VoiceJoinCode code, std::string detail) {
  return core::VoiceJoinError{.code = code, .detail = std::move(detail)};
}

std::string voice_join_debug(const core::VoiceJoinError& error) {
  const char* name = kVariantNames[static_cast<std::size_t>(error.code)];
  if (!core::voice_join_has_detail(error.code)) return name;
  const char* field = error.code == core::VoiceJoinCode::Deadline ? "phase" : "detail";
  // Doubled braces print single ones, so a Deadline reads as its name followed by { phase: ... }
  // with the quoted detail inside.
  return fmt::format("{} {{ {}: {} }}", name, field, text::debug_quoted(error.detail));
}

core::VoiceJoinError voice_join_error_from_core(core::CoreError error) {
  using core::VoiceJoinCode;
  if (error.kind() == core::CoreError::Kind::Network) return join_error(VoiceJoinCode::DsUnreachable, error.display());
  // An error that is already a join error keeps its code and detail.
  if (const auto* voice = error.voice_join_error()) return *voice;
  if (error.kind() == core::CoreError::Kind::Other) {
    if (const auto* refused = error.downcast<core::DsRefused>()) {
      // A status of 401 or 403 means NotMember; any other refusal, such as 500, counts as
      // DsUnreachable.
      const bool refused_member = refused->status == 401 || refused->status == 403;
      return join_error(refused_member ? VoiceJoinCode::NotMember : VoiceJoinCode::DsUnreachable, refused->display());
    }
    std::string detail = error.display();
    // These matches are case-sensitive and rest on the exact wording, so rephrasing such a message
    // elsewhere turns its code into Internal. A text matching both lists becomes NoMlsGroup.
    if (contains(detail, "MLS group not found") || contains(detail, "no 1:1 DM channel"))
      return join_error(VoiceJoinCode::NoMlsGroup, std::move(detail));
    if (contains(detail, "error sending request") || contains(detail, "connection refused") || contains(detail, "timed out"))
      return join_error(VoiceJoinCode::DsUnreachable, std::move(detail));
    return join_error(VoiceJoinCode::Internal, std::move(detail));
  }
  return join_error(VoiceJoinCode::Internal, error.display());
}

core::VoiceJoinError voice_join_error_from_room(const livekit::LivekitError& error) {
  using Kind = livekit::LivekitError::Kind;
  std::string detail = fmt::format("LiveKit connect: {}", error.text);
  // Asked before the switch, since the kind alone could file refused credentials under
  // LivekitUnreachable.
  if (error.refused_credentials()) return join_error(core::VoiceJoinCode::TokenRejected, std::move(detail));
  // With no default label, compilers can warn when a new kind is not handled.
  switch (error.kind) {
    case Kind::timeout:
    case Kind::connection:
    case Kind::http_status:
    case Kind::signalling: return join_error(core::VoiceJoinCode::LivekitUnreachable, std::move(detail));
    case Kind::request:
    case Kind::closed: break;
  }
  return join_error(core::VoiceJoinCode::Internal, std::move(detail));
}

}  // namespace venlox::engine::voice
