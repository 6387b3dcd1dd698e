#pragma once

#include <QByteArray>

#include <optional>

#include <sys/types.h>

namespace corvala::mux {

// What a running child has done, read from /proc for the watchdog of child_process.

// What the child has written to its output files: device, inode, position and size of every regular file
// it holds open for writing, standard error aside. Any change is useful work; CPU time and chatter are not.
// nullopt when the child is gone or a zombie.
std::optional<QByteArray> outputSignature(pid_t pid);

// True when the child sits in read() on the pipe whose write end is feedFd: it waits for us.
bool waitingOnFeed(pid_t pid, int feedFd);

} // namespace corvala::mux
