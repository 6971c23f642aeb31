#pragma once
// Every failure of the audio library is one AudioError: a kind from a closed list and an optional
// message. Failed libasound calls and errors of the PulseAudio client are turned into it here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pcmlink {

enum class ErrorKind : std::uint8_t {
  DeviceBusy = 0,
  DeviceChanged = 1,
  DeviceNotAvailable = 2,
  HostUnavailable = 3,
  InvalidInput = 4,
  PermissionDenied = 5,
  RealtimeDenied = 6,
  ResourceExhausted = 7,
  StreamInvalidated = 8,
  UnsupportedConfig = 9,
  UnsupportedOperation = 10,
  Xrun = 11,
  BackendError = 12,
  Other = 13,
};

// The kind's display form ("A buffer underrun or overrun occurred.") and debug form ("Xrun").
std::string_view error_kind_text(ErrorKind kind);
std::string_view error_kind_name(ErrorKind kind);

struct AudioError {
  std::optional<std::string> message;
  ErrorKind kind = ErrorKind::Other;

  static AudioError of(ErrorKind kind) { return AudioError{std::nullopt, kind}; }
  static AudioError with(ErrorKind kind, std::string message) {
    return AudioError{std::move(message), kind};
  }
};

// The message when there is one, else the kind's description.
std::string audio_error_text(const AudioError& error);
// Error { kind: Xrun, message: None } / Error { kind: ..., message: Some("...") }
std::string audio_error_debug(const AudioError& error);
// "<context>: <display form of error>", keeping the kind.
AudioError with_context(std::string_view context, const AudioError& error);

// A failed libasound call: the function's name and the positive error number.
struct AlsaCallError {
  std::string function;
  int errnum = 0;
};
AudioError alsa_error(const AlsaCallError& error);
// The kernel headers' description of an error number 1..115, else "Unknown errno".
std::string_view errno_description(int errnum);

// The PulseAudio client's error.
struct PulseClientError {
  enum class Kind : std::uint8_t { NoServerSocket, UnexpectedReply, Protocol, ServerError, Io, Disconnected };
  enum class ProtocolCase : std::uint8_t {
    UnsupportedVersion,  // detail: the version
    UnexpectedCommand,   // detail: the command
    InvalidMessage,      // detail: what could not be read
    IoError,             // detail: the system error's text
    Unimplemented,       // detail: the command
    ServerError,         // code
    Timeout,             // the server did not answer in time
  };

  Kind kind = Kind::Disconnected;
  ProtocolCase protocol_case = ProtocolCase::Timeout;  // for Kind::Protocol
  std::uint32_t code = 0;                              // PulseAudio error code 1..26
  std::string detail;                                  // Io text, protocol case detail

  static PulseClientError no_server_socket() { return {Kind::NoServerSocket, ProtocolCase::Timeout, 0, {}}; }
  static PulseClientError disconnected() { return {Kind::Disconnected, ProtocolCase::Timeout, 0, {}}; }
  static PulseClientError unexpected_reply() { return {Kind::UnexpectedReply, ProtocolCase::Timeout, 0, {}}; }
  static PulseClientError io(std::string text) { return {Kind::Io, ProtocolCase::Timeout, 0, std::move(text)}; }
  static PulseClientError server_error(std::uint32_t code) { return {Kind::ServerError, ProtocolCase::Timeout, code, {}}; }
  static PulseClientError protocol(ProtocolCase which, std::string detail = {}, std::uint32_t code = 0) {
    return {Kind::Protocol, which, code, std::move(detail)};
  }
  static PulseClientError timeout() { return protocol(ProtocolCase::Timeout); }
};

// The client's text for a PulseAudio error code ("Timeout" for 8), and the kind it maps to.
std::string_view pulse_code_text(std::uint32_t code);
ErrorKind pulse_code_kind(std::uint32_t code);
// The client's own text of an error ("timeout received from server", "server error: Timeout", ...).
std::string pulse_client_error_text(const PulseClientError& error);
AudioError pulse_error(const PulseClientError& error);

}  // namespace pcmlink
