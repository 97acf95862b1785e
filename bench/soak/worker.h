// The application on one port: a thread that opens the port (through the user-mode API or the
// tty, at random), writes chunks of random size and reads their echo back checking every byte,
// changes the line settings and checks the echo after, closes, and pauses, until the run stops.
#pragma once

#include <string>

#include "bench/soak/run.h"

namespace soak {

// The port thread's body; returns when run.stop is set and the port's echo is in (or the port
// failed).
void PortThread(Run& run, PortState& port);

// Whether the relay serves COM`com`: it opens through the API and echoes 16 bytes (of a stream
// other than the port's own) within the time limits; *why tells what went wrong when not.
bool PortServes(Run& run, unsigned com, std::string* why);

}  // namespace soak
