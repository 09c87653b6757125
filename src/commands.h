#pragma once

#include "webshell/ipc/command.h"

// The application's command table: matches the name byte for byte, reads the
// arguments in order, runs the command and answers the call once. False,
// without answering, for a name that is not in the table.
bool dispatch_command(webshell::CommandCall& call);
