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
    {"OtpInvalid", "otp_invalid", "Invalid code. Please check and try again."},
    {"OtpTooManyAttempts", "otp_too_many_attempts", "Too many attempts. Please request a new code."},
    {"EmailRequired", "email_required", "Email is required."},
    {"EmailCurrentCodeMismatch", "email_current_code_mismatch",
     "The code sent to your current email address didn't match. Check it and try again."},
    {"EmailChangeNotRequested", "email_change_not_requested",
     "This change wasn't requested from this account. Request a new code."},
    {"EmailTaken", "email_taken", "That email was just claimed by another account."},
    {"LinkCodeNotVenlox", "link_code_not_venlox", "That isn't a Venlox sign-in code."},
    {"LinkCodeIncomplete", "link_code_incomplete", "That sign-in code is incomplete."},
    {"LinkCodeDamaged", "link_code_damaged", "That sign-in code is damaged."},
    {"LinkCodeIsOffer", "link_code_is_offer",
     "That code is shown by a device that wants to sign in. Scan it with Venlox on your signed-in phone instead."},
    {"LinkCodeIsLink", "link_code_is_link",
     "That code signs in a new device. Enter it on the device you're signing in instead."},
    {"LinkOfferExpired", "link_offer_expired",
     "That code has expired or was already used. Ask the other device to show a new one."},
    {"LinkCodeExpired", "link_code_expired",
     "That code has expired or was already used. Show a new one on your other device."},
    {"LinkOfferLimit", "link_offer_limit", "Too many sign-in codes. Wait a minute and try again."},
    {"LinkTooManyAttempts", "link_too_many_attempts", "Too many attempts. Wait a minute and try again."},
    {"NotSignedIn", "not_signed_in", "Not signed in"},
    {"HistorySelfCopy", "history_self_copy", "A device can't copy history from itself."},
    {"HistoryDeviceUnverified", "history_device_unverified", "That device can't be verified as one of yours."},
    {"HistoryAlreadyCopying", "history_already_copying", "History is already being copied to this device."},
    {"HistoryDeviceGone", "history_device_gone", "That device is no longer available."},
    {"HistoryRefused", "history_refused", "The request was refused."},
    {"HistoryNotWaiting", "history_not_waiting", "This request is no longer waiting for approval."},
    {"HistoryPinRequired", "history_pin_required", "Enter your PIN to approve."},
    {"HistoryExpired", "history_expired", "This request expired."},
    {"HistoryTooMany", "history_too_many", "Too many requests \u2014 try again."},
    {"HistoryNotFound", "history_not_found", "No such transfer."},
    {"NotGroupMember", "not_group_member", "you are not a member of this group"},
    {"TargetNotGroupMember", "target_not_group_member", "user is not a member of this group"},
    {"GroupAdminOnly", "group_admin_only", "only group admins can do that"},
    {"SenderOnlyDelete", "sender_only_delete", "only the sender can delete this message"},
    {"MessageUnavailable", "message_unavailable", "Message not found"},
    {"DmWithSelf", "dm_with_self", "cannot create a DM with only yourself"},
    {"ChannelGone", "channel_gone", "channel not found"},
    {"GroupGone", "group_gone", "group not found"},
    {"NothingToChange", "nothing_to_change", "nothing to change"},
    {"MessageNotSentYet", "message_not_sent_yet", "message has not been sent yet"},
    {"PinUnavailable", "pin_unavailable", "message not available to pin"},
    {"VaultEntryEmpty", "vault_entry_empty", "vault entry is empty"},
    {"VaultEntryGone", "vault_entry_gone", "vault entry not found"},
    {"BotGone", "bot_gone", "no bot with that id in this group"},
    {"BotHostGone", "bot_host_gone", "no such host for this bot"},
    {"BotInactive", "bot_inactive", "bot installation is not active"},
    {"ImageEmpty", "image_empty", "image file is empty"},
    {"ImageTooLarge", "image_too_large", "that image is too large"},
    {"ImageUnreadable", "image_unreadable", "could not decode that image"},
    {"DiscordBridgeNoBot", "discord_bridge_no_bot", "This group has no Discord bridge bot"},
    {"DiscordRelayUnreachable", "discord_relay_unreachable", "Couldn't reach the Discord relay. Try again."},
    {"DiscordLinkExpired", "discord_link_expired", "That Discord link expired. Start again."},
    {"DiscordLinkNotFound", "discord_link_not_found", "No Discord link was started on this device for this group"},
    {"DiscordClaimCancelled", "discord_claim_cancelled", "Signing in with Discord was cancelled"},
    {"DiscordClaimFailed", "discord_claim_failed", "The Discord sign-in could not be confirmed; try again"},
    {"DiscordClaimTaken", "discord_claim_taken", "Another member has already claimed this Discord account"},
    {"ServerAddressInvalid", "server_address_invalid", "That isn't a server address. Check it and try again."},
    {"ServerUnreachable", "server_unreachable",
     "Couldn't reach that server. Check the address and your connection."},
    {"ServerNotVenlox", "server_not_venlox", "That address isn't a Venlox server."},
    {"ServerSwitchSignedIn", "server_switch_signed_in", "Sign out before changing servers."},
    {"ServerCertificateFingerprintInvalid", "server_certificate_fingerprint_invalid",
     "That certificate fingerprint isn't valid. Check the join link and try again."},
    {"ServerCertificateUntrusted", "server_certificate_untrusted",
     "This device doesn't trust that server's certificate. Use the server's join link, or ask your administrator."},
    {"ServerIdentityChanged", "server_identity_changed",
     "This server isn't the one you joined, so Venlox has stopped connecting to it. Ask your administrator."},
    {"JoinLinkInvalid", "join_link_invalid", "That isn't a Venlox join link. Check it, or ask for a new one."},
    {"JoinLinkServerMismatch", "join_link_server_mismatch",
     "The server at that address isn't the one the join link was made for. Ask your administrator for a new link."},
}};

const CodeEntry& entry(CoreErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

constexpr std::array<std::string_view, 17> kKindNames = {
    "Database",      "Keystore",        "AccountsIndexCorrupt", "Crypto",          "Signal",    "Config",
    "NotInitialized", "Network",        "Serialization",        "ClientOutdated",  "DeviceRevoked",
    "UpgradeRequired", "AttachmentRemoved", "VoiceJoin",        "User",            "UserDetail", "Other",
};

struct VoiceEntry {
  std::string_view identifier;
  bool has_detail;
};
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
    case Kind::Other: return boxed_ ? boxed_->display() : std::string();
  }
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
    default: return fmt::format("{}({:?})", name, text_);
  }
}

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
  for (auto cause = error.cause(); cause; cause = cause->cause()) {
    out += ": ";
    out += cause->display();
  }
  return out;
}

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
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return io_error_text(ec.value());
  return ec.message();
}

}  // namespace venlox::core
