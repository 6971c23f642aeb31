#pragma once
// The core's error type. A command body's failure reaches the interface as one line of
// text (core_error_to_string); coded errors as "core_error:<identifier>: <message>" so the
// interface can translate them, every other error as its display text.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <utility>

#include "venlox/crypto/outcome.hpp"

namespace venlox::core {

// The user-facing codes, numbered from 0 in the order of core_error_codes.inc.
enum class CoreErrorCode : std::uint8_t {
#define VENLOX_CORE_ERROR(number, name, identifier, message) name = number,
#include "venlox/core/core_error_codes.inc"
#undef VENLOX_CORE_ERROR
};
inline constexpr std::size_t kCoreErrorCodeCount = 0
#define VENLOX_CORE_ERROR(number, name, identifier, message) +1
#include "venlox/core/core_error_codes.inc"
#undef VENLOX_CORE_ERROR
    ;

std::string_view core_error_identifier(CoreErrorCode code);  // "otp_invalid"
std::string_view core_error_message(CoreErrorCode code);     // "Invalid code. Please check and try again."
std::string_view core_error_code_name(CoreErrorCode code);   // "OtpInvalid" (diagnostic form)

// Any error value that travels inside CoreError::Other. Callers recognise a concrete
// type with CoreError::downcast<T>() and read its fields.
class BoxedError {
 public:
  virtual ~BoxedError() = default;
  virtual std::string display() const = 0;
  // Diagnostic rendering for logs; names the type and its fields.
  virtual std::string debug() const { return display(); }
  // The error this one wraps, if any (error_chain_text prints the chain).
  virtual std::shared_ptr<const BoxedError> cause() const { return nullptr; }
};

// An error built from a sentence, optionally wrapping a cause. Only the sentence is displayed.
class MessageError final : public BoxedError {
 public:
  explicit MessageError(std::string message, std::shared_ptr<const BoxedError> cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string display() const override { return message_; }
  std::string debug() const override;
  std::shared_ptr<const BoxedError> cause() const override { return cause_; }

 private:
  std::string message_;
  std::shared_ptr<const BoxedError> cause_;
};

// Marker errors of the send paths, recognised by type.
class FileKeyUnavailable final : public BoxedError {
 public:
  std::string display() const override;
  std::string debug() const override { return "FileKeyUnavailable"; }
};
class NotAMember final : public BoxedError {
 public:
  std::string display() const override;
  std::string debug() const override { return "NotAMember"; }
};
class DiscardedBeforeStored final : public BoxedError {
 public:
  std::string display() const override;
  std::string debug() const override { return "DiscardedBeforeStored"; }
};

// The reasons a voice join fails; shown as "voice_join:<code>[: <detail>]".
enum class VoiceJoinCode : std::uint8_t {
  AlreadyJoined,
  JoinInProgress,
  NotConfigured,
  DsUnreachable,
  NotMember,
  NoMlsGroup,
  TokenRejected,
  LivekitUnreachable,
  PublishFailed,
  Deadline,
  Cancelled,
  Internal,
};
struct VoiceJoinError {
  VoiceJoinCode code = VoiceJoinCode::Internal;
  std::string detail;  // used only by the codes that carry one
};
std::string_view voice_join_identifier(VoiceJoinCode code);
bool voice_join_has_detail(VoiceJoinCode code);
std::string voice_join_text(const VoiceJoinError& e);

class CoreError {
 public:
  enum class Kind : std::uint8_t {
    Database,
    Keystore,
    AccountsIndexCorrupt,
    Crypto,
    Signal,
    Config,
    NotInitialized,
    Network,
    Serialization,
    ClientOutdated,
    DeviceRevoked,
    UpgradeRequired,
    AttachmentRemoved,
    VoiceJoin,
    User,
    UserDetail,
    Other,
  };

  // Database: the database layer's own text (result code message or layer kind).
  static CoreError database(std::string text) { return CoreError(Kind::Database, std::move(text)); }
  static CoreError keystore(std::string text) { return CoreError(Kind::Keystore, std::move(text)); }
  static CoreError accounts_index_corrupt(std::string backup_path) {
    return CoreError(Kind::AccountsIndexCorrupt, std::move(backup_path));
  }
  static CoreError crypto(std::string text) { return CoreError(Kind::Crypto, std::move(text)); }
  static CoreError signal(std::string text) { return CoreError(Kind::Signal, std::move(text)); }
  static CoreError config(std::string text) { return CoreError(Kind::Config, std::move(text)); }
  static CoreError not_initialized() { return CoreError(Kind::NotInitialized, {}); }
  // Network: the HTTP client's text.
  static CoreError network(std::string text) { return CoreError(Kind::Network, std::move(text)); }
  // Serialization: the JSON reader's or writer's text.
  static CoreError serialization(std::string text) { return CoreError(Kind::Serialization, std::move(text)); }
  static CoreError client_outdated() { return CoreError(Kind::ClientOutdated, {}); }
  static CoreError device_revoked() { return CoreError(Kind::DeviceRevoked, {}); }
  static CoreError upgrade_required() { return CoreError(Kind::UpgradeRequired, {}); }
  static CoreError attachment_removed() { return CoreError(Kind::AttachmentRemoved, {}); }
  static CoreError voice_join(VoiceJoinError e);
  static CoreError user(CoreErrorCode code);
  static CoreError user_detail(CoreErrorCode code, std::string detail);
  static CoreError other(std::shared_ptr<const BoxedError> error);
  // An Other error from a sentence, optionally wrapping a cause.
  static CoreError message(std::string sentence, std::shared_ptr<const BoxedError> cause = nullptr) {
    return other(std::make_shared<MessageError>(std::move(sentence), std::move(cause)));
  }
  template <class E, class... Args>
  static CoreError boxed(Args&&... args) {
    return other(std::make_shared<E>(std::forward<Args>(args)...));
  }

  Kind kind() const { return kind_; }
  // The variant's display text ("Database error: ...", a code's message for User, ...).
  std::string display() const;
  // Diagnostic rendering naming the variant, for logs.
  std::string debug() const;
  // The code of a User / UserDetail error.
  std::optional<CoreErrorCode> code() const;
  // The payload text of the text-carrying variants (the detail for UserDetail).
  const std::string& text() const { return text_; }
  const VoiceJoinError* voice_join_error() const { return kind_ == Kind::VoiceJoin ? &voice_ : nullptr; }
  const std::shared_ptr<const BoxedError>& boxed_error() const { return boxed_; }

  // The boxed value of an Other error when it is of type T.
  template <class T>
  const T* downcast() const {
    return kind_ == Kind::Other ? dynamic_cast<const T*>(boxed_.get()) : nullptr;
  }

 private:
  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  CoreErrorCode code_ = CoreErrorCode::OtpInvalid;
  VoiceJoinError voice_;
  std::shared_ptr<const BoxedError> boxed_;
};

std::string_view core_error_kind_name(CoreError::Kind kind);

// The text by which an error reaches the interface.
std::string core_error_to_string(const CoreError& error);
// Display text of the error, then ": " and the display text of each cause in turn.
std::string error_chain_text(const CoreError& error);
std::string error_chain_text(const BoxedError& error);

template <class T>
using CoreResult = Outcome<T, CoreError>;

// The text of an operating-system error as users of the program see it:
// "No such file or directory (os error 2)".
std::string io_error_text(int errno_value);
std::string io_error_text(const std::error_code& ec);

}  // namespace venlox::core
