// What a stop signal or a crash leaves: nothing. The handlers remove every
// result the one writer has not committed (its temporary files and
// directories), then end the process as the signal would have.
#pragma once

namespace sehost {

// Installs the handlers on SIGINT, SIGTERM, SIGHUP and every other signal
// that ends a process by default, a crash's included; a signal the caller
// set to be ignored (nohup) stays ignored. For the executable, not for
// in-process tests. On Windows, Ctrl-C and Ctrl-Break set a flag instead
// (see Interrupted()).
void InstallTempCleanup();

// Removes every uncommitted result now. Async-signal-safe.
void DiscardAllTemps();

// True once the user asked a run to stop (Windows): long loops check it
// between blocks and fail, so that their temporary files are discarded.
bool Interrupted();

} // namespace sehost
