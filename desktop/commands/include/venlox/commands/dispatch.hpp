#pragma once
// The one command handler of the shell.
#include "venlox/commands/invoke_call.hpp"
#include "venlox/commands/shell.hpp"

namespace venlox::commands {

// Matches the call's name against the table. A synchronous command is answered before
// this returns; an asynchronous one is moved into a detached task on the shell's
// runtime. Returns false, leaving the call untouched and unanswered, when no command
// has that name.
bool dispatch_command(Shell& shell, InvokeCall& call);

// The shell's entry: dispatches, and answers "Command <name> not found" itself when
// the table does not hold the name.
void invoke_command(Shell& shell, InvokeCall call);

}  // namespace venlox::commands
