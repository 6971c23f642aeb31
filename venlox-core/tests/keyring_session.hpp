#pragma once
// Re-runs the test program inside a private D-Bus session whose Secret Service is a
// gnome-keyring daemon started by `daemon_command`, with a HOME of its own so no real keyring
// is touched and no display, so the daemon can show no prompt. Called from a static
// initializer; returns at once inside the session.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace venlox::core::testing {

inline void rerun_in_keyring_session(const std::string& daemon_command) {
  constexpr const char* kInSessionMarker = "VENLOX_TEST_IN_KEYRING_SESSION";
  if (std::getenv(kInSessionMarker) != nullptr) return;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("venlox-keyring-home-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  ::setenv(kInSessionMarker, "1", 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("VENLOX_KEYSTORE_MACHINE_ID", "keyring-test-machine", 1);
  ::setenv("VENLOX_DATA_DIR", (home / "data").c_str(), 1);
  ::unsetenv("DISPLAY");
  // The daemon takes the Secret Service's bus name only after it has returned; a test that
  // asks before then makes the bus start a second daemon. gdbus waits for the name's owner
  // (told by the bus, bounded at 30 s) before the tests run.
  const std::string in_session = daemon_command +
                                 " >/dev/null || exit 1; "
                                 "gdbus wait --session --timeout 30 org.freedesktop.secrets || exit 1; "
                                 "exec \"$0\" --gtest_brief=1";
  // The HOME goes once the session has ended: its daemon writes into it until then.
  const std::string around_session = "dbus-run-session -- sh -c \"$1\" \"$0\"; status=$?; rm -rf \"$2\"; exit $status";
  ::execlp("sh", "sh", "-c", around_session.c_str(), self, in_session.c_str(), home.c_str(), static_cast<char*>(nullptr));
  std::perror("sh");
  std::_Exit(1);
}

}  // namespace venlox::core::testing
