// The tty front of aersys: every COM port of HARDWARE\DEVICEMAP\SERIALCOMM as a Linux pty behind
// the stable link $AERLO_ROOT/dev/<name>. Opening the slave opens the port through the I/O
// manager of this process; closing it closes the port.
#pragma once

#include <string>

namespace aer {

// Starts the front's threads. The kernel must be running. False with a reason when the front
// cannot run at all (no dev directory, no epoll); ports that fail later are only logged.
bool TtyFrontStart(std::string* error);
// Hangs up every open tty, closes its port, removes every link and ends the threads.
void TtyFrontStop();

}  // namespace aer
