/*
 * Checks how failures of the two backends become an AudioError and how that error is printed.
 * Tables feed alsa_error with a function name and an error number, and pulse_error with server
 * codes, client failures and protocol failures; kind and text are compared exactly. The last test
 * takes the printing apart: the display text, the debug form and the context put in front,
 * including context added to a converted PulseAudio error.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pcmlink/error.hpp"

namespace pcmlink {
namespace {

TEST(AlsaError, KindByErrorNumber) {
  struct Case {
    int errnum;
    ErrorKind kind;
  };
  // Linux error numbers, passed as positive values. Different numbers may share a kind: 11
  // (EAGAIN) and 16 (EBUSY) both mean a busy device. 32 (EPIPE) is how ALSA reports an underrun or
  // overrun, hence Xrun.
  const std::vector<Case> plain{
      {1, ErrorKind::PermissionDenied},   {2, ErrorKind::DeviceNotAvailable}, {11, ErrorKind::DeviceBusy},
      {13, ErrorKind::PermissionDenied},  {16, ErrorKind::DeviceBusy},         {19, ErrorKind::DeviceNotAvailable},
      {22, ErrorKind::UnsupportedConfig}, {32, ErrorKind::Xrun},               {38, ErrorKind::UnsupportedOperation},
      {524, ErrorKind::DeviceNotAvailable},
  };
  for (const auto& c : plain) {
    AudioError error = alsa_error({"snd_pcm_open", c.errnum});
    EXPECT_EQ(error.kind, c.kind) << c.errnum;
    // A number with a kind of its own carries no message, so the function name is dropped and the
    // kind's own sentence is printed.
    EXPECT_FALSE(error.message.has_value()) << c.errnum;
  }
}

TEST(AlsaError, OtherNumbersNameTheFunction) {
  struct Case {
    int errnum;
    const char* message;
  };
  // Numbers without a kind of their own become BackendError, and the message then has to name the
  // function and the number, as the kind says little. 41 and 116 have no description and still
  // keep their number in the text.
  const std::vector<Case> cases{
      {5, "ALSA function 'snd_pcm_prepare' failed with error 'I/O error (5)'"},
      {77, "ALSA function 'snd_pcm_prepare' failed with error 'File descriptor in bad state (77)'"},
      {115, "ALSA function 'snd_pcm_prepare' failed with error 'Operation now in progress (115)'"},
      {41, "ALSA function 'snd_pcm_prepare' failed with error 'Unknown errno (41)'"},
      {116, "ALSA function 'snd_pcm_prepare' failed with error 'Unknown errno (116)'"},
  };
  for (const auto& c : cases) {
    AudioError error = alsa_error({"snd_pcm_prepare", c.errnum});
    EXPECT_EQ(error.kind, ErrorKind::BackendError);
    EXPECT_EQ(audio_error_text(error), c.message);
  }
  // The same function with a number that has a kind: nothing of "snd_pcm_prepare" is left in the
  // text.
  EXPECT_EQ(audio_error_text(alsa_error({"snd_pcm_prepare", 16})), error_kind_text(ErrorKind::DeviceBusy));
  // These texts are the library's own wording. For 11, glibc's strerror says "Resource temporarily
  // unavailable", so it could not replace this function without changing the messages.
  EXPECT_EQ(errno_description(11), "Try again");
  EXPECT_EQ(errno_description(32), "Broken pipe");
}

TEST(PulseError, ServerCodesAndClientErrors) {
  struct Case {
    PulseClientError error;
    ErrorKind kind;
    const char* message;
  };
  using Case_ = PulseClientError::ProtocolCase;
  // A server code sets both kind and text; 99, which is not a known code, falls back to
  // BackendError. An unexpected reply reads the same as a disconnect. Protocol failures put their
  // own prefix before the detail, and for ServerError the third argument is the code: 3 becomes
  // "server error: Invalid argument".
  const std::vector<Case> cases{
      {PulseClientError::server_error(8), ErrorKind::DeviceBusy, "Timeout"},
      {PulseClientError::server_error(5), ErrorKind::DeviceNotAvailable, "No such entity"},
      {PulseClientError::server_error(1), ErrorKind::PermissionDenied, "Access failure"},
      {PulseClientError::server_error(17), ErrorKind::UnsupportedOperation, "Incompatible protocol version"},
      {PulseClientError::server_error(26), ErrorKind::DeviceBusy, "Device or resource busy"},
      {PulseClientError::server_error(99), ErrorKind::BackendError, "The error code was unknown to the client"},
      {PulseClientError::no_server_socket(), ErrorKind::HostUnavailable, "PulseAudio is not available"},
      {PulseClientError::disconnected(), ErrorKind::StreamInvalidated, "PulseAudio disconnected"},
      {PulseClientError::unexpected_reply(), ErrorKind::StreamInvalidated, "PulseAudio disconnected"},
      {PulseClientError::io("Connection refused"), ErrorKind::StreamInvalidated, "I/O error: Connection refused"},
      {PulseClientError::timeout(), ErrorKind::DeviceBusy, "timeout received from server"},
      {PulseClientError::protocol(Case_::ServerError, {}, 3), ErrorKind::InvalidInput, "server error: Invalid argument"},
      {PulseClientError::protocol(Case_::UnsupportedVersion, "7"), ErrorKind::UnsupportedOperation,
       "unsupported protocol version: 7"},
      {PulseClientError::protocol(Case_::InvalidMessage, "short"), ErrorKind::InvalidInput, "invalid IPC message: short"},
      {PulseClientError::protocol(Case_::IoError, "gone"), ErrorKind::StreamInvalidated, "IO error: gone"},
      {PulseClientError::protocol(Case_::UnexpectedCommand, "Request"), ErrorKind::StreamInvalidated,
       "unexpected command: Request"},
      {PulseClientError::protocol(Case_::Unimplemented, "Extension"), ErrorKind::UnsupportedOperation,
       "unimplemented command: Extension"},
  };
  for (const auto& c : cases) {
    AudioError error = pulse_error(c.error);
    EXPECT_EQ(error.kind, c.kind) << c.message;
    // The text is the failure's own message, so two errors of one kind, such as "Timeout" and
    // "Device or resource busy", remain distinguishable.
    EXPECT_EQ(audio_error_text(error), c.message);
  }
}

TEST(AudioErrorForms, DisplayDebugAndContext) {
  AudioError xrun = AudioError::of(ErrorKind::Xrun);
  EXPECT_EQ(audio_error_text(xrun), "A buffer underrun or overrun occurred.");
  EXPECT_EQ(audio_error_debug(xrun), "Error { kind: Xrun, message: None }");
  AudioError quoted = AudioError::with(ErrorKind::Other, "say \"hi\"");
  // Quotes within the message are escaped once more in the debug form. Without the C++ escapes the
  // output reads Some("say \"hi\"").
  EXPECT_EQ(audio_error_debug(quoted), "Error { kind: Other, message: Some(\"say \\\"hi\\\"\") }");

  // Context changes the text but not the kind, so callers can still branch on the original
  // failure.
  AudioError listed = with_context("Failed to list sources", pulse_error(PulseClientError::disconnected()));
  EXPECT_EQ(listed.kind, ErrorKind::StreamInvalidated);
  EXPECT_EQ(audio_error_text(listed), "Failed to list sources: PulseAudio disconnected");
  // An error without a message gets its kind's sentence after the context, so the text never ends
  // at the colon.
  EXPECT_EQ(audio_error_text(with_context("Failed to list sinks", xrun)),
            "Failed to list sinks: A buffer underrun or overrun occurred.");
  EXPECT_EQ(error_kind_name(ErrorKind::BackendError), "BackendError");
}

}  // namespace
}  // namespace pcmlink
