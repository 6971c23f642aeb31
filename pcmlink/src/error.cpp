#include "pcmlink/error.hpp"

#include <array>
#include <cstdio>

#include <fmt/format.h>

namespace pcmlink {

namespace {

struct KindTraits {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<KindTraits, 14> kKinds{{
    {"DeviceBusy", "The requested device is temporarily busy. Another application or stream may be using it."},
    {"DeviceChanged", "The audio route changed. The stream was automatically rerouted to a different device."},
    {"DeviceNotAvailable", "The requested audio device is not available. It may have been disconnected."},
    {"HostUnavailable", "The requested audio host is not available. The subsystem or daemon may not be installed or running."},
    {"InvalidInput", "Invalid input or argument."},
    {"PermissionDenied", "Permission denied. Grant the required access and retry."},
    {"RealtimeDenied", "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or glitches under load."},
    {"ResourceExhausted", "An OS resource limit was reached. Freeing resources and retrying may succeed."},
    {"StreamInvalidated", "The stream configuration is no longer valid and must be rebuilt."},
    {"UnsupportedConfig", "The requested stream configuration is not supported by the device."},
    {"UnsupportedOperation", "The requested operation is not supported."},
    {"Xrun", "A buffer underrun or overrun occurred."},
    {"BackendError", "The audio backend returned an unclassified error."},
    {"Other", "An error occurred."},
}};

const KindTraits& kind_traits(ErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  return kKinds[index < kKinds.size() ? index : kKinds.size() - 1];
}

// The Linux kernel's descriptions of the error numbers 1..115 (41 and 58 are only aliases).
constexpr std::array<const char*, 115> kErrnoDescriptions{{
    "Operation not permitted",  // 1
    "No such file or directory",  // 2
    "No such process",  // 3
    "Interrupted system call",  // 4
    "I/O error",  // 5
    "No such device or address",  // 6
    "Argument list too long",  // 7
    "Exec format error",  // 8
    "Bad file number",  // 9
    "No child processes",  // 10
    "Try again",  // 11
    "Out of memory",  // 12
    "Permission denied",  // 13
    "Bad address",  // 14
    "Block device required",  // 15
    "Device or resource busy",  // 16
    "File exists",  // 17
    "Cross-device link",  // 18
    "No such device",  // 19
    "Not a directory",  // 20
    "Is a directory",  // 21
    "Invalid argument",  // 22
    "File table overflow",  // 23
    "Too many open files",  // 24
    "Not a typewriter",  // 25
    "Text file busy",  // 26
    "File too large",  // 27
    "No space left on device",  // 28
    "Illegal seek",  // 29
    "Read-only file system",  // 30
    "Too many links",  // 31
    "Broken pipe",  // 32
    "Math argument out of domain of func",  // 33
    "Math result not representable",  // 34
    "Resource deadlock would occur",  // 35
    "File name too long",  // 36
    "No record locks available",  // 37
    "Invalid system call number",  // 38
    "Directory not empty",  // 39
    "Too many symbolic links encountered",  // 40
    nullptr,  // 41 (no number of its own)
    "No message of desired type",  // 42
    "Identifier removed",  // 43
    "Channel number out of range",  // 44
    "Level 2 not synchronized",  // 45
    "Level 3 halted",  // 46
    "Level 3 reset",  // 47
    "Link number out of range",  // 48
    "Protocol driver not attached",  // 49
    "No CSI structure available",  // 50
    "Level 2 halted",  // 51
    "Invalid exchange",  // 52
    "Invalid request descriptor",  // 53
    "Exchange full",  // 54
    "No anode",  // 55
    "Invalid request code",  // 56
    "Invalid slot",  // 57
    nullptr,  // 58 (no number of its own)
    "Bad font file format",  // 59
    "Device not a stream",  // 60
    "No data available",  // 61
    "Timer expired",  // 62
    "Out of streams resources",  // 63
    "Machine is not on the network",  // 64
    "Package not installed",  // 65
    "Object is remote",  // 66
    "Link has been severed",  // 67
    "Advertise error",  // 68
    "Srmount error",  // 69
    "Communication error on send",  // 70
    "Protocol error",  // 71
    "Multihop attempted",  // 72
    "RFS specific error",  // 73
    "Not a data message",  // 74
    "Value too large for defined data type",  // 75
    "Name not unique on network",  // 76
    "File descriptor in bad state",  // 77
    "Remote address changed",  // 78
    "Can not access a needed shared library",  // 79
    "Accessing a corrupted shared library",  // 80
    ".lib section in a.out corrupted",  // 81
    "Attempting to link in too many shared libraries",  // 82
    "Cannot exec a shared library directly",  // 83
    "Illegal byte sequence",  // 84
    "Interrupted system call should be restarted",  // 85
    "Streams pipe error",  // 86
    "Too many users",  // 87
    "Socket operation on non-socket",  // 88
    "Destination address required",  // 89
    "Message too long",  // 90
    "Protocol wrong type for socket",  // 91
    "Protocol not available",  // 92
    "Protocol not supported",  // 93
    "Socket type not supported",  // 94
    "Operation not supported on transport endpoint",  // 95
    "Protocol family not supported",  // 96
    "Address family not supported by protocol",  // 97
    "Address already in use",  // 98
    "Cannot assign requested address",  // 99
    "Network is down",  // 100
    "Network is unreachable",  // 101
    "Network dropped connection because of reset",  // 102
    "Software caused connection abort",  // 103
    "Connection reset by peer",  // 104
    "No buffer space available",  // 105
    "Transport endpoint is already connected",  // 106
    "Transport endpoint is not connected",  // 107
    "Cannot send after transport endpoint shutdown",  // 108
    "Too many references: cannot splice",  // 109
    "Connection timed out",  // 110
    "Connection refused",  // 111
    "Host is down",  // 112
    "No route to host",  // 113
    "Operation already in progress",  // 114
    "Operation now in progress",  // 115
}};

struct PulseCode {
  std::string_view text;
  ErrorKind kind;
};

// PulseAudio's error codes 1..26 with the client's text for each.
constexpr std::array<PulseCode, 26> kPulseCodes{{
    {"Access failure", ErrorKind::PermissionDenied},
    {"Unknown command", ErrorKind::InvalidInput},
    {"Invalid argument", ErrorKind::InvalidInput},
    {"Entity exists", ErrorKind::InvalidInput},
    {"No such entity", ErrorKind::DeviceNotAvailable},
    {"Connection refused", ErrorKind::HostUnavailable},
    {"Protocol error", ErrorKind::StreamInvalidated},
    {"Timeout", ErrorKind::DeviceBusy},
    {"No authentication key", ErrorKind::PermissionDenied},
    {"Internal error", ErrorKind::BackendError},
    {"Connection terminated", ErrorKind::StreamInvalidated},
    {"Entity killed", ErrorKind::StreamInvalidated},
    {"Invalid server", ErrorKind::HostUnavailable},
    {"Module initialization failed", ErrorKind::HostUnavailable},
    {"Bad state", ErrorKind::StreamInvalidated},
    {"No data", ErrorKind::BackendError},
    {"Incompatible protocol version", ErrorKind::UnsupportedOperation},
    {"Data too large", ErrorKind::InvalidInput},
    {"Operation not supported", ErrorKind::UnsupportedOperation},
    {"The error code was unknown to the client", ErrorKind::BackendError},
    {"Extension does not exist", ErrorKind::UnsupportedOperation},
    {"Obsolete functionality", ErrorKind::UnsupportedOperation},
    {"Missing implementation", ErrorKind::UnsupportedOperation},
    {"Caller tried to reuse the context", ErrorKind::InvalidInput},
    {"An IO error occurred", ErrorKind::StreamInvalidated},
    {"Device or resource busy", ErrorKind::DeviceBusy},
}};

// A code outside the table reads as the code for "unknown to the client".
constexpr std::uint32_t kUnknownPulseCode = 20;

const PulseCode& pulse_code(std::uint32_t code) {
  if (code < 1 || code > kPulseCodes.size()) code = kUnknownPulseCode;
  return kPulseCodes[code - 1];
}

ErrorKind protocol_case_kind(const PulseClientError& error) {
  using Case = PulseClientError::ProtocolCase;
  switch (error.protocol_case) {
    case Case::UnsupportedVersion: return ErrorKind::UnsupportedOperation;
    case Case::UnexpectedCommand: return ErrorKind::StreamInvalidated;
    case Case::InvalidMessage: return ErrorKind::InvalidInput;
    case Case::IoError: return ErrorKind::StreamInvalidated;
    case Case::Unimplemented: return ErrorKind::UnsupportedOperation;
    case Case::ServerError: return pulse_code_kind(error.code);
    case Case::Timeout: return ErrorKind::DeviceBusy;
  }
  return ErrorKind::Other;
}

std::string protocol_case_text(const PulseClientError& error) {
  using Case = PulseClientError::ProtocolCase;
  switch (error.protocol_case) {
    case Case::UnsupportedVersion: return fmt::format("unsupported protocol version: {}", error.detail);
    case Case::UnexpectedCommand: return fmt::format("unexpected command: {}", error.detail);
    case Case::InvalidMessage: return fmt::format("invalid IPC message: {}", error.detail);
    case Case::IoError: return fmt::format("IO error: {}", error.detail);
    case Case::Unimplemented: return fmt::format("unimplemented command: {}", error.detail);
    case Case::ServerError: return fmt::format("server error: {}", pulse_code_text(error.code));
    case Case::Timeout: return "timeout received from server";
  }
  return "protocol error";
}

}  // namespace

std::string_view error_kind_text(ErrorKind kind) { return kind_traits(kind).text; }
std::string_view error_kind_name(ErrorKind kind) { return kind_traits(kind).name; }

std::string audio_error_text(const AudioError& error) {
  return error.message ? *error.message : std::string(error_kind_text(error.kind));
}

std::string audio_error_debug(const AudioError& error) {
  std::string message = "None";
  if (error.message) {
    message = "Some(\"";
    for (char c : *error.message) {
      if (c == '"' || c == '\\') message += '\\';
      message += c;
    }
    message += "\")";
  }
  return fmt::format("Error {{ kind: {}, message: {} }}", error_kind_name(error.kind), message);
}

AudioError with_context(std::string_view context, const AudioError& error) {
  return AudioError::with(error.kind, fmt::format("{}: {}", context, audio_error_text(error)));
}

std::string_view errno_description(int errnum) {
  if (errnum < 1 || errnum > static_cast<int>(kErrnoDescriptions.size())) return "Unknown errno";
  const char* text = kErrnoDescriptions[static_cast<std::size_t>(errnum - 1)];
  return text ? text : "Unknown errno";
}

AudioError alsa_error(const AlsaCallError& error) {
  switch (error.errnum) {
    case 1:  // EPERM
    case 13:  // EACCES
      return AudioError::of(ErrorKind::PermissionDenied);
    case 2:  // ENOENT
    case 19:  // ENODEV
    case 524:  // ENOTSUPP
      return AudioError::of(ErrorKind::DeviceNotAvailable);
    case 11:  // EAGAIN
    case 16:  // EBUSY
      return AudioError::of(ErrorKind::DeviceBusy);
    case 22:  // EINVAL
      return AudioError::of(ErrorKind::UnsupportedConfig);
    case 32:  // EPIPE
      return AudioError::of(ErrorKind::Xrun);
    case 38:  // ENOSYS
      return AudioError::of(ErrorKind::UnsupportedOperation);
    default:
      return AudioError::with(ErrorKind::BackendError,
                              fmt::format("ALSA function '{}' failed with error '{} ({})'", error.function,
                                          errno_description(error.errnum), error.errnum));
  }
}

std::string_view pulse_code_text(std::uint32_t code) { return pulse_code(code).text; }
ErrorKind pulse_code_kind(std::uint32_t code) { return pulse_code(code).kind; }

std::string pulse_client_error_text(const PulseClientError& error) {
  using Kind = PulseClientError::Kind;
  switch (error.kind) {
    case Kind::NoServerSocket: return "no PulseAudio server socket found";
    case Kind::UnexpectedReply: return "unexpected reply";
    case Kind::Protocol: return protocol_case_text(error);
    case Kind::ServerError: return std::string(pulse_code_text(error.code));
    case Kind::Io: return error.detail;
    case Kind::Disconnected: return "disconnected";
  }
  return "PulseAudio client error";
}

AudioError pulse_error(const PulseClientError& error) {
  using Kind = PulseClientError::Kind;
  switch (error.kind) {
    case Kind::NoServerSocket:
      return AudioError::with(ErrorKind::HostUnavailable, "PulseAudio is not available");
    case Kind::UnexpectedReply:
    case Kind::Disconnected:
      return AudioError::with(ErrorKind::StreamInvalidated, "PulseAudio disconnected");
    case Kind::Io:
      return AudioError::with(ErrorKind::StreamInvalidated, fmt::format("I/O error: {}", error.detail));
    case Kind::ServerError:
      return AudioError::with(pulse_code_kind(error.code), std::string(pulse_code_text(error.code)));
    case Kind::Protocol:
      return AudioError::with(protocol_case_kind(error), protocol_case_text(error));
  }
  return AudioError::of(ErrorKind::Other);
}

}  // namespace pcmlink
