#pragma once

#include <functional>

namespace corvala::mux {

// Makes SIGTERM, SIGINT and SIGHUP end corvala-mux cleanly: every child is ended, a commit in
// progress is let finish, the work folders are removed and the locks released, one line on
// standard error says what happened, and the process exits with 128 + the signal number.
// Call once, early in main().
void installStopSignalHandlers();

// A stop signal is being handled: work that fails now failed because its children were ended.
bool stopRequested();
// Never returns: the stop thread ends the process once it has cleaned up.
[[noreturn]] void waitForStop();

// Work a stop signal must undo besides the disc transactions (an image step's private folder). The
// function runs on the stop thread after every child has ended; remove it again once the work is done.
int addStopCleanup(std::function<void()> cleanup);
void removeStopCleanup(int id);

} // namespace corvala::mux
