/*
 * Turns a voice event into a JSON object or its text. voice_event_text dumps what voice_event_json
 * builds, and that visits the variant with Writer, whose overload for the held event starts from
 * tagged() and adds its own fields. Because ordered_json keeps insertion order, type comes first
 * and the other keys follow in the order they are set. Absent optional values are left out, while
 * a level that is not finite is written as null.
 */
#include "venlox/engine/voice/call/voice_events.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace venlox::engine::voice {

namespace {

using api::ordered_json;

ordered_json error_json(const core::VoiceJoinError& error) {
  ordered_json out = ordered_json::object();
  out["kind"] = std::string(core::voice_join_identifier(error.code));
  // For a Deadline the detail is the name of the step that ran out of time, so a late publish
  // gives phase "publish" and no detail key. Codes without a detail get kind alone.
  if (error.code == core::VoiceJoinCode::Deadline) out["phase"] = error.detail;
  else if (core::voice_join_has_detail(error.code)) out["detail"] = error.detail;
  return out;
}

ordered_json tagged(const char* type) {
  ordered_json out = ordered_json::object();
  out["type"] = type;
  return out;
}

// std::visit picks the overload by the type of the held event, so an alternative added to
// VoiceEvent needs an overload here before the code compiles again.
struct Writer {
  ordered_json operator()(const ParticipantJoined& e) const {
    auto out = tagged("participant_joined");
    out["identity"] = e.identity;
    out["name"] = e.name;
    out["is_muted"] = e.is_muted;
    // Without an avatar the key is missing altogether, so a reader must test for its presence.
    if (e.avatar_url) out["avatar_url"] = *e.avatar_url;
    return out;
  }
  ordered_json operator()(const ParticipantLeft& e) const { return with_identity("participant_left", e.identity); }
  ordered_json operator()(const Muted& e) const { return with_identity("muted", e.identity); }
  ordered_json operator()(const Unmuted& e) const { return with_identity("unmuted", e.identity); }
  ordered_json operator()(const MicAvailability& e) const {
    return availability("mic_availability", e.identity, e.available);
  }
  ordered_json operator()(const SpeakingStarted& e) const { return with_identity("speaking_started", e.identity); }
  ordered_json operator()(const SpeakingStopped& e) const { return with_identity("speaking_stopped", e.identity); }
  ordered_json operator()(const AudioBandsEvent& e) const {
    auto out = tagged("audio_bands");
    ordered_json levels = ordered_json::array();
    for (const auto& entry : e.levels) {
      ordered_json bands = ordered_json::array();
      // A level that is not finite still takes its place as null, so the later bands keep their
      // positions.
      for (float level : entry.levels) bands.push_back(level_json(level));
      ordered_json item = ordered_json::object();
      item["identity"] = entry.identity;
      item["bands"] = std::move(bands);
      levels.push_back(std::move(item));
    }
    out["levels"] = std::move(levels);
    return out;
  }
  ordered_json operator()(const ConnectionQualityChanged& e) const {
    auto out = with_identity("connection_quality_changed", e.identity);
    out["quality"] = e.quality;
    return out;
  }
  ordered_json operator()(const VoiceKeyRotated& e) const {
    auto out = tagged("voice_e2ee_key_rotated");
    out["key_index"] = e.key_index;
    out["epoch"] = e.epoch;
    out["mls_group_id"] = e.mls_group_id;
    return out;
  }
  ordered_json operator()(const SpeakerAvailability& e) const {
    return availability("speaker_availability", e.identity, e.available);
  }
  ordered_json operator()(const Reconnecting& e) const {
    auto out = tagged("reconnecting");
    out["attempt"] = e.attempt;
    return out;
  }
  ordered_json operator()(const Reconnected&) const { return tagged("reconnected"); }
  ordered_json operator()(const AudioDevicesChanged&) const { return tagged("audio_devices_changed"); }
  ordered_json operator()(const Disconnected& e) const {
    auto out = tagged("disconnected");
    // The error key appears only when the disconnect carries an error.
    if (e.error) out["error"] = error_json(*e.error);
    return out;
  }

  static ordered_json with_identity(const char* type, const std::string& identity) {
    auto out = tagged(type);
    out["identity"] = identity;
    return out;
  }
  static ordered_json availability(const char* type, const std::string& identity, bool available) {
    auto out = with_identity(type, identity);
    out["available"] = available;
    return out;
  }
};

}  // namespace

// Carried as the double of the shortest text so the writer does not print the float's binary
// expansion.
ordered_json level_json(float level) {
  if (!std::isfinite(level)) return nullptr;
  char text[32];
  // For 0.1f the text is 0.1, which reads back as the double 0.1; widening the float directly
  // would print 0.10000000149011612. to_chars writes no terminator, so written.ptr tells the parse
  // where to stop.
  auto written = std::to_chars(std::begin(text), std::end(text), level);
  double shortest = 0;
  std::from_chars(std::begin(text), written.ptr, shortest);
  return shortest;
}

api::ordered_json voice_event_json(const VoiceEvent& event) { return std::visit(Writer{}, event); }

std::string voice_event_text(const VoiceEvent& event) { return voice_event_json(event).dump(); }

}  // namespace venlox::engine::voice
