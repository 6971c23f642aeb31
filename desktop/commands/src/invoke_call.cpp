/*
 * Builds call payloads from JSON text or from a ready value, and looks up a call's headers by name
 * without regard to ASCII case.
 */
#include "venlox/commands/invoke_call.hpp"

namespace venlox::commands {

std::expected<CallPayload, api::JsonError> parse_json_payload(std::string_view text) {
  auto doc = api::parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  return CallPayload(std::move(*doc));
}

CallPayload json_payload(const ordered_json& value) { return CallPayload(api::json_doc_from_value(value)); }

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, whatever the locale, so other bytes must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> InvokeCall::header(std::string_view wanted) const {
  // With duplicate headers the first match wins; the value is returned as a copy.
  for (const auto& [name, value] : headers) {
    if (equals_ignoring_ascii_case(name, wanted)) return value;
  }
  return std::nullopt;
}

}  // namespace venlox::commands
