/*
 * Gives display names to extension types and resumption usages; a code without a name keeps its
 * number in the text, as Grease(n) or Unknown(n).
 */
#include "grovekit/types.hpp"

namespace grovekit {

std::string extension_type_name(ExtensionType t) {
  switch (t.code) {
    case ExtensionType::kApplicationId: return "ApplicationId";
    case ExtensionType::kRatchetTree: return "RatchetTree";
    case ExtensionType::kRequiredCapabilities: return "RequiredCapabilities";
    case ExtensionType::kExternalPub: return "ExternalPub";
    case ExtensionType::kExternalSenders: return "ExternalSenders";
    case ExtensionType::kLastResort: return "LastResort";
    default: break;
  }
  return (is_grease(t.code) ? "Grease(" : "Unknown(") + std::to_string(t.code) + ")";
}

std::string_view resumption_usage_name(ResumptionPskUsage u) {
  switch (u) {
    case ResumptionPskUsage::Application: return "Application";
    case ResumptionPskUsage::Reinit: return "Reinit";
    case ResumptionPskUsage::Branch: return "Branch";
  }
  // Reached only by a value outside the three enumerators, which a cast can produce. Such a value
  // reads as Application.
  return "Application";
}

}  // namespace grovekit
