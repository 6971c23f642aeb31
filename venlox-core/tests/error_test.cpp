/*
 * Pins the exact texts that core errors turn into when they leave the core. Coded errors render as
 * "core_error:identifier: text", which kInterfacePattern must be able to take apart again, while
 * other variants render as plain text or a bare token. The remaining cases cover what survives
 * wrapping: the cause chain, and the concrete type that downcast finds. Changing a wording, a
 * number or a separator here changes what readers of these strings receive.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "venlox/core/directory_error.hpp"
#include "venlox/core/error.hpp"

using namespace venlox::core;

namespace {
// The interface's parsing rule for coded errors.
const std::regex kInterfacePattern(R"(^core_error:([a-z_]+): ([\s\S]*)$)");
}  // namespace

TEST(CoreErrorCodes, EveryCodeReachesTheInterfaceInParseableForm) {
  std::set<std::string> identifiers;
  // Casting the index works only while the codes run without gaps from 0 to kCoreErrorCodeCount -
  // 1.
  for (std::size_t i = 0; i < kCoreErrorCodeCount; ++i) {
    const auto code = static_cast<CoreErrorCode>(i);
    // Kept in a named variable because the match results hold iterators into this string.
    const std::string text = core_error_to_string(CoreError::user(code));
    std::smatch m;
    // Fatal on failure, since the groups read below exist only after a match. Group 1 is the
    // identifier, group 2 the whole remaining text, line breaks included.
    ASSERT_TRUE(std::regex_match(text, m, kInterfacePattern)) << text;
    EXPECT_EQ(m[1].str(), core_error_identifier(code));
    EXPECT_EQ(m[2].str(), core_error_message(code));
    EXPECT_FALSE(core_error_message(code).empty()) << i;
    // insert reports false in second when the identifier is already in the set, so two codes
    // sharing one fail here.
    EXPECT_TRUE(identifiers.insert(m[1].str()).second) << "duplicate identifier " << m[1].str();
  }
  // A literal count, so adding or removing a code fails until this number is changed as well.
  EXPECT_EQ(identifiers.size(), 66u);
}

TEST(CoreErrorCodes, CodesKeepTheirNumbersAndTexts) {
  struct Case {
    // The raw number rather than the enumerator name: a code inserted in the middle of the enum
    // shifts the later ones, and their rows then show the wrong text.
    int number;
    const char* expected;
  };
  const Case cases[] = {
      {0, "core_error:otp_invalid: Invalid code. Please check and try again."},
      {15, "core_error:not_signed_in: Not signed in"},
      {24, "core_error:history_too_many: Too many requests \u2014 try again."},
      {26, "core_error:not_group_member: you are not a member of this group"},
      {44, "core_error:image_unreadable: could not decode that image"},
      {52, "core_error:server_address_invalid: That isn't a server address. Check it and try again."},
      {58, "core_error:server_identity_changed: This server isn't the one you joined, so Venlox has stopped "
           "connecting to it. Ask your administrator."},
      {60, "core_error:join_link_server_mismatch: The server at that address isn't the one the join link was made "
           "for. Ask your administrator for a new link."},
      {61, "core_error:keyring_unavailable: The system keyring that holds this account's keys is not available. "
           "Unlock it, or sign in to the desktop session that starts it, then try again. Nothing has been changed on "
           "this device."},
      {62, "core_error:discord_authorization_refused: The bot wasn't added on Discord's page, so the server can't be "
           "brought in. Start over to try again."},
      {65, "core_error:discord_relay_failed: The Discord relay couldn't do that just now. Check again in a few "
           "minutes."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core_error_to_string(CoreError::user(static_cast<CoreErrorCode>(c.number))), c.expected) << c.number;
}

TEST(CoreError, UserDetailShowsTheDetailBehindTheIdentifier) {
  // The detail replaces the code's standard message, while the identifier in front stays that of
  // the code.
  EXPECT_EQ(core_error_to_string(CoreError::user_detail(CoreErrorCode::GroupAdminOnly,
                                                        "only group admins can delete channels")),
            "core_error:group_admin_only: only group admins can delete channels");
  // An empty detail does not fall back to the standard message. The separator and its trailing
  // space remain, and the pattern still matches because its last group may be empty.
  const std::string empty = core_error_to_string(CoreError::user_detail(CoreErrorCode::DmWithSelf, ""));
  EXPECT_EQ(empty, "core_error:dm_with_self: ");
  EXPECT_TRUE(std::regex_match(empty, kInterfacePattern));
  // The display text of UserDetail is the detail alone; of User the message alone.
  EXPECT_EQ(CoreError::user_detail(CoreErrorCode::DmWithSelf, "x").display(), "x");
  EXPECT_EQ(CoreError::user(CoreErrorCode::ServerIdentityChanged).display(),
            core_error_message(CoreErrorCode::ServerIdentityChanged));
}

// None of these carries the "core_error:" prefix, so kInterfacePattern does not match them. Most
// put a category before the detail; the last four are bare tokens to be compared whole.
TEST(CoreError, UncodedVariantsShowTheirDisplayText) {
  struct Case {
    CoreError error;
    const char* expected;
  };
  const Case cases[] = {
      {CoreError::database("database is locked"), "Database error: database is locked"},
      {CoreError::keystore("no entry"), "Keystore error: no entry"},
      {CoreError::accounts_index_corrupt("/d/accounts.bad-1.json"),
       "Accounts index was corrupt. Backed up to /d/accounts.bad-1.json. Please sign in again."},
      {CoreError::crypto("bad key"), "Crypto error: bad key"},
      {CoreError::signal("s"), "Signal error: s"},
      {CoreError::config("missing env var: X"), "Config error: missing env var: X"},
      {CoreError::not_initialized(), "Not initialized: identity key not found"},
      {CoreError::network("timed out"), "Network error: timed out"},
      {CoreError::serialization("trailing characters at line 1 column 3"),
       "Serialization error: trailing characters at line 1 column 3"},
      {CoreError::client_outdated(), "client_outdated"},
      {CoreError::device_revoked(), "device_revoked"},
      {CoreError::upgrade_required(), "upgrade_required"},
      {CoreError::attachment_removed(), "attachment_removed"},
  };
  for (const auto& c : cases) EXPECT_EQ(core_error_to_string(c.error), c.expected);
}

TEST(CoreError, OtherShowsOnlyTheOutermostSentenceButKeepsTheChain) {
  auto cause = std::make_shared<MessageError>("connection refused");
  // The cause is attached to the error but left out of its rendered text.
  const CoreError e = CoreError::message("fetch deployment", cause);
  EXPECT_EQ(core_error_to_string(e), "fetch deployment");
  // The chain is joined outermost first with ": ", so the cause that the plain text hides can
  // still be read here.
  EXPECT_EQ(error_chain_text(e), "fetch deployment: connection refused");
}

TEST(CoreError, MarkerErrorsAreRecognisedByType) {
  // The marker type itself is what callers test for; downcast gives a null pointer when the stored
  // type is another one, so no text needs comparing.
  const CoreError e = CoreError::boxed<NotAMember>();
  EXPECT_NE(e.downcast<NotAMember>(), nullptr);
  EXPECT_EQ(e.downcast<DiscardedBeforeStored>(), nullptr);
  EXPECT_EQ(e.display(), "you are not a member of this conversation");
  EXPECT_EQ(CoreError::boxed<DiscardedBeforeStored>().display(), "this message was discarded");
  EXPECT_EQ(CoreError::boxed<FileKeyUnavailable>().display(),
            "this conversation's file key has not reached this device yet \u2014 the attachment will send as soon "
            "as it does");
  // A non-Other error never downcasts.
  EXPECT_EQ(CoreError::device_revoked().downcast<NotAMember>(), nullptr);
}

TEST(VoiceJoinError, RendersCodeAndOneLineDetail) {
  // The line break in the detail becomes a space, which keeps the result on one line.
  EXPECT_EQ(core_error_to_string(CoreError::voice_join({VoiceJoinCode::Deadline, "line one\nline two"})),
            "voice_join:deadline: line one line two");
  // Cancelled drops its detail even when one is given.
  EXPECT_EQ(core_error_to_string(CoreError::voice_join({VoiceJoinCode::Cancelled, "ignored"})),
            "voice_join:cancelled");
  // With an empty detail the text ends after the code, with no trailing colon, unlike the coded
  // errors above.
  EXPECT_EQ(voice_join_text({VoiceJoinCode::AlreadyJoined, {}}), "voice_join:already_joined");
  EXPECT_EQ(voice_join_text({VoiceJoinCode::Internal, "boom"}), "voice_join:internal: boom");
}

TEST(DirectoryError, Texts) {
  // The current time comes first and the expiry second; swapping them would still compile but
  // print the numbers the wrong way round.
  EXPECT_EQ(DirectoryError::expired(100, 50).display(), "directory expired (now 100 >= expires_at 50)");
  EXPECT_EQ(DirectoryError::wrong_type("x").display(),
            "wrong artifact type \"x\" (expected \"venlox-relay-directory\" or none)");
  EXPECT_EQ(DirectoryError::bad_base64("sig").display(), "bad base64 in sig");
  EXPECT_EQ(DirectoryError::unsupported_version(7).display(), "unsupported directory version 7");
  // Wrapping in a CoreError keeps the concrete type, so kind() can still be read through downcast,
  // and the rendered text is the directory error's own, without a prefix.
  const CoreError boxed = CoreError::other(std::make_shared<DirectoryError>(DirectoryError::bad_signature()));
  // Must stop the test on null, because the next line dereferences the same result.
  ASSERT_NE(boxed.downcast<DirectoryError>(), nullptr);
  EXPECT_EQ(boxed.downcast<DirectoryError>()->kind(), DirectoryError::Kind::BadSignature);
  EXPECT_EQ(core_error_to_string(boxed), "bad signature");
}

TEST(IoErrorText, LooksLikeTheOsErrorText) {
  // Error number 2 is ENOENT; the number is repeated after the system's wording.
  EXPECT_EQ(io_error_text(2), "No such file or directory (os error 2)");
}
