/*
 * Maps three exact, case-sensitive names to envelope kinds; any other text, the empty one
 * included, becomes unknown instead of an error.
 */
#include "venlox/engine/mls/envelope_kind.hpp"

namespace venlox::engine::mls {

EnvelopeKind envelope_kind_from_name(std::string_view name) {
  if (name == "message") return EnvelopeKind::message;
  if (name == "edit") return EnvelopeKind::edit;
  if (name == "delete") return EnvelopeKind::deletion;
  return EnvelopeKind::unknown;
}

}  // namespace venlox::engine::mls
