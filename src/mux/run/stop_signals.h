#pragma once

namespace corvala::mux {

// Makes SIGTERM, SIGINT and SIGHUP end corvala-mux cleanly: every child is ended, a commit in
// progress is let finish, the work folders are removed and the locks released, one line on
// standard error says what happened, and the process exits with 128 + the signal number.
// Call once, early in main().
void installStopSignalHandlers();

} // namespace corvala::mux
