/*
 * Turns core errors into text: plain messages, debug forms, and tagged strings that carry an
 * identifier. The tables are indexed directly by enum value, so their order and the enum order
 * must agree. The CoreError factories fill the fields their kind uses, and display() and debug()
 * switch on that kind to choose what to read. core_error_to_string and error_chain_text fall back
 * on display() where there is no code or no chain of causes.
 */
#include "venlox/core/error.hpp"

#include <array>
#include <cstring>

#include <fmt/core.h>

namespace venlox::core {
namespace {

struct CodeEntry {
  std::string_view name;
  std::string_view identifier;
  std::string_view message;
};

constexpr std::array<CodeEntry, kCoreErrorCodeCount> kCodes = {{
#define VENLOX_CORE_ERROR(number, name, identifier, message) {#name, #identifier, message},
#include "venlox/core/core_error_codes.inc"
#undef VENLOX_CORE_ERROR
}};

// Each code's number is its position: a code removed from the middle of the list would
// renumber every later one.
constexpr bool numbered_in_order() {
  // Counts through the list at compile time: with the numbers 0, 1, 3 the third test compares 3
  // with 2 and the build stops. entry() relies on this, since it uses the code itself as the
  // index.
  std::size_t position = 0;
#define VENLOX_CORE_ERROR(number, name, identifier, message) \
  if ((number) != position++) return false;
#include "venlox/core/core_error_codes.inc"
#undef VENLOX_CORE_ERROR
  return true;
}
static_assert(numbered_in_order(), "error codes are numbered 0, 1, 2, ... in list order and never renumbered");

const CodeEntry& entry(CoreErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

// The position is the CoreError::Kind value, so a new kind needs its name at the same place here.
constexpr std::array<std::string_view, 17> kKindNames = {
    "Database",      "Keystore",        "AccountsIndexCorrupt", "Crypto",          "Signal",    "Config",
    "NotInitialized", "Network",        "Serialization",        "ClientOutdated",  "DeviceRevoked",
    "UpgradeRequired", "AttachmentRemoved", "VoiceJoin",        "User",            "UserDetail", "Other",
};

// has_detail decides whether voice_join_text appends the detail; for a code without it, a detail
// that was set is left out.
struct VoiceEntry {
  std::string_view identifier;
  bool has_detail;
};
// Indexed by VoiceJoinCode, so the rows must stay in the enum's order.
constexpr std::array<VoiceEntry, 12> kVoiceCodes = {{
    {"already_joined", false},
    {"join_in_progress", false},
    {"not_configured", false},
    {"ds_unreachable", true},
    {"not_member", true},
    {"no_mls_group", true},
    {"token_rejected", true},
    {"livekit_unreachable", true},
    {"publish_failed", true},
    {"deadline", true},
    {"cancelled", false},
    {"internal", true},
}};

}  // namespace

std::string_view core_error_identifier(CoreErrorCode code) { return entry(code).identifier; }
std::string_view core_error_message(CoreErrorCode code) { return entry(code).message; }
std::string_view core_error_code_name(CoreErrorCode code) { return entry(code).name; }
std::string_view core_error_kind_name(CoreError::Kind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

// Causes nest: message a caused by b, itself caused by c, gives "a" (caused by "b" (caused by
// "c")). The {:?} format adds the quotes and escapes special characters.
std::string MessageError::debug() const {
  std::string out = fmt::format("{:?}", message_);
  if (cause_) out += fmt::format(" (caused by {})", cause_->debug());
  return out;
}

std::string FileKeyUnavailable::display() const {
  return "this conversation's file key has not reached this device yet \u2014 the attachment will send as soon as it "
         "does";
}
std::string NotAMember::display() const { return "you are not a member of this conversation"; }
std::string DiscardedBeforeStored::display() const { return "this message was discarded"; }

std::string_view voice_join_identifier(VoiceJoinCode code) {
  return kVoiceCodes[static_cast<std::size_t>(code)].identifier;
}
bool voice_join_has_detail(VoiceJoinCode code) { return kVoiceCodes[static_cast<std::size_t>(code)].has_detail; }

// A not_member error with the detail "gone", line break, "away" gives "voice_join:not_member: gone
// away"; cancelled gives just "voice_join:cancelled".
std::string voice_join_text(const VoiceJoinError& e) {
  std::string out = "voice_join:";
  out += voice_join_identifier(e.code);
  if (voice_join_has_detail(e.code)) {
    out += ": ";
    // The interface reads the text as one line.
    for (char ch : e.detail) out += ch == '\n' ? ' ' : ch;
  }
  return out;
}

CoreError CoreError::voice_join(VoiceJoinError e) {
  CoreError out(Kind::VoiceJoin, {});
  out.voice_ = std::move(e);
  return out;
}

CoreError CoreError::user(CoreErrorCode code) {
  CoreError out(Kind::User, {});
  out.code_ = code;
  return out;
}

CoreError CoreError::user_detail(CoreErrorCode code, std::string detail) {
  CoreError out(Kind::UserDetail, std::move(detail));
  out.code_ = code;
  return out;
}

CoreError CoreError::other(std::shared_ptr<const BoxedError> error) {
  CoreError out(Kind::Other, {});
  out.boxed_ = std::move(error);
  return out;
}

// code_ has a meaning only for the two kinds made by user() and user_detail(), so the others
// report no code.
std::optional<CoreErrorCode> CoreError::code() const {
  if (kind_ == Kind::User || kind_ == Kind::UserDetail) return code_;
  return std::nullopt;
}

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::Database: return "Database error: " + text_;
    case Kind::Keystore: return "Keystore error: " + text_;
    case Kind::AccountsIndexCorrupt:
      return "Accounts index was corrupt. Backed up to " + text_ + ". Please sign in again.";
    case Kind::Crypto: return "Crypto error: " + text_;
    case Kind::Signal: return "Signal error: " + text_;
    case Kind::Config: return "Config error: " + text_;
    case Kind::NotInitialized: return "Not initialized: identity key not found";
    case Kind::Network: return "Network error: " + text_;
    case Kind::Serialization: return "Serialization error: " + text_;
    case Kind::ClientOutdated: return "client_outdated";
    case Kind::DeviceRevoked: return "device_revoked";
    case Kind::UpgradeRequired: return "upgrade_required";
    case Kind::AttachmentRemoved: return "attachment_removed";
    case Kind::VoiceJoin: return voice_join_text(voice_);
    case Kind::User: return std::string(core_error_message(code_));
    case Kind::UserDetail: return text_;
    // The pointer may be null, and the text is then empty; debug() makes the same check.
    case Kind::Other: return boxed_ ? boxed_->display() : std::string();
  }
  // Reached only by a kind value outside the cases above.
  return {};
}

std::string CoreError::debug() const {
  const std::string_view name = core_error_kind_name(kind_);
  switch (kind_) {
    case Kind::NotInitialized:
    case Kind::ClientOutdated:
    case Kind::DeviceRevoked:
    case Kind::UpgradeRequired:
    case Kind::AttachmentRemoved: return std::string(name);
    case Kind::AccountsIndexCorrupt: return fmt::format("AccountsIndexCorrupt {{ backup_path: {:?} }}", text_);
    case Kind::VoiceJoin: return fmt::format("VoiceJoin({:?})", voice_join_text(voice_));
    case Kind::User: return fmt::format("User({})", core_error_code_name(code_));
    case Kind::UserDetail: return fmt::format("UserDetail({}, {:?})", core_error_code_name(code_), text_);
    case Kind::Other: return fmt::format("Other({})", boxed_ ? boxed_->debug() : std::string());
    // Takes the kinds that carry just text_, giving for example Database("disk full").
    default: return fmt::format("{}({:?})", name, text_);
  }
}

// An error with a code becomes "core_error:", the identifier, ": " and a body, which is the table
// message for User and the error's own text for UserDetail. An error without a code gets no such
// prefix.
std::string core_error_to_string(const CoreError& error) {
  if (auto code = error.code()) {
    const std::string_view body =
        error.kind() == CoreError::Kind::User ? core_error_message(*code) : std::string_view(error.text());
    return fmt::format("core_error:{}: {}", core_error_identifier(*code), body);
  }
  return error.display();
}

std::string error_chain_text(const BoxedError& error) {
  std::string out = error.display();
  // Goes from the outermost error inwards: "open failed" caused by "denied" gives "open failed:
  // denied".
  for (auto cause = error.cause(); cause; cause = cause->cause()) {
    out += ": ";
    out += cause->display();
  }
  return out;
}

// Only a boxed error has causes to follow; a null box takes the display() path and gives an empty
// string.
std::string error_chain_text(const CoreError& error) {
  if (error.kind() == CoreError::Kind::Other && error.boxed_error()) return error_chain_text(*error.boxed_error());
  return error.display();
}

std::string io_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly static).
  const char* msg = strerror_r(errno_value, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errno_value);
}

std::string io_error_text(const std::error_code& ec) {
  // Only these two categories are read as errno values. not_regular_file_error(), for one, has the
  // value 1 in a category of its own, and taking that as errno 1 would report a permission problem
  // instead of its message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return io_error_text(ec.value());
  return ec.message();
}

}  // namespace venlox::core
