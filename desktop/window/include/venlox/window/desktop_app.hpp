#pragma once
// The program's start-up: `run` settles the single instance, refuses to run without
// SQLCipher, raises the open-file limit, builds the application context and the window
// shell, runs the setup hook and the event loop, and shuts down. It never returns.

namespace venlox::window {

[[noreturn]] void run(int argc, char** argv);

}  // namespace venlox::window
